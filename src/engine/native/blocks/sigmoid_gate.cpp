#include "engine/native/blocks/sigmoid_gate.hpp"

#include <cmath>

#include "engine/native/blocks/simd_exp.hpp"

namespace transcribe {
namespace {

float gate(float a, float b) { return a * (1.0f / (1.0f + std::exp(-b))); }

#if defined(__x86_64__)

#define BF_AVX2 __attribute__((target("avx2,fma")))

BF_AVX2 void gate_avx2(const float* a, const float* b, float* g, int64_t n) {
  const __m256 one = _mm256_set1_ps(1.0f), sign = _mm256_set1_ps(-0.0f);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 e = simd::exp8(_mm256_xor_ps(_mm256_loadu_ps(b + i), sign));
    // As ggml's sigmoid, 1 / (1 + e), then the product: two roundings, a true division.
    const __m256 s = _mm256_div_ps(one, _mm256_add_ps(one, e));
    _mm256_storeu_ps(g + i, _mm256_mul_ps(_mm256_loadu_ps(a + i), s));
  }
  for (; i < n; ++i) g[i] = gate(a[i], b[i]);
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}

#endif

// Column c of dst gates the two halves of column c of y.
void gate_op(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* y = dst->src[0];
  const int64_t d = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
  const int64_t cols = ne1 * ne2 * dst->ne[3];
  const int64_t c0 = cols * ith / nth, c1 = cols * (ith + 1) / nth;
  for (int64_t c = c0; c < c1; ++c) {
    const int64_t i1 = c % ne1, i2 = c / ne1 % ne2, i3 = c / (ne1 * ne2);
    const float* yc = reinterpret_cast<const float*>(static_cast<const char*>(y->data) + i1 * y->nb[1] +
                                                     i2 * y->nb[2] + i3 * y->nb[3]);
    float* gc = reinterpret_cast<float*>(static_cast<char*>(dst->data) + i1 * dst->nb[1] + i2 * dst->nb[2] +
                                         i3 * dst->nb[3]);
    sigmoid_gate_values(yc, yc + d, gc, d);
  }
}

}  // namespace

void sigmoid_gate_values(const float* a, const float* b, float* g, int64_t n, bool vectorised) {
#if defined(__x86_64__)
  if (vectorised && have_avx2()) {
    gate_avx2(a, b, g, n);
    return;
  }
#else
  (void)vectorised;
#endif
  for (int64_t i = 0; i < n; ++i) g[i] = gate(a[i], b[i]);
}

ggml_tensor* sigmoid_gate(ggml_context* ctx, ggml_tensor* y, bool on_cpu) {
  const int64_t d = y->ne[0] / 2;
  if (!on_cpu || y->type != GGML_TYPE_F32 || y->nb[0] != sizeof(float) || y->ne[0] % 2 != 0) {
    auto half = [&](size_t offset) {
      return ggml_cont(ctx,
                       ggml_view_4d(ctx, y, d, y->ne[1], y->ne[2], y->ne[3], y->nb[1], y->nb[2], y->nb[3], offset));
    };
    ggml_tensor* a = half(0);
    ggml_tensor* b = half(d * y->nb[0]);
    return ggml_mul(ctx, a, ggml_sigmoid(ctx, b));
  }
  ggml_tensor* args[] = {y};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, d, y->ne[1], y->ne[2], y->ne[3], args, 1, gate_op, GGML_N_TASKS_MAX,
                        nullptr);
}

}  // namespace transcribe
