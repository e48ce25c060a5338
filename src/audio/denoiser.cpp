#include "audio/denoiser.hpp"

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace bf::audio {

namespace {

class SpeexSuppressor final : public Suppressor {
 public:
  SpeexSuppressor() { open(); }
  ~SpeexSuppressor() override { speex_preprocess_state_destroy(pp_); }
  SpeexSuppressor(const SpeexSuppressor&) = delete;
  SpeexSuppressor& operator=(const SpeexSuppressor&) = delete;

  void run(const float* in, float* out) override {
    for (std::size_t i = 0; i < kSuppressorFrame; ++i)
      block_[i] = static_cast<spx_int16_t>(std::lround(std::clamp(in[i], -32768.0f, 32767.0f)));
    speex_preprocess_run(pp_, block_.data());
    for (std::size_t i = 0; i < kSuppressorFrame; ++i) out[i] = static_cast<float>(block_[i]);
  }

  void reset() override {
    speex_preprocess_state_destroy(pp_);
    open();
  }

 private:
  void open() {
    pp_ = speex_preprocess_state_init(static_cast<int>(kSuppressorFrame), 48000);
    int on = 1, off = 0, suppress = -30;
    speex_preprocess_ctl(pp_, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(pp_, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(pp_, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    speex_preprocess_ctl(pp_, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress);
  }

  SpeexPreprocessState* pp_ = nullptr;
  std::array<spx_int16_t, kSuppressorFrame> block_{};
};

// Samples to the suppressor's 16-bit range and back.
constexpr float kScale = 32768.0f;
constexpr float kUnscale = 1.0f / 32768.0f;

}  // namespace

std::unique_ptr<Suppressor> make_speex_suppressor() { return std::make_unique<SpeexSuppressor>(); }

std::array<float, kLowpassTaps> lowpass_taps() {
  constexpr double pi = std::numbers::pi;
  std::array<double, kLowpassTaps> h{};
  double sum = 0;
  for (std::size_t n = 0; n < kLowpassTaps; ++n) {
    const double d = static_cast<double>(n) - 31.0;
    const double s = d == 0 ? 0.3 : std::sin(0.3 * pi * d) / (pi * d);
    const double w = 0.42 - 0.5 * std::cos(2 * pi * static_cast<double>(n) / 62.0) +
                     0.08 * std::cos(4 * pi * static_cast<double>(n) / 62.0);
    h[n] = s * w;
    sum += h[n];
  }
  std::array<float, kLowpassTaps> taps{};
  for (std::size_t n = 0; n < kLowpassTaps; ++n) taps[n] = static_cast<float>(h[n] / sum);
  return taps;
}

Denoiser::Denoiser() : Denoiser(make_speex_suppressor()) {}

Denoiser::Denoiser(std::unique_ptr<Suppressor> suppressor)
    : suppressor_(std::move(suppressor)), taps_(lowpass_taps()) {
  input_.reserve(2 * kFrame);
  output_.reserve(4 * kFrame);
  output_.assign(kFrame, 0.0f);
}

Denoiser::~Denoiser() = default;

void Denoiser::run_frame(const float* x) {
  // Up: each sample becomes itself and two zeros, scaled by the factor to keep the level.
  std::copy(up_history_.begin(), up_history_.end(), scratch_.begin());
  for (std::size_t i = 0; i < kFrame; ++i) {
    scratch_[kHistory + kFactor * i] = x[i] * kScale * static_cast<float>(kFactor);
    scratch_[kHistory + kFactor * i + 1] = 0.0f;
    scratch_[kHistory + kFactor * i + 2] = 0.0f;
  }
  for (std::size_t j = 0; j < kSuppressorFrame; ++j) {
    float acc = 0.0f;
    for (std::size_t k = 0; k < kLowpassTaps; ++k) acc += taps_[k] * scratch_[kHistory + j - k];
    frame_in_[j] = acc;
  }
  std::copy(scratch_.end() - kHistory, scratch_.end(), up_history_.begin());

  suppressor_->run(frame_in_.data(), frame_out_.data());

  // Down: the same filter, every third value kept.
  std::copy(down_history_.begin(), down_history_.end(), scratch_.begin());
  std::copy(frame_out_.begin(), frame_out_.end(), scratch_.begin() + kHistory);
  for (std::size_t k = 0; k < kFrame; ++k) {
    float acc = 0.0f;
    for (std::size_t m = 0; m < kLowpassTaps; ++m) acc += taps_[m] * scratch_[kHistory + kFactor * k - m];
    output_.push_back(std::clamp(acc * kUnscale, -1.0f, 1.0f));
  }
  std::copy(scratch_.end() - kHistory, scratch_.end(), down_history_.begin());
}

void Denoiser::process(const float* in, std::size_t n, std::vector<float>& out) {
  if (n == 0) return;
  input_.insert(input_.end(), in, in + n);
  std::size_t used = 0;
  for (; input_.size() - used >= kFrame; used += kFrame) run_frame(input_.data() + used);
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(used));
  for (std::size_t i = 0; i < n; ++i) {
    if (output_head_ < output_.size()) {
      out.push_back(output_[output_head_++]);
    } else {
      out.push_back(0.0f);
    }
  }
  // The queue never holds more than a frame; drop what was handed out once it adds up.
  if (output_head_ >= 2 * kFrame || output_head_ == output_.size()) {
    output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(output_head_));
    output_head_ = 0;
  }
}

void Denoiser::process_aligned(const float* in, std::size_t n, std::vector<float>& out) {
  staged_.clear();
  process(in, n, staged_);
  given_ += n;
  std::size_t from = 0;
  if (skipped_ < kDelay) {
    from = static_cast<std::size_t>(std::min<std::uint64_t>(kDelay - skipped_, staged_.size()));
    skipped_ += from;
  }
  out.insert(out.end(), staged_.begin() + static_cast<std::ptrdiff_t>(from), staged_.end());
  handed_ += staged_.size() - from;
}

void Denoiser::flush(std::vector<float>& out) {
  if (given_ == 0) return;
  const std::uint64_t owed_total = given_;
  const std::vector<float> zeros(kPushOut, 0.0f);
  std::vector<float> tail;
  const std::uint64_t handed_before = handed_;
  process_aligned(zeros.data(), zeros.size(), tail);
  const auto owed = static_cast<std::size_t>(std::min<std::uint64_t>(owed_total - handed_before, tail.size()));
  out.insert(out.end(), tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(owed));
  // Afresh: the next stream starts from the initial state.
  suppressor_->reset();
  input_.clear();
  output_.assign(kFrame, 0.0f);
  output_head_ = 0;
  up_history_.fill(0.0f);
  down_history_.fill(0.0f);
  given_ = skipped_ = handed_ = 0;
}

std::vector<float> denoise_samples(std::span<const float> samples, std::unique_ptr<Suppressor> suppressor) {
  Denoiser d(std::move(suppressor));
  const std::size_t n = samples.size();
  std::vector<float> out;
  out.reserve(n + Denoiser::kPushOut);
  d.process(samples.data(), n, out);
  const std::vector<float> zeros(Denoiser::kPushOut, 0.0f);
  d.process(zeros.data(), zeros.size(), out);
  if (out.size() <= Denoiser::kDelay) return {};
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(Denoiser::kDelay));
  out.resize(std::min(n, out.size()));
  return out;
}

std::vector<float> denoise_samples(std::span<const float> samples) {
  return denoise_samples(samples, make_speex_suppressor());
}

}  // namespace bf::audio
