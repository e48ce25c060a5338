#include "engine/native/transducer/decoder_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/native/blocks/argmax.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

#include "engine/native/blocks/avx512_warnings.hpp"
#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/blocks/simd_exp.hpp"
#include "engine/native/blocks/simd_lanes.hpp"
#endif

namespace transcribe::parakeet {

HeadMatrix HeadMatrix::from_f32(int rows, int cols, std::vector<float> values) {
  HeadMatrix m;
  m.rows = rows;
  m.cols = cols;
  m.f32 = std::move(values);
  return m;
}

bool HeadMatrix::shaped(int r, int c) const {
  const size_t n = static_cast<size_t>(r) * static_cast<size_t>(c);
  if (rows != r || cols != c) return false;
  if (!q8_form()) return f32.size() == n;
  return c % 32 == 0 && q8.size() == n && scales.size() == n / 32;
}

float HeadMatrix::at(int r, int c) const {
  const size_t i = static_cast<size_t>(r) * static_cast<size_t>(cols) + static_cast<size_t>(c);
  if (!q8_form()) return f32[i];
  return static_cast<float>(q8[i]) * scales[i / 32];
}

std::size_t HeadMatrix::bytes() const {
  return f32.size() * sizeof(float) + q8.size() + scales.size() * sizeof(float);
}

HeadMatrix HeadMatrix::gather(const std::vector<const HeadMatrix*>& parts, const std::vector<int>& order) {
  HeadMatrix m;
  m.rows = static_cast<int>(order.size());
  for (const HeadMatrix* p : parts) m.cols += p->cols;
  const bool q8 = !parts.empty() && parts[0]->q8_form();
  const size_t n = static_cast<size_t>(m.rows) * static_cast<size_t>(m.cols);
  if (q8) {
    m.q8.resize(n);
    m.scales.resize(n / 32);
  } else {
    m.f32.resize(n);
  }
  size_t at = 0;
  for (int r : order)
    for (const HeadMatrix* p : parts) {
      const size_t c = static_cast<size_t>(p->cols), from = static_cast<size_t>(r) * c;
      if (q8) {
        std::memcpy(m.q8.data() + at, p->q8.data() + from, c);
        std::memcpy(m.scales.data() + at / 32, p->scales.data() + from / 32, c / 32 * sizeof(float));
      } else {
        std::memcpy(m.f32.data() + at, p->f32.data() + from, c * sizeof(float));
      }
      at += c;
    }
  return m;
}

int lstm_gate_row(int P, int g, int j) {
  const int b = j / 16, w = std::min(16, P - 16 * b);
  return 64 * b + g * w + (j - 16 * b);
}

namespace {

// ---- portable: eight lanes, no fused products ----------------------------------------------

typedef float Lanes __attribute__((vector_size(32)));
typedef std::int8_t Bytes8 __attribute__((vector_size(8)));

// By reference: a vector argument would change the calling convention between the clones.
[[gnu::always_inline]] inline void load_lanes(Lanes& v, const float* p) { __builtin_memcpy(&v, p, sizeof v); }

[[gnu::always_inline]] inline void load_q8(Lanes& v, const std::int8_t* q, float scale) {
  Bytes8 b;
  __builtin_memcpy(&b, q, sizeof b);
  v = __builtin_convertvector(b, Lanes) * scale;
}

[[gnu::always_inline]] inline float sum_lanes(const Lanes& a) {
  return ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
}

// Four rows share each load of x and run four independent sums. A row's sum: eight lanes
// over the columns in order, the lanes added pairwise, then the columns past the last eight.
[[gnu::target_clones("avx2", "default")]] void portable_rows(const HeadMatrix& W, int r0, int r1, const float* x,
                                                              const float* b, float* y) {
  const int cols = W.cols, c8 = cols / 8 * 8;
  const bool q8 = W.q8_form();
  auto row_lanes = [&](Lanes& v, int r, int i) __attribute__((always_inline)) {
    const size_t at = static_cast<size_t>(r) * static_cast<size_t>(cols) + static_cast<size_t>(i);
    if (q8) {
      load_q8(v, W.q8.data() + at, W.scales[at / 32]);
    } else {
      load_lanes(v, W.f32.data() + at);
    }
  };
  int r = r0;
  for (; r + 4 <= r1; r += 4) {
    Lanes a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (int i = 0; i < c8; i += 8) {
      Lanes xv, w0, w1, w2, w3;
      load_lanes(xv, x + i);
      row_lanes(w0, r, i);
      row_lanes(w1, r + 1, i);
      row_lanes(w2, r + 2, i);
      row_lanes(w3, r + 3, i);
      a0 += w0 * xv;
      a1 += w1 * xv;
      a2 += w2 * xv;
      a3 += w3 * xv;
    }
    float s[4] = {sum_lanes(a0), sum_lanes(a1), sum_lanes(a2), sum_lanes(a3)};
    for (int k = 0; k < 4; ++k) {
      for (int i = c8; i < cols; ++i) s[k] += W.at(r + k, i) * x[i];
      y[r + k - r0] = s[k] + (b != nullptr ? b[r + k - r0] : 0.0f);
    }
  }
  for (; r < r1; ++r) {
    Lanes a = {};
    for (int i = 0; i < c8; i += 8) {
      Lanes xv, w;
      load_lanes(xv, x + i);
      row_lanes(w, r, i);
      a += w * xv;
    }
    float s = sum_lanes(a);
    for (int i = c8; i < cols; ++i) s += W.at(r, i) * x[i];
    y[r - r0] = s + (b != nullptr ? b[r - r0] : 0.0f);
  }
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

void portable_cells(const float* gates, const float* c_prev, float* c, float* h, int P, int b0, int b1) {
  for (int blk = b0; blk < b1; ++blk) {
    const int u = 16 * blk, w = std::min(16, P - u);
    const float* g = gates + 64 * blk;
    for (int k = 0; k < w; ++k) {
      const float i = sigmoid(g[k]), f = sigmoid(g[w + k]), gg = std::tanh(g[2 * w + k]), o = sigmoid(g[3 * w + k]);
      const float cn = f * c_prev[u + k] + i * gg;
      c[u + k] = cn;
      h[u + k] = o * std::tanh(cn);
    }
  }
}

// H = log S - sum(e_i (l_i - m)) / S with e_i = exp(l_i - m), S = sum(e_i): the entropy of
// p_i = e_i / S in one pass.
float portable_confidence(const float* logits, int V) {
  float mx = logits[0];
  for (int i = 1; i < V; ++i) mx = std::max(mx, logits[i]);
  double S = 0.0, A = 0.0;
  for (int i = 0; i < V; ++i) {
    const double z = static_cast<double>(logits[i] - mx), e = std::exp(z);
    S += e;
    A += e * z;
  }
  const double lnV = std::log(static_cast<double>(V));
  if (lnV <= 0.0) return 1.0f;
  return static_cast<float>(1.0 - (std::log(S) - A / S) / lnV);
}

// ---- AVX-512 ------------------------------------------------------------------------------

#if defined(__x86_64__)

BF_AVX512_WARNINGS_OFF

#define BF_HEAD_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,fma")))

// Sixteen values of row `r` from column k (k % 16 == 0), masked past the end of the row.
struct F32Rows {
  const float* w;
  size_t ld;
  BF_HEAD_AVX512 __m512 load(int r, int k) const { return _mm512_loadu_ps(w + static_cast<size_t>(r) * ld + k); }
  BF_HEAD_AVX512 __m512 load(int r, int k, __mmask16 m) const {
    return _mm512_maskz_loadu_ps(m, w + static_cast<size_t>(r) * ld + k);
  }
};

// The int8 values times their block's scale: exact in a float, as the F32 copy holds them.
struct Q8Rows {
  const std::int8_t* q;
  const float* s;
  size_t ld;
  BF_HEAD_AVX512 __m512 load(int r, int k) const {
    const size_t at = static_cast<size_t>(r) * ld + static_cast<size_t>(k);
    const __m512 v = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + at))));
    return _mm512_mul_ps(v, _mm512_set1_ps(s[at / 32]));
  }
  BF_HEAD_AVX512 __m512 load(int r, int k, __mmask16) const { return load(r, k); }  // cols % 32 == 0
};

