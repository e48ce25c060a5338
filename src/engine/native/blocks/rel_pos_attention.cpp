// The attention's two steps. Scores of one block of kRows query rows of one head live in a
// thread's scratch, [row][margin + key], so the softmax and the value product read them
// in order. Both score products keep 6 rows by 64 keys (or positions) in 24 registers and
// step through the head's dk values, one vector load feeding six multiply-adds.
//
// Position scores: row i reads positions T_q-1-i .. T_q-1-i+T_kv-1, so the block's rows
// i0 .. i0+R-1 together read T_kv + R - 1 positions from l_lo = T_q - i0 - R. They are
// computed once over that band and each row's vector is stored shifted by its own offset,
// key j = l - l_lo - (R - 1 - r); what falls before key 0 or past the last key lands in
// the row's margins and is never read.
#include "engine/native/blocks/rel_pos_attention.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/native/blocks/avx512_warnings.hpp"
#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/blocks/simd_exp.hpp"
#include "engine/native/blocks/simd_lanes.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace transcribe {
namespace {

constexpr int64_t kRows = 48;     // query rows a task
constexpr int64_t kMargin = 64;   // >= kRows - 1 keys before key 0, a multiple of 16
constexpr int64_t kTail = 128;    // >= kRows + 63 keys past the padded last key
constexpr int64_t kBlock = 64;    // keys or positions a score tile

int64_t padded(int64_t n) { return (n + kBlock + kBlock - 1) / kBlock * kBlock; }

// Block `nbk` of head h, batch b of `s` ([dk, H, N, B], any strides) laid out at `out` as
// [Np, dk, H, B] with positions innermost; zeros past N.
void pack_block(const ggml_tensor* s, float* out, int64_t Np, int64_t b, int64_t h, int64_t nbk) {
  const int64_t dk = s->ne[0], H = s->ne[1], N = s->ne[2];
  out += (b * H + h) * dk * Np;
  const int64_t n0 = nbk * kBlock, n1 = std::min(n0 + kBlock, N);
  // The block's rows stay in L1 while each output row is written in order.
  const float* rows[kBlock];
  for (int64_t n = n0; n < n1; ++n)
    rows[n - n0] = reinterpret_cast<const float*>(static_cast<const char*>(s->data) + b * s->nb[3] + n * s->nb[2] +
                                                  h * s->nb[1]);
  for (int64_t e = 0; e < dk; ++e) {
    float* o = out + e * Np;
    for (int64_t n = n0; n < n1; ++n) o[n] = rows[n - n0][e];
    for (int64_t n = std::max(n0, n1); n < std::min(n0 + kBlock, Np); ++n) o[n] = 0.0f;
  }
}

// One tensor laid out, rows of a length (op_params past the custom op's own record): its
// padded one (zeros past its last), or its own.
constexpr int kLengthParam = 10;

void pack_op(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* s = dst->src[0];
  const int64_t Np = dst->op_params[kLengthParam], H = s->ne[1], blocks = (Np + kBlock - 1) / kBlock;
  const int64_t tasks = s->ne[3] * H * blocks;
  for (int64_t t = ith; t < tasks; t += nth)
    pack_block(s, static_cast<float*>(dst->data), Np, t / (blocks * H), (t / blocks) % H, t % blocks);
}

#if defined(__x86_64__)

BF_AVX512_WARNINGS_OFF

#define BF_AVX512 __attribute__((target("avx512f,avx2,fma")))

// acc[r][z] = sum_e a[r][e] * m[e][c0 + 16 z] for R <= 6 rows and 64 columns; m rows are
// `m_stride` floats apart. `dst(r)` gives where row r's 64 results go; `add` keeps what is
// there.
template <int R, bool Add, typename Dst>
BF_AVX512 void score_tile(const float* a, int64_t a_stride, const float* m, int64_t m_stride, int64_t dk, Dst dst) {
  __m512 acc[R][4];
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
    #pragma GCC unroll 4
    for (int z = 0; z < 4; ++z) acc[r][z] = Add ? _mm512_loadu_ps(dst(r) + 16 * z) : _mm512_setzero_ps();
  for (int64_t e = 0; e < dk; ++e) {
    const float* me = m + e * m_stride;
    const __m512 m0 = _mm512_loadu_ps(me), m1 = _mm512_loadu_ps(me + 16), m2 = _mm512_loadu_ps(me + 32),
                 m3 = _mm512_loadu_ps(me + 48);
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m512 ar = _mm512_set1_ps(a[r * a_stride + e]);
      acc[r][0] = _mm512_fmadd_ps(ar, m0, acc[r][0]);
      acc[r][1] = _mm512_fmadd_ps(ar, m1, acc[r][1]);
      acc[r][2] = _mm512_fmadd_ps(ar, m2, acc[r][2]);
      acc[r][3] = _mm512_fmadd_ps(ar, m3, acc[r][3]);
    }
  }
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
    #pragma GCC unroll 4
    for (int z = 0; z < 4; ++z) _mm512_storeu_ps(dst(r) + 16 * z, acc[r][z]);
}

template <bool Add, typename Dst>
BF_AVX512 void score_rows(int rows, const float* a, int64_t a_stride, const float* m, int64_t m_stride, int64_t dk,
                          Dst dst) {
  switch (rows) {
    case 6: score_tile<6, Add>(a, a_stride, m, m_stride, dk, dst); break;
    case 5: score_tile<5, Add>(a, a_stride, m, m_stride, dk, dst); break;
    case 4: score_tile<4, Add>(a, a_stride, m, m_stride, dk, dst); break;
    case 3: score_tile<3, Add>(a, a_stride, m, m_stride, dk, dst); break;
    case 2: score_tile<2, Add>(a, a_stride, m, m_stride, dk, dst); break;
    default: score_tile<1, Add>(a, a_stride, m, m_stride, dk, dst); break;
  }
}

