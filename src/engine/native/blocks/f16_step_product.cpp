// Tasks are strips of rows taken one at a time from a shared counter (SharedTasks), so that a
// thread taken off its CPU holds the step back only for the strip it is in. Within a strip,
// groups of rows are summed together against every column, each row-column pair in its own
// register, so that the multiply-adds do not wait on one another and each column's values are
// loaded once per group.
#include "engine/native/blocks/f16_step_product.hpp"

#include <algorithm>
#include <cstring>

#include <ggml-backend.h>

#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/blocks/kquant_step_product.hpp"
#include "engine/native/blocks/q8_0_step_product.hpp"
#include "engine/native/blocks/step_stores.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace transcribe {
namespace {

// Past ggml_custom_op_params, which ggml keeps at the front of op_params.
constexpr int kScaleParam = 11;

#if defined(__x86_64__)

#define BF_F16_STEP __attribute__((target("avx2,fma,f16c")))

BF_F16_STEP inline float sum8(__m256 v) {
  const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(t, _mm_movehdup_ps(t)));
}

// out[r * C + c] = row r (at w + r * stride bytes) · column c, for R rows and C columns of K
// values. With `next`, the next group's R rows (one block of R * 2K bytes) are fetched into the
// cache meanwhile, a little at each step: the rows of a short group are too short for the
// CPU's own prefetcher to get going before they end.
template <int R, int C>
BF_F16_STEP void rows_by_columns(const char* w, size_t stride, int64_t K, const float* const* xs, float* out,
                                 const char* next = nullptr) {
  const ggml_fp16_t* rows[R];
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r) rows[r] = reinterpret_cast<const ggml_fp16_t*>(w + r * stride);
  __m256 acc[R][C];
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
    #pragma GCC unroll 4
    for (int c = 0; c < C; ++c) acc[r][c] = _mm256_setzero_ps();
  int64_t k = 0;
  for (; k + 8 <= K; k += 8) {
    // 16 bytes of each of the R rows a step: R * 16 bytes of the next block.
    if constexpr (R * 16 >= 64)
      if (next != nullptr)
        #pragma GCC unroll 2
        for (int l = 0; l < R * 16; l += 64) _mm_prefetch(next + k * 2 * R + l, _MM_HINT_T0);
    __m256 xv[C];
    #pragma GCC unroll 4
    for (int c = 0; c < C; ++c) xv[c] = _mm256_loadu_ps(xs[c] + k);
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m256 wv = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + k)));
      #pragma GCC unroll 4
      for (int c = 0; c < C; ++c) acc[r][c] = _mm256_fmadd_ps(wv, xv[c], acc[r][c]);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) {
      float s = sum8(acc[r][c]);
      for (int64_t i = k; i < K; ++i) s += ggml_fp16_to_fp32(rows[r][i]) * xs[c][i];
      out[r * C + c] = s;
    }
}

// Rows grouped so that the group's sums and the columns' values fit in the 16 vector registers.
template <int C>
constexpr int kGroup = C == 1 ? 8 : C == 4 ? 3 : 4;

// Groups of at most this many bytes have the next one fetched ahead. Past it (rows of more than
// 2 KiB at 8 a group) the CPU's prefetcher keeps up, and the early fetches only displace rows
// still being read from a 48 KiB first-level cache: measured slower.
constexpr size_t kFetchAheadBytes = 16 * 1024;

template <int C>
BF_F16_STEP void strip(const ggml_tensor* dst, int64_t r0, int64_t r1, const float* const* xs, float* const* outs,
                       const float* const* res, float scale) {
  const ggml_tensor* w = dst->src[0];
  const int64_t K = w->ne[0];
  constexpr int G = kGroup<C>;
  const size_t block = G * w->nb[1];
  const bool ahead = w->nb[1] == 2 * static_cast<size_t>(K) && block <= kFetchAheadBytes;
  float sums[G * C];
  for (int64_t r = r0; r < r1;) {
    const int n = static_cast<int>(std::min<int64_t>(G, r1 - r));
    const char* rows = static_cast<const char*>(w->data) + r * w->nb[1];
    if (n == G)
      rows_by_columns<G, C>(rows, w->nb[1], K, xs, sums, ahead && r + 2 * G <= r1 ? rows + block : nullptr);
    else
      for (int i = 0; i < n; ++i) rows_by_columns<1, C>(rows + i * w->nb[1], w->nb[1], K, xs, sums + i * C);
    store_step_sums<C>(sums, n, r, outs, res, scale);
    r += n;
  }
}

