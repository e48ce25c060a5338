#include "audio/denoiser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "audio/support.hpp"

namespace bf::audio {
namespace {

std::vector<float> speech(std::size_t n) {
  auto x = testing::load_mono(testing::speech_clip_path());
  x.erase(x.begin(), x.begin() + 16000);
  x.resize(n);
  return x;
}

TEST(Denoiser, StreamingFormKeepsLengthAndStartsWithSilence) {
  Denoiser d;
  auto x = speech(1000);
  std::vector<float> out;
  for (std::size_t off = 0; off < x.size(); off += 100) {
    const std::size_t before = out.size();
    d.process(x.data() + off, 100, out);
    ASSERT_EQ(out.size(), before + 100);
  }
  for (std::size_t i = 0; i < 159; ++i) ASSERT_EQ(out[i], 0.0f) << i;
  for (float v : out) ASSERT_LE(std::fabs(v), 1.0f);
}

TEST(Denoiser, AlignedFormWithFlushGivesBackEverySampleInPlace) {
  auto x = speech(16000 + 77);  // not a whole number of blocks
  Denoiser d;
  std::vector<float> out;
  for (std::size_t off = 0; off < x.size(); off += 480)
    d.process_aligned(x.data() + off, std::min<std::size_t>(480, x.size() - off), out);
  EXPECT_LT(out.size(), x.size());
  d.flush(out);
  ASSERT_EQ(out.size(), x.size());
  EXPECT_GT(testing::correlation(out, 0, x, 0, x.size()), 0.9);
  EXPECT_GT(testing::correlation(out, x.size() - 300, x, x.size() - 300, 300), 0.7);
}

TEST(Denoiser, QuietsStationaryNoise) {
  std::vector<float> noise(32000);
  std::uint32_t s = 1;
  for (auto& v : noise) {
    s = s * 1664525u + 1013904223u;
    v = 0.05f * (static_cast<float>(s >> 8) / 8388608.0f - 1.0f);
  }
  Denoiser d;
  std::vector<float> out;
  d.process_aligned(noise.data(), noise.size(), out);
  d.flush(out);
  double in_e = 0, out_e = 0;
  for (std::size_t i = 16000; i < 32000; ++i) {
    in_e += noise[i] * noise[i];
    out_e += out[i] * out[i];
  }
  EXPECT_LT(out_e, 0.25 * in_e);
}

// Stand-in suppressors with a known delay: exactly `frames` frames late, otherwise unchanged.
class LateBy final : public Suppressor {
 public:
  explicit LateBy(std::size_t frames) : line_(frames * kSuppressorFrame, 0.0f) {}
  void run(const float* in, float* out) override {
    line_.insert(line_.end(), in, in + kSuppressorFrame);
    std::copy(line_.begin(), line_.begin() + kSuppressorFrame, out);
    line_.erase(line_.begin(), line_.begin() + kSuppressorFrame);
  }
  void reset() override { std::fill(line_.begin(), line_.end(), 0.0f); }

