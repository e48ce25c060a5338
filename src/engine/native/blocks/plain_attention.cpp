#include "engine/native/blocks/plain_attention.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/native/blocks/float_product.hpp"
#include "engine/native/blocks/simd_exp.hpp"
#include "engine/native/blocks/simd_lanes.hpp"

namespace transcribe {
namespace {

constexpr int64_t kRows = 16;  // query rows per task: two vectors across a score row
// Keys per score tile and value channels per value tile: twelve running sums hide the
// multiply-adds' latency, and each loaded pair of vectors serves six of them.
constexpr int kTile = 6;
// Past ggml_custom_op_params, which ggml keeps at the front of op_params.
constexpr int kScaleParam = 11;

const float* frame(const ggml_tensor* t, int64_t i, int64_t h) {
  return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + i * t->nb[1] + h * t->nb[2]);
}

#if defined(__x86_64__)
#define BF_PLAIN_ATTENTION __attribute__((target("avx2,fma,f16c")))

// The loops over a tile's registers are unrolled so that its sums stay in registers.

// Scores of `n` (1 to 6) keys from key row j (rows `ld` floats apart) against the block's
// transposed queries, stored as rows of 16 (one per key, a query per lane); the running
// maxima of the block's columns take them in on the way.
template <int n>
BF_PLAIN_ATTENTION void score_keys(const float* keys, int64_t ld, int64_t j, const float* qt, int64_t dk, float* s,
                                   __m256& m_lo, __m256& m_hi) {
  const float* key = keys + j * ld;
  __m256 lo[kTile], hi[kTile];
#pragma GCC unroll 6
  for (int u = 0; u < n; ++u) lo[u] = hi[u] = _mm256_setzero_ps();
  for (int64_t c = 0; c < dk; ++c, ++key) {
    const __m256 a = _mm256_load_ps(qt + c * kRows), b = _mm256_load_ps(qt + c * kRows + 8);
#pragma GCC unroll 6
    for (int u = 0; u < n; ++u) {
      const __m256 x = _mm256_broadcast_ss(key + u * ld);
      lo[u] = _mm256_fmadd_ps(a, x, lo[u]);
      hi[u] = _mm256_fmadd_ps(b, x, hi[u]);
    }
  }
#pragma GCC unroll 6
  for (int u = 0; u < n; ++u) {
    _mm256_store_ps(s + (j + u) * kRows, lo[u]);
    _mm256_store_ps(s + (j + u) * kRows + 8, hi[u]);
    m_lo = _mm256_max_ps(m_lo, lo[u]);
    m_hi = _mm256_max_ps(m_hi, hi[u]);
  }
}

// The values' channels c .. c + n (n 1 to 6) summed over the keys with the block's weights,
// transposed as the scores are: ot[(c + u) · 16 + r] for query row r. The values come
// transposed too (channel rows `ld` floats apart), so that each channel is read in order, as
// the keys are; read down the rows of v, every key's value was a cache line fetched afresh.
template <int n>
BF_PLAIN_ATTENTION void value_channels(const float* vt, int64_t ld, int64_t c, const float* s, int64_t Tk,
                                       float* ot) {
  const float* vj = vt + c * ld;
  __m256 lo[kTile], hi[kTile];
#pragma GCC unroll 6
  for (int u = 0; u < n; ++u) lo[u] = hi[u] = _mm256_setzero_ps();
  for (int64_t j = 0; j < Tk; ++j, ++vj) {
    const __m256 a = _mm256_load_ps(s + j * kRows), b = _mm256_load_ps(s + j * kRows + 8);
#pragma GCC unroll 6
    for (int u = 0; u < n; ++u) {
      const __m256 x = _mm256_broadcast_ss(vj + u * ld);
      lo[u] = _mm256_fmadd_ps(a, x, lo[u]);
      hi[u] = _mm256_fmadd_ps(b, x, hi[u]);
    }
  }
#pragma GCC unroll 6
  for (int u = 0; u < n; ++u) {
    _mm256_store_ps(ot + (c + u) * kRows, lo[u]);
    _mm256_store_ps(ot + (c + u) * kRows + 8, hi[u]);
  }
}

BF_PLAIN_ATTENTION void score_rest(int n, const float* keys, int64_t ld, int64_t j, const float* qt, int64_t dk,
                                   float* s, __m256& m_lo, __m256& m_hi) {
  switch (n) {
    case 1: return score_keys<1>(keys, ld, j, qt, dk, s, m_lo, m_hi);
    case 2: return score_keys<2>(keys, ld, j, qt, dk, s, m_lo, m_hi);
    case 3: return score_keys<3>(keys, ld, j, qt, dk, s, m_lo, m_hi);
    case 4: return score_keys<4>(keys, ld, j, qt, dk, s, m_lo, m_hi);
    case 5: return score_keys<5>(keys, ld, j, qt, dk, s, m_lo, m_hi);
    default: return;
  }
}

BF_PLAIN_ATTENTION void value_rest(int n, const float* values, int64_t ld, int64_t c, const float* s, int64_t Tk,
                                   float* ot) {
  switch (n) {
    case 1: return value_channels<1>(values, ld, c, s, Tk, ot);
    case 2: return value_channels<2>(values, ld, c, s, Tk, ot);
    case 3: return value_channels<3>(values, ld, c, s, Tk, ot);
    case 4: return value_channels<4>(values, ld, c, s, Tk, ot);
    case 5: return value_channels<5>(values, ld, c, s, Tk, ot);
    default: return;
  }
}

// A thread's scratch: the transposed queries, the scores, the transposed result, the current
// head's values transposed and, where the rows of k are spread (views of a joint projection),
// its keys packed, so that the tiles read them from the caches without a page per row.
struct Scratch {
  float* qt;
  float* s;
  float* ot;
  float* keys;
  float* values;
};

// One task: query rows i0 .. i0 + n of head h, its keys and values at `keys` and `values`
// (rows ldk and ldv floats apart).
BF_PLAIN_ATTENTION void block_task(const ggml_tensor* q, int64_t Tk, const float* keys, int64_t ldk,
                                   const float* values, int64_t ldv, ggml_tensor* dst, int64_t h, int64_t i0,
                                   float scale, const Scratch& w) {
  const int64_t dk = q->ne[0], n = std::min(kRows, q->ne[1] - i0);
  float* qt = w.qt;
  float* s = w.s;
  float* ot = w.ot;
  // qt[c · 16 + r]: value c of query row i0 + r, scaled, eight rows by eight values at a
  // time; rows past the end are zero.
  const __m256 sc = _mm256_set1_ps(scale);
  for (int64_t r0 = 0; r0 < kRows; r0 += 8)
    for (int64_t c0 = 0; c0 < dk; c0 += 8) {
      __m256 rows[8], cols[8];
      for (int64_t r = 0; r < 8; ++r)
        rows[r] = r0 + r < n ? _mm256_mul_ps(_mm256_loadu_ps(frame(q, i0 + r0 + r, h) + c0), sc) : _mm256_setzero_ps();
      simd::transpose8(rows, cols);
      for (int64_t e = 0; e < 8; ++e) _mm256_store_ps(qt + (c0 + e) * kRows + r0, cols[e]);
    }
  __m256 m_lo = _mm256_set1_ps(-std::numeric_limits<float>::infinity()), m_hi = m_lo;
  int64_t j = 0;
  for (; j + kTile <= Tk; j += kTile) score_keys<kTile>(keys, ldk, j, qt, dk, s, m_lo, m_hi);
  score_rest(static_cast<int>(Tk - j), keys, ldk, j, qt, dk, s, m_lo, m_hi);
  // The softmax down each query's column; its division waits for the result.
  __m256 z_lo = _mm256_setzero_ps(), z_hi = z_lo;
  for (j = 0; j < Tk; ++j) {
    const __m256 e_lo = simd::exp8_nonpositive(_mm256_sub_ps(_mm256_load_ps(s + j * kRows), m_lo));
    const __m256 e_hi = simd::exp8_nonpositive(_mm256_sub_ps(_mm256_load_ps(s + j * kRows + 8), m_hi));
    _mm256_store_ps(s + j * kRows, e_lo);
    _mm256_store_ps(s + j * kRows + 8, e_hi);
    z_lo = _mm256_add_ps(z_lo, e_lo);
    z_hi = _mm256_add_ps(z_hi, e_hi);
  }
  alignas(32) float inv[kRows];
  _mm256_store_ps(inv, _mm256_div_ps(_mm256_set1_ps(1.0f), z_lo));
  _mm256_store_ps(inv + 8, _mm256_div_ps(_mm256_set1_ps(1.0f), z_hi));
  int64_t c = 0;
  for (; c + kTile <= dk; c += kTile) value_channels<kTile>(values, ldv, c, s, Tk, ot);
  value_rest(static_cast<int>(dk - c), values, ldv, c, s, Tk, ot);
  // The result back to rows, eight by eight, each row divided by its column's sum.
  for (int64_t r0 = 0; r0 < n; r0 += 8)
    for (int64_t c0 = 0; c0 < dk; c0 += 8) {
      __m256 cols[8], rows[8];
      for (int64_t e = 0; e < 8; ++e) cols[e] = _mm256_load_ps(ot + (c0 + e) * kRows + r0);
      simd::transpose8(cols, rows);
      for (int64_t r = 0; r < 8 && r0 + r < n; ++r) {
        float* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + (i0 + r0 + r) * dst->nb[2] +
                                              h * dst->nb[1]) +
                     c0;
        _mm256_storeu_ps(out, _mm256_mul_ps(rows[r], _mm256_set1_ps(inv[r0 + r])));
      }
    }
}