struct Avx512 {
  static constexpr int kFrameRows = 4;

  // A tile of R rows by F frames; every result one sum of sixteen lanes over the columns in
  // order, then the lanes reduced, then the bias: the same bits for any R and F.
  template <int R, int F, typename Rows>
  BF_HEAD_AVX512 static void tile(const Rows& W, int r, int cols, const float* const* xs, const float* b,
                                  float* const* ys);
};

template <int R, int F, typename Rows>
BF_HEAD_AVX512 void Avx512::tile(const Rows& W, int r, int cols, const float* const* xs, const float* b,
                                 float* const* ys) {
  __m512 acc[R][F];
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i)
#pragma GCC unroll 4
    for (int f = 0; f < F; ++f) acc[i][f] = _mm512_setzero_ps();
  int k = 0;
  for (; k + 16 <= cols; k += 16) {
    __m512 w[R];
#pragma GCC unroll 8
    for (int i = 0; i < R; ++i) w[i] = W.load(r + i, k);
#pragma GCC unroll 4
    for (int f = 0; f < F; ++f) {
      const __m512 xv = _mm512_loadu_ps(xs[f] + k);
#pragma GCC unroll 8
      for (int i = 0; i < R; ++i) acc[i][f] = _mm512_fmadd_ps(w[i], xv, acc[i][f]);
    }
  }
  if (k < cols) {
    const __mmask16 m = static_cast<__mmask16>((1u << (cols - k)) - 1u);
    __m512 w[R];
#pragma GCC unroll 8
    for (int i = 0; i < R; ++i) w[i] = W.load(r + i, k, m);
#pragma GCC unroll 4
    for (int f = 0; f < F; ++f) {
      const __m512 xv = _mm512_maskz_loadu_ps(m, xs[f] + k);
#pragma GCC unroll 8
      for (int i = 0; i < R; ++i) acc[i][f] = _mm512_fmadd_ps(w[i], xv, acc[i][f]);
    }
  }
