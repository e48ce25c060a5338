// Plain double-precision building blocks for the references of the block tests. Matrices are
// time-major: x[t * width + c]. A weight of ggml shape [in, out] holds element (i, o) at
// o * in + i, so y[o] = sum_i w[o * in + i] * x[i].
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include <ggml.h>

namespace blocks_test::ref {

using Vec = std::vector<double>;

inline Vec to_d(const std::vector<float>& v) { return Vec(v.begin(), v.end()); }

inline Vec linear(const Vec& x, int rows, int in, int out, const std::vector<float>& w,
                  const std::vector<float>* b = nullptr) {
  Vec y(static_cast<std::size_t>(rows) * out);
  for (int t = 0; t < rows; ++t)
    for (int o = 0; o < out; ++o) {
      double s = b != nullptr ? (*b)[o] : 0.0;
      for (int i = 0; i < in; ++i) s += double(w[std::size_t(o) * in + i]) * x[std::size_t(t) * in + i];
      y[std::size_t(t) * out + o] = s;
    }
  return y;
}

// x (rows of `in` values, in a multiple of 32) as a Q8_0 product on AVX2 quantises its input,
// in float steps: per block of 32 the scale max / 127 kept as FP16, each value times 127 / max
// rounded to nearest even; returned as the values that stands for.
inline Vec q8_0_rounded(const Vec& x, int rows, int in) {
  Vec out(x.size());
  for (std::size_t b0 = 0; b0 < static_cast<std::size_t>(rows) * in; b0 += 32) {
    float amax = 0;
    for (std::size_t i = 0; i < 32; ++i) amax = std::fmax(amax, std::fabs(static_cast<float>(x[b0 + i])));
    const float d = ggml_fp16_to_fp32(ggml_fp32_to_fp16(amax / 127.0f));
    const float mul = amax != 0.0f ? 127.0f / amax : 0.0f;
    for (std::size_t i = 0; i < 32; ++i) {
      const float v = static_cast<float>(x[b0 + i]) * mul;
      out[b0 + i] = static_cast<double>(std::nearbyint(v)) * d;
    }
  }
  return out;
}

inline Vec layer_norm(const Vec& x, int rows, int d, const std::vector<float>* w,
                      const std::vector<float>* b, double eps) {
  Vec y(x.size());
  for (int t = 0; t < rows; ++t) {
    double mean = 0, var = 0;
    for (int c = 0; c < d; ++c) mean += x[std::size_t(t) * d + c] / d;
    for (int c = 0; c < d; ++c) var += std::pow(x[std::size_t(t) * d + c] - mean, 2) / d;
    for (int c = 0; c < d; ++c) {
      double v = (x[std::size_t(t) * d + c] - mean) / std::sqrt(var + eps);
      if (w != nullptr) v *= (*w)[c];
      if (b != nullptr) v += (*b)[c];
      y[std::size_t(t) * d + c] = v;
    }
  }
  return y;
}

inline Vec rms_norm(const Vec& x, int rows, int d, const std::vector<float>* w, double eps) {
  Vec y(x.size());
  for (int t = 0; t < rows; ++t) {
    double ms = 0;
    for (int c = 0; c < d; ++c) ms += x[std::size_t(t) * d + c] * x[std::size_t(t) * d + c] / d;
    for (int c = 0; c < d; ++c)
      y[std::size_t(t) * d + c] = x[std::size_t(t) * d + c] / std::sqrt(ms + eps) * (w ? (*w)[c] : 1.0);
  }
  return y;
}

inline double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
inline double silu(double x) { return x * sigmoid(x); }

inline Vec add(Vec a, const Vec& b) {
  for (std::size_t i = 0; i < a.size(); ++i) a[i] += b[i];
  return a;
}

// Softmax of a row in place; -inf entries get 0.
inline void softmax(double* row, int n) {
  double m = -std::numeric_limits<double>::infinity();
  for (int i = 0; i < n; ++i) m = std::max(m, row[i]);
  double s = 0;
  for (int i = 0; i < n; ++i) s += (row[i] = std::isinf(row[i]) ? 0.0 : std::exp(row[i] - m));
  for (int i = 0; i < n; ++i) row[i] /= s;
}

// ggml [T, C] (time fastest) to time-major rows and back.
inline Vec from_time_fastest(const std::vector<float>& v, int T, int C) {
  Vec y(std::size_t(T) * C);
  for (int c = 0; c < C; ++c)
    for (int t = 0; t < T; ++t) y[std::size_t(t) * C + c] = v[std::size_t(c) * T + t];
  return y;
}

}  // namespace blocks_test::ref
