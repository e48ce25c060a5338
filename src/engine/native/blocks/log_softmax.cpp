#include "engine/native/blocks/log_softmax.hpp"

#include <cmath>
#include <limits>

#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/blocks/simd_exp.hpp"

namespace transcribe {
namespace {

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) float horizontal(__m256 v, bool maximum) {
  __m128 s = maximum ? _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1))
                     : _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = maximum ? _mm_max_ps(s, _mm_movehl_ps(s, s)) : _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = maximum ? _mm_max_ss(s, _mm_movehdup_ps(s)) : _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

__attribute__((target("avx2,fma"))) void log_softmax_row(const float* x, int64_t n, float* y) {
  __m256 mv = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) mv = _mm256_max_ps(mv, _mm256_loadu_ps(x + i));
  float m = horizontal(mv, true);
  for (; i < n; ++i) m = std::max(m, x[i]);
  const __m256 m8 = _mm256_set1_ps(m);
  __m256 sv = _mm256_setzero_ps();
  for (i = 0; i + 8 <= n; i += 8) sv = _mm256_add_ps(sv, simd::exp8(_mm256_sub_ps(_mm256_loadu_ps(x + i), m8)));
  double sum = horizontal(sv, false);
  for (; i < n; ++i) sum += std::exp(static_cast<double>(x[i] - m));
  // A row of -inf (or NaN) has no finite maximum to subtract: the sum gives NaN, as ggml's does.
  const float shift = m + static_cast<float>(std::log(sum));
  const __m256 s8 = _mm256_set1_ps(shift);
  for (i = 0; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_sub_ps(_mm256_loadu_ps(x + i), s8));
  for (; i < n; ++i) y[i] = x[i] - shift;
}
#endif

void log_softmax_op(ggml_tensor* dst, int ith, int nth, void*) {
#if defined(__x86_64__)
  const ggml_tensor* x = dst->src[0];
  const int64_t n = x->ne[0], rows = x->ne[1] * x->ne[2] * x->ne[3];
  for (int64_t r = rows * ith / nth; r < rows * (ith + 1) / nth; ++r)
    log_softmax_row(reinterpret_cast<const float*>(static_cast<const char*>(x->data) + r * x->nb[1]), n,
                    reinterpret_cast<float*>(static_cast<char*>(dst->data) + r * dst->nb[1]));
#else
  (void)dst, (void)ith, (void)nth;
#endif
}

bool runs_here() {
#if defined(__x86_64__)
  static const bool ok = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return ok;
#else
  return false;
#endif
}

}  // namespace

ggml_tensor* log_softmax_rows(ggml_context* ctx, ggml_tensor* x, bool in_place) {
  if (runs_here() && x->type == GGML_TYPE_F32 && equally_spaced_columns(x) && x->ne[0] > 0) {
    // Each value is read by its own row's passes before its row's last pass writes it.
    if (in_place) return ggml_custom_inplace(ctx, x, nullptr, 0, log_softmax_op, GGML_N_TASKS_MAX, nullptr);
    ggml_tensor* args[] = {x};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 1, log_softmax_op,
                          GGML_N_TASKS_MAX, nullptr);
  }
  return ggml_log(ctx, ggml_soft_max(ctx, x));
}

}  // namespace transcribe
