#include "audio/resampler.hpp"

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace bf::audio {

struct FftResampler::Impl {
  kiss_fftr_cfg fwd = nullptr;
  kiss_fftr_cfg inv = nullptr;
  std::vector<kiss_fft_cpx> filter;  // in_fft + 1 bins of the filter's spectrum
  std::vector<kiss_fft_cpx> spec_in, spec_out;
  std::vector<float> time_in, time_out;
  std::vector<float> pending;  // input not yet in a segment
  std::vector<float> overlap;  // out_fft samples carried to the next segment
  ~Impl() {
    kiss_fftr_free(fwd);
    kiss_fftr_free(inv);
  }
};

FftResampler::FftResampler(FftResampler&&) noexcept = default;
FftResampler& FftResampler::operator=(FftResampler&&) noexcept = default;
FftResampler::~FftResampler() = default;

Result<FftResampler> FftResampler::create(std::uint32_t rate_in, std::uint32_t rate_out) {
  if (rate_in == 0 || rate_out == 0) return fail("sample rate must be positive");
  const std::uint64_t g = std::gcd(rate_in, rate_out);
  const std::uint64_t a = rate_in / g, b = rate_out / g;
  const std::uint64_t k = (kBlock + a - 1) / a;
  FftResampler r;
  r.in_fft_ = k * a;
  r.out_fft_ = k * b;
  if (r.in_fft_ > (1u << 22) || r.out_fft_ > (1u << 22) || r.out_fft_ < 2)
    return fail("resampling ratio not supported");
  auto impl = std::make_unique<Impl>();
  const std::size_t n_in = 2 * r.in_fft_, n_out = 2 * r.out_fft_;
  impl->fwd = kiss_fftr_alloc(static_cast<int>(n_in), 0, nullptr, nullptr);
  impl->inv = kiss_fftr_alloc(static_cast<int>(n_out), 1, nullptr, nullptr);
  if (!impl->fwd || !impl->inv) return fail("cannot allocate FFT");

  // Windowed-sinc low pass in the input domain, centred on in_fft/2, cut at 95% of the
  // lower Nyquist frequency.
  const double cutoff = 0.95 * 0.5 * std::min<double>(rate_in, rate_out) / rate_in;  // cycles/sample
  const double centre = r.in_fft_ / 2.0;
  const double half = r.in_fft_ / 2.0;
  std::vector<float> taps(n_in, 0.0f);
  double sum = 0;
  for (std::size_t n = 0; n < r.in_fft_; ++n) {
    const double t = n - centre;
    const double s = t == 0 ? 2 * cutoff : std::sin(2 * M_PI * cutoff * t) / (M_PI * t);
    const double u = t / half;  // -1 .. 1
    const double w = 0.42 + 0.5 * std::cos(M_PI * u) + 0.08 * std::cos(2 * M_PI * u);
    taps[n] = static_cast<float>(s * w);
    sum += s * w;
  }
  // Unity gain at DC, and the rescaling of the inverse FFT of the shorter (or longer) size.
  const double scale = 1.0 / sum / static_cast<double>(n_in);
  for (auto& t : taps) t = static_cast<float>(t * scale);
  impl->filter.resize(r.in_fft_ + 1);
  kiss_fftr(impl->fwd, taps.data(), impl->filter.data());
  impl->spec_in.resize(r.in_fft_ + 1);
  impl->spec_out.resize(r.out_fft_ + 1);
  impl->time_in.resize(n_in);
  impl->time_out.resize(n_out);
  impl->overlap.assign(r.out_fft_, 0.0f);
  r.impl_ = std::move(impl);
  return r;
}

void FftResampler::run_segment(std::vector<float>& out) {
  Impl& m = *impl_;
  std::fill(m.time_in.begin(), m.time_in.end(), 0.0f);
  std::copy(m.pending.begin(), m.pending.begin() + static_cast<std::ptrdiff_t>(in_fft_), m.time_in.begin());
  m.pending.erase(m.pending.begin(), m.pending.begin() + static_cast<std::ptrdiff_t>(in_fft_));
  kiss_fftr(m.fwd, m.time_in.data(), m.spec_in.data());
  const std::size_t bins = std::min(in_fft_, out_fft_);
  for (std::size_t k = 0; k <= out_fft_; ++k) {
    if (k <= bins) {
      const auto& x = m.spec_in[k];
      const auto& h = m.filter[k];
      m.spec_out[k] = {x.r * h.r - x.i * h.i, x.r * h.i + x.i * h.r};
    } else {
      m.spec_out[k] = {0, 0};
    }
  }
  // A Nyquist bin cut from a longer spectrum must be real.
  m.spec_out[out_fft_].i = 0;
  kiss_fftri(m.inv, m.spec_out.data(), m.time_out.data());
  for (std::size_t i = 0; i < out_fft_; ++i) out.push_back(m.time_out[i] + m.overlap[i]);
  for (std::size_t i = 0; i < out_fft_; ++i) m.overlap[i] = m.time_out[out_fft_ + i];
}

Result<void> FftResampler::process(const float* in, std::size_t n, std::vector<float>& out) {
  if (n != kBlock) return fail("expected a full input block");
  impl_->pending.insert(impl_->pending.end(), in, in + n);
  while (impl_->pending.size() >= in_fft_) run_segment(out);
  return {};
}

Result<void> FftResampler::process_partial(const float* in, std::size_t n, std::vector<float>& out) {
  if (n > kBlock) return fail("partial block too long");
  std::vector<float> block(kBlock, 0.0f);
  if (n) std::copy(in, in + n, block.begin());
  return process(block.data(), kBlock, out);
}

void FftResampler::reset() {
  impl_->pending.clear();
  std::fill(impl_->overlap.begin(), impl_->overlap.end(), 0.0f);
}

Result<FrameResampler> FrameResampler::create(std::uint32_t device_rate) {
  auto rs = FftResampler::create(device_rate, 16000);
  if (!rs) return fail(rs.error());
  FrameResampler f(std::move(*rs), device_rate);
  f.buf_.reserve(FftResampler::kBlock);
  return f;
}

void FrameResampler::feed(const float* in, std::size_t n, std::vector<float>& out) {
  total_in_ += n;
  while (n > 0) {
    const std::size_t take = std::min(n, FftResampler::kBlock - buf_.size());
    buf_.insert(buf_.end(), in, in + take);
    in += take;
    n -= take;
    if (buf_.size() == FftResampler::kBlock) {
      tmp_.clear();
      if (rs_.process(buf_.data(), buf_.size(), tmp_)) {
        total_out_ += tmp_.size();
        out.insert(out.end(), tmp_.begin(), tmp_.end());
      }
      buf_.clear();
    }
  }
}

void FrameResampler::flush(std::vector<float>& out) {
  if (!buf_.empty()) {
    tmp_.clear();
    if (rs_.process_partial(buf_.data(), buf_.size(), tmp_)) {
      total_out_ += tmp_.size();
      out.insert(out.end(), tmp_.begin(), tmp_.end());
    }
    buf_.clear();
  }
  if (total_in_ == 0) return;
  const std::uint64_t expected = total_in_ * 16000 / rate_ + rs_.output_delay();
  for (int i = 0; i < 7 && total_out_ < expected; ++i) {
    tmp_.clear();
    if (!rs_.process_partial(nullptr, 0, tmp_)) break;
    const std::uint64_t keep = std::min<std::uint64_t>(tmp_.size(), expected - total_out_);
    total_out_ += keep;
    out.insert(out.end(), tmp_.begin(), tmp_.begin() + static_cast<std::ptrdiff_t>(keep));
  }
}

void FrameResampler::reset() {
  buf_.clear();
  total_in_ = total_out_ = 0;
  rs_.reset();
}

}  // namespace bf::audio
