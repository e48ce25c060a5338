// Windows, masks, exclusive speech, the filter bank (against a double-precision reference
// written here) and the model errors of the first half of the separation.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "speakers/fixtures.hpp"
#include "speakers/segmentation.hpp"

namespace bf::speakers {
namespace {

using test::fixture;

SpeakerModels load(const char* seg = "segment.onnx", const char* voice = "voice.onnx") {
  auto m = SpeakerModels::load(fixture(seg), fixture(voice), 1);
  EXPECT_TRUE(m.has_value()) << m.error();
  return std::move(*m);
}

TEST(Windows, PlanCoversTheAudioToItsEnd) {
  EXPECT_TRUE(plan_windows(319999).empty());
  EXPECT_EQ(plan_windows(320000), (std::vector<std::size_t>{0, 80000, 160000}));
  EXPECT_EQ(plan_windows(330000), (std::vector<std::size_t>{0, 80000, 160000, 170000}));
  EXPECT_EQ(plan_windows(400000), (std::vector<std::size_t>{0, 80000, 160000, 240000}));
}

TEST(Windows, FrameClassesAndExclusiveSpeech) {
  // Ties keep the lower class: classes 2 and 4 equal -> class 2, mask 2.
  float tie[7] = {0, 0, 1, 0, 1, 0, 0};
  EXPECT_EQ(frame_mask(tie), 2);
  float ab[7] = {0, 0, 0, 0, 3, 0, 0};
  EXPECT_EQ(frame_mask(ab), 3);
  float bc[7] = {0, 0, 0, 0, 0, 0, 3};
  EXPECT_EQ(frame_mask(bc), 6);

  std::vector<std::uint8_t> masks(589, 0);
  for (std::size_t f = 0; f < 30; ++f) masks[f] = 1;        // A alone: 30 frames = 8100 samples
  for (std::size_t f = 30; f < 60; ++f) masks[f] = 3;       // A+B: no one's exclusive speech
  for (std::size_t f = 100; f < 129; ++f) masks[f] = 2;     // B alone: 29 frames = 7830 samples
  auto a = exclusive_ranges(masks, 80000, 1000000, 0);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0], (std::pair<std::size_t, std::size_t>{80000, 80000 + 29 * 270 + 991}));
  EXPECT_TRUE(exclusive_ranges(masks, 80000, 1000000, 1).empty());
  EXPECT_TRUE(exclusive_ranges(masks, 80000, 1000000, 2).empty());
  // Two runs give two ranges; the last is cut at the end of the audio.
  for (std::size_t f = 200; f < 215; ++f) masks[f] = 4;
  for (std::size_t f = 580; f < 589; ++f) masks[f] = 4;
  for (std::size_t f = 300; f < 306; ++f) masks[f] = 4;
  auto c = exclusive_ranges(masks, 0, 580 * 270, 2);
  ASSERT_EQ(c.size(), 2u);  // the run at 580.. starts at the end of the audio: empty, dropped
  EXPECT_EQ(c[1], (std::pair<std::size_t, std::size_t>{300 * 270, 305 * 270 + 991}));
}

// A plain double-precision filter bank: DFT, mel triangles and normalisation from the formulas.
std::vector<double> reference_fbank(const std::vector<float>& clip) {
  auto mel_hz = [](double m) { return m <= 15 ? 66.666664 * m : 1000.0 * std::exp((m - 15) * std::log(6.4) / 27.0); };
  std::size_t t_count = (clip.size() - 400) / 160 + 1;
  std::vector<double> out(80 * t_count);
  for (std::size_t t = 0; t < t_count; ++t) {
    std::vector<double> x(400);
    for (std::size_t i = 0; i < 400; ++i) x[i] = clip[t * 160 + i];
    std::vector<double> y(400);
    y[0] = x[0] - 0.97 * x[0];
    for (std::size_t i = 1; i < 400; ++i) y[i] = x[i] - 0.97 * x[i - 1];
    for (std::size_t i = 0; i < 400; ++i) y[i] *= 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / 400);
    std::vector<double> power(257);
    for (std::size_t k = 0; k < 257; ++k) {
      double re = 0, im = 0;
      for (std::size_t i = 0; i < 400; ++i) {
        double a = -2 * std::numbers::pi * double(k * i) / 512.0;
        re += y[i] * std::cos(a);
        im += y[i] * std::sin(a);
      }
      power[k] = re * re + im * im;
    }
    for (std::size_t r = 0; r < 80; ++r) {
      double lo = mel_hz(r * 0.54937744), c = mel_hz((r + 1) * 0.54937744), hi = mel_hz((r + 2) * 0.54937744);
      double sum = 0;
      bool any = false;
      for (std::size_t k = 0; k < 257; ++k) {
        double f = k * 31.25;
        if (!(lo < f && f < hi)) continue;
        any = true;
        sum += (f <= c ? (f - lo) / (c - lo) : (hi - f) / (hi - c)) * 2 / (hi - lo) * power[k];
      }
      out[r * t_count + t] = any ? std::log(std::max(sum, 1.1920929e-7)) : std::log(1.1920929e-7);
    }
  }
  for (std::size_t r = 0; r < 80; ++r) {
    double mu = 0, var = 0;
    for (std::size_t t = 0; t < t_count; ++t) mu += out[r * t_count + t];
    mu /= double(t_count);
    for (std::size_t t = 0; t < t_count; ++t) var += std::pow(out[r * t_count + t] - mu, 2);
    double sd = std::sqrt(var / double(t_count)) + 1e-5;
    for (std::size_t t = 0; t < t_count; ++t) out[r * t_count + t] = (out[r * t_count + t] - mu) / sd;
  }
  return out;
}

