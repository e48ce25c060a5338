// Windows, frame masks, the filter bank and the voice embeddings. Every buffer that held a
// person's audio, features or voice print is overwritten with zeros before it is released.
#include "speakers/segmentation.hpp"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include <fmt/format.h>

namespace bf::speakers {

namespace {

std::unexpected<DiarizeError> separation(std::string m) {
  return std::unexpected(DiarizeError{DiarizeErrorKind::Separation, std::move(m)});
}
std::unexpected<DiarizeError> cancelled() { return std::unexpected(DiarizeError{DiarizeErrorKind::Cancelled, "cancelled"}); }

// Slaney mel scale with the single-precision constants of the front end.
float mel_to_hz(float m) { return m <= 15.0f ? 66.666664f * m : 1000.0f * std::exp((m - 15.0f) * 0.06875177f); }

// Clears one step's scratch on every way out.
template <typename T>
struct Wiped {
  std::vector<T> v;
  ~Wiped() { wipe_vector(v); }
};

// A tensor over the caller's buffer, so that the only copy of the audio or features is the
// one this file wipes.
std::expected<Ort::Value, DiarizeError> borrowed(std::vector<float>& data, std::vector<std::int64_t> shape) {
  try {
    static const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    return Ort::Value::CreateTensor<float>(mem, data.data(), data.size(), shape.data(), shape.size());
  } catch (const Ort::Exception& e) {
    return separation(e.what());
  }
}

}  // namespace

void wipe(void* p, std::size_t bytes) {
  std::memset(p, 0, bytes);
  // Keeps the stores: the compiler must assume the memory is read.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

Models::~Models() {
  if (fft) kiss_fftr_free(fft);
}

std::array<float, kFbankFrame> make_window() {
  std::array<float, kFbankFrame> w{};
  for (std::size_t i = 0; i < kFbankFrame; ++i)
    w[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / 400.0));
  return w;
}

std::vector<MelRow> make_mel_rows() {
  std::vector<MelRow> rows(kMelRows);
  for (std::size_t r = 0; r < kMelRows; ++r) {
    float lo = mel_to_hz(static_cast<float>(r) * 0.54937744f);
    float centre = mel_to_hz(static_cast<float>(r + 1) * 0.54937744f);
    float hi = mel_to_hz(static_cast<float>(r + 2) * 0.54937744f);
    bool started = false;
    for (std::size_t k = 0; k <= kFftSize / 2; ++k) {
      float f = static_cast<float>(k) * 31.25f;
      if (!(lo < f && f < hi)) {
        if (started) break;
        continue;
      }
      float w = f <= centre ? (f - lo) / (centre - lo) : (hi - f) / (hi - centre);
      w *= 2.0f / (hi - lo);
      if (!started) rows[r].first_bin = k;
      started = true;
      rows[r].weights.push_back(w);
    }
  }
  return rows;
}

std::vector<std::size_t> plan_windows(std::size_t n) {
  std::vector<std::size_t> starts;
  if (n < kMinAudio) return starts;
  for (std::size_t s = 0; s + kWindowLen <= n; s += kWindowStep) starts.push_back(s);
  if (starts.back() + kWindowLen < n) starts.push_back(n - kWindowLen);
  return starts;
}

std::uint8_t frame_mask(std::span<const float> scores) {
  static constexpr std::uint8_t kMasks[7] = {0, 1, 2, 4, 3, 5, 6};
  std::size_t best = 0;
  for (std::size_t c = 1; c < 7 && c < scores.size(); ++c)
    if (scores[c] > scores[best]) best = c;
  return kMasks[best];
}

std::expected<Segmentation, DiarizeError> segment_windows(Models& m, std::span<const float> samples,
                                                          std::span<const std::size_t> starts,
                                                          const std::atomic<bool>& cancel) {
  Segmentation seg;
  const std::size_t n = samples.size();
  std::string input = m.segmenter.inputs().empty() ? std::string("input") : m.segmenter.inputs()[0].name;
  for (std::size_t b0 = 0; b0 < starts.size(); b0 += kBatch) {
    if (cancel.load()) return cancelled();
    std::size_t b = std::min(kBatch, starts.size() - b0);
    Wiped<float> batch{std::vector<float>(b * kWindowLen, 0.0f)};
    for (std::size_t r = 0; r < b; ++r) {
      std::size_t s = starts[b0 + r], e = std::min(s + kWindowLen, n);
      std::copy(samples.begin() + static_cast<std::ptrdiff_t>(s), samples.begin() + static_cast<std::ptrdiff_t>(e),
                batch.v.begin() + static_cast<std::ptrdiff_t>(r * kWindowLen));
    }
    auto t = borrowed(batch.v, {static_cast<std::int64_t>(b), 1, static_cast<std::int64_t>(kWindowLen)});
    if (!t) return std::unexpected(t.error());
    onnx::Inputs in;
    in.emplace_back(input, std::move(*t));
    auto out = m.segmenter.run(std::move(in));
    if (!out) return separation(out.error().message);
    Ort::Value* v = out->at(0);
    if (!v) return separation("segmentation output missing");
    auto view = onnx::view_f32(*v);
    if (!view) return separation(view.error().message);
    const auto& shape = view->shape;
    if (shape.size() != 3 || shape[0] != static_cast<std::int64_t>(b) || shape[2] != 7 || shape[1] <= 0)
      return separation(fmt::format("segmentation output shape {}", onnx::shape_text(shape)));
    auto f = static_cast<std::size_t>(shape[1]);
    if (b0 == 0) seg.frames = f;
    else if (f != seg.frames) return separation("segmentation frame count changed");
    seg.masks.reserve(starts.size() * f);
    for (std::size_t r = 0; r < b * f; ++r) seg.masks.push_back(frame_mask(view->span().subspan(r * 7, 7)));
  }
  return seg;
}

std::vector<std::pair<std::size_t, std::size_t>> exclusive_ranges(std::span<const std::uint8_t> masks,
                                                                  std::size_t start, std::size_t n, int k) {
  const std::uint8_t bit = static_cast<std::uint8_t>(1u << k);
  std::vector<std::pair<std::size_t, std::size_t>> runs;  // first, last frame
  std::size_t selected = 0;
  for (std::size_t f = 0; f < masks.size(); ++f) {
    if (masks[f] != bit) continue;
    ++selected;
    if (!runs.empty() && runs.back().second + 1 == f) runs.back().second = f;
    else runs.emplace_back(f, f);
  }
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  if (selected * kFrameStep < kMinExclusive) return ranges;
  for (auto [first, last] : runs) {
    std::size_t b = start + first * kFrameStep, e = std::min(start + last * kFrameStep + kFrameSpan, n);
    if (b < e) ranges.emplace_back(b, e);
  }
  return ranges;
}

std::expected<Fbank, std::string> compute_fbank(Models& m, std::span<const float> clip) {
  const std::size_t len = clip.size();
  if (len < kFbankFrame) return std::unexpected(std::string("clip shorter than one frame"));
  const std::size_t t_frames = (len - kFbankFrame) / kFbankHop + 1;
  Fbank fb;
  fb.frames = t_frames;
  fb.data.assign(kMelRows * t_frames, 0.0f);
  Wiped<float> frame{std::vector<float>(kFftSize)};
  Wiped<float> power{std::vector<float>(kFftSize / 2 + 1)};
  Wiped<kiss_fft_cpx> spec{std::vector<kiss_fft_cpx>(kFftSize / 2 + 1)};
  const float eps = 1.1920929e-7f;
  for (std::size_t t = 0; t < t_frames; ++t) {
    std::fill(frame.v.begin(), frame.v.end(), 0.0f);
    std::copy_n(clip.begin() + static_cast<std::ptrdiff_t>(t * kFbankHop), kFbankFrame, frame.v.begin());
    for (std::size_t i = kFbankFrame - 1; i >= 1; --i) frame.v[i] -= 0.97f * frame.v[i - 1];
    frame.v[0] -= 0.97f * frame.v[0];
    for (std::size_t i = 0; i < kFbankFrame; ++i) frame.v[i] *= m.window[i];
    kiss_fftr(m.fft, frame.v.data(), spec.v.data());
    for (std::size_t k = 0; k < power.v.size(); ++k) power.v[k] = spec.v[k].r * spec.v[k].r + spec.v[k].i * spec.v[k].i;
    for (std::size_t r = 0; r < kMelRows; ++r) {
      const MelRow& row = m.mel[r];
      float value;
      if (row.weights.empty()) {
        value = std::log(eps);
      } else {
        float sum = 0.0f;
        for (std::size_t j = 0; j < row.weights.size(); ++j) sum += row.weights[j] * power.v[row.first_bin + j];
        value = std::log(std::max(sum, eps));
      }
      fb.data[r * t_frames + t] = value;
    }
  }
  for (std::size_t r = 0; r < kMelRows; ++r) {
    float* x = fb.data.data() + r * t_frames;
    double mu = 0;
    for (std::size_t t = 0; t < t_frames; ++t) mu += x[t];
    mu /= static_cast<double>(t_frames);
    double var = 0;
    for (std::size_t t = 0; t < t_frames; ++t) var += (x[t] - mu) * (x[t] - mu);
    double sigma = std::sqrt(var / static_cast<double>(t_frames)) + 1e-5;
    for (std::size_t t = 0; t < t_frames; ++t) x[t] = static_cast<float>((x[t] - mu) / sigma);
  }
  return fb;
}

std::expected<std::vector<VoiceEmbedding>, DiarizeError> embed_windows(Models& m, std::span<const float> samples,
                                                                       std::span<const std::size_t> starts,
                                                                       const Segmentation& seg,
                                                                       const std::atomic<bool>& cancel) {
  std::vector<VoiceEmbedding> out;
  auto fail_wiped = [&](std::unexpected<DiarizeError> e) {
    wipe_vector(out);
    return e;
  };
  const std::size_t f = seg.frames;
  for (std::size_t w = 0; w < starts.size(); ++w) {
    if (cancel.load()) return fail_wiped(cancelled());
    std::span<const std::uint8_t> masks(seg.masks.data() + w * f, f);
    for (int k = 0; k < 3; ++k) {
      auto ranges = exclusive_ranges(masks, starts[w], samples.size(), k);
      if (ranges.empty()) continue;
      Wiped<float> clip;
      for (auto [b, e] : ranges)
        clip.v.insert(clip.v.end(), samples.begin() + static_cast<std::ptrdiff_t>(b),
                      samples.begin() + static_cast<std::ptrdiff_t>(e));
      auto fb = compute_fbank(m, clip.v);
      if (!fb) return fail_wiped(separation(fb.error()));
      Wiped<float> feats{std::move(fb->data)};
      auto x = borrowed(feats.v, {1, static_cast<std::int64_t>(kMelRows), static_cast<std::int64_t>(fb->frames)});
      std::int64_t t_len = static_cast<std::int64_t>(fb->frames);
      auto l = onnx::tensor_i64(std::span<const std::int64_t>(&t_len, 1), {1});
      if (!x) return fail_wiped(std::unexpected(x.error()));
      if (!l) return fail_wiped(separation(l.error().message));
      onnx::Inputs in;
      in.emplace_back("audio_signal", std::move(*x));
      in.emplace_back("length", std::move(*l));
      auto res = m.voice.run(std::move(in));
      if (!res) return fail_wiped(separation(res.error().message));
      Ort::Value* embs = res->find("embs");
      if (!embs) return fail_wiped(separation("the voice model gave no \"embs\""));
      auto view = onnx::view_f32(*embs);
      if (!view) return fail_wiped(separation(view.error().message));
      if (view->count != kEmbeddingDim) {
        wipe(embs->GetTensorMutableData<float>(), view->count * sizeof(float));
        continue;
      }
      VoiceEmbedding e;
      e.window = static_cast<std::uint32_t>(w);
      e.speaker = static_cast<std::uint8_t>(k);
      double ss = 0;
      for (float v : view->span()) ss += static_cast<double>(v) * v;
      double norm = std::sqrt(ss) + 1e-9;
      for (std::size_t i = 0; i < kEmbeddingDim; ++i) e.v[i] = static_cast<float>(view->data[i] / norm);
      wipe(embs->GetTensorMutableData<float>(), view->count * sizeof(float));
      out.push_back(e);
      wipe(&e, sizeof e);
    }
  }
  return out;
}

}  // namespace bf::speakers
