// A synchronous FFT resampler for one channel: fixed 1024-sample input blocks, a padded
// final partial block, a known output delay, and reset. Each segment of in_fft input
// samples is low-pass filtered and resampled in the frequency domain (zero-padded to twice
// its length, so the filter's linear convolution does not wrap) and overlap-added into
// out_fft output samples. With g = gcd(in, out) and k = ceil(1024 / (in / g)) the FFT sizes
// are k*in/g and k*out/g; the filter is centred on half a segment, so the output lags the
// input by out_fft / 2 samples.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.hpp"

namespace bf::audio {

class FftResampler {
 public:
  static constexpr std::size_t kBlock = 1024;
  static Result<FftResampler> create(std::uint32_t rate_in, std::uint32_t rate_out);
  FftResampler(FftResampler&&) noexcept;
  FftResampler& operator=(FftResampler&&) noexcept;
  ~FftResampler();

  std::size_t in_fft_size() const { return in_fft_; }
  std::size_t out_fft_size() const { return out_fft_; }
  std::size_t output_delay() const { return out_fft_ / 2; }

  // Converts exactly kBlock samples, appending what came out to `out`.
  Result<void> process(const float* in, std::size_t n, std::vector<float>& out);
  // Converts fewer than kBlock samples (possibly none), padded with silence.
  Result<void> process_partial(const float* in, std::size_t n, std::vector<float>& out);
  void reset();

 private:
  FftResampler() = default;
  void run_segment(std::vector<float>& out);
  std::size_t in_fft_ = 0, out_fft_ = 0;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The recorder's stage: buffers device-rate samples into 1024-sample blocks and keeps the
// counts that the flush at stop needs.
class FrameResampler {
 public:
  static Result<FrameResampler> create(std::uint32_t device_rate);
  // Appends converted output to `out`.
  void feed(const float* in, std::size_t n, std::vector<float>& out);
  // The final partial block and the empty blocks that bring the output up to
  // floor(total_in * 16000 / rate) + delay.
  void flush(std::vector<float>& out);
  void reset();
  std::uint64_t total_in() const { return total_in_; }
  std::uint64_t total_out() const { return total_out_; }
  const FftResampler& converter() const { return rs_; }

 private:
  FrameResampler(FftResampler rs, std::uint32_t rate) : rs_(std::move(rs)), rate_(rate) {}
  FftResampler rs_;
  std::uint32_t rate_;
  std::vector<float> buf_;
  std::vector<float> tmp_;
  std::uint64_t total_in_ = 0, total_out_ = 0;
};

}  // namespace bf::audio
