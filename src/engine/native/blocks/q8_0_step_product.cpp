// Tasks are strips of rows taken one at a time from a shared counter (SharedTasks). Each part
// norms (where asked) and quantises the columns into its own buffer when it takes its first
// strip: a few hundred nanoseconds for a token step's column, less than the graph step and
// barrier a shared quantisation would cost. Within a strip, groups of rows are summed together against every
// column, each row-column pair in its own register, so that the multiply-adds do not wait on
// one another.
#include "engine/native/blocks/q8_0_step_product.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <ggml-backend.h>

#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/blocks/q8_0_product.hpp"
#include "engine/native/blocks/step_stores.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace transcribe {
namespace {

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

// Groups of at most this many bytes have the next one fetched ahead. Eight rows of 2048
// (17 KiB, the larger decoders' width) went without at 16 KiB, and their token step ran 20-30 %
// slower for it; 64 KiB takes in rows of up to 7680 values.
constexpr size_t kFetchAheadBytes = 64 * 1024;

template <int C>
BF_Q8_STEP void strip(const ggml_tensor* w, int64_t r0, int64_t r1, const uint8_t* const* xq, const float* const* xd,
                      float* const* outs, const float* const* res, float scale) {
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
    store_step_sums<C>(sums, n, r, outs, res, scale);
    r += n;
  }
}

// Sources and results as a stacked step lays them out (step_stores.hpp).
void product_op(ggml_tensor* dst, int, int nth, void*) {
  const StepSources src = step_sources(dst);
  const int n = src.parts;
  const ggml_tensor *x = src.x, *r = src.residual, *norm = src.norm, *rescale = src.rescale;
  const float scale = src.scale, eps = src.eps;
  const int64_t K = x->ne[0], nb = K / kQ8_0Block;
  const int cols = static_cast<int>(x->ne[1] * x->ne[2] * x->ne[3]);
  const size_t column = q8_0_activation_bytes(K, 1, Q8_0Kernel::avx2);
  int64_t total = 0;
  for (int i = 0; i < n; ++i) total += dst->src[i]->ne[1];
  // About four strips a thread, so that a late thread's share can be taken up by the others,
  // in whole groups of rows and no longer than a few hundred of the head's rows; each weight's
  // rows in strips of their own.
  const int64_t rows = std::clamp<int64_t>((total + 4 * nth - 1) / (4 * nth) + 23, 24, 480) / 24 * 24;
  int64_t first_task[kQ8_0StepParts + 1] = {0};
  for (int i = 0; i < n; ++i) first_task[i + 1] = first_task[i] + (dst->src[i]->ne[1] + rows - 1) / rows;
  const float* res[kQ8_0StepColumns];
  const uint8_t* xq[kQ8_0StepColumns];
  const float* xd[kQ8_0StepColumns];
  if (r != nullptr)
    for (int c = 0; c < cols; ++c) res[c] = reinterpret_cast<const float*>(static_cast<const char*>(r->data) + c * r->nb[1]);
  const float* const* rp = r != nullptr ? res : nullptr;
  thread_local std::vector<uint8_t> quantised;
  thread_local std::vector<float> normed;
  bool ready = false;
  SharedTasks shared(dst, nth);
  for (int64_t t; (t = shared.next()) < first_task[n];) {
    if (!ready) {
      quantised.resize(column * static_cast<size_t>(cols));
      const float* values = static_cast<const float*>(x->data);
      size_t stride = x->nb[1];
      if (norm != nullptr) {
        normed.resize(static_cast<size_t>(K) * cols);
        for (int c = 0; c < cols; ++c)
          rms_norm_column(reinterpret_cast<const float*>(static_cast<const char*>(x->data) + c * x->nb[1]), K, eps,
                          static_cast<const float*>(norm->data),
                          rescale != nullptr ? static_cast<const float*>(rescale->data) : nullptr,
                          normed.data() + static_cast<size_t>(c) * K);
        values = normed.data();
        stride = static_cast<size_t>(K) * sizeof(float);
      }
      q8_0_quantize_columns(values, stride, K, cols, quantised.data(), 0, 1, Q8_0Kernel::avx2);
      for (int c = 0; c < cols; ++c) {
        xq[c] = quantised.data() + static_cast<size_t>(c) * column;
        xd[c] = reinterpret_cast<const float*>(xq[c] + nb * 64);
      }
      ready = true;
    }
    int i = 0;
    while (t >= first_task[i + 1]) ++i;
    const ggml_tensor* w = dst->src[i];
    const int64_t R = w->ne[1];
    float* outs[kQ8_0StepColumns];
    float* base = static_cast<float*>(dst->data);
    for (int j = 0; j < i; ++j) base += dst->src[j]->ne[1] * cols;
    for (int c = 0; c < cols; ++c) outs[c] = base + c * R;
    const int64_t r0 = (t - first_task[i]) * rows, r1 = std::min(R, r0 + rows);
    switch (cols) {
      case 4: strip<4>(w, r0, r1, xq, xd, outs, rp, scale); break;
      case 3: strip<3>(w, r0, r1, xq, xd, outs, rp, scale); break;
      case 2: strip<2>(w, r0, r1, xq, xd, outs, rp, scale); break;
      default: strip<1>(w, r0, r1, xq, xd, outs, rp, scale); break;
    }
  }
}

#else

void product_op(ggml_tensor*, int, int, void*) {}

#endif

}  // namespace

bool q8_0_step_product_available() { return cpu_has_avx2_fma_f16c(); }

namespace {

bool weight_fits(const ggml_tensor* w, int64_t k) {
  return w != nullptr && w->type == GGML_TYPE_Q8_0 && w->ne[0] == k && w->ne[2] == 1 && w->ne[3] == 1 &&
         w->nb[0] == ggml_type_size(w->type) && w->ne[1] > 0 && in_plain_cpu_buffer(w) && !q8_0_is_regrouped(w);
}

ggml_tensor* build(ggml_context* ctx, std::initializer_list<ggml_tensor*> weights, ggml_tensor* x,
                   ggml_tensor* residual, float scale, ggml_tensor* norm, float eps, ggml_tensor* rescale) {
  if (!q8_0_step_product_available()) return nullptr;
  return build_stacked_step(ctx, {kQ8_0StepParts, kQ8_0StepColumns, weight_fits}, weights, x, residual, scale, norm, eps, rescale,
                            product_op);
}

}  // namespace

ggml_tensor* q8_0_step_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* residual,
                               float scale) {
  if (residual != nullptr && !residual_fits(residual, w, x)) return nullptr;
  return build(ctx, {w}, x, residual, scale, nullptr, 0.0f, nullptr);
}

ggml_tensor* q8_0_step_products(ggml_context* ctx, std::initializer_list<ggml_tensor*> weights, ggml_tensor* x,
                                ggml_tensor* norm, float eps, ggml_tensor* rescale) {
  return build(ctx, weights, x, nullptr, 1.0f, norm, eps, rescale);
}

ggml_tensor* q8_0_step_part(ggml_context* ctx, ggml_tensor* products, int i) {
  return stacked_step_part(ctx, products, i);
}

}  // namespace transcribe
