// Two spectral paths: a power-of-two n_fft goes through a double-precision real FFT and a
// float matrix product for the mel projection; any other length (400 is common) goes
// through a float mixed-radix transform over cosine/sine tables, projecting per band in
// double. Frames are dealt to the workers by stride, each with its own scratch.
#include "engine/native/frontend/mel_frontend.hpp"

#include <algorithm>
#include <barrier>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <numbers>
#include <thread>

#include <kissfft.hh>

#include "engine/native/frontend/spectrum.hpp"

namespace transcribe {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr float kLogFloor = 5.9604644775390625e-08f;  // 2^-24

bool is_pow2(int n) { return n >= 1 && (n & (n - 1)) == 0; }

int choose_workers(int n_threads, int frames) {
  int w = n_threads;
  if (w < 1) {
    const int hw = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    w = std::min(hw, 8);
  }
  return std::max(1, std::min(w, std::max(frames, 1)));
}

template <typename F>
void run_workers(int workers, F&& work) {
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(workers - 1));
  for (int j = 1; j < workers; ++j) threads.emplace_back([&work, j] { work(j); });
  work(0);
  for (auto& t : threads) t.join();
}

// Forward DFT by even/odd splitting down to odd lengths, which are summed directly; the
// twiddles come from tables of length n_fft (every sub-length divides n_fft).
void fft_recursive(const float* in, std::size_t stride, int n, std::complex<float>* out,
                   const std::vector<float>& cos_t, const std::vector<float>& sin_t, int n_fft,
                   std::vector<std::complex<float>>& scratch) {
  if (n == 1) {
    out[0] = {in[0], 0.0f};
    return;
  }
  const int step = n_fft / n;
  if (n % 2 != 0) {
    for (int k = 0; k < n; ++k) {
      float re = 0.0f, im = 0.0f;
      for (int i = 0; i < n; ++i) {
        const long long idx = (static_cast<long long>(i) * k * step) % n_fft;
        const float x = in[static_cast<std::size_t>(i) * stride];
        re += x * cos_t[idx];
        im -= x * sin_t[idx];
      }
      out[k] = {re, im};
    }
    return;
  }
  const int half = n / 2;
  // Even part into out[0..half), odd part into out[half..n); combined through scratch.
  fft_recursive(in, stride * 2, half, out, cos_t, sin_t, n_fft, scratch);
  fft_recursive(in + stride, stride * 2, half, out + half, cos_t, sin_t, n_fft, scratch);
  std::vector<std::complex<float>> tmp(static_cast<std::size_t>(n));
  for (int k = 0; k < half; ++k) {
    const std::complex<float> w(cos_t[k * step], -sin_t[k * step]);
    const std::complex<float> e = out[k];
    const std::complex<float> o = w * out[k + half];
    tmp[k] = e + o;
    tmp[k + half] = e - o;
  }
  std::copy(tmp.begin(), tmp.end(), out);
}

}  // namespace

double slaney_hz_to_mel(double hz) {
  const double logstep = std::log(6.4) / 27.0;
  return hz < 1000.0 ? hz / (200.0 / 3.0) : 15.0 + std::log(hz / 1000.0) / logstep;
}

double slaney_mel_to_hz(double mel) {
  const double logstep = std::log(6.4) / 27.0;
  return mel < 15.0 ? (200.0 / 3.0) * mel : 1000.0 * std::exp((mel - 15.0) * logstep);
}

