// Background-noise reduction for 16 kHz mono float audio, on speexdsp's preprocessor.
// process() appends exactly as many samples as it is given; the output lags the input by
// up to one 160-sample block and starts with silence. flush() returns that lagging tail,
// so the end of a recording is not lost.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace bf::audio {

class Denoiser {
 public:
  static constexpr std::size_t kBlock = 160;
  Denoiser();
  ~Denoiser();
  Denoiser(const Denoiser&) = delete;
  Denoiser& operator=(const Denoiser&) = delete;

  void process(const float* in, std::size_t n, std::vector<float>& out);
  // Appends only the results that are ready, without the leading silence: the output is
  // aligned with the input and, with flush(), exactly as long.
  void process_aligned(const float* in, std::size_t n, std::vector<float>& out);
  // Pads the partial block with silence, runs it, and appends every result still queued
  // for input already given; afterwards the denoiser starts from silence again.
  void flush(std::vector<float>& out);

 private:
  void run_block();
  struct State;
  std::unique_ptr<State> st_;
  std::vector<float> pending_;
  std::deque<float> ready_;
  // speexdsp's own overlap delays its output by one block.
  static constexpr std::size_t kInnerDelay = kBlock;
  std::uint64_t total_in_ = 0;
  std::uint64_t consumed_ = 0;  // results handed out or skipped
  bool aligned_ = false;
};

}  // namespace bf::audio