// Floats between the channel rows of a head's transposed values: the keys rounded up to 8.
int64_t column_stride(int64_t keys) { return (keys + 7) / 8 * 8; }

// Rows of head h of t, packed into `to` unless they already lie one after another.
const float* head_rows(const ggml_tensor* t, int64_t h, float* to, int64_t& ld) {
  const int64_t dk = t->ne[0], T = t->ne[1];
  if (t->nb[1] == static_cast<size_t>(dk) * sizeof(float) || T == 1) {
    ld = dk;
    return frame(t, 0, h);
  }
  for (int64_t j = 0; j < T; ++j) std::memcpy(to + j * dk, frame(t, j, h), static_cast<size_t>(dk) * sizeof(float));
  ld = dk;
  return to;
}

// Head h of v transposed into `to`: channel c's values over the keys at to[c · ld], ld the
// keys rounded up to 8.
BF_PLAIN_ATTENTION const float* head_columns(const ggml_tensor* v, int64_t h, float* to, int64_t& ld) {
  const int64_t dk = v->ne[0], T = v->ne[1];
  ld = column_stride(T);
  int64_t j = 0;
  for (; j + 8 <= T; j += 8)
    for (int64_t c = 0; c < dk; c += 8) {
      __m256 rows[8], cols[8];
      for (int64_t r = 0; r < 8; ++r) rows[r] = _mm256_loadu_ps(frame(v, j + r, h) + c);
      simd::transpose8(rows, cols);
      for (int64_t e = 0; e < 8; ++e) _mm256_storeu_ps(to + (c + e) * ld + j, cols[e]);
    }
  for (; j < T; ++j) {
    const float* row = frame(v, j, h);
    for (int64_t c = 0; c < dk; ++c) to[c * ld + j] = row[c];
  }
  return to;
}
#endif