MelFrontend::MelFrontend(FrontendConfig config) : config_(std::move(config)) {
  const int n_fft = std::max(config_.n_fft, 0);
  const int win = config_.win_length;
  n_bins_ = n_fft / 2 + 1;
  window_.assign(static_cast<std::size_t>(n_fft), 0.0);
  const int centre = (n_fft - win) / 2;
  if (config_.window_samples.empty()) {
    const double d = config_.window == "hann_periodic" ? win : win - 1;
    for (int i = 0; i < win; ++i) {
      const int at = centre + i;
      if (at < 0 || at >= n_fft) continue;
      window_[at] = d == 0.0 ? 1.0 : 0.5 - 0.5 * std::cos(2.0 * kPi * i / d);
    }
  } else {
    const int offset = config_.pad_mode == "none" ? 0 : centre;
    const int count = std::min<int>(win, static_cast<int>(config_.window_samples.size()));
    for (int i = 0; i < count; ++i) {
      const int at = offset + i;
      if (at >= 0 && at < n_fft) window_[at] = config_.window_samples[i];
    }
  }

  const int n_mels = std::max(config_.num_mels, 0);
  if (!config_.mel_filterbank.empty()) {
    filters_ = config_.mel_filterbank;
    filters_.resize(static_cast<std::size_t>(n_mels) * n_bins_, 0.0f);
  } else {
    filters_.assign(static_cast<std::size_t>(n_mels) * n_bins_, 0.0f);
    const double mel_lo = slaney_hz_to_mel(config_.f_min);
    const double mel_hi = slaney_hz_to_mel(config_.f_max);
    std::vector<double> p(static_cast<std::size_t>(n_mels) + 2);
    for (int i = 0; i < n_mels + 2; ++i)
      p[i] = slaney_mel_to_hz(mel_lo + (mel_hi - mel_lo) * i / (n_mels + 1));
    for (int m = 0; m < n_mels; ++m) {
      const double enorm = 2.0 / (p[m + 2] - p[m]);
      for (int k = 0; k < n_bins_; ++k) {
        const double f = static_cast<double>(config_.sample_rate) * k / n_fft;
        const double lower = (f - p[m]) / (p[m + 1] - p[m]);
        const double upper = (p[m + 2] - f) / (p[m + 2] - p[m + 1]);
        filters_[static_cast<std::size_t>(m) * n_bins_ + k] =
            static_cast<float>(std::max(0.0, std::min(lower, upper)) * enorm);
      }
    }
  }

  bands_ = nonzero_bands(filters_.data(), n_mels, n_bins_);

  if (!is_pow2(n_fft) && n_fft > 0) {
    cos_table_.resize(n_fft);
    sin_table_.resize(n_fft);
    for (int k = 0; k < n_fft; ++k) {
      cos_table_[k] = static_cast<float>(std::cos(2.0 * kPi * k / n_fft));
      sin_table_[k] = static_cast<float>(std::sin(2.0 * kPi * k / n_fft));
    }
  }
}

MelFrontend::FrameScratch::FrameScratch(const MelFrontend& fe)
    : frame_d(is_pow2(fe.config_.n_fft) ? static_cast<std::size_t>(fe.config_.n_fft) : 0),
      frame_f(is_pow2(fe.config_.n_fft) ? 0 : static_cast<std::size_t>(fe.config_.n_fft)),
      spec_d(is_pow2(fe.config_.n_fft) ? static_cast<std::size_t>(fe.config_.n_fft / 2) : 0),
      spec_f(is_pow2(fe.config_.n_fft) ? 0 : static_cast<std::size_t>(fe.config_.n_fft)),
      pw(static_cast<std::size_t>(fe.n_bins_)) {
  if (is_pow2(fe.config_.n_fft))
    fft = std::make_unique<kissfft<double>>(static_cast<std::size_t>(fe.config_.n_fft / 2), false);
}

MelFrontend::FrameScratch::~FrameScratch() = default;

void MelFrontend::frame_log_mel(const double* src, FrameScratch& s, float* out, std::size_t stride) const {
  const FrontendConfig& c = config_;
  const int n_fft = c.n_fft, half = n_fft / 2, bins = n_bins_, n_mels = c.num_mels;
  const bool log10_mode = c.normalize == "per_utterance" || c.normalize == "global";
  for (int i = 0; i < n_fft; ++i) s.frame_d[i] = src[i] * window_[i];
  s.fft->transform_real(s.frame_d.data(), s.spec_d.data());
  auto& pw = s.pw;
  const auto& spec = s.spec_d;
  real_power_spectrum(spec.data(), half, pw.data());
  const bool finite = all_finite(pw.data(), bins);
  for (int m = 0; m < n_mels; ++m) {
    const float* f = filters_.data() + static_cast<std::size_t>(m) * bins;
    const auto [lo, hi] = finite ? bands_[static_cast<std::size_t>(m)] : std::pair{0, bins};
    float v = 0.0f;
    for (int k = lo; k < hi; ++k) v += f[k] * pw[k];
    if (log10_mode) v = static_cast<float>(std::log10(std::max(static_cast<double>(v), 1e-10)));
    else if (c.log_clamp_min > 0.0f) v = std::log(std::max(v, c.log_clamp_min));
    else v = std::log(v + kLogFloor);
    out[static_cast<std::size_t>(m) * stride] = v;
  }
}