#pragma GCC unroll 8
  for (int i = 0; i < R; ++i)
#pragma GCC unroll 4
    for (int f = 0; f < F; ++f) ys[f][i] = _mm512_reduce_add_ps(acc[i][f]) + (b != nullptr ? b[i] : 0.0f);
}

BF_HEAD_AVX512 inline __m512 sigmoid16(__m512 x) {
  const __m512 one = _mm512_set1_ps(1.0f);
  return _mm512_div_ps(one, _mm512_add_ps(one, simd::exp16(_mm512_sub_ps(_mm512_setzero_ps(), x))));
}

// tanh x = 2 sigmoid(2x) - 1.
BF_HEAD_AVX512 inline __m512 tanh16(__m512 x) {
  const __m512 two = _mm512_set1_ps(2.0f);
  return _mm512_fmsub_ps(two, sigmoid16(_mm512_mul_ps(two, x)), _mm512_set1_ps(1.0f));
}

BF_HEAD_AVX512 void cells_avx512(const float* gates, const float* c_prev, float* c, float* h, int P, int b0, int b1) {
  for (int blk = b0; blk < b1; ++blk) {
    const int u = 16 * blk, w = std::min(16, P - u);
    const __mmask16 m = static_cast<__mmask16>((1u << w) - 1u);
    const float* g = gates + 64 * blk;
    const __m512 i = sigmoid16(_mm512_maskz_loadu_ps(m, g)), f = sigmoid16(_mm512_maskz_loadu_ps(m, g + w));
    const __m512 gg = tanh16(_mm512_maskz_loadu_ps(m, g + 2 * w)), o = sigmoid16(_mm512_maskz_loadu_ps(m, g + 3 * w));
    const __m512 cn = _mm512_fmadd_ps(f, _mm512_maskz_loadu_ps(m, c_prev + u), _mm512_mul_ps(i, gg));
    _mm512_mask_storeu_ps(c + u, m, cn);
    _mm512_mask_storeu_ps(h + u, m, _mm512_mul_ps(o, tanh16(cn)));
  }
}