void attention_op(ggml_tensor* dst, int ith, int nth, void*) {
#if defined(__x86_64__)
  const ggml_tensor* q = dst->src[0];
  const ggml_tensor* k = dst->src[1];
  const ggml_tensor* v = dst->src[2];
  float scale = 1.0f;
  std::memcpy(&scale, &dst->op_params[kScaleParam], sizeof(float));
  const int64_t dk = q->ne[0], Tk = k->ne[1], H = q->ne[2], blocks = (q->ne[1] + kRows - 1) / kRows,
                tasks = H * blocks;
  // An even run of neighbouring tasks per thread: they share their heads' keys and values.
  const int64_t first = tasks * ith / nth, last = tasks * (ith + 1) / nth;
  if (first >= last) return;
  thread_local std::vector<float> buffer;
  const int64_t rounded = (Tk * dk + 7) / 8 * 8;
  const int64_t columns = dk * column_stride(Tk);
  const size_t need = static_cast<size_t>(2 * dk * kRows + Tk * kRows + rounded + columns + 8);
  if (buffer.size() < need) buffer.resize(need);
  Scratch w{};
  w.qt = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(buffer.data()) + 31) & ~uintptr_t{31});
  w.ot = w.qt + dk * kRows;
  w.s = w.ot + dk * kRows;
  w.keys = w.s + Tk * kRows;
  w.values = w.keys + rounded;
  int64_t head = -1, ldk = 0, ldv = 0;
  const float* keys = nullptr;
  const float* values = nullptr;
  for (int64_t t = first; t < last; ++t) {
    const int64_t h = t / blocks;
    if (h != head) {
      keys = head_rows(k, h, w.keys, ldk);
      values = head_columns(v, h, w.values, ldv);
      head = h;
    }
    block_task(q, Tk, keys, ldk, values, ldv, dst, h, (t % blocks) * kRows, scale, w);
  }
#else
  (void)dst, (void)ith, (void)nth;
#endif
}

bool heads_of_floats(const ggml_tensor* t, int64_t dk, int64_t H) {
  return t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float) && t->ne[0] == dk && t->ne[2] == H && t->ne[3] == 1 &&
         t->ne[1] > 0;
}

}  // namespace

bool plain_attention_available(int64_t dk) { return dk > 0 && dk % 16 == 0 && float_product_available(); }

ggml_tensor* plain_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale) {
  const int64_t dk = q->ne[0], H = q->ne[2];
  if (!plain_attention_available(dk) || !heads_of_floats(q, dk, H) || !heads_of_floats(k, dk, H) ||
      !heads_of_floats(v, dk, H) || k->ne[1] != v->ne[1])
    return nullptr;
  ggml_tensor* args[] = {q, k, v};
  ggml_tensor* y =
      ggml_custom_4d(ctx, GGML_TYPE_F32, dk, H, q->ne[1], 1, args, 3, attention_op, GGML_N_TASKS_MAX, nullptr);
  std::memcpy(&y->op_params[kScaleParam], &scale, sizeof(float));
  return y;
}

}  // namespace transcribe