// out[r][e0 + 16 z] = sum_j w[r][j] * v_j[e0 + 16 z] / sum[r], for R rows and Z vectors.
template <int R, int Z>
BF_AVX512 void value_tile(const float* w, int64_t w_stride, const float* const* scale, const char* v, size_t v_stride,
                          int64_t T_kv, float* const* out) {
  __m512 acc[R][Z];
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
    #pragma GCC unroll 8
    for (int z = 0; z < Z; ++z) acc[r][z] = _mm512_setzero_ps();
  for (int64_t j = 0; j < T_kv; ++j) {
    const float* vj = reinterpret_cast<const float*>(v + static_cast<size_t>(j) * v_stride);
    __m512 wr[R];
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) wr[r] = _mm512_set1_ps(w[r * w_stride + j]);
    #pragma GCC unroll 8
    for (int z = 0; z < Z; ++z) {
      const __m512 vz = _mm512_loadu_ps(vj + 16 * z);
      #pragma GCC unroll 8
      for (int r = 0; r < R; ++r) acc[r][z] = _mm512_fmadd_ps(wr[r], vz, acc[r][z]);
    }
  }
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    const __m512 s = _mm512_set1_ps(*scale[r]);
    #pragma GCC unroll 8
    for (int z = 0; z < Z; ++z) _mm512_storeu_ps(out[r] + 16 * z, _mm512_mul_ps(acc[r][z], s));
  }
}

// Rows [0, rows) of the value product over 16 Z values, in tiles of at most 24 accumulators
// beside a broadcast a row and one value vector.
template <int Z>
BF_AVX512 void value_rows(int64_t rows, const float* w, int64_t w_stride, const float* inv_sum, const char* v,
                          size_t v_stride, int64_t T_kv, float* out0, size_t out_stride, int64_t e0) {
  constexpr int kR = std::min(6, 24 / Z);
  for (int64_t r0 = 0; r0 < rows; r0 += kR) {
    const int n = static_cast<int>(std::min<int64_t>(kR, rows - r0));
    const float* sc[kR];
    float* op[kR];
    for (int r = 0; r < n; ++r) {
      sc[r] = inv_sum + r0 + r;
      op[r] = reinterpret_cast<float*>(reinterpret_cast<char*>(out0) + static_cast<size_t>(r0 + r) * out_stride) + e0;
    }
    const float* wr = w + r0 * w_stride;
    const char* ve = v + e0 * sizeof(float);
    switch (n) {
#define BF_CASE(k) \
  case k:          \
    if constexpr (k <= kR) value_tile<k, Z>(wr, w_stride, sc, ve, v_stride, T_kv, op); \
    break;
      BF_CASE(1) BF_CASE(2) BF_CASE(3) BF_CASE(4) BF_CASE(5) BF_CASE(6)
#undef BF_CASE
      default: break;
    }
  }
}

struct Scratch {
  std::vector<float> qu, qv, s, inv_sum;
};

// One head's keys as pack_op lays them ([dk][Tp], positions innermost) and its values (T_kv
// rows of dk, v_stride bytes apart).
struct HeadKv {
  const float* keys;
  int64_t Tp;
  const char* values;
  size_t v_stride;
  int64_t T_kv;
};

// The sources past the keys and values: queries, packed positions, both biases, the mask.
struct Queries {
  const ggml_tensor *q, *pt;
  const float *bu, *bv;
  const ggml_tensor* mask;
};

// Where a step's rows go: row (t, b) of d floats.
struct Rows {
  char* data;
  size_t nb1, nb2;
  float* column(int64_t t, int64_t b) const {
    return reinterpret_cast<float*>(data + static_cast<size_t>(t) * nb1 + static_cast<size_t>(b) * nb2);
  }
};

// One block's scores: the position scores over its band, each row stored at its own offset,
// then the content scores added. qu, qv: R rows of dk scaled queries; PT: the head's packed
// positions from the band's first one (rows Lp apart); KT: its packed keys (rows Tp apart).
struct ScoreJob {
  const float *qu, *qv;
  int64_t R, dk;
  const float* PT;
  int64_t Lp;
  const float* KT;
  int64_t Tp, T_kv;
  float* S;
  int64_t sw;
};

// The softmax's inputs past the scores: the mask's row for each query (or null) and the scale
// the mask takes.
struct SoftmaxJob {
  float* S;
  int64_t sw, R, T_kv;
  const float* const* mask_rows;
  float scale;
  float* inv_sum;
};

// The value product's: weights (rows sw apart, from key 0), one head's values and where its
// rows go.
struct ValueJob {
  const float* w;
  int64_t sw, R;
  const float* inv_sum;
  const char* v;
  size_t v_stride;
  int64_t T_kv, dk;
  float* out0;
  size_t out_stride;
};

BF_AVX512 void scores_avx512(const ScoreJob& j) {
  const int64_t n_l = j.T_kv + j.R - 1;
  for (int64_t r0 = 0; r0 < j.R; r0 += 6) {
    const int rows = static_cast<int>(std::min<int64_t>(6, j.R - r0));
    for (int64_t l0 = 0; l0 < n_l; l0 += kBlock) {
      auto at = [&](int r) { return j.S + (r0 + r) * j.sw + kMargin + l0 - (j.R - 1 - (r0 + r)); };
      score_rows<false>(rows, j.qv + r0 * j.dk, j.dk, j.PT + l0, j.Lp, j.dk, at);
    }
  }
  for (int64_t r0 = 0; r0 < j.R; r0 += 6) {
    const int rows = static_cast<int>(std::min<int64_t>(6, j.R - r0));
    for (int64_t j0 = 0; j0 < j.T_kv; j0 += kBlock) {
      auto at = [&](int r) { return j.S + (r0 + r) * j.sw + kMargin + j0; };
      score_rows<true>(rows, j.qu + r0 * j.dk, j.dk, j.KT + j0, j.Tp, j.dk, at);
    }
  }
}

