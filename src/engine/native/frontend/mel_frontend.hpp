// Log-mel features for the model families: per-feature normalised, whisper-style (log10,
// clamped to max - 8) and plain. Built once at model load from the family's stt.frontend.*
// keys; compute() only reads the front end, so one instance serves concurrent calls.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

template <typename scalar_t>
class kissfft;

namespace transcribe {

struct FrontendConfig {
  std::int32_t sample_rate = 16000;
  std::int32_t num_mels = 128;
  std::int32_t n_fft = 512;
  std::int32_t win_length = 400;
  std::int32_t hop_length = 160;
  float pre_emphasis = 0.97f;
  float f_min = 0.0f;
  float f_max = 8000.0f;
  std::string pad_mode = "reflect";        // "none", "constant", anything else reflect
  std::string window = "hann_symmetric";   // "hann_periodic" or symmetric
  std::string normalize = "per_feature";   // "none", "per_utterance", "global", else per-feature
  float global_log_mel_max = 1.5f;
  std::vector<float> mel_filterbank;       // num_mels x (n_fft/2 + 1), row-major; empty = Slaney
  float log_clamp_min = 0.0f;
  std::vector<float> window_samples;       // win_length values; empty = Hann
  bool ceil_frame_count = false;
};

class MelFrontend {
 public:
  explicit MelFrontend(FrontendConfig config);

  // Fills `out` with num_mels x T float32 values, mel-major (element (m, t) at m*T + t).
  // Returns true on failure (null samples, too few samples for the padding, fewer than two
  // frames for the log10 normalisations); `out` and the counts are then left untouched.
  // n_threads < 1 chooses min(hardware threads, 8).
  bool compute(const float* samples, std::size_t n_samples, std::vector<float>& out,
               int& out_num_mels, int& out_num_frames, int n_threads) const;

  const FrontendConfig& config() const { return config_; }
  int n_bins() const { return n_bins_; }
  const std::vector<double>& window() const { return window_; }     // n_fft values
  const std::vector<float>& filters() const { return filters_; }    // num_mels x n_bins

  // One worker's buffers for frame_log_mel.
  struct FrameScratch {
    explicit FrameScratch(const MelFrontend& fe);
    ~FrameScratch();
    std::unique_ptr<kissfft<double>> fft;
    std::vector<double> frame_d;
    std::vector<float> frame_f;
    std::vector<std::complex<double>> spec_d;
    std::vector<std::complex<float>> spec_f, scratch;
    std::vector<float> pw;
  };
  // The log-mel values of one frame, before any normalisation, from the n_fft values of the
  // padded, pre-emphasised signal at `src` (double for a power-of-two n_fft, float
  // otherwise); value m goes to out[m * stride]. compute() and MelStream share it, so that a
  // frame has the same bits whichever computed it.
  void frame_log_mel(const double* src, FrameScratch& scratch, float* out, std::size_t stride) const;
  void frame_log_mel(const float* src, FrameScratch& scratch, float* out, std::size_t stride) const;

 private:
  FrontendConfig config_;
  int n_bins_ = 0;
  std::vector<double> window_;
  std::vector<float> filters_;
  // Each filter's bins from its first non-zero value to its last: the bins outside add
  // exactly zero to its sum while the power spectrum is finite.
  std::vector<std::pair<int, int>> bands_;
  std::vector<float> cos_table_, sin_table_;  // only for n_fft that is no power of two
};

// The Slaney mel scale and its inverse.
double slaney_hz_to_mel(double hz);
double slaney_mel_to_hz(double mel);

}  // namespace transcribe
