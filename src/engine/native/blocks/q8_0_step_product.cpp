// Tasks are strips of rows taken one at a time from a shared counter (SharedTasks). Each part
// quantises the columns into its own buffer when it takes its first strip: a few hundred
// nanoseconds for a token step's column, less than the graph step and barrier a shared
// quantisation would cost. Within a strip, groups of rows are summed together against every
// column, each row-column pair in its own register, so that the multiply-adds do not wait on
// one another.
#include "engine/native/blocks/q8_0_step_product.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <ggml-backend.h>

#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/blocks/q8_0_product.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace transcribe {
namespace {

// Past ggml_custom_op_params, which ggml keeps at the front of op_params.
constexpr int kScaleParam = 11;

#if defined(__x86_64__)

#define BF_Q8_STEP __attribute__((target("avx2,fma,f16c")))

BF_Q8_STEP inline float sum8(__m256 v) {
  const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(t, _mm_movehdup_ps(t)));
}

BF_Q8_STEP inline float block_scale(const uint8_t* block) {
  uint16_t h;
  std::memcpy(&h, block, sizeof h);
  return _cvtsh_ss(h);
}

// out[r * C + c] = row r (at w + r * stride bytes, nb blocks) · quantised column c, for R rows
// and C columns. With `next`, the next group's R rows (R * nb blocks right after these) are
// fetched into the cache meanwhile, a little at each block: a short group ends before the
// CPU's own prefetcher gets going.
template <int R, int C>
BF_Q8_STEP void rows_by_columns(const uint8_t* w, size_t stride, int64_t nb, const uint8_t* const* xq,
                                const float* const* xd, float* out, const uint8_t* next = nullptr) {
  __m256 acc[R][C];
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
    #pragma GCC unroll 4
    for (int c = 0; c < C; ++c) acc[r][c] = _mm256_setzero_ps();
  size_t fetched = 0;
  for (int64_t b = 0; b < nb; ++b) {
    if (next != nullptr)
      for (const size_t end = static_cast<size_t>(b + 1) * R * kQ8_0BlockBytes; fetched < end; fetched += 64)
        _mm_prefetch(reinterpret_cast<const char*>(next) + fetched, _MM_HINT_T0);
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const uint8_t* blk = w + r * stride + b * kQ8_0BlockBytes;
      const float dw = block_scale(blk);
      const __m256i w0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 2)));
      const __m256i w1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 18)));
      #pragma GCC unroll 4
      for (int c = 0; c < C; ++c) {
        const __m256i* xv = reinterpret_cast<const __m256i*>(xq[c] + b * 64);
        // Each 32-bit lane: four products of at most 128 * 127, exact.
        const __m256i p = _mm256_add_epi32(_mm256_madd_epi16(w0, _mm256_loadu_si256(xv)),
                                           _mm256_madd_epi16(w1, _mm256_loadu_si256(xv + 1)));
        acc[r][c] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(p), _mm256_set1_ps(dw * xd[c][b]), acc[r][c]);
      }
    }
  }
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
    #pragma GCC unroll 4
    for (int c = 0; c < C; ++c) out[r * C + c] = sum8(acc[r][c]);
}

// Rows grouped so that the group's sums stay in registers beside the weight's two halves.
template <int C>
constexpr int kGroup = C == 1 ? 8 : C == 2 ? 4 : C == 3 ? 3 : 2;

// Groups of at most this many bytes have the next one fetched ahead; past it the CPU's
// prefetcher keeps up, and early fetches only displace rows still being read.
constexpr size_t kFetchAheadBytes = 16 * 1024;

template <int C>
BF_Q8_STEP void strip(const ggml_tensor* dst, int64_t r0, int64_t r1, const uint8_t* const* xq, const float* const* xd,
                      float* const* outs, const float* const* res, float scale) {
  const ggml_tensor* w = dst->src[0];
  const int64_t nb = w->ne[0] / kQ8_0Block;
  const size_t stride = w->nb[1];
  constexpr int G = kGroup<C>;
  const size_t block = G * stride;
  const bool ahead = stride == static_cast<size_t>(nb) * kQ8_0BlockBytes && block <= kFetchAheadBytes;
  float sums[G * C];
  for (int64_t r = r0; r < r1;) {
    const int n = static_cast<int>(std::min<int64_t>(G, r1 - r));
    const uint8_t* rows = static_cast<const uint8_t*>(w->data) + r * stride;
    if (n == G)
      rows_by_columns<G, C>(rows, stride, nb, xq, xd, sums, ahead && r + 2 * G <= r1 ? rows + block : nullptr);
    else
      for (int i = 0; i < n; ++i) rows_by_columns<1, C>(rows + i * stride, stride, nb, xq, xd, sums + i * C);
    for (int i = 0; i < n; ++i)
      for (int c = 0; c < C; ++c) {
        const float s = sums[i * C + c];
        outs[c][r + i] = res != nullptr ? res[c][r + i] + (scale == 1.0f ? s : scale * s) : s;
      }
    r += n;
  }
}