// Softmax over each row's T_kv keys: the weights stay unnormalised, 1/sum scales the output.
BF_AVX512 void softmax_avx512(const SoftmaxJob& j) {
  const int64_t T_kv = j.T_kv;
  const __mmask16 tail = static_cast<__mmask16>((1u << (T_kv % 16)) - 1u);
  const int64_t full = T_kv / 16 * 16;
  const __m512 vscale = _mm512_set1_ps(j.scale);
  for (int64_t r = 0; r < j.R; ++r) {
    float* row = j.S + r * j.sw + kMargin;
    if (const float* mr = j.mask_rows[r]) {
      for (int64_t k = 0; k < full; k += 16)
        _mm512_storeu_ps(row + k, _mm512_fmadd_ps(_mm512_loadu_ps(mr + k), vscale, _mm512_loadu_ps(row + k)));
      if (tail != 0)
        _mm512_mask_storeu_ps(row + full, tail,
                              _mm512_fmadd_ps(_mm512_maskz_loadu_ps(tail, mr + full), vscale,
                                              _mm512_maskz_loadu_ps(tail, row + full)));
    }
    __m512 mx = _mm512_set1_ps(-INFINITY);
    for (int64_t k = 0; k < full; k += 16) mx = _mm512_max_ps(mx, _mm512_loadu_ps(row + k));
    if (tail != 0) mx = _mm512_mask_max_ps(mx, tail, mx, _mm512_maskz_loadu_ps(tail, row + full));
    const float row_max = _mm512_reduce_max_ps(mx);
    if (row_max == -INFINITY) {  // every key masked: no weight anywhere
      std::memset(row, 0, static_cast<size_t>(T_kv) * sizeof(float));
      j.inv_sum[r] = 0.0f;
      continue;
    }
    const __m512 m = _mm512_set1_ps(row_max);
    __m512 sum = _mm512_setzero_ps();
    for (int64_t k = 0; k < full; k += 16) {
      const __m512 e = simd::exp16(_mm512_sub_ps(_mm512_loadu_ps(row + k), m));
      _mm512_storeu_ps(row + k, e);
      sum = _mm512_add_ps(sum, e);
    }
    if (tail != 0) {
      const __m512 e = simd::exp16(_mm512_sub_ps(_mm512_maskz_loadu_ps(tail, row + full), m));
      _mm512_mask_storeu_ps(row + full, tail, e);
      sum = _mm512_mask_add_ps(sum, tail, sum, e);
    }
    j.inv_sum[r] = 1.0f / _mm512_reduce_add_ps(sum);
  }
}

BF_AVX512 void values_avx512(const ValueJob& j) {
  for (int64_t e0 = 0; e0 < j.dk; e0 += 128) {
    const int z = static_cast<int>(std::min<int64_t>(128, j.dk - e0) / 16);
    switch (z) {
#define BF_CASE(k) \
  case k: value_rows<k>(j.R, j.w, j.sw, j.inv_sum, j.v, j.v_stride, j.T_kv, j.out0, j.out_stride, e0); break;
      BF_CASE(8) BF_CASE(7) BF_CASE(6) BF_CASE(5) BF_CASE(4) BF_CASE(3) BF_CASE(2)
#undef BF_CASE
      default: value_rows<1>(j.R, j.w, j.sw, j.inv_sum, j.v, j.v_stride, j.T_kv, j.out0, j.out_stride, e0); break;
    }
  }
}

BF_AVX512_WARNINGS_ON

// The same three phases with 8-float vectors, for CPUs with AVX2 and FMA but no AVX-512. Of
// their 16 registers the score tiles keep 6 rows by 16 keys, the value tiles at most 12
// accumulators.
#define BF_AVX2 __attribute__((target("avx2,fma")))

// acc[r][z] = sum_e a[r][e] * m[e][8 z] for R <= 6 rows and 16 columns.
template <int R, bool Add, typename Dst>
BF_AVX2 void score_tile8(const float* a, int64_t a_stride, const float* m, int64_t m_stride, int64_t dk, Dst dst) {
  __m256 acc[R][2];
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
    #pragma GCC unroll 2
    for (int z = 0; z < 2; ++z) acc[r][z] = Add ? _mm256_loadu_ps(dst(r) + 8 * z) : _mm256_setzero_ps();
  for (int64_t e = 0; e < dk; ++e) {
    const float* me = m + e * m_stride;
    const __m256 m0 = _mm256_loadu_ps(me), m1 = _mm256_loadu_ps(me + 8);
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m256 ar = _mm256_broadcast_ss(a + r * a_stride + e);
      acc[r][0] = _mm256_fmadd_ps(ar, m0, acc[r][0]);
      acc[r][1] = _mm256_fmadd_ps(ar, m1, acc[r][1]);
    }
  }
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
    #pragma GCC unroll 2
    for (int z = 0; z < 2; ++z) _mm256_storeu_ps(dst(r) + 8 * z, acc[r][z]);
}

// A tile of kBlock columns as kBlock / 16 tiles of 16.
template <bool Add, typename Dst>
BF_AVX2 void score_rows8(int rows, const float* a, int64_t a_stride, const float* m, int64_t m_stride, int64_t dk,
                         Dst dst) {
  for (int64_t c = 0; c < kBlock; c += 16) {
    auto sub = [&](int r) { return dst(r) + c; };
    switch (rows) {
      case 6: score_tile8<6, Add>(a, a_stride, m + c, m_stride, dk, sub); break;
      case 5: score_tile8<5, Add>(a, a_stride, m + c, m_stride, dk, sub); break;
      case 4: score_tile8<4, Add>(a, a_stride, m + c, m_stride, dk, sub); break;
      case 3: score_tile8<3, Add>(a, a_stride, m + c, m_stride, dk, sub); break;
      case 2: score_tile8<2, Add>(a, a_stride, m + c, m_stride, dk, sub); break;
      default: score_tile8<1, Add>(a, a_stride, m + c, m_stride, dk, sub); break;
    }
  }
}

BF_AVX2 void scores_avx2(const ScoreJob& j) {
  const int64_t n_l = j.T_kv + j.R - 1;
  for (int64_t r0 = 0; r0 < j.R; r0 += 6) {
    const int rows = static_cast<int>(std::min<int64_t>(6, j.R - r0));
    for (int64_t l0 = 0; l0 < n_l; l0 += kBlock) {
      auto at = [&](int r) { return j.S + (r0 + r) * j.sw + kMargin + l0 - (j.R - 1 - (r0 + r)); };
      score_rows8<false>(rows, j.qv + r0 * j.dk, j.dk, j.PT + l0, j.Lp, j.dk, at);
    }
  }
  for (int64_t r0 = 0; r0 < j.R; r0 += 6) {
    const int rows = static_cast<int>(std::min<int64_t>(6, j.R - r0));
    for (int64_t j0 = 0; j0 < j.T_kv; j0 += kBlock) {
      auto at = [&](int r) { return j.S + (r0 + r) * j.sw + kMargin + j0; };
      score_rows8<true>(rows, j.qu + r0 * j.dk, j.dk, j.KT + j0, j.Tp, j.dk, at);
    }
  }
}

