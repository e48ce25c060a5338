// Each row: its mean, then the mean square of its deviations (as ggml's NORM computes them,
// in that order, so that a row far from zero loses nothing to cancellation), then the
// normalised row times the weight plus the bias. Rows are shared out to threads in runs.
#include "engine/native/blocks/fused_layer_norm.hpp"

#include <cmath>

#include "engine/native/blocks/avx512_warnings.hpp"
#include "engine/native/blocks/graph_util.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace transcribe {
namespace {

#if defined(__x86_64__)

BF_AVX512_WARNINGS_OFF

__attribute__((target("avx512f,avx2,fma"))) void norm_row16(const float* in, int64_t d, const float* w, const float* b,
                                                           float* out) {
  __m512 s = _mm512_setzero_ps();
  for (int64_t i = 0; i < d; i += 16) s = _mm512_add_ps(s, _mm512_loadu_ps(in + i));
  const float mean = _mm512_reduce_add_ps(s) / static_cast<float>(d);
  const __m512 m = _mm512_set1_ps(mean);
  __m512 q = _mm512_setzero_ps();
  for (int64_t i = 0; i < d; i += 16) {
    const __m512 dev = _mm512_sub_ps(_mm512_loadu_ps(in + i), m);
    q = _mm512_fmadd_ps(dev, dev, q);
  }
  const float var = _mm512_reduce_add_ps(q) / static_cast<float>(d);
  const __m512 scale = _mm512_set1_ps(1.0f / std::sqrt(var + 1e-5f));
  for (int64_t i = 0; i < d; i += 16) {
    __m512 y = _mm512_mul_ps(_mm512_mul_ps(_mm512_sub_ps(_mm512_loadu_ps(in + i), m), scale), _mm512_loadu_ps(w + i));
    if (b != nullptr) y = _mm512_add_ps(y, _mm512_loadu_ps(b + i));
    _mm512_storeu_ps(out + i, y);
  }
}

BF_AVX512_WARNINGS_ON

// The same with 8-float vectors, for CPUs with AVX2 and FMA but no AVX-512.
__attribute__((target("avx2,fma"))) float sum8(__m256 v) {
  __m128 x = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  x = _mm_add_ps(x, _mm_movehl_ps(x, x));
  return _mm_cvtss_f32(_mm_add_ss(x, _mm_shuffle_ps(x, x, 1)));
}

__attribute__((target("avx2,fma"))) void norm_row8(const float* in, int64_t d, const float* w, const float* b,
                                                   float* out) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  for (int64_t i = 0; i < d; i += 16) {
    s0 = _mm256_add_ps(s0, _mm256_loadu_ps(in + i));
    s1 = _mm256_add_ps(s1, _mm256_loadu_ps(in + i + 8));
  }
  const float mean = sum8(_mm256_add_ps(s0, s1)) / static_cast<float>(d);
  const __m256 m = _mm256_set1_ps(mean);
  __m256 q0 = _mm256_setzero_ps(), q1 = _mm256_setzero_ps();
  for (int64_t i = 0; i < d; i += 16) {
    const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(in + i), m), d1 = _mm256_sub_ps(_mm256_loadu_ps(in + i + 8), m);
    q0 = _mm256_fmadd_ps(d0, d0, q0);
    q1 = _mm256_fmadd_ps(d1, d1, q1);
  }
  const float var = sum8(_mm256_add_ps(q0, q1)) / static_cast<float>(d);
  const __m256 scale = _mm256_set1_ps(1.0f / std::sqrt(var + 1e-5f));
  for (int64_t i = 0; i < d; i += 8) {
    __m256 y = _mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(in + i), m), scale), _mm256_loadu_ps(w + i));
    if (b != nullptr) y = _mm256_add_ps(y, _mm256_loadu_ps(b + i));
    _mm256_storeu_ps(out + i, y);
  }
}

void norm_row(const float* in, int64_t d, const float* w, const float* b, float* out) {
  static const bool wide = __builtin_cpu_supports("avx512f");
  (wide ? norm_row16 : norm_row8)(in, d, w, b, out);
}

void norm_rows(const ggml_tensor* dst, int64_t r0, int64_t r1) {
  const ggml_tensor* x = dst->src[0];
  const float* w = static_cast<const float*>(dst->src[1]->data);
  const float* b = dst->src[2] != nullptr ? static_cast<const float*>(dst->src[2]->data) : nullptr;
  const int64_t d = x->ne[0];
  for (int64_t r = r0; r < r1; ++r)
    norm_row(reinterpret_cast<const float*>(static_cast<const char*>(x->data) + r * x->nb[1]), d, w, b,
             reinterpret_cast<float*>(static_cast<char*>(dst->data) + r * dst->nb[1]));
}

#endif

void norm_op(ggml_tensor* dst, int ith, int nth, void*) {
#if defined(__x86_64__)
  const int64_t rows = dst->ne[1] * dst->ne[2] * dst->ne[3];
  norm_rows(dst, rows * ith / nth, rows * (ith + 1) / nth);
#else
  (void)dst, (void)ith, (void)nth;
#endif
}

}  // namespace

bool fused_layer_norm_fits(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b) {
#if defined(__x86_64__)
  if (!__builtin_cpu_supports("avx512f") && !(__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")))
    return false;
#else
  return false;
#endif
  const int64_t d = x->ne[0];
  return w != nullptr && x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float) && d % 16 == 0 &&
         x->nb[2] == x->nb[1] * static_cast<size_t>(x->ne[1]) && x->nb[3] == x->nb[2] * static_cast<size_t>(x->ne[2]) &&
         f32_vector_of(w, d) && (b == nullptr || f32_vector_of(b, d));
}

void fused_layer_norm_row(const float* in, int64_t d, const float* w, const float* b, float* out) {
#if defined(__x86_64__)
  norm_row(in, d, w, b, out);
#else
  (void)in, (void)d, (void)w, (void)b, (void)out;
#endif
}

ggml_tensor* fused_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  if (!fused_layer_norm_fits(x, w, b)) return nullptr;
  ggml_tensor* args[] = {x, w, b};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 3, norm_op, GGML_N_TASKS_MAX, nullptr);
}

}  // namespace transcribe