// The largest value, NaNs passed over as the scalar scan passes them.
BF_HEAD_AVX512 float max_avx512(const float* v, int n) {
  __m512 mx = _mm512_set1_ps(-INFINITY);
  int i = 0;
  for (; i + 16 <= n; i += 16) mx = _mm512_max_ps(_mm512_loadu_ps(v + i), mx);
  if (i < n) {
    const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1u);
    mx = _mm512_mask_max_ps(mx, m, _mm512_maskz_loadu_ps(m, v + i), mx);
  }
  return _mm512_reduce_max_ps(mx);
}

BF_HEAD_AVX512 int argmax_avx512(const float* v, int n) {
  if (!(v[0] == v[0])) return 0;  // a NaN first: nothing compares greater
  const float mx = max_avx512(v, n);
  const __m512 m16 = _mm512_set1_ps(mx);
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __mmask16 eq = _mm512_cmp_ps_mask(_mm512_loadu_ps(v + i), m16, _CMP_EQ_OQ);
    if (eq != 0) return i + __builtin_ctz(eq);
  }
  for (; i < n; ++i)
    if (v[i] == mx) return i;
  return first_argmax_scan(v, n);
}

BF_HEAD_AVX512 float confidence_avx512(const float* logits, int V) {
  const float mx = logits[0] == logits[0] ? max_avx512(logits, V) : logits[0];
  const __m512 m16 = _mm512_set1_ps(mx);
  __m512 S = _mm512_setzero_ps(), A = _mm512_setzero_ps();
  for (int i = 0; i < V; i += 16) {
    const __mmask16 m = V - i >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << (V - i)) - 1u);
    const __m512 z = _mm512_maskz_sub_ps(m, _mm512_maskz_loadu_ps(m, logits + i), m16);
    const __m512 e = _mm512_maskz_mov_ps(m, simd::exp16(z));
    S = _mm512_add_ps(S, e);
    A = _mm512_fmadd_ps(e, z, A);
  }
  const double s = _mm512_reduce_add_ps(S), a = _mm512_reduce_add_ps(A);
  const double lnV = std::log(static_cast<double>(V));
  if (lnV <= 0.0) return 1.0f;
  return static_cast<float>(1.0 - (std::log(s) - a / s) / lnV);
}

BF_AVX512_WARNINGS_ON

// ---- AVX2 with fused multiply-adds: eight lanes --------------------------------------------

// F16C as well, as the shared lane steps take it: every AVX2 CPU with FMA has it.
#define BF_HEAD_AVX2 __attribute__((target("avx2,fma,f16c")))

namespace avx2 {

using simd::first_lanes;

// Eight values of row `r` from column k (k % 8 == 0), masked past the end of the row.
struct F32Rows {
  const float* w;
  size_t ld;
  BF_HEAD_AVX2 __m256 load(int r, int k) const { return _mm256_loadu_ps(w + static_cast<size_t>(r) * ld + k); }
  BF_HEAD_AVX2 __m256 load(int r, int k, __m256i m) const {
    return _mm256_maskload_ps(w + static_cast<size_t>(r) * ld + k, m);
  }
};

// The int8 values times their block's scale: exact in a float, as the F32 copy holds them.
struct Q8Rows {
  const std::int8_t* q;
  const float* s;
  size_t ld;
  BF_HEAD_AVX2 __m256 load(int r, int k) const {
    const size_t at = static_cast<size_t>(r) * ld + static_cast<size_t>(k);
    const __m256 v = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + at))));
    return _mm256_mul_ps(v, _mm256_set1_ps(s[at / 32]));
  }
  BF_HEAD_AVX2 __m256 load(int r, int k, __m256i) const { return load(r, k); }  // cols % 32 == 0
};