BF_AVX2 float max8(__m256 v) {
  __m128 x = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  x = _mm_max_ps(x, _mm_movehl_ps(x, x));
  return _mm_cvtss_f32(_mm_max_ss(x, _mm_shuffle_ps(x, x, 1)));
}

BF_AVX2 float sum8(__m256 v) {
  __m128 x = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  x = _mm_add_ps(x, _mm_movehl_ps(x, x));
  return _mm_cvtss_f32(_mm_add_ss(x, _mm_shuffle_ps(x, x, 1)));
}

// As softmax_avx512. Past the last key a row's scratch holds stale scores: the tail's lanes
// are chosen by a mask before they reach the maximum or the sum, and the mask's own row is
// read only as far as it goes.
BF_AVX2 void softmax_avx2(const SoftmaxJob& j) {
  const int64_t T_kv = j.T_kv, full = T_kv / 8 * 8;
  const bool has_tail = full < T_kv;
  const __m256i tail = simd::first_lanes(static_cast<int>(T_kv - full));
  const __m256 tail_f = _mm256_castsi256_ps(tail), minus_inf = _mm256_set1_ps(-INFINITY);
  const __m256 vscale = _mm256_set1_ps(j.scale);
  for (int64_t r = 0; r < j.R; ++r) {
    float* row = j.S + r * j.sw + kMargin;
    if (const float* mr = j.mask_rows[r]) {
      for (int64_t k = 0; k < full; k += 8)
        _mm256_storeu_ps(row + k, _mm256_fmadd_ps(_mm256_loadu_ps(mr + k), vscale, _mm256_loadu_ps(row + k)));
      if (has_tail)
        _mm256_maskstore_ps(row + full, tail,
                            _mm256_fmadd_ps(_mm256_maskload_ps(mr + full, tail), vscale, _mm256_loadu_ps(row + full)));
    }
    __m256 mx = minus_inf;
    for (int64_t k = 0; k < full; k += 8) mx = _mm256_max_ps(mx, _mm256_loadu_ps(row + k));
    const __m256 last = _mm256_blendv_ps(minus_inf, _mm256_loadu_ps(row + full), tail_f);
    if (has_tail) mx = _mm256_max_ps(mx, last);
    const float row_max = max8(mx);
    if (row_max == -INFINITY) {  // every key masked: no weight anywhere
      std::memset(row, 0, static_cast<size_t>(T_kv) * sizeof(float));
      j.inv_sum[r] = 0.0f;
      continue;
    }
    const __m256 m = _mm256_set1_ps(row_max);
    __m256 sum = _mm256_setzero_ps();
    for (int64_t k = 0; k < full; k += 8) {
      const __m256 e = simd::exp8(_mm256_sub_ps(_mm256_loadu_ps(row + k), m));
      _mm256_storeu_ps(row + k, e);
      sum = _mm256_add_ps(sum, e);
    }
    if (has_tail) {
      const __m256 e = _mm256_and_ps(simd::exp8(_mm256_sub_ps(last, m)), tail_f);
      _mm256_maskstore_ps(row + full, tail, e);
      sum = _mm256_add_ps(sum, e);
    }
    j.inv_sum[r] = 1.0f / sum8(sum);
  }
}

// out[r][8 z] = sum_j w[r][j] * v_j[8 z] / sum[r], for R rows and Z vectors.
template <int R, int Z>
BF_AVX2 void value_tile8(const float* w, int64_t w_stride, const float* const* scale, const char* v, size_t v_stride,
                         int64_t T_kv, float* const* out) {
  __m256 acc[R][Z];
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
    #pragma GCC unroll 8
    for (int z = 0; z < Z; ++z) acc[r][z] = _mm256_setzero_ps();
  for (int64_t j = 0; j < T_kv; ++j) {
    const float* vj = reinterpret_cast<const float*>(v + static_cast<size_t>(j) * v_stride);
    __m256 wr[R];
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) wr[r] = _mm256_broadcast_ss(w + r * w_stride + j);
    #pragma GCC unroll 8
    for (int z = 0; z < Z; ++z) {
      const __m256 vz = _mm256_loadu_ps(vj + 8 * z);
      #pragma GCC unroll 8
      for (int r = 0; r < R; ++r) acc[r][z] = _mm256_fmadd_ps(wr[r], vz, acc[r][z]);
    }
  }
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    const __m256 s = _mm256_set1_ps(*scale[r]);
    #pragma GCC unroll 8
    for (int z = 0; z < Z; ++z) _mm256_storeu_ps(out[r] + 8 * z, _mm256_mul_ps(acc[r][z], s));
  }
}

// Rows [0, rows) of the value product over 8 Z values, in tiles of at most 12 accumulators.
template <int Z>
BF_AVX2 void value_rows8(const ValueJob& j, int64_t e0) {
  constexpr int kR = std::min(6, 12 / Z);
  for (int64_t r0 = 0; r0 < j.R; r0 += kR) {
    const int n = static_cast<int>(std::min<int64_t>(kR, j.R - r0));
    const float* sc[kR];
    float* op[kR];
    for (int r = 0; r < n; ++r) {
      sc[r] = j.inv_sum + r0 + r;
      op[r] = reinterpret_cast<float*>(reinterpret_cast<char*>(j.out0) + static_cast<size_t>(r0 + r) * j.out_stride) + e0;
    }
    const float* wr = j.w + r0 * j.sw;
    const char* ve = j.v + e0 * sizeof(float);
    switch (n) {
#define BF_CASE(k) \
  case k:          \
    if constexpr (k <= kR) value_tile8<k, Z>(wr, j.sw, sc, ve, j.v_stride, j.T_kv, op); \
    break;
      BF_CASE(1) BF_CASE(2) BF_CASE(3) BF_CASE(4) BF_CASE(5) BF_CASE(6)
#undef BF_CASE
      default: break;
    }
  }
}

// Values in runs of 32 (3 rows a tile), a last run of 16 (6 rows a tile): dk is a multiple of 16.
BF_AVX2 void values_avx2(const ValueJob& j) {
  int64_t e0 = 0;
  for (; e0 + 32 <= j.dk; e0 += 32) value_rows8<4>(j, e0);
  if (e0 < j.dk) value_rows8<2>(j, e0);
}

