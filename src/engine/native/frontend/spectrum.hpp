// Pieces every log-mel front end here shares: the power spectrum of a real frame from a
// half-length complex transform, and each filter's band of non-zero weights.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <utility>
#include <vector>

namespace transcribe {

// The half + 1 powers of a real frame of 2 · half values from what kissfft's transform_real
// made of it (half values: bin 0's real part beside the Nyquist bin's in the first).
template <typename P>
void real_power_spectrum(const std::complex<double>* spec, int half, P* power) {
  power[0] = static_cast<P>(spec[0].real() * spec[0].real());
  power[half] = static_cast<P>(spec[0].imag() * spec[0].imag());
  for (int k = 1; k < half; ++k) power[k] = static_cast<P>(std::norm(spec[k]));
}

// For each of `rows` filters of `bins` weights, its bins from its first non-zero weight to
// its last: the bins outside add exactly zero to its sum while the power spectrum is finite.
inline std::vector<std::pair<int, int>> nonzero_bands(const float* filters, int rows, int bins) {
  std::vector<std::pair<int, int>> bands(static_cast<std::size_t>(rows > 0 ? rows : 0), {0, 0});
  for (int m = 0; m < rows; ++m) {
    const float* f = filters + static_cast<std::size_t>(m) * bins;
    int lo = 0, hi = bins;
    while (lo < hi && f[lo] == 0.0f) ++lo;
    while (hi > lo && f[hi - 1] == 0.0f) --hi;
    bands[static_cast<std::size_t>(m)] = {lo, hi};
  }
  return bands;
}

// A zero filter value times an infinite or NaN power is NaN, so a band's bounds only hold
// while every power is finite.
template <typename P>
bool all_finite(const P* v, int n) {
  bool ok = true;
  for (int k = 0; k < n; ++k) ok &= std::isfinite(v[k]);
  return ok;
}

}  // namespace transcribe