void MelFrontend::frame_log_mel(const float* src, FrameScratch& s, float* out, std::size_t stride) const {
  const FrontendConfig& c = config_;
  const int n_fft = c.n_fft, bins = n_bins_, n_mels = c.num_mels;
  const bool log10_mode = c.normalize == "per_utterance" || c.normalize == "global";
  for (int i = 0; i < n_fft; ++i) s.frame_f[i] = src[i] * static_cast<float>(window_[i]);
  fft_recursive(s.frame_f.data(), 1, n_fft, s.spec_f.data(), cos_table_, sin_table_, n_fft, s.scratch);
  auto& pw = s.pw;
  const auto& spec = s.spec_f;
  for (int k = 0; k < bins; ++k) pw[k] = spec[k].real() * spec[k].real() + spec[k].imag() * spec[k].imag();
  const bool finite = all_finite(pw.data(), bins);
  for (int m = 0; m < n_mels; ++m) {
    const float* f = filters_.data() + static_cast<std::size_t>(m) * bins;
    const auto [lo, hi] = finite ? bands_[static_cast<std::size_t>(m)] : std::pair{0, bins};
    double acc = 0.0;
    for (int k = lo; k < hi; ++k) acc += static_cast<double>(f[k]) * pw[k];
    float v = static_cast<float>(acc);
    if (log10_mode) v = static_cast<float>(std::log10(std::max(static_cast<double>(v), 1e-10)));
    else v = std::log(v + kLogFloor);
    out[static_cast<std::size_t>(m) * stride] = v;
  }
}