#undef BF_AVX2

bool wide_vectors() {
  static const bool wide = __builtin_cpu_supports("avx512f");
  return wide;
}

void attention_task(const Queries& qs, const HeadKv& kv, const Rows& out, int64_t b, int64_t h, int64_t i0,
                    Scratch* sc) {
  const ggml_tensor* q = qs.q;
  const ggml_tensor* pt = qs.pt;
  const ggml_tensor* mask = qs.mask;
  // Rows of positions nb[1] apart: a view of a longer layout reads as the layout itself.
  const int64_t T = q->ne[1], dk = pt->ne[1], Lp = static_cast<int64_t>(pt->nb[1] / sizeof(float));
  const int64_t R = std::min(kRows, T - i0);
  const int64_t sw = kMargin + kv.Tp + kTail;
  sc->qu.resize(static_cast<size_t>(kRows * dk));
  sc->qv.resize(static_cast<size_t>(kRows * dk));
  sc->s.resize(static_cast<size_t>(kRows * sw));
  sc->inv_sum.resize(kRows);
  const float scale = 1.0f / std::sqrt(static_cast<float>(dk));

  // The block's queries with their two biases, scaled.
  for (int64_t r = 0; r < R; ++r) {
    const float* qr = reinterpret_cast<const float*>(static_cast<const char*>(q->data) + b * q->nb[2] + (i0 + r) * q->nb[1]) +
                      h * dk;
    for (int64_t e = 0; e < dk; ++e) {
      sc->qu[static_cast<size_t>(r * dk + e)] = (qr[e] + qs.bu[h * dk + e]) * scale;
      sc->qv[static_cast<size_t>(r * dk + e)] = (qr[e] + qs.bv[h * dk + e]) * scale;
    }
  }
  const int64_t pb = pt->ne[3] == 1 ? 0 : b;
  const float* PT = reinterpret_cast<const float*>(static_cast<const char*>(pt->data) + pb * pt->nb[3] + h * pt->nb[2]);
  const float* mask_rows[kRows] = {};
  if (mask != nullptr)
    for (int64_t r = 0; r < R; ++r)
      mask_rows[r] = reinterpret_cast<const float*>(static_cast<const char*>(mask->data) +
                                                    (mask->ne[3] == 1 ? 0 : b) * mask->nb[3] +
                                                    (mask->ne[1] == 1 ? 0 : i0 + r) * mask->nb[1]);
  const ScoreJob scores{sc->qu.data(), sc->qv.data(), R, dk, PT + (T - i0 - R), Lp, kv.keys, kv.Tp, kv.T_kv,
                        sc->s.data(), sw};
  const SoftmaxJob softmax{sc->s.data(), sw, R, kv.T_kv, mask_rows, scale, sc->inv_sum.data()};
  const ValueJob values{sc->s.data() + kMargin, sw, R, sc->inv_sum.data(), kv.values, kv.v_stride, kv.T_kv, dk,
                        out.column(i0, b) + h * dk, out.nb1};
  if (wide_vectors()) {
    scores_avx512(scores);
    softmax_avx512(softmax);
    values_avx512(values);
  } else {
    scores_avx2(scores);
    softmax_avx2(softmax);
    values_avx2(values);
  }
}

#endif

// Frame j (column j, nb1 apart) of a [d, N] tensor.
float* frame_of(const ggml_tensor* t, int64_t j) {
  return reinterpret_cast<float*>(static_cast<char*>(t->data) + j * t->nb[1]);
}

// Frame j of the join of a cache [d, Tc] and the chunk's new frames.
const float* joined_frame(const ggml_tensor* cache, const ggml_tensor* fresh, int64_t j) {
  const int64_t Tc = cache->ne[1];
  return j < Tc ? frame_of(cache, j) : frame_of(fresh, j - Tc);
}

// rows[(c - c0) * stride + j] = frame(j)[c] for frames [0, n) and channels [c0, c1). Sixteen
// channels at a time through every frame: their sixteen rows and one line of each frame stay
// in cache, where a frame at a time would touch every row once a frame.
template <typename Frame>
void frames_to_rows(Frame frame, int64_t n, int64_t c0, int64_t c1, float* rows, int64_t stride) {
  for (int64_t b0 = c0; b0 < c1; b0 += 16) {
    const int64_t b1 = std::min(c1, b0 + 16);
    for (int64_t j = 0; j < n; ++j) {
      const float* f = frame(j);
      for (int64_t c = b0; c < b1; ++c) rows[(c - c0) * stride + j] = f[c];
    }
  }
}

// The way back: out(j)[c] = rows[(c - c0) * stride + j] for frames [0, n).
template <typename Out>
void rows_to_frames(const float* rows, int64_t stride, int64_t n, int64_t c0, int64_t c1, Out out) {
  for (int64_t b0 = c0; b0 < c1; b0 += 16) {
    const int64_t b1 = std::min(c1, b0 + 16);
    for (int64_t j = 0; j < n; ++j) {
      float* o = out(j);
      for (int64_t c = b0; c < b1; ++c) o[c] = rows[(c - c0) * stride + j];
    }
  }
}

// op_params of attention_op past the custom op's own record: set when its keys come as the
// product left them ([d, T_kv, B] frames), which each task then lays out for its own head.
constexpr int kRawKeysParam = 10;

// Blocks of query rows of one head a task takes, when each task lays out its head's keys: runs
// long enough that few layouts repeat, with still four tasks a thread to share.
int64_t blocks_a_task(int64_t blocks, int64_t heads, int nth) {
  return std::clamp<int64_t>(blocks * heads / (4 * static_cast<int64_t>(nth)), 1, blocks);
}