void product_op(ggml_tensor* dst, int, int nth, void*) {
  const ggml_tensor* w = dst->src[0];
  const ggml_tensor* x = dst->src[1];
  const ggml_tensor* r = dst->src[2];
  float scale = 1.0f;
  std::memcpy(&scale, &dst->op_params[kScaleParam], sizeof(float));
  const int64_t K = w->ne[0], R = dst->ne[0], nb = K / kQ8_0Block;
  const int cols = static_cast<int>(dst->ne[1] * dst->ne[2] * dst->ne[3]);
  const size_t column = q8_0_activation_bytes(K, 1, Q8_0Kernel::avx2);
  float* outs[kQ8_0StepColumns];
  const float* res[kQ8_0StepColumns];
  const uint8_t* xq[kQ8_0StepColumns];
  const float* xd[kQ8_0StepColumns];
  for (int c = 0; c < cols; ++c) {
    outs[c] = reinterpret_cast<float*>(static_cast<char*>(dst->data) + c * dst->nb[1]);
    if (r != nullptr) res[c] = reinterpret_cast<const float*>(static_cast<const char*>(r->data) + c * r->nb[1]);
  }
  const float* const* rp = r != nullptr ? res : nullptr;
  // About four strips a thread, so that a late thread's share can be taken up by the others,
  // in whole groups of rows and no longer than a few hundred of the head's rows.
  const int64_t rows = std::clamp<int64_t>((R + 4 * nth - 1) / (4 * nth) + 23, 24, 480) / 24 * 24;
  const int64_t tasks = (R + rows - 1) / rows;
  thread_local std::vector<uint8_t> quantised;
  bool ready = false;
  SharedTasks shared(dst, nth);
  for (int64_t t; (t = shared.next()) < tasks;) {
    if (!ready) {
      quantised.resize(column * static_cast<size_t>(cols));
      q8_0_quantize_columns(static_cast<const float*>(x->data), x->nb[1], K, cols, quantised.data(), 0, 1,
                            Q8_0Kernel::avx2);
      for (int c = 0; c < cols; ++c) {
        xq[c] = quantised.data() + static_cast<size_t>(c) * column;
        xd[c] = reinterpret_cast<const float*>(xq[c] + nb * 64);
      }
      ready = true;
    }
    const int64_t r0 = t * rows, r1 = std::min(R, r0 + rows);
    switch (cols) {
      case 4: strip<4>(dst, r0, r1, xq, xd, outs, rp, scale); break;
      case 3: strip<3>(dst, r0, r1, xq, xd, outs, rp, scale); break;
      case 2: strip<2>(dst, r0, r1, xq, xd, outs, rp, scale); break;
      default: strip<1>(dst, r0, r1, xq, xd, outs, rp, scale); break;
    }
  }
}

#else

void product_op(ggml_tensor*, int, int, void*) {}

#endif

}  // namespace

bool q8_0_step_product_available() { return cpu_has_avx2_fma_f16c(); }

ggml_tensor* q8_0_step_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* residual,
                               float scale) {
  if (!q8_0_step_product_available()) return nullptr;
  const bool weight_fits = w->type == GGML_TYPE_Q8_0 && w->ne[2] == 1 && w->ne[3] == 1 &&
                           w->nb[0] == ggml_type_size(w->type) && w->ne[0] > 0 && w->ne[1] > 0 &&
                           in_plain_cpu_buffer(w) && !q8_0_is_regrouped(w);
  const int64_t cols = x->ne[1] * x->ne[2] * x->ne[3];
  const bool input_fits = x->type == GGML_TYPE_F32 && x->ne[0] == w->ne[0] && equally_spaced_columns(x) &&
                          cols >= 1 && cols <= kQ8_0StepColumns;
  if (!weight_fits || !input_fits) return nullptr;
  if (residual != nullptr && !residual_fits(residual, w, x)) return nullptr;
  ggml_tensor* args[] = {w, x, residual};
  ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args,
                                  residual != nullptr ? 3 : 2, product_op, GGML_N_TASKS_MAX, nullptr);
  std::memcpy(&y->op_params[kScaleParam], &scale, sizeof(float));
  return y;
}

}  // namespace transcribe