TEST(FilterBank, MatchesTheDoublePrecisionReference) {
  auto models = load();
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0, 0.1f);
  std::vector<float> clip(400 + 160 * 11);
  for (std::size_t i = 0; i < clip.size(); ++i)
    clip[i] = 0.3f * std::sin(0.07f * float(i)) * (1.0f + 0.5f * std::sin(0.0013f * float(i))) + noise(rng);
  auto fb = compute_fbank(models.impl(), clip);
  ASSERT_TRUE(fb.has_value());
  ASSERT_EQ(fb->frames, 12u);
  auto ref = reference_fbank(clip);
  ASSERT_EQ(fb->data.size(), ref.size());
  double worst = 0;
  for (std::size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::abs(fb->data[i] - ref[i]));
  EXPECT_LT(worst, 2e-3);
  // Frame counts at the edges; a clip shorter than a frame is an error.
  for (auto [len, frames] : {std::pair<std::size_t, std::size_t>{400, 1}, {559, 1}, {560, 2}}) {
    auto f = compute_fbank(models.impl(), std::vector<float>(len, 0.1f));
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->frames, frames) << len;
  }
  auto short_clip = compute_fbank(models.impl(), std::vector<float>(399, 0.1f));
  ASSERT_FALSE(short_clip.has_value());
  EXPECT_EQ(short_clip.error(), "clip shorter than one frame");
}

TEST(Segmentation, MasksFromTheModelAndTheirErrors) {
  std::atomic<bool> cancel{false};
  std::vector<float> audio(330000, 0.0f);
  auto starts = plan_windows(audio.size());
  {
    auto m = load("segment-table.onnx");
    auto seg = segment_windows(m.impl(), audio, starts, cancel);
    ASSERT_TRUE(seg.has_value()) << seg->masks.size();
    EXPECT_EQ(seg->frames, 589u);
    ASSERT_EQ(seg->masks.size(), 4u * 589u);
    EXPECT_EQ(seg->masks[3 * 589 + 0], 1);
    EXPECT_EQ(seg->masks[3 * 589 + 45], 3);
    EXPECT_EQ(seg->masks[3 * 589 + 70], 2);
    EXPECT_EQ(seg->masks[3 * 589 + 100], 0);
    // A alone has 30 frames (an embedding each window); B alone 29 (none).
    auto emb = embed_windows(m.impl(), audio, starts, *seg, cancel);
    ASSERT_TRUE(emb.has_value());
    ASSERT_EQ(emb->size(), 4u);
    for (std::size_t w = 0; w < 4; ++w) {
      EXPECT_EQ((*emb)[w].window, w);
      EXPECT_EQ((*emb)[w].speaker, 0);
    }
    cancel = true;
    auto stopped = segment_windows(m.impl(), audio, starts, cancel);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().kind, DiarizeErrorKind::Cancelled);
    auto stopped_emb = embed_windows(m.impl(), audio, starts, *seg, cancel);
    ASSERT_FALSE(stopped_emb.has_value());
    EXPECT_EQ(stopped_emb.error().kind, DiarizeErrorKind::Cancelled);
    cancel = false;
  }
  {
    auto m = load("segment-5.onnx");
    auto seg = segment_windows(m.impl(), audio, starts, cancel);
    ASSERT_FALSE(seg.has_value());
    EXPECT_EQ(seg.error().kind, DiarizeErrorKind::Separation);
    EXPECT_EQ(seg.error().message, "segmentation output shape [4, 589, 5]");
  }
  {
    // A voice model giving another length than 192 loses those embeddings, without an error.
    auto m = load("segment-table.onnx", "voice-100.onnx");
    auto seg = segment_windows(m.impl(), audio, starts, cancel);
    ASSERT_TRUE(seg.has_value());
    auto emb = embed_windows(m.impl(), audio, starts, *seg, cancel);
    ASSERT_TRUE(emb.has_value());
    EXPECT_TRUE(emb->empty());
  }
}

TEST(Models, LoadErrorsNameTheFile) {
  auto missing = SpeakerModels::load(fixture("nope.onnx"), fixture("voice.onnx"), 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with(fixture("nope.onnx").string() + ": ")) << missing.error();
  // A voice model without the inputs the separation feeds is refused at load.
  auto swapped = SpeakerModels::load(fixture("segment.onnx"), fixture("segment.onnx"), 1);
  ASSERT_FALSE(swapped.has_value());
  EXPECT_TRUE(swapped.error().starts_with(fixture("segment.onnx").string() + ": ")) << swapped.error();
}

}  // namespace
}  // namespace bf::speakers