// Sources q, keys ([Tp, dk, H, B] laid out, or with kRawKeysParam the frames [d, T_kv, B]),
// positions laid out ([Lp, dk, H, 1 or B], rows nb[1] apart), values ([d, T_kv, B]), bias_u,
// bias_v, mask.
void attention_op(ggml_tensor* dst, int, int nth, void*) {
#if defined(__x86_64__)
  const Rows out{static_cast<char*>(dst->data), dst->nb[1], dst->nb[2]};
  const ggml_tensor* kt = dst->src[1];
  const ggml_tensor* v = dst->src[3];
  const Queries qs{dst->src[0], dst->src[2], static_cast<const float*>(dst->src[4]->data),
                   static_cast<const float*>(dst->src[5]->data), dst->src[6]};
  const bool raw = dst->op_params[kRawKeysParam] != 0;
  const int64_t T = dst->ne[1], B = dst->ne[2], H = qs.pt->ne[2], dk = qs.pt->ne[1], T_kv = v->ne[1];
  const int64_t Tp = raw ? padded(T_kv) : kt->ne[0];
  const int64_t blocks = (T + kRows - 1) / kRows, run = raw ? blocks_a_task(blocks, B * H, nth) : 1;
  const int64_t runs = (blocks + run - 1) / run, tasks = B * H * runs;
  thread_local Scratch scratch;
  thread_local std::vector<float> keys;
  SharedTasks shared(dst, nth);
  for (int64_t t; (t = shared.next()) < tasks;) {
    const int64_t r = t % runs, h = (t / runs) % H, b = t / (runs * H);
    const float* head_keys = static_cast<const float*>(kt->data) + (b * H + h) * dk * Tp;
    if (raw) {
      keys.resize(static_cast<size_t>(dk * Tp));
      frames_to_rows(
          [&](int64_t j) {
            return reinterpret_cast<const float*>(static_cast<const char*>(kt->data) + b * kt->nb[2] + j * kt->nb[1]);
          },
          T_kv, h * dk, (h + 1) * dk, keys.data(), Tp);
      for (int64_t e = 0; e < dk; ++e)
        std::memset(keys.data() + e * Tp + T_kv, 0, static_cast<size_t>(Tp - T_kv) * sizeof(float));
      head_keys = keys.data();
    }
    const HeadKv kv{head_keys, Tp, static_cast<const char*>(v->data) + b * v->nb[2] + h * dk * sizeof(float), v->nb[1],
                    T_kv};
    for (int64_t blk = r * run; blk < std::min(blocks, (r + 1) * run); ++blk)
      attention_task(qs, kv, out, b, h, blk * kRows, &scratch);
  }
#else
  (void)dst, (void)nth;
#endif
}

// Caches updated in place are held so that a head's part of them is one run of memory: the
// keys a channel at a time through the frames (channel c's row of Tc at c * Tc), the values a
// head at a time ([Tc][dk] per head). Frame by frame, a head's part is a few hundred bytes
// of every frame, a page apart: there the hardware fetches nothing ahead, and each frame costs
// a miss of its own when read and again when written back.
struct InPlaceCaches {
  float* keys;
  float* values;
  int64_t Tc, dk;
  float* key_row(int64_t c) const { return keys + c * Tc; }
  // Frame j of channels [c, c + n) of one head.
  float* value(int64_t c, int64_t j) const { return values + ((c / dk) * Tc + j) * dk + c % dk; }
};

// A chunk whose query rows are one task a head, with its caches updated in place: each task
// lays out its own head's joined keys and values, attends, and then writes its head's part of
// the caches (no other task reads it). Sources q, k_cache, k_new, v_cache, v_new, positions
// laid out, bias_u, bias_v, mask.
void joined_attention_op(ggml_tensor* dst, int ith, int nth, void*) {
#if defined(__x86_64__)
  const Rows out{static_cast<char*>(dst->data), dst->nb[1], dst->nb[2]};
  const ggml_tensor* kc = dst->src[1];
  const ggml_tensor* kn = dst->src[2];
  const ggml_tensor* vc = dst->src[3];
  const ggml_tensor* vn = dst->src[4];
  const Queries qs{dst->src[0], dst->src[5], static_cast<const float*>(dst->src[6]->data),
                   static_cast<const float*>(dst->src[7]->data), dst->src[8]};
  const int64_t H = qs.pt->ne[2], dk = qs.pt->ne[1], Tc = kc->ne[1], T = kn->ne[1], T_kv = Tc + T, Tp = padded(T_kv);
  const InPlaceCaches cache{static_cast<float*>(kc->data), static_cast<float*>(vc->data), Tc, dk};
  thread_local Scratch scratch;
  thread_local std::vector<float> keys, values;
  keys.resize(static_cast<size_t>(dk * Tp));
  values.resize(static_cast<size_t>(dk * T_kv));
  const size_t cached_row = static_cast<size_t>(Tc) * sizeof(float), frame = static_cast<size_t>(dk) * sizeof(float);
  for (int64_t h = ith; h < H; h += nth) {
    const int64_t c0 = h * dk;
    {
      // The band of positions this head's rows read, a row of them every Lp floats: asked
      // for at once, so that the misses overlap (a chunk's weights pass through every cache
      // level between two of its reads).
      const int64_t Lp = static_cast<int64_t>(qs.pt->nb[1] / sizeof(float)), n_l = T_kv + qs.q->ne[1] - 1;
      const float* PT = reinterpret_cast<const float*>(static_cast<const char*>(qs.pt->data) + h * qs.pt->nb[2]);
      for (int64_t e = 0; e < dk; ++e)
        for (int64_t l = 0; l < n_l + 15; l += 16) _mm_prefetch(reinterpret_cast<const char*>(PT + e * Lp + l), _MM_HINT_T1);
    }
    for (int64_t e = 0; e < dk; ++e) {
      std::memcpy(keys.data() + e * Tp, cache.key_row(c0 + e), cached_row);
      std::memset(keys.data() + e * Tp + T_kv, 0, static_cast<size_t>(Tp - T_kv) * sizeof(float));
    }
    frames_to_rows([&](int64_t j) { return frame_of(kn, j); }, T, c0, c0 + dk, keys.data() + Tc, Tp);
    std::memcpy(values.data(), cache.value(c0, 0), static_cast<size_t>(Tc) * frame);
    for (int64_t j = 0; j < T; ++j) std::memcpy(values.data() + (Tc + j) * dk, frame_of(vn, j) + c0, frame);
    const HeadKv kv{keys.data(), Tp, reinterpret_cast<const char*>(values.data()), frame, T_kv};
    attention_task(qs, kv, out, 0, h, 0, &scratch);
    // The caches keep the last Tc frames of the joins.
    for (int64_t e = 0; e < dk; ++e) std::memcpy(cache.key_row(c0 + e), keys.data() + e * Tp + T, cached_row);
    std::memcpy(cache.value(c0, 0), values.data() + T * dk, static_cast<size_t>(Tc) * frame);
  }
#else
  (void)dst, (void)ith, (void)nth;
#endif
}

