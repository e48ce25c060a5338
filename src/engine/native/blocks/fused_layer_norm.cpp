// Each row: its mean, then the mean square of its deviations (as ggml's NORM computes them,
// in that order, so that a row far from zero loses nothing to cancellation), then the
// normalised row times the weight plus the bias. Rows are shared out to threads in runs.
// AVX-512 CPUs take 16 values a step, AVX2 ones 8; the sums run in the same order either way
// within a lane.
#include "engine/native/blocks/fused_layer_norm.hpp"

#include <cmath>
#include <cstring>

#include "engine/native/blocks/avx512_warnings.hpp"
#include "engine/native/blocks/graph_util.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace transcribe {
namespace {

#if defined(__x86_64__)

BF_AVX512_WARNINGS_OFF

// Past ggml_custom_op_params, which ggml keeps at the front of op_params.
constexpr int kEpsParam = 11;

__attribute__((target("avx512f,avx2,fma"))) void norm_row(const float* in, int64_t d, const float* w, const float* b,
                                                           float* out, float eps = 1e-5f) {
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
  const __m512 scale = _mm512_set1_ps(1.0f / std::sqrt(var + eps));
  for (int64_t i = 0; i < d; i += 16) {
    __m512 y = _mm512_mul_ps(_mm512_mul_ps(_mm512_sub_ps(_mm512_loadu_ps(in + i), m), scale), _mm512_loadu_ps(w + i));
    if (b != nullptr) y = _mm512_add_ps(y, _mm512_loadu_ps(b + i));
    _mm512_storeu_ps(out + i, y);
  }
}

BF_AVX512_WARNINGS_ON

float reduce8(__m256 v) __attribute__((target("avx2,fma")));
float reduce8(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(s, _mm_movehdup_ps(s)));
}

__attribute__((target("avx2,fma"))) void norm_row8(const float* in, int64_t d, const float* w, const float* b,
                                                    float* out, float eps) {
  __m256 s = _mm256_setzero_ps();
  for (int64_t i = 0; i < d; i += 8) s = _mm256_add_ps(s, _mm256_loadu_ps(in + i));
  const __m256 m = _mm256_set1_ps(reduce8(s) / static_cast<float>(d));
  __m256 q = _mm256_setzero_ps();
  for (int64_t i = 0; i < d; i += 8) {
    const __m256 dev = _mm256_sub_ps(_mm256_loadu_ps(in + i), m);
    q = _mm256_fmadd_ps(dev, dev, q);
  }
  const __m256 scale = _mm256_set1_ps(1.0f / std::sqrt(reduce8(q) / static_cast<float>(d) + eps));
  for (int64_t i = 0; i < d; i += 8) {
    __m256 y = _mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(in + i), m), scale), _mm256_loadu_ps(w + i));
    if (b != nullptr) y = _mm256_add_ps(y, _mm256_loadu_ps(b + i));
    _mm256_storeu_ps(out + i, y);
  }
}

bool has_avx512() {
  static const bool yes = __builtin_cpu_supports("avx512f");
  return yes;
}

void norm_rows(const ggml_tensor* dst, int64_t r0, int64_t r1) {
  const ggml_tensor* x = dst->src[0];
  const float* w = static_cast<const float*>(dst->src[1]->data);
  const float* b = dst->src[2] != nullptr ? static_cast<const float*>(dst->src[2]->data) : nullptr;
  const int64_t d = x->ne[0];
  float eps = 0;
  std::memcpy(&eps, &dst->op_params[kEpsParam], sizeof(float));
  const bool wide = has_avx512();
  for (int64_t r = r0; r < r1; ++r) {
    const float* in = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + r * x->nb[1]);
    float* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + r * dst->nb[1]);
    if (wide) {
      norm_row(in, d, w, b, out, eps);
    } else {
      norm_row8(in, d, w, b, out, eps);
    }
  }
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

void fused_layer_norm_row(const float* in, int64_t d, const float* w, const float* b, float* out, float eps) {
#if defined(__x86_64__)
  if (has_avx512()) {
    norm_row(in, d, w, b, out, eps);
  } else {
    norm_row8(in, d, w, b, out, eps);
  }
#else
  (void)in, (void)d, (void)w, (void)b, (void)out, (void)eps;
#endif
}

ggml_tensor* fused_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
  if (!fused_layer_norm_fits(x, w, b)) return nullptr;
  ggml_tensor* args[] = {x, w, b};
  ggml_tensor* y =
      ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 3, norm_op, GGML_N_TASKS_MAX, nullptr);
  std::memcpy(&y->op_params[kEpsParam], &eps, sizeof(float));
  return y;
}

}  // namespace transcribe