 private:
  std::vector<float> line_;
};

// The filter written out again from its definition, in long double, with the window in its
// centred form: 0.42 + 0.5 cos(pi d / 31) + 0.08 cos(2 pi d / 31).
std::vector<long double> reference_taps() {
  const long double pi = std::acos(-1.0L);
  std::vector<long double> h;
  long double sum = 0;
  for (int d = -31; d <= 31; ++d) {
    const long double ideal = d == 0 ? 0.3L : std::sin(0.3L * pi * d) / (pi * d);
    const long double window = 0.42L + 0.5L * std::cos(pi * d / 31.0L) + 0.08L * std::cos(2 * pi * d / 31.0L);
    h.push_back(ideal * window);
    sum += h.back();
  }
  for (auto& v : h) v /= sum;
  return h;
}

// |H(f)| of the taps at `hz` on the 48 kHz rate.
double gain(const std::vector<long double>& taps, double hz) {
  long double re = 0, im = 0;
  const long double w = 2 * std::acos(-1.0L) * hz / 48000.0L;
  for (std::size_t n = 0; n < taps.size(); ++n) re += taps[n] * std::cos(w * n), im -= taps[n] * std::sin(w * n);
  return static_cast<double>(std::sqrt(re * re + im * im));
}

TEST(Denoiser, TheLowpassIsTheBlackmanDesignCutAtSevenPointTwoKilohertz) {
  const auto taps = lowpass_taps();
  const auto want = reference_taps();
  ASSERT_EQ(taps.size(), want.size());
  double sum = 0;
  for (std::size_t n = 0; n < taps.size(); ++n) {
    EXPECT_NEAR(taps[n], static_cast<double>(want[n]), 1e-8) << n;
    EXPECT_EQ(taps[n], taps[62 - n]) << n;  // linear phase
    sum += taps[n];
  }
  EXPECT_NEAR(sum, 1.0, 1e-6);
  // What the design promises, read from the response of the taps as they are.
  const std::vector<long double> got(taps.begin(), taps.end());
  struct Band {
    double hz, lo, hi;
  } bands[] = {{0, 0.999999, 1.000001}, {2000, 0.995, 1.005}, {4000, 0.99, 1.01}, {7200, 0.45, 0.55},
               {10000, 0, 1e-3},        {12000, 0, 1e-3},    {16000, 0, 1e-3},  {24000, 0, 1e-3}};
  for (auto b : bands) {
    const double g = gain(got, b.hz);
    EXPECT_GE(g, b.lo) << b.hz << " Hz";
    EXPECT_LE(g, b.hi) << b.hz << " Hz";
  }
}

// An impulse through the whole chain comes out as the two filters convolved, sampled at the
// 16 kHz points, after the 160 leading zeros and the suppressor's own delay.
TEST(Denoiser, AnImpulseComesOutWhereTheDelaysPutItSampleForSample) {
  const auto t = reference_taps();
  std::vector<long double> twice(2 * t.size() - 1, 0.0L);  // up filter then down filter
  for (std::size_t i = 0; i < t.size(); ++i)
    for (std::size_t j = 0; j < t.size(); ++j) twice[i + j] += t[i] * t[j];
  struct Case {
    std::size_t late_frames, at;
    std::size_t peak;  // where the largest value lands
  } cases[] = {{0, 0, 181}, {0, 1, 182}, {0, 159, 340}, {0, 160, 341}, {0, 777, 958},
               {1, 0, 341}, {1, 2, 343}, {1, 500, 841}};
  for (auto c : cases) {
    Denoiser d(std::make_unique<LateBy>(c.late_frames));
    std::vector<float> in(2000, 0.0f), out;
    in[c.at] = 0.25f;
    for (std::size_t off = 0; off < in.size(); off += 250) d.process(in.data() + off, 250, out);
    ASSERT_EQ(out.size(), in.size());
    const long double shift = 160.0L * 3 + 480.0L * c.late_frames;  // in 48 kHz samples
    for (std::size_t q = 0; q < out.size(); ++q) {
      // Output q sits at 48 kHz point 3q; the impulse entered at 3 * at with weight 3.
      const long double lag = 3.0L * q - 3.0L * c.at - shift;
      const long double want = lag >= 0 && lag < twice.size() ? 3 * 0.25L * twice[static_cast<std::size_t>(lag)] : 0;
      ASSERT_NEAR(out[q], static_cast<double>(want), 2e-6) << "late " << c.late_frames << " at " << c.at << " q " << q;
    }
    const auto peak = std::max_element(out.begin(), out.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); });
    EXPECT_EQ(static_cast<std::size_t>(peak - out.begin()), c.peak) << "late " << c.late_frames << " at " << c.at;
  }
}

// A whole recording comes back aligned: with a suppressor one frame late (as speexdsp's
// overlap is) the impulse lands within a sample of where it went in.
TEST(Denoiser, AWholeRecordingComesBackAlignedAndAsLong) {
  for (std::size_t at : {0u, 1u, 339u, 4000u, 7999u}) {
    std::vector<float> in(8000, 0.0f);
    in[at] = 0.25f;
    auto out = denoise_samples(in, std::make_unique<LateBy>(1));
    ASSERT_EQ(out.size(), in.size());
    const auto peak = std::max_element(out.begin(), out.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); });
    const auto p = static_cast<std::size_t>(peak - out.begin());
    if (at + 1 < in.size()) {
      EXPECT_EQ(p, at + 1) << at;
      EXPECT_GT(out[at], 0.5f * out[at + 1]) << at;  // the next largest: the delay is 340 and two thirds
    } else {
      EXPECT_EQ(p, at) << at;
    }
  }
  for (std::size_t n : {0u, 1u, 159u, 340u, 341u, 500u, 16000u}) {
    std::vector<float> in(n, 0.1f);
    EXPECT_EQ(denoise_samples(in).size(), n) << n;
    EXPECT_EQ(denoise_samples(in, std::make_unique<LateBy>(1)).size(), n) << n;
  }
}