// op_params of join_op past the custom op's own record: the heads' width, when the caches are
// updated in place (and so held as InPlaceCaches); else 0.
constexpr int kInPlaceParam = 10;

// Sources k_cache, k_new, v_cache, v_new, k_out, v_out; dst holds the keys laid out as
// pack_op lays them ([Tp, dk, H]) and then the values [d, T_kv]. Each thread takes whole
// runs of 16 channels through every frame, so that it may then write the last Tc frames of
// its own channels over the caches it read (outs that may be the caches themselves): no
// other thread reads them.
void join_op(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* kc = dst->src[0];
  const ggml_tensor* kn = dst->src[1];
  const ggml_tensor* vc = dst->src[2];
  const ggml_tensor* vn = dst->src[3];
  const ggml_tensor* k_out = dst->src[4];
  const ggml_tensor* v_out = dst->src[5];
  const int64_t d = kc->ne[0], Tc = kc->ne[1], T = kn->ne[1], T_kv = Tc + T, Tp = padded(T_kv);
  const int64_t in_place_dk = dst->op_params[kInPlaceParam];
  float* keys = static_cast<float*>(dst->data);
  float* values = keys + Tp * d;
  const int64_t runs = d / 16, c0 = runs * ith / nth * 16, c1 = runs * (ith + 1) / nth * 16;
  if (c0 == c1) return;
  for (int64_t c = c0; c < c1; ++c) std::memset(keys + c * Tp + T_kv, 0, static_cast<size_t>(Tp - T_kv) * sizeof(float));
  const size_t run_bytes = static_cast<size_t>(c1 - c0) * sizeof(float);
  if (in_place_dk > 0) {
    const InPlaceCaches cache{static_cast<float*>(kc->data), static_cast<float*>(vc->data), Tc, in_place_dk};
    const size_t cached_row = static_cast<size_t>(Tc) * sizeof(float), run16 = 16 * sizeof(float);
    for (int64_t c = c0; c < c1; ++c) std::memcpy(keys + c * Tp, cache.key_row(c), cached_row);
    for (int64_t r = c0; r < c1; r += 16)  // a run of 16 lies within one head
      for (int64_t j = 0; j < Tc; ++j) std::memcpy(values + j * d + r, cache.value(r, j), run16);
    frames_to_rows([&](int64_t j) { return frame_of(kn, j); }, T, c0, c1, keys + c0 * Tp + Tc, Tp);
    for (int64_t j = 0; j < T; ++j) std::memcpy(values + (Tc + j) * d + c0, frame_of(vn, j) + c0, run_bytes);
    // The caches keep the last Tc frames of the joins.
    for (int64_t c = c0; c < c1; ++c) std::memcpy(cache.key_row(c), keys + c * Tp + T, cached_row);
    for (int64_t r = c0; r < c1; r += 16)
      for (int64_t j = 0; j < Tc; ++j) std::memcpy(cache.value(r, j), values + (T + j) * d + r, run16);
    return;
  }
  frames_to_rows([&](int64_t j) { return joined_frame(kc, kn, j); }, T_kv, c0, c1, keys + c0 * Tp, Tp);
  for (int64_t j = 0; j < T_kv; ++j) std::memcpy(values + j * d + c0, joined_frame(vc, vn, j) + c0, run_bytes);
  // The caches keep the last Tc frames, read from the values and keys just written.
  rows_to_frames(keys + c0 * Tp + T, Tp, Tc, c0, c1, [&](int64_t j) { return frame_of(k_out, j); });
  for (int64_t j = 0; j < Tc; ++j) std::memcpy(frame_of(v_out, j) + c0, values + (j + T) * d + c0, run_bytes);
}

// One tensor ([dk, H, N, B] view) laid out alone, as [Np, dk, H, B]: Np its padded length, or
// N itself unpadded.
ggml_tensor* pack(ggml_context* ctx, ggml_tensor* view, bool pad = true) {
  const int64_t Np = pad ? padded(view->ne[2]) : view->ne[2];
  ggml_tensor* args[] = {view};
  ggml_tensor* out = ggml_custom_4d(ctx, GGML_TYPE_F32, Np, view->ne[0], view->ne[1], view->ne[3], args, 1, pack_op,
                                    GGML_N_TASKS_MAX, nullptr);
  out->op_params[kLengthParam] = static_cast<int32_t>(Np);
  return out;
}

bool rows_of_floats(const ggml_tensor* t) { return t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float); }

}  // namespace