bool MelFrontend::compute(const float* samples, std::size_t n_samples, std::vector<float>& out,
                          int& out_num_mels, int& out_num_frames, int n_threads) const {
  const FrontendConfig& c = config_;
  if (samples == nullptr || c.n_fft < 2 || c.num_mels < 1 || c.hop_length < 0) return true;
  const long long n = static_cast<long long>(n_samples);
  const int n_fft = c.n_fft, hop = c.hop_length, win = c.win_length;
  const bool pad_none = c.pad_mode == "none";
  const bool pad_constant = c.pad_mode == "constant";
  const bool reflect = !pad_none && !pad_constant;

  long long T = 0;
  if (pad_none) {
    if (n < win) return true;
    T = hop == 0 ? 1 : 1 + (n - win) / hop;
  } else {
    if (hop == 0) T = c.ceil_frame_count ? 0 : 1;
    else T = c.ceil_frame_count ? (n + hop - 1) / hop : n / hop + 1;
    if (T < 2) return true;
    if (reflect && n <= n_fft / 2) return true;
  }
  const bool log10_mode = c.normalize == "per_utterance" || c.normalize == "global";
  if (log10_mode && T < 2) return true;

  const bool pow2 = is_pow2(n_fft);
  const int n_mels = c.num_mels;
  const int P = n_fft / 2;
  const std::size_t frames = static_cast<std::size_t>(T);

  // Padded signal; long enough that every frame reads n_fft values.
  const bool explicit_pad = !(pow2 && pad_none);
  const long long lead = explicit_pad ? P : 0;
  const long long needed = (T - 1) * hop + n_fft;
  const long long padded_len = std::max(needed, n + (explicit_pad ? 2LL * P : n_fft - win));
  // The padded, pre-emphasised signal, value by value: the signal's own samples, their
  // reflection at either end, or zero.
  auto value = [&](auto zero, long long i) {
    using V = decltype(zero);
    V v = static_cast<V>(samples[i]);
    if (c.pre_emphasis != 0.0f && i > 0)
      v = static_cast<V>(samples[i]) - static_cast<V>(c.pre_emphasis) * static_cast<V>(samples[i - 1]);
    return v;
  };
  auto padded_at = [&](auto zero, long long at) {
    const long long i = at - lead;
    if (i >= 0 && i < n) return value(zero, i);
    if (explicit_pad && reflect) {
      if (i < 0) return value(zero, -i);
      if (i < n + P) return value(zero, n - 2 - (i - n));
    }
    return zero;
  };

  std::vector<float> result(static_cast<std::size_t>(n_mels) * frames, 0.0f);
  const int workers = choose_workers(n_threads, static_cast<int>(T));
  const std::size_t len = static_cast<std::size_t>(std::max(padded_len, 0LL));
  const std::size_t w = static_cast<std::size_t>(workers);
  // Worker j fills the part of the padded signal where its frames start (the last one also
  // the tail), so that a long recording's buffer is first touched by all the workers and not
  // zeroed by one; the frames wait until every part is there.
  std::barrier filled(workers);
  auto fill_part = [&](auto* buf, auto zero, std::size_t j) {
    const std::size_t lo = j == 0 ? 0 : std::min(len, frames * j / w * static_cast<std::size_t>(hop));
    const std::size_t hi = j + 1 == w ? len : std::min(len, frames * (j + 1) / w * static_cast<std::size_t>(hop));
    for (std::size_t at = lo; at < hi; ++at) buf[at] = padded_at(zero, static_cast<long long>(at));
    filled.arrive_and_wait();
  };

  if (pow2) {
    std::unique_ptr<double[]> padded(new double[len]);
    // Each worker projects its own run of frames onto the mel filters while their power
    // spectrum is still in its cache (a run, so that no two workers write one cache line).
    run_workers(workers, [&](int j) {
      fill_part(padded.get(), 0.0, static_cast<std::size_t>(j));
      FrameScratch scratch(*this);
      const std::size_t first = frames * j / w, end = frames * (j + 1) / w;
      for (std::size_t t = first; t < end; ++t)
        frame_log_mel(padded.get() + t * hop, scratch, result.data() + t, frames);
    });
  } else {
    std::unique_ptr<float[]> padded(new float[len]);
    run_workers(workers, [&](int j) {
      fill_part(padded.get(), 0.0f, static_cast<std::size_t>(j));
      FrameScratch scratch(*this);
      for (std::size_t t = j; t < frames; t += w)
        frame_log_mel(padded.get() + t * hop, scratch, result.data() + t, frames);
    });
  }

  std::size_t out_frames = frames;
  if (c.normalize == "none") {
    if (!pad_none && hop > 0) {
      const long long first_zero = n / hop;
      for (int m = 0; m < n_mels; ++m)
        for (long long t = first_zero; t < T; ++t) result[m * frames + t] = 0.0f;
    }
  } else if (log10_mode) {
    double g = c.global_log_mel_max;
    if (c.normalize == "per_utterance") {
      g = -std::numeric_limits<double>::infinity();
      for (int m = 0; m < n_mels; ++m)
        for (std::size_t t = 0; t + 1 < frames; ++t) g = std::max<double>(g, result[m * frames + t]);
    }
    out_frames = frames - 1;
    std::vector<float> trimmed(static_cast<std::size_t>(n_mels) * out_frames);
    for (int m = 0; m < n_mels; ++m)
      for (std::size_t t = 0; t < out_frames; ++t)
        trimmed[m * out_frames + t] = static_cast<float>(
            (std::max(static_cast<double>(result[m * frames + t]), g - 8.0) + 4.0) / 4.0);
    result.swap(trimmed);
  } else {
    const std::size_t valid = pad_constant ? frames - 1 : frames;
    for (int m = 0; m < n_mels; ++m) {
      float* row = result.data() + static_cast<std::size_t>(m) * frames;
      double sum = 0.0;
      for (std::size_t t = 0; t < valid; ++t) sum += row[t];
      const double mean = sum / static_cast<double>(valid);
      double sq = 0.0;
      for (std::size_t t = 0; t < valid; ++t) sq += (row[t] - mean) * (row[t] - mean);
      // One valid frame has no spread: its features become 0 instead of 0/0.
      const double sd = valid > 1 ? std::sqrt(sq / static_cast<double>(valid - 1)) : 0.0;
      const double scale = 1.0 / (sd + static_cast<double>(1e-5f));
      for (std::size_t t = 0; t < valid; ++t) row[t] = static_cast<float>((row[t] - mean) * scale);
      for (std::size_t t = valid; t < frames; ++t) row[t] = 0.0f;
    }
  }

  out.swap(result);
  out_num_mels = n_mels;
  out_num_frames = static_cast<int>(out_frames);
  return false;
}

}  // namespace transcribe