struct Avx2 {
  // Three rows by four frames: twelve sums, a row's values and a frame's fill the sixteen
  // registers.
  static constexpr int kFrameRows = 3;

  // A tile of R rows by F frames; every result one sum of eight lanes over the columns in
  // order, then the lanes reduced, then the bias: the same bits for any R and F.
  template <int R, int F, typename Rows>
  BF_HEAD_AVX2 static void tile(const Rows& W, int r, int cols, const float* const* xs, const float* b,
                                float* const* ys);
};

template <int R, int F, typename Rows>
BF_HEAD_AVX2 void Avx2::tile(const Rows& W, int r, int cols, const float* const* xs, const float* b, float* const* ys) {
  __m256 acc[R][F];
#pragma GCC unroll 8
  for (int i = 0; i < R; ++i)
#pragma GCC unroll 4
    for (int f = 0; f < F; ++f) acc[i][f] = _mm256_setzero_ps();
  int k = 0;
  for (; k + 8 <= cols; k += 8) {
#pragma GCC unroll 8
    for (int i = 0; i < R; ++i) {
      const __m256 w = W.load(r + i, k);
#pragma GCC unroll 4
      for (int f = 0; f < F; ++f) acc[i][f] = _mm256_fmadd_ps(w, _mm256_loadu_ps(xs[f] + k), acc[i][f]);
    }
  }
  if (k < cols) {
    const __m256i m = first_lanes(cols - k);
#pragma GCC unroll 8
    for (int i = 0; i < R; ++i) {
      const __m256 w = W.load(r + i, k, m);
#pragma GCC unroll 4
      for (int f = 0; f < F; ++f) acc[i][f] = _mm256_fmadd_ps(w, _mm256_maskload_ps(xs[f] + k, m), acc[i][f]);
    }
  }
#pragma GCC unroll 8
  for (int i = 0; i < R; ++i)
#pragma GCC unroll 4
    for (int f = 0; f < F; ++f) ys[f][i] = simd::hsum(acc[i][f]) + (b != nullptr ? b[i] : 0.0f);
}

BF_HEAD_AVX2 inline __m256 sigmoid8(__m256 x) {
  const __m256 one = _mm256_set1_ps(1.0f);
  return _mm256_div_ps(one, _mm256_add_ps(one, simd::exp8(_mm256_sub_ps(_mm256_setzero_ps(), x))));
}

// tanh x = 2 sigmoid(2x) - 1.
BF_HEAD_AVX2 inline __m256 tanh8(__m256 x) {
  const __m256 two = _mm256_set1_ps(2.0f);
  return _mm256_fmsub_ps(two, sigmoid8(_mm256_mul_ps(two, x)), _mm256_set1_ps(1.0f));
}

// A block's units eight at a time, the last run masked.
BF_HEAD_AVX2 void cells(const float* gates, const float* c_prev, float* c, float* h, int P, int b0, int b1) {
  for (int blk = b0; blk < b1; ++blk) {
    const int u = 16 * blk, w = std::min(16, P - u);
    const float* g = gates + 64 * blk;
    for (int k = 0; k < w; k += 8) {
      const __m256i m = first_lanes(w - k);
      const __m256 i = sigmoid8(_mm256_maskload_ps(g + k, m)), f = sigmoid8(_mm256_maskload_ps(g + w + k, m));
      const __m256 gg = tanh8(_mm256_maskload_ps(g + 2 * w + k, m)), o = sigmoid8(_mm256_maskload_ps(g + 3 * w + k, m));
      const __m256 cn = _mm256_fmadd_ps(f, _mm256_maskload_ps(c_prev + u + k, m), _mm256_mul_ps(i, gg));
      _mm256_maskstore_ps(c + u + k, m, cn);
      _mm256_maskstore_ps(h + u + k, m, _mm256_mul_ps(o, tanh8(cn)));
    }
  }
}