bool rel_pos_attention_available(int64_t dk) {
#if defined(__x86_64__)
  return dk > 0 && dk % 16 == 0 &&
         (__builtin_cpu_supports("avx512f") || (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")));
#else
  (void)dk;
  return false;
#endif
}

namespace {

// Positions laid out for L of them, dk a head and H heads, shared by the batch: rows nb[1]
// apart, each as wide as the attention reads.
bool laid_out_fits(const ggml_tensor* t, int64_t L, int64_t dk, int64_t H) {
  return t != nullptr && rows_of_floats(t) && t->ne[0] >= rel_pos_read_width(L) && t->ne[1] == dk && t->ne[2] == H &&
         t->ne[3] == 1 && t->nb[1] >= sizeof(float) && t->nb[2] >= t->nb[1] * static_cast<size_t>(dk);
}

// Everything but the keys and values, for T_kv of them; the positions p, or laid out as
// `positions` (then p is not read).
bool queries_fit(const ggml_tensor* q, int64_t T_kv, const ggml_tensor* p, const ggml_tensor* bias_u,
                 const ggml_tensor* bias_v, int64_t n_heads, const ggml_tensor* mask,
                 const ggml_tensor* positions = nullptr) {
  if (n_heads <= 0 || q->ne[0] % n_heads != 0) return false;
  const int64_t d = q->ne[0], T = q->ne[1], B = q->ne[2], dk = d / n_heads;
  const bool mask_fits = mask == nullptr || (rows_of_floats(mask) && mask->ne[0] == T_kv &&
                                             (mask->ne[1] == 1 || mask->ne[1] == T) && mask->ne[2] == 1 &&
                                             (mask->ne[3] == 1 || mask->ne[3] == B));
  const bool p_fits = positions != nullptr ? laid_out_fits(positions, T + T_kv - 1, dk, n_heads)
                                           : p != nullptr && rows_of_floats(p) && p->ne[0] == dk &&
                                                 p->ne[1] == n_heads && p->ne[2] == T + T_kv - 1 &&
                                                 (p->ne[3] == 1 || p->ne[3] == B);
  return rel_pos_attention_available(dk) && T >= 1 && T_kv >= 1 && q->ne[3] == 1 && rows_of_floats(q) && p_fits &&
         f32_vector_of(bias_u, d) && f32_vector_of(bias_v, d) && mask_fits;
}

bool attention_fits(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v, const ggml_tensor* p,
                    const ggml_tensor* bias_u, const ggml_tensor* bias_v, int64_t n_heads, const ggml_tensor* mask,
                    const ggml_tensor* positions) {
  const int64_t d = q->ne[0], B = q->ne[2], T_kv = k->ne[1];
  return queries_fit(q, T_kv, p, bias_u, bias_v, n_heads, mask, positions) && rows_of_floats(k) && rows_of_floats(v) &&
         k->ne[0] == d && v->ne[0] == d && v->ne[1] == T_kv && k->ne[2] == B && v->ne[2] == B && k->ne[3] == 1 &&
         v->ne[3] == 1;
}

}  // namespace

ggml_tensor* rel_pos_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* p,
                               ggml_tensor* bias_u, ggml_tensor* bias_v, int64_t n_heads, ggml_tensor* mask,
                               ggml_tensor* positions) {
  if (!attention_fits(q, k, v, p, bias_u, bias_v, n_heads, mask, positions)) return nullptr;
  const int64_t d = q->ne[0], T = q->ne[1], B = q->ne[2];
  // The keys go as they are: each task lays out its own head's.
  ggml_tensor* args[] = {q, k, positions != nullptr ? positions : pack(ctx, p), v, bias_u, bias_v, mask};
  ggml_tensor* o = ggml_custom_4d(ctx, GGML_TYPE_F32, d, T, B, 1, args, 7, attention_op, GGML_N_TASKS_MAX, nullptr);
  o->op_params[kRawKeysParam] = 1;
  return o;
}

ggml_tensor* rel_pos_attention_cached(ggml_context* ctx, ggml_tensor* q, const RelPosCaches& c, ggml_tensor* p,
                                      ggml_tensor* bias_u, ggml_tensor* bias_v, int64_t n_heads, ggml_tensor* mask) {
  if (n_heads <= 0 || q->ne[0] % n_heads != 0 || c.k_cache == nullptr || c.k_new == nullptr || c.v_cache == nullptr ||
      c.v_new == nullptr || c.k_out == nullptr || c.v_out == nullptr)
    return nullptr;
  const int64_t d = q->ne[0], T = q->ne[1], dk = d / n_heads, Tc = c.k_cache->ne[1];
  auto frames = [&](const ggml_tensor* t, int64_t n) {
    return t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float) && t->ne[0] == d && t->ne[1] == n && t->ne[2] == 1 &&
           t->ne[3] == 1;
  };
  const int64_t T_kv = Tc + T, Tp = padded(T_kv);
  const bool fits = frames(c.k_cache, Tc) && frames(c.v_cache, Tc) && frames(c.k_out, Tc) && frames(c.v_out, Tc) &&
                    frames(c.k_new, T) && frames(c.v_new, T) && Tc >= 1 && q->ne[2] == 1 &&
                    queries_fit(q, T_kv, p, bias_u, bias_v, n_heads, mask);
  if (!fits) return nullptr;
  const ggml_tensor* pp = c.positions;
  const bool laid_out = pp != nullptr && pp->type == GGML_TYPE_F32 && ggml_is_contiguous(pp) &&
                        pp->ne[0] == padded(p->ne[2]) && pp->ne[1] == dk && pp->ne[2] == n_heads && pp->ne[3] == 1;
  const bool in_place = c.k_out == c.k_cache && c.v_out == c.v_cache && ggml_is_contiguous(c.k_cache) &&
                        ggml_is_contiguous(c.v_cache);
  // One task a head (a block of query rows) with the caches updated in place: the joins in the
  // attention's own step.
  if (T <= kRows && in_place) {
    ggml_tensor* args[] = {q, c.k_cache, c.k_new, c.v_cache, c.v_new, laid_out ? c.positions : pack(ctx, p),
                           bias_u, bias_v, mask};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, d, T, 1, 1, args, 9, joined_attention_op, GGML_N_TASKS_MAX, nullptr);
  }
  ggml_tensor* jargs[] = {c.k_cache, c.k_new, c.v_cache, c.v_new, c.k_out, c.v_out};
  ggml_tensor* joined = ggml_custom_4d(ctx, GGML_TYPE_F32, Tp * d + T_kv * d, 1, 1, 1, jargs, 6, join_op,
                                       GGML_N_TASKS_MAX, nullptr);
  joined->op_params[kInPlaceParam] = in_place ? static_cast<int32_t>(dk) : 0;
  ggml_tensor* v = ggml_view_2d(ctx, joined, d, T_kv, static_cast<size_t>(d) * sizeof(float),
                                static_cast<size_t>(Tp * d) * sizeof(float));
  ggml_tensor* keys = ggml_view_3d(ctx, joined, Tp, dk, n_heads, static_cast<size_t>(Tp) * sizeof(float),
                                   static_cast<size_t>(Tp * dk) * sizeof(float), 0);
  ggml_tensor* args[] = {q, keys, laid_out ? c.positions : pack(ctx, p), v, bias_u, bias_v, mask};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, d, T, 1, 1, args, 7, attention_op, GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* rel_pos_pack_positions(ggml_context* ctx, ggml_tensor* p, bool pad) { return pack(ctx, p, pad); }

// The score tiles read 64 positions from each tile's first, the last tile's first below
// T_kv + rows - 1 past the band's: at most L + 62 from a row's first position.
int64_t rel_pos_read_width(int64_t L) { return L + kBlock - 1; }

int64_t rel_pos_packed_length(int64_t L) { return padded(L); }

}  // namespace transcribe
