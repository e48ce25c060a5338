#include "engine/onnx/core/features.hpp"

#include <algorithm>
#include <cmath>
#include <complex>

#include <kissfft/kiss_fft.h>

namespace bf::onnx {

namespace {
constexpr float kTwoPi = 6.2831855f;

// An unnormalised forward FFT of any length (KissFFT handles mixed radices such as 320).
class Fft {
 public:
  explicit Fft(std::size_t n) : n_(n), cfg_(kiss_fft_alloc(static_cast<int>(n), 0, nullptr, nullptr)), in_(n), out_(n) {}
  ~Fft() { kiss_fft_free(cfg_); }
  Fft(const Fft&) = delete;
  Fft& operator=(const Fft&) = delete;
  // Power spectrum of the real frame x (length <= n, zero padded), bins 0..n/2.
  void power(std::span<const float> x, std::vector<float>& p) {
    for (std::size_t i = 0; i < n_; ++i) in_[i] = {i < x.size() ? x[i] : 0.0f, 0.0f};
    kiss_fft(cfg_, in_.data(), out_.data());
    p.resize(n_ / 2 + 1);
    for (std::size_t k = 0; k <= n_ / 2; ++k) p[k] = out_[k].r * out_[k].r + out_[k].i * out_[k].i;
  }

 private:
  std::size_t n_;
  kiss_fft_cfg cfg_;
  std::vector<kiss_fft_cpx> in_, out_;
};
}  // namespace

std::vector<float> make_window(WindowKind kind, std::size_t n) {
  std::vector<float> w(n);
  for (std::size_t i = 0; i < n; ++i) {
    float fi = static_cast<float>(i);
    if (kind == WindowKind::Hann)
      w[i] = 0.5f * (1.0f - std::cos(kTwoPi * fi / static_cast<float>(n)));
    else
      w[i] = n > 1 ? 0.54f - 0.46f * std::cos(kTwoPi * fi / static_cast<float>(n - 1)) : 1.0f;
  }
  return w;
}

Matrix mel_filterbank(std::size_t bins, std::size_t fft_size, std::uint32_t sr, float low, float high) {
  auto mel = [](float f) { return 1127.0f * std::log(1.0f + f / 700.0f); };
  const std::size_t nb = fft_size / 2 + 1;
  Matrix m{bins, nb, std::vector<float>(bins * nb, 0.0f)};
  float ml = mel(low), mh = mel(high);
  std::vector<float> b(bins + 2);
  for (std::size_t i = 0; i < bins + 2; ++i) {
    float mi = ml + static_cast<float>(i) * (mh - ml) / static_cast<float>(bins + 1);
    float f = 700.0f * (std::exp(mi / 1127.0f) - 1.0f);
    b[i] = f * static_cast<float>(fft_size) / static_cast<float>(sr);
  }
  for (std::size_t j = 0; j < bins; ++j) {
    float left = b[j], centre = b[j + 1], right = b[j + 2];
    for (std::size_t k = 0; k < nb; ++k) {
      float x = static_cast<float>(k);
      float w = 0.0f;
      if (x > left && x < centre) w = (x - left) / (centre - left);
      else if (x >= centre && x < right) w = (right - x) / (right - centre);
      m.data[j * nb + k] = w;
    }
  }
  return m;
}

Matrix compute_fbank(std::span<const float> samples, const MelConfig& c) {
  Matrix out{0, c.num_mel_bins, {}};
  const std::size_t n = samples.size();
  const std::size_t L = c.frame_length;
  const std::size_t shift = std::max<std::size_t>(c.frame_shift, 1);
  const float high = c.high_freq.value_or(static_cast<float>(c.sample_rate) / 2.0f);
  if (L == 0) return out;
  auto window = make_window(c.window, L);
  std::vector<float> power;

  if (c.preemphasis) {
    std::size_t frames = 0;
    if (c.snip_edges) frames = n >= L ? (n - L) / shift + 1 : 0;
    else frames = (n + shift - 1) / shift;
    if (frames == 0) return out;
    std::size_t fft = 1;
    while (fft < L) fft <<= 1;
    auto bank = mel_filterbank(c.num_mel_bins, fft, c.sample_rate, c.low_freq, high);
    Fft f(fft);
    const float scale = c.normalize_samples ? 1.0f : 32768.0f;
    const float pre = *c.preemphasis;
    std::vector<float> x(L);
    out.rows = frames;
    out.data.resize(frames * c.num_mel_bins);
    for (std::size_t t = 0; t < frames; ++t) {
      const std::size_t start = t * shift;
      for (std::size_t k = 0; k < L; ++k) x[k] = start + k < n ? samples[start + k] * scale : 0.0f;
      for (std::size_t k = L - 1; k >= 1; --k) x[k] -= pre * x[k - 1];
      if (L) x[0] *= 1.0f - pre;
      for (std::size_t k = 0; k < L; ++k) x[k] *= window[k];
      f.power(x, power);
      for (std::size_t j = 0; j < c.num_mel_bins; ++j) {
        float e = 0.0f;
        const float* w = bank.row(j);
        for (std::size_t k = 0; k < power.size(); ++k) e += w[k] * power[k];
        out.data[t * c.num_mel_bins + j] = std::log(std::max(e, 1e-10f));
      }
    }
    return out;
  }

  if (n < L || L == 0) return out;
  const std::size_t frames = (n - L) / shift + 1;
  const std::size_t nb = L / 2 + 1;
  auto bank = mel_filterbank(c.num_mel_bins, L, c.sample_rate, c.low_freq, high);
  Fft f(L);
  std::vector<float> spec(nb * frames);  // bins × frames
  std::vector<float> x(L);
  for (std::size_t t = 0; t < frames; ++t) {
    for (std::size_t k = 0; k < L; ++k) x[k] = samples[t * shift + k] * window[k];
    f.power(x, power);
    for (std::size_t k = 0; k < nb; ++k) spec[k * frames + t] = power[k];
  }
  out.rows = frames;
  out.data.assign(frames * c.num_mel_bins, 0.0f);
  for (std::size_t j = 0; j < c.num_mel_bins; ++j) {
    const float* w = bank.row(j);
    for (std::size_t t = 0; t < frames; ++t) {
      float e = 0.0f;
      for (std::size_t k = 0; k < nb; ++k) e += w[k] * spec[k * frames + t];
      out.data[t * c.num_mel_bins + j] = std::log(std::min(std::max(e, 1e-9f), 1e9f));
    }
  }
  return out;
}

Matrix apply_lfr(const Matrix& in, std::size_t m, std::size_t s) {
  Matrix out{0, m * in.cols, {}};
  if (m == 0 || s == 0 || in.rows < m) return out;
  out.rows = (in.rows - m) / s + 1;
  out.data.resize(out.rows * out.cols);
  for (std::size_t i = 0; i < out.rows; ++i)
    std::copy(in.row(i * s), in.row(i * s) + m * in.cols, out.data.begin() + static_cast<std::ptrdiff_t>(i * out.cols));
  return out;
}

void apply_cmvn(Matrix& x, std::span<const float> neg_mean, std::span<const float> inv_stddev) {
  if (neg_mean.size() < x.cols || inv_stddev.size() < x.cols) return;
  for (std::size_t r = 0; r < x.rows; ++r)
    for (std::size_t j = 0; j < x.cols; ++j) {
      float& v = x.data[r * x.cols + j];
      v = (v + neg_mean[j]) * inv_stddev[j];
    }
}

}  // namespace bf::onnx
