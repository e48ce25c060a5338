// Host-side audio features of the ONNX engines without a preprocessing graph: a
// Kaldi-style filter bank with pre-emphasis, or a plain log-mel spectrogram; low-frame-rate
// stacking and cepstral mean and variance normalisation. Pure single-precision arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bf::onnx {

enum class WindowKind { Hamming, Hann };

struct MelConfig {
  std::optional<float> high_freq;   // none: half the sample rate
  std::optional<float> preemphasis; // present: Kaldi-style mode
  std::size_t num_mel_bins = 80;
  std::size_t frame_length = 400;
  std::size_t frame_shift = 160;
  std::uint32_t sample_rate = 16000;
  float low_freq = 20.0f;
  WindowKind window = WindowKind::Hamming;
  bool snip_edges = true;
  bool normalize_samples = true;
};

// Row-major rows × cols.
struct Matrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<float> data;
  const float* row(std::size_t r) const { return data.data() + r * cols; }
};

std::vector<float> make_window(WindowKind kind, std::size_t length);
Matrix mel_filterbank(std::size_t num_mel_bins, std::size_t fft_size, std::uint32_t sample_rate, float low_freq,
                      float high_freq);
Matrix compute_fbank(std::span<const float> samples, const MelConfig& config);
Matrix apply_lfr(const Matrix& features, std::size_t window, std::size_t shift);
void apply_cmvn(Matrix& features, std::span<const float> neg_mean, std::span<const float> inv_stddev);

}  // namespace bf::onnx
