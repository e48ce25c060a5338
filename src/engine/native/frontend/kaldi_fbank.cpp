#include "engine/native/frontend/kaldi_fbank.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <system_error>
#include <thread>
#include <vector>

#include <kissfft.hh>

#include "engine/native/frontend/spectrum.hpp"

namespace transcribe {
namespace {

constexpr double kPi = std::numbers::pi;

double htk_mel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }
double htk_hz(double mel) { return 700.0 * (std::exp(mel / 1127.0) - 1.0); }

}  // namespace

KaldiFbank::KaldiFbank(FbankConfig config) : config_(std::move(config)) {
  const int len = config_.frame_length;
  fft_size_ = 1;
  while (fft_size_ < len) fft_size_ <<= 1;
  const int bins = fft_size_ / 2 + 1;
  const int n_mels = std::max(config_.num_mels, 0);
  filters_.assign(static_cast<std::size_t>(n_mels) * bins, 0.0f);
  const double lo = htk_mel(20.0);
  const double hi = htk_mel(config_.sample_rate / 2.0);
  const double step = (hi - lo) / (n_mels + 1);
  for (int j = 0; j < n_mels; ++j) {
    const double left = htk_hz(lo + j * step);
    const double centre = htk_hz(lo + (j + 1) * step);
    const double right = htk_hz(lo + (j + 2) * step);
    for (int k = 0; k < bins; ++k) {
      const double f = static_cast<double>(k) * config_.sample_rate / fft_size_;
      if (!(f > left && f < right)) continue;
      double w = f <= centre ? (f - left) / (centre - left) : (right - f) / (right - centre);
      filters_[static_cast<std::size_t>(j) * bins + k] = static_cast<float>(std::max(w, 0.0));
    }
  }
  bands_ = nonzero_bands(filters_.data(), n_mels, bins);
  window_.assign(static_cast<std::size_t>(std::max(len, 0)), 1.0f);
  if (len > 1)
    for (int k = 0; k < len; ++k)
      window_[k] = static_cast<float>(0.54 - 0.46 * std::cos(2.0 * kPi * k / (len - 1)));
}

int KaldiFbank::compute(const float* samples, std::size_t n_samples, std::vector<float>& out,
                        int n_threads) const {
  out.clear();
  const FbankConfig& c = config_;
  const long long len = c.frame_length;
  if (samples == nullptr || len < 1 || static_cast<long long>(n_samples) < len || c.num_mels < 1)
    return 0;
  const long long T =
      c.frame_shift == 0 ? 1 : 1 + (static_cast<long long>(n_samples) - len) / c.frame_shift;
  if (T < 1) return 0;  // a negative shift
  const int bins = fft_size_ / 2 + 1;
  const int n_mels = c.num_mels;
  const float preemph = 0.97f;

  std::vector<float> feats(static_cast<std::size_t>(T) * n_mels);
  // Frames are independent: each worker takes a run of them with buffers of its own.
  auto frames = [&](long long t0, long long t1) {
    std::vector<float> frame(static_cast<std::size_t>(len));
    // The real frame through a half-length complex transform (fft_size_ is a power of two).
    const int half = fft_size_ / 2;
    std::vector<double> real(static_cast<std::size_t>(fft_size_));
    std::vector<std::complex<double>> spec(static_cast<std::size_t>(std::max(half, 1)));
    kissfft<double> plan(static_cast<std::size_t>(std::max(half, 1)), false);
    std::vector<float> power(static_cast<std::size_t>(bins));
    for (long long t = t0; t < t1; ++t) {
      const float* src = samples + t * c.frame_shift;
      double sum = 0.0;
      for (long long i = 0; i < len; ++i) {
        frame[i] = c.upscale_samples ? src[i] * 32768.0f : src[i];
        sum += frame[i];
      }
      const float mean = static_cast<float>(sum / static_cast<double>(len));
      for (long long i = 0; i < len; ++i) frame[i] -= mean;
      for (long long i = len - 1; i >= 1; --i) frame[i] -= preemph * frame[i - 1];
      frame[0] *= 1.0f - preemph;
      for (long long i = 0; i < len; ++i) frame[i] *= window_[i];
      if (half == 0) {  // a one-sample frame: its only bin is the sample
        power[0] = frame[0] * frame[0];
      } else {
        std::fill(real.begin(), real.end(), 0.0);
        for (long long i = 0; i < len; ++i) real[i] = static_cast<double>(frame[i]);
        plan.transform_real(real.data(), spec.data());
        real_power_spectrum(spec.data(), half, power.data());
      }
      const bool finite = all_finite(power.data(), bins);
      for (int j = 0; j < n_mels; ++j) {
        const float* w = filters_.data() + static_cast<std::size_t>(j) * bins;
        // Outside its band a filter's weights are zero: skipped, unless a power is not finite
        // (0 · inf must still give NaN).
        const auto [lo, hi] = finite ? bands_[static_cast<std::size_t>(j)] : std::pair{0, bins};
        float energy = 0.0f;
        for (int k = lo; k < hi; ++k) energy += w[k] * power[k];
        feats[t * n_mels + j] = std::log(std::max(energy, 1.1920929e-7f));
      }
    }
  };
  // A worker for every 64 frames at most: below that, starting one costs more than it saves.
  const long long workers = std::clamp<long long>(std::min<long long>(n_threads, T / 64), 1, 64);
  std::vector<std::thread> pool;
  long long done = T;  // the frames from here on are left to this thread when a worker cannot start
  for (long long j = 1; j < workers; ++j) {
    try {
      pool.emplace_back(frames, T * j / workers, T * (j + 1) / workers);
    } catch (const std::system_error&) {
      done = T * j / workers;
      break;
    }
  }
  frames(0, T / workers);
  if (done < T) frames(done, T);
  for (std::thread& w : pool) w.join();

  if (c.lfr_n <= 0 || c.lfr_m <= 0) return 0;
  const long long out_frames = (T - 1 + c.lfr_n) / c.lfr_n;
  const std::size_t dim = static_cast<std::size_t>(n_mels) * c.lfr_m;
  out.assign(static_cast<std::size_t>(out_frames) * dim, 0.0f);
  for (long long m = 0; m < out_frames; ++m) {
    for (int k = 0; k < c.lfr_m; ++k) {
      const long long src = std::clamp<long long>(m * c.lfr_n - (c.lfr_m - 1) / 2 + k, 0, T - 1);
      std::copy_n(feats.data() + src * n_mels, n_mels, out.data() + m * dim + k * n_mels);
    }
  }
  if (c.apply_cmvn) {
    // The shift and scale vectors are sized by the family; a short one leaves its tail as is.
    const std::size_t n_shift = std::min(dim, c.cmvn_shift.size());
    const std::size_t n_scale = std::min(dim, c.cmvn_scale.size());
    for (long long m = 0; m < out_frames; ++m) {
      float* row = out.data() + m * dim;
      for (std::size_t d = 0; d < n_shift; ++d) row[d] += c.cmvn_shift[d];
      for (std::size_t d = 0; d < n_scale; ++d) row[d] *= c.cmvn_scale[d];
    }
  }
  return static_cast<int>(out_frames);
}

}  // namespace transcribe