TEST(Denoiser, BlocksOfAnySizeGiveTheOneCallOutputAndTheirOwnLength) {
  const auto x = speech(16000 + 77);
  std::vector<float> whole;
  {
    Denoiser d;
    d.process(x.data(), x.size(), whole);
  }
  ASSERT_EQ(whole.size(), x.size());
  for (std::size_t i = 0; i < Denoiser::kFrame; ++i) ASSERT_EQ(whole[i], 0.0f) << i;
  for (std::vector<std::size_t> sizes : {std::vector<std::size_t>{1}, {7}, {159}, {160}, {161}, {320}, {0, 333},
                                         {1000, 1, 2, 480}}) {
    Denoiser d;
    std::vector<float> out;
    std::size_t off = 0;
    for (std::size_t k = 0; off < x.size(); ++k) {
      const std::size_t n = std::min(sizes[k % sizes.size()], x.size() - off);
      const std::size_t before = out.size();
      d.process(x.data() + off, n, out);
      ASSERT_EQ(out.size(), before + n) << sizes[0] << " call " << k;
      off += n;
    }
    ASSERT_EQ(out, whole) << "blocks of " << sizes[0];
  }
}

// A tone keeps its level through the filters as their response says: the passband passes,
// what lies above the cut loses what the two filters take.
TEST(Denoiser, ATonePassesAsTheFiltersResponseSays) {
  const auto t = reference_taps();
  for (double hz : {300.0, 1000.0, 3000.0, 6000.0, 7200.0, 7800.0}) {
    std::vector<float> in(16000);
    for (std::size_t i = 0; i < in.size(); ++i)
      in[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / 16000.0));
    auto out = denoise_samples(in, std::make_unique<LateBy>(1));
    double ein = 0, eout = 0, dot0 = 0, dot1 = 0;
    for (std::size_t i = 1000; i < 15000; ++i) {
      ein += in[i] * in[i];
      eout += out[i] * out[i];
      dot0 += in[i] * out[i];
      dot1 += in[i - 1] * out[i];
    }
    const double g = gain(t, hz);
    EXPECT_NEAR(std::sqrt(eout / ein), g * g, 0.01) << hz << " Hz";
    // In place: the output lags by two thirds of a sample, so against the input one sample
    // back it is a third of a sample early, and the phase says so.
    const double third = 2 * M_PI * hz / 16000.0 / 3.0;
    // (Near 8 kHz the image left by the filter folds back onto the tone and moves its phase.)
    if (hz > 7500) continue;
    EXPECT_NEAR(dot1 / std::sqrt(ein * eout), std::cos(third), 0.003) << hz << " Hz";
    EXPECT_NEAR(dot0 / std::sqrt(ein * eout), std::cos(2 * third), 0.003) << hz << " Hz";
  }
  // Through speexdsp itself a steady speech-band tone keeps most of its level.
  std::vector<float> in(8000);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / 16000.0));
  auto out = denoise_samples(in);
  double ein = 0, eout = 0;
  for (std::size_t i = 2000; i < 8000; ++i) ein += in[i] * in[i], eout += out[i] * out[i];
  EXPECT_GT(std::sqrt(eout / ein), 0.7);
}

// speexdsp is one frame late, as the alignment assumes: speech comes back in place.
TEST(Denoiser, SpeechThroughSpeexdspComesBackInPlace) {
  const auto x = speech(16000);
  const auto y = denoise_samples(x);
  ASSERT_EQ(y.size(), x.size());
  int best_lag = 0;
  double best = -1;
  for (int lag = -400; lag <= 400; ++lag) {
    double dot = 0, ex = 0, ey = 0;
    for (int i = 1000; i < 15000; ++i) {
      dot += x[static_cast<std::size_t>(i)] * y[static_cast<std::size_t>(i + lag)];
      ex += x[static_cast<std::size_t>(i)] * x[static_cast<std::size_t>(i)];
      ey += y[static_cast<std::size_t>(i + lag)] * y[static_cast<std::size_t>(i + lag)];
    }
    const double c = dot / std::sqrt(ex * ey + 1e-30);
    if (c > best) best = c, best_lag = lag;
  }
  EXPECT_GE(best_lag, 0);
  EXPECT_LE(best_lag, 1);
  EXPECT_GT(best, 0.8);
}

}  // namespace
}  // namespace bf::audio