BF_HEAD_AVX2 float confidence(const float* logits, int V) {
  const float mx = logits[0] == logits[0] ? largest_avx2(logits, V) : logits[0];
  const __m256 m8 = _mm256_set1_ps(mx);
  __m256 S = _mm256_setzero_ps(), A = _mm256_setzero_ps();
  for (int i = 0; i < V; i += 8) {
    const __m256 m = _mm256_castsi256_ps(first_lanes(V - i));
    const __m256 z = _mm256_and_ps(m, _mm256_sub_ps(_mm256_maskload_ps(logits + i, _mm256_castps_si256(m)), m8));
    const __m256 e = _mm256_and_ps(m, simd::exp8(z));
    S = _mm256_add_ps(S, e);
    A = _mm256_fmadd_ps(e, z, A);
  }
  const double s = simd::hsum(S), a = simd::hsum(A);
  const double lnV = std::log(static_cast<double>(V));
  if (lnV <= 0.0) return 1.0f;
  return static_cast<float>(1.0 - (std::log(s) - a / s) / lnV);
}

}  // namespace avx2

// ---- the tiles' drivers -------------------------------------------------------------------

// One frame against the rows eight at a time.
template <typename Form, typename Rows>
void tiled_rows(const Rows& W, int r0, int r1, int cols, const float* x, const float* b, float* y) {
  const float* xs[1] = {x};
  int r = r0;
  for (; r + 8 <= r1; r += 8) {
    float* ys[1] = {y + (r - r0)};
    Form::template tile<8, 1>(W, r, cols, xs, b != nullptr ? b + (r - r0) : nullptr, ys);
  }
  for (; r < r1; ++r) {
    float* ys[1] = {y + (r - r0)};
    Form::template tile<1, 1>(W, r, cols, xs, b != nullptr ? b + (r - r0) : nullptr, ys);
  }
}

// F frames from t0 against the rows Form::kFrameRows at a time: the member's rows stay in its
// cache while the frames pass.
template <typename Form, int F, typename Rows>
void tiled_frames_block(const Rows& W, int r0, int r1, int cols, const float* X, int t0, const float* b, float* Y,
                        size_t ldy) {
  constexpr int R = Form::kFrameRows;
  const float* xs[F];
  float* ys[F];
  for (int f = 0; f < F; ++f) xs[f] = X + static_cast<size_t>(t0 + f) * static_cast<size_t>(cols);
  int r = r0;
  for (; r + R <= r1; r += R) {
    for (int f = 0; f < F; ++f) ys[f] = Y + static_cast<size_t>(t0 + f) * ldy + static_cast<size_t>(r);
    Form::template tile<R, F>(W, r, cols, xs, b != nullptr ? b + r : nullptr, ys);
  }
  for (; r < r1; ++r) {
    for (int f = 0; f < F; ++f) ys[f] = Y + static_cast<size_t>(t0 + f) * ldy + static_cast<size_t>(r);
    Form::template tile<1, F>(W, r, cols, xs, b != nullptr ? b + r : nullptr, ys);
  }
}

// Frames four at a time.
template <typename Form, typename Rows>
void tiled_frames(const Rows& W, int r0, int r1, int cols, const float* X, int T, const float* b, float* Y,
                  size_t ldy) {
  int t = 0;
  for (; t + 4 <= T; t += 4) tiled_frames_block<Form, 4>(W, r0, r1, cols, X, t, b, Y, ldy);
  for (; t < T; ++t) tiled_frames_block<Form, 1>(W, r0, r1, cols, X, t, b, Y, ldy);
}

