// Kaldi-style log filterbank features with low-frame-rate stacking and optional
// mean/variance normalisation vectors (the "kaldi_fbank_lfr" front end). Runs on the
// calling thread; the analysis is in double precision up to the power spectrum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace transcribe {

struct FbankConfig {
  std::int32_t num_mels = 80;
  std::int32_t sample_rate = 16000;
  std::int32_t frame_length = 400;
  std::int32_t frame_shift = 160;
  std::int32_t lfr_m = 1;
  std::int32_t lfr_n = 1;
  std::int32_t feature_dim = 80;  // num_mels * lfr_m
  bool upscale_samples = false;
  bool apply_cmvn = false;
  std::vector<float> cmvn_shift;  // feature_dim values, added first
  std::vector<float> cmvn_scale;  // feature_dim values, multiplied next
};

class KaldiFbank {
 public:
  explicit KaldiFbank(FbankConfig config);

  // Writes the output frames, frame-major (feature_dim values each), and returns their
  // count; 0 (with `out` emptied) for a null pointer or fewer samples than one frame. The
  // filter-bank frames are shared out to up to n_threads workers (one per 64 frames at most);
  // the result is the same for every count.
  int compute(const float* samples, std::size_t n_samples, std::vector<float>& out, int n_threads = 1) const;

  const FbankConfig& config() const { return config_; }
  int fft_size() const { return fft_size_; }
  const std::vector<float>& filters() const { return filters_; }  // num_mels x (fft/2 + 1)
  const std::vector<float>& window() const { return window_; }

 private:
  FbankConfig config_;
  int fft_size_ = 1;
  std::vector<float> filters_;
  std::vector<float> window_;
  std::vector<std::pair<int, int>> bands_;  // each filter's bins from first to last non-zero weight
};

}  // namespace transcribe