void product_op(ggml_tensor* dst, int, int nth, void*) {
  const ggml_tensor* x = dst->src[1];
  const ggml_tensor* r = dst->src[2];
  float scale = 1.0f;
  std::memcpy(&scale, &dst->op_params[kScaleParam], sizeof(float));
  const int64_t R = dst->ne[0];
  const int cols = static_cast<int>(dst->ne[1] * dst->ne[2] * dst->ne[3]);
  const float* xs[kF16StepColumns];
  float* outs[kF16StepColumns];
  const float* res[kF16StepColumns];
  for (int c = 0; c < cols; ++c) {
    xs[c] = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + c * x->nb[1]);
    outs[c] = reinterpret_cast<float*>(static_cast<char*>(dst->data) + c * dst->nb[1]);
    if (r != nullptr) res[c] = reinterpret_cast<const float*>(static_cast<const char*>(r->data) + c * r->nb[1]);
  }
  const float* const* rp = r != nullptr ? res : nullptr;
  // About four strips a thread, so that a late thread's share can be taken up by the others,
  // in whole groups of rows and no longer than a few of the head's rows.
  const int64_t rows = std::clamp<int64_t>((R + 4 * nth - 1) / (4 * nth) + 23, 24, 240) / 24 * 24;
  const int64_t tasks = (R + rows - 1) / rows;
  SharedTasks shared(dst, nth);
  for (int64_t t; (t = shared.next()) < tasks;) {
    const int64_t r0 = t * rows, r1 = std::min(R, r0 + rows);
    switch (cols) {
      case 4: strip<4>(dst, r0, r1, xs, outs, rp, scale); break;
      case 3: strip<3>(dst, r0, r1, xs, outs, rp, scale); break;
      case 2: strip<2>(dst, r0, r1, xs, outs, rp, scale); break;
      default: strip<1>(dst, r0, r1, xs, outs, rp, scale); break;
    }
  }
}

#else

void product_op(ggml_tensor*, int, int, void*) {}

#endif

}  // namespace

bool f16_step_product_available() { return cpu_has_avx2_fma_f16c(); }

ggml_tensor* f16_step_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* residual, float scale) {
  if (!f16_step_product_available()) return nullptr;
  const bool weight_fits = w->type == GGML_TYPE_F16 && w->ne[2] == 1 && w->ne[3] == 1 &&
                           w->nb[0] == ggml_type_size(w->type) && w->ne[0] > 0 && w->ne[1] > 0 &&
                           in_plain_cpu_buffer(w);
  const int64_t cols = x->ne[1] * x->ne[2] * x->ne[3];
  const bool input_fits = x->type == GGML_TYPE_F32 && x->ne[0] == w->ne[0] && equally_spaced_columns(x) &&
                          cols >= 1 && cols <= kF16StepColumns;
  if (!weight_fits || !input_fits) return nullptr;
  if (residual != nullptr && !residual_fits(residual, w, x)) return nullptr;
  ggml_tensor* args[] = {w, x, residual};
  ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args,
                                  residual != nullptr ? 3 : 2, product_op, GGML_N_TASKS_MAX, nullptr);
  std::memcpy(&y->op_params[kScaleParam], &scale, sizeof(float));
  return y;
}

ggml_tensor* step_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
  if (ggml_tensor* y = f16_step_product(ctx, w, x)) return y;
  if (ggml_tensor* y = q8_0_step_product(ctx, w, x)) return y;
  if (ggml_tensor* y = kquant_step_product(ctx, w, x)) return y;
  return mul_mat_acc(ctx, w, x);
}

}  // namespace transcribe
