#include "engine/native/blocks/plain_attention.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/native/blocks/float_product.hpp"
#include "engine/native/blocks/simd_exp.hpp"

namespace transcribe {
namespace {

constexpr int64_t kRows = 16;  // query rows per task: two vectors across a score row
// Query rows summed together over the values: twelve running sums hide the multiply-adds'
// latency. The last group's rows past the block read the next key's scores (or the buffer's
// slack) and are not stored.
constexpr int kValueRows = 6;
// Past ggml_custom_op_params, which ggml keeps at the front of op_params.
constexpr int kScaleParam = 11;

const float* frame(const ggml_tensor* t, int64_t i, int64_t h) {
  return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + i * t->nb[1] + h * t->nb[2]);
}

#if defined(__x86_64__)
#define BF_PLAIN_ATTENTION __attribute__((target("avx2,fma")))

// The loops over a tile's registers are unrolled so that its sums stay in registers.

// Scores of `n_keys` (1 to 6) keys from j against the block's transposed queries, stored as
// rows of 16 (one per key, a query per lane).
template <int n_keys>
BF_PLAIN_ATTENTION void score_keys(const ggml_tensor* k, int64_t h, int64_t j, const float* qt, int64_t dk, float* s) {
  const float* key[6];
#pragma GCC unroll 6
  for (int u = 0; u < n_keys; ++u) key[u] = frame(k, j + u, h);
  __m256 lo[6], hi[6];
#pragma GCC unroll 6
  for (int u = 0; u < n_keys; ++u) lo[u] = hi[u] = _mm256_setzero_ps();
  for (int64_t c = 0; c < dk; ++c) {
    const __m256 a = _mm256_load_ps(qt + c * kRows), b = _mm256_load_ps(qt + c * kRows + 8);
#pragma GCC unroll 6
    for (int u = 0; u < n_keys; ++u) {
      const __m256 x = _mm256_broadcast_ss(key[u] + c);
      lo[u] = _mm256_fmadd_ps(a, x, lo[u]);
      hi[u] = _mm256_fmadd_ps(b, x, hi[u]);
    }
  }
#pragma GCC unroll 6
  for (int u = 0; u < n_keys; ++u) {
    _mm256_store_ps(s + (j + u) * kRows, lo[u]);
    _mm256_store_ps(s + (j + u) * kRows + 8, hi[u]);
  }
}

// One task: query rows i0 .. i0 + n of head h.
BF_PLAIN_ATTENTION void block_task(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v, ggml_tensor* dst,
                                   int64_t h, int64_t i0, float scale, float* qt, float* s) {
  const int64_t dk = q->ne[0], Tk = k->ne[1], n = std::min(kRows, q->ne[1] - i0);
  // qt[c · 16 + r]: value c of query row i0 + r, scaled; rows past the end stay zero.
  std::fill(qt, qt + dk * kRows, 0.0f);
  for (int64_t r = 0; r < n; ++r) {
    const float* row = frame(q, i0 + r, h);
    for (int64_t c = 0; c < dk; ++c) qt[c * kRows + r] = row[c] * scale;
  }
  int64_t j = 0;
  for (; j + 6 <= Tk; j += 6) score_keys<6>(k, h, j, qt, dk, s);
  for (; j < Tk; ++j) score_keys<1>(k, h, j, qt, dk, s);
  // The softmax down each query's column.
  __m256 m_lo = _mm256_set1_ps(-std::numeric_limits<float>::infinity()), m_hi = m_lo;
  for (j = 0; j < Tk; ++j) {
    m_lo = _mm256_max_ps(m_lo, _mm256_load_ps(s + j * kRows));
    m_hi = _mm256_max_ps(m_hi, _mm256_load_ps(s + j * kRows + 8));
  }
  __m256 z_lo = _mm256_setzero_ps(), z_hi = z_lo;
  for (j = 0; j < Tk; ++j) {
    const __m256 e_lo = simd::exp8(_mm256_sub_ps(_mm256_load_ps(s + j * kRows), m_lo));
    const __m256 e_hi = simd::exp8(_mm256_sub_ps(_mm256_load_ps(s + j * kRows + 8), m_hi));
    _mm256_store_ps(s + j * kRows, e_lo);
    _mm256_store_ps(s + j * kRows + 8, e_hi);
    z_lo = _mm256_add_ps(z_lo, e_lo);
    z_hi = _mm256_add_ps(z_hi, e_hi);
  }
  alignas(32) float inv[kRows];
  _mm256_store_ps(inv, _mm256_div_ps(_mm256_set1_ps(1.0f), z_lo));
  _mm256_store_ps(inv + 8, _mm256_div_ps(_mm256_set1_ps(1.0f), z_hi));
  // The values: six query rows by 16 channels summed in registers over the keys. The rows
  // run inside the channels, so that the keys' 16 channels are read from the level-2 cache
  // once and then from the first level for the other rows.
  for (int64_t c = 0; c < dk; c += 16) {
    for (int64_t r0 = 0; r0 < n; r0 += kValueRows) {
      __m256 lo[kValueRows], hi[kValueRows];
#pragma GCC unroll 6
      for (int u = 0; u < kValueRows; ++u) lo[u] = hi[u] = _mm256_setzero_ps();
      for (j = 0; j < Tk; ++j) {
        const float* vj = frame(v, j, h) + c;
        const __m256 a = _mm256_loadu_ps(vj), b = _mm256_loadu_ps(vj + 8);
        const float* p = s + j * kRows + r0;
#pragma GCC unroll 6
        for (int u = 0; u < kValueRows; ++u) {
          const __m256 x = _mm256_broadcast_ss(p + u);
          lo[u] = _mm256_fmadd_ps(a, x, lo[u]);
          hi[u] = _mm256_fmadd_ps(b, x, hi[u]);
        }
      }
      const int64_t rows = std::min<int64_t>(kValueRows, n - r0);
#pragma GCC unroll 6
      for (int u = 0; u < kValueRows; ++u) {
        if (u >= rows) break;
        float* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + (i0 + r0 + u) * dst->nb[2] +
                                              h * dst->nb[1]) +
                     c;
        const __m256 w = _mm256_set1_ps(inv[r0 + u]);
        _mm256_storeu_ps(out, _mm256_mul_ps(lo[u], w));
        _mm256_storeu_ps(out + 8, _mm256_mul_ps(hi[u], w));
      }
    }
  }
}
#endif

void attention_op(ggml_tensor* dst, int ith, int nth, void*) {
#if defined(__x86_64__)
  const ggml_tensor* q = dst->src[0];
  const ggml_tensor* k = dst->src[1];
  const ggml_tensor* v = dst->src[2];
  float scale = 1.0f;
  std::memcpy(&scale, &dst->op_params[kScaleParam], sizeof(float));
  const int64_t dk = q->ne[0], H = q->ne[2], blocks = (q->ne[1] + kRows - 1) / kRows, tasks = H * blocks;
  thread_local std::vector<float> buffer;
  // The transposed queries, then the scores, both on 32-byte bounds.
  const size_t need = static_cast<size_t>((dk + k->ne[1]) * kRows + 8 + kValueRows);
  if (buffer.size() < need) buffer.resize(need);
  float* qt = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(buffer.data()) + 31) & ~uintptr_t{31});
  float* s = qt + dk * kRows;
  // Heads outermost: neighbouring tasks of a thread share their keys and values.
  for (int64_t t = ith; t < tasks; t += nth) block_task(q, k, v, dst, t / blocks, (t % blocks) * kRows, scale, qt, s);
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
