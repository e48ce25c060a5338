// Background-noise reduction for 16 kHz mono float audio. The suppressor works on 10 ms
// frames of 480 samples at 48 kHz in the 16-bit value range, so each 160-sample frame is
// raised three times with a 63-tap low-pass, suppressed, and lowered again with the same
// filter. process() appends exactly as many samples as it is given, delayed by a constant:
// the 160 zeros the output starts with, the suppressor's frame and the two filters, about
// 340 samples in all (kDelay).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace bf::audio {

// One 48 kHz frame in, one out, both kSuppressorFrame samples in the 16-bit value range.
class Suppressor {
 public:
  virtual ~Suppressor() = default;
  virtual void run(const float* in, float* out) = 0;
  // Forgets everything heard so far.
  virtual void reset() = 0;
};

inline constexpr std::size_t kSuppressorFrame = 480;
inline constexpr std::size_t kLowpassTaps = 63;

// speexdsp's preprocessor (denoise on, no gain control, no dereverb) at 48 kHz. Its overlap
// delays its output by one frame.
std::unique_ptr<Suppressor> make_speex_suppressor();

// The low-pass that serves both rate changes: a Blackman-windowed ideal low-pass cut at 0.15
// of the 48 kHz rate, scaled to pass a constant with gain 1.
std::array<float, kLowpassTaps> lowpass_taps();

class Denoiser {
 public:
  static constexpr std::size_t kFrame = 160;        // 10 ms at 16 kHz
  static constexpr std::size_t kFactor = 3;          // 16 kHz to 48 kHz
  static constexpr std::size_t kHistory = kLowpassTaps - 1;
  static constexpr std::size_t kDelay = 340;         // what whole-recording alignment takes off
  static constexpr std::size_t kPushOut = 500;       // zeros that push a recording's tail out

  Denoiser();  // on speexdsp
  explicit Denoiser(std::unique_ptr<Suppressor> suppressor);
  ~Denoiser();
  Denoiser(const Denoiser&) = delete;
  Denoiser& operator=(const Denoiser&) = delete;

  // Appends exactly n values to `out` (without clearing it); the state carries over, so
  // consecutive calls behave as one long stream.
  void process(const float* in, std::size_t n, std::vector<float>& out);

  // For a recorder that must keep its length and its last word: like process() without the
  // first kDelay results, so the output is aligned with the input; flush() then pushes the
  // tail out and appends what is still owed, so the two together give back exactly as many
  // samples as were given. After flush() the denoiser starts afresh.
  void process_aligned(const float* in, std::size_t n, std::vector<float>& out);
  void flush(std::vector<float>& out);

 private:
  void run_frame(const float* x);

  std::unique_ptr<Suppressor> suppressor_;
  std::array<float, kLowpassTaps> taps_;
  std::vector<float> input_;
  std::vector<float> output_;  // a queue: values from output_head_ on wait to be handed out
  std::size_t output_head_ = 0;
  std::array<float, kHistory> up_history_{};
  std::array<float, kHistory> down_history_{};
  std::array<float, kSuppressorFrame> frame_in_{};
  std::array<float, kSuppressorFrame> frame_out_{};
  std::array<float, kHistory + kSuppressorFrame> scratch_{};
  // The aligned form's bookkeeping.
  std::vector<float> staged_;
  std::uint64_t given_ = 0;
  std::uint64_t skipped_ = 0;
  std::uint64_t handed_ = 0;
};

// A whole 16 kHz recording denoised and aligned with its input: exactly as many samples.
std::vector<float> denoise_samples(std::span<const float> samples);
// The same on a given suppressor.
std::vector<float> denoise_samples(std::span<const float> samples, std::unique_ptr<Suppressor> suppressor);

}  // namespace bf::audio