// fn(form, rows): W read as the tiled `kernel`'s rows, Q8_0 or F32 as it is held; false for a
// form without tiles.
template <typename Fn>
bool on_tiled_rows(HeadKernel kernel, const HeadMatrix& W, Fn&& fn) {
  const size_t ld = static_cast<size_t>(W.cols);
  if (kernel == HeadKernel::avx512) {
    if (W.q8_form()) {
      fn(Avx512{}, Q8Rows{W.q8.data(), W.scales.data(), ld});
    } else {
      fn(Avx512{}, F32Rows{W.f32.data(), ld});
    }
    return true;
  }
  if (kernel == HeadKernel::avx2) {
    if (W.q8_form()) {
      fn(avx2::Avx2{}, avx2::Q8Rows{W.q8.data(), W.scales.data(), ld});
    } else {
      fn(avx2::Avx2{}, avx2::F32Rows{W.f32.data(), ld});
    }
    return true;
  }
  return false;
}

#endif

}  // namespace

bool head_kernel_available(HeadKernel kernel) {
#if defined(__x86_64__)
  switch (kernel) {
    case HeadKernel::portable: return true;
    case HeadKernel::avx2: return cpu_has_avx2_fma_f16c();
    case HeadKernel::avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
  }
  return false;
#else
  return kernel == HeadKernel::portable;
#endif
}

HeadKernel head_best_kernel() {
  static const HeadKernel best = head_kernel_available(HeadKernel::avx512) ? HeadKernel::avx512
                                 : head_kernel_available(HeadKernel::avx2) ? HeadKernel::avx2
                                                                           : HeadKernel::portable;
  return best;
}

void head_rows(const HeadMatrix& W, int r0, int r1, const float* x, const float* b, float* y, HeadKernel kernel) {
  if (r1 <= r0) return;
#if defined(__x86_64__)
  if (on_tiled_rows(kernel, W, [&](auto form, const auto& rows) {
        tiled_rows<decltype(form)>(rows, r0, r1, W.cols, x, b, y);
      }))
    return;
#endif
  portable_rows(W, r0, r1, x, b, y);
}

void head_frames(const HeadMatrix& W, int r0, int r1, const float* X, int T, const float* b, float* Y, std::size_t ldy,
                 HeadKernel kernel) {
  if (r1 <= r0 || T <= 0) return;
#if defined(__x86_64__)
  if (on_tiled_rows(kernel, W, [&](auto form, const auto& rows) {
        tiled_frames<decltype(form)>(rows, r0, r1, W.cols, X, T, b, Y, ldy);
      }))
    return;
#endif
  for (int t = 0; t < T; ++t)
    portable_rows(W, r0, r1, X + static_cast<size_t>(t) * static_cast<size_t>(W.cols), b != nullptr ? b + r0 : nullptr,
                  Y + static_cast<size_t>(t) * ldy + static_cast<size_t>(r0));
}

void lstm_cells(const float* gates, const float* c_prev, float* c, float* h, int P, int b0, int b1, HeadKernel kernel) {
#if defined(__x86_64__)
  if (kernel == HeadKernel::avx512) return cells_avx512(gates, c_prev, c, h, P, b0, b1);
  if (kernel == HeadKernel::avx2) return avx2::cells(gates, c_prev, c, h, P, b0, b1);
#endif
  portable_cells(gates, c_prev, c, h, P, b0, b1);
}

float entropy_confidence(const float* logits, int V, HeadKernel kernel) {
#if defined(__x86_64__)
  if (kernel == HeadKernel::avx512) return confidence_avx512(logits, V);
  if (kernel == HeadKernel::avx2) return avx2::confidence(logits, V);
#endif
  return portable_confidence(logits, V);
}

int head_argmax(const float* v, int n, HeadKernel kernel) {
#if defined(__x86_64__)
  if (kernel == HeadKernel::avx512) return argmax_avx512(v, n);
  if (kernel == HeadKernel::avx2) return first_argmax(v, n);
#endif
  return first_argmax_scan(v, n);
}

}  // namespace transcribe::parakeet
