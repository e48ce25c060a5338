#include "engine/native/blocks/norm_rope.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/native/blocks/graph_util.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

#include "engine/native/blocks/simd_lanes.hpp"
#endif

namespace transcribe {
namespace {

constexpr int kMostDim = 512;
// Past ggml_custom_op_params, which ggml keeps at the front of op_params.
// kIntoParam: 1 when the results go into the tensor the step is a view of (its first source).
constexpr int kEpsParam = 10, kBaseParam = 11, kIntoParam = 12;
constexpr int64_t kTokens = 4;  // tokens a task

#if defined(__x86_64__)
#define BF_AVX2 __attribute__((target("avx2,fma,f16c")))

using simd::hsum;

BF_AVX2 inline void store8(void* to, int64_t at, __m256 v, bool half) {
  if (half)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(static_cast<ggml_fp16_t*>(to) + at),
                     _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  else
    _mm256_storeu_ps(static_cast<float*>(to) + at, v);
}

// Sources: x, positions, w (optional); written into a tensor given, after it (see kIntoParam).
BF_AVX2 void norm_rope_op(ggml_tensor* dst, int, int nth, void*) {
  const int first = dst->op_params[kIntoParam];
  const ggml_tensor* x = dst->src[first];
  const ggml_tensor* pos = dst->src[first + 1];
  const ggml_tensor* w = dst->src[first + 2];
  float eps = 0.0f, base = 0.0f;
  std::memcpy(&eps, &dst->op_params[kEpsParam], sizeof eps);
  std::memcpy(&base, &dst->op_params[kBaseParam], sizeof base);
  const int64_t hd = x->ne[0], H = x->ne[1], T = x->ne[2], half = hd / 2;
  const bool f16 = dst->type == GGML_TYPE_F16;
  const size_t es = ggml_element_size(dst);
  const float* wv = w != nullptr ? static_cast<const float*>(w->data) : nullptr;
  // As ggml's rope: the angle of pair i is p * theta_scale^i, the powers taken by repeated
  // products in float.
  const float theta_scale = std::pow(base, -2.0f / static_cast<float>(hd));
  alignas(32) float cs[kMostDim / 2], sn[kMostDim / 2], row[kMostDim];
  const int64_t tasks = (T + kTokens - 1) / kTokens;
  SharedTasks shared(dst, nth);
  for (int64_t task; (task = shared.next()) < tasks;) {
    for (int64_t t = task * kTokens; t < std::min(T, (task + 1) * kTokens); ++t) {
      float theta = static_cast<float>(static_cast<const int32_t*>(pos->data)[t]);
      for (int64_t i = 0; i < half; ++i) {
        cs[i] = std::cos(theta);
        sn[i] = std::sin(theta);
        theta *= theta_scale;
      }
      for (int64_t h = 0; h < H; ++h) {
        const float* src = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + h * x->nb[1] + t * x->nb[2]);
        __m256 f = _mm256_set1_ps(1.0f);
        if (wv != nullptr) {
          __m256 ss = _mm256_setzero_ps();
          for (int64_t e = 0; e < hd; e += 8) {
            const __m256 v = _mm256_loadu_ps(src + e);
            ss = _mm256_fmadd_ps(v, v, ss);
          }
          f = _mm256_set1_ps(1.0f / std::sqrt(hsum(ss) / static_cast<float>(hd) + eps));
        }
        for (int64_t e = 0; e < hd; e += 8) {
          __m256 v = _mm256_mul_ps(_mm256_loadu_ps(src + e), f);
          if (wv != nullptr) v = _mm256_mul_ps(v, _mm256_loadu_ps(wv + e));
          _mm256_store_ps(row + e, v);
        }
        void* out = static_cast<char*>(dst->data) + static_cast<size_t>((t * H + h) * hd) * es;
        for (int64_t i = 0; i < half; i += 8) {
          const __m256 a = _mm256_load_ps(row + i), b = _mm256_load_ps(row + half + i);
          const __m256 c = _mm256_load_ps(cs + i), s = _mm256_load_ps(sn + i);
          store8(out, i, _mm256_fmsub_ps(a, c, _mm256_mul_ps(b, s)), f16);
          store8(out, half + i, _mm256_fmadd_ps(a, s, _mm256_mul_ps(b, c)), f16);
        }
      }
    }
  }
}
#endif

}  // namespace

bool norm_rope_available() { return cpu_has_avx2_fma_f16c(); }

ggml_tensor* norm_rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps, ggml_tensor* positions,
                       float freq_base, ggml_type type, ggml_tensor* into) {
#if defined(__x86_64__)
  if (!norm_rope_available() || x == nullptr || positions == nullptr) return nullptr;
  const int64_t hd = x->ne[0], T = x->ne[2];
  const bool fits = x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float) && x->ne[3] == 1 && hd % 16 == 0 &&
                    hd <= kMostDim && T > 0 && positions->type == GGML_TYPE_I32 && ggml_is_contiguous(positions) &&
                    ggml_nelements(positions) == T && (type == GGML_TYPE_F32 || type == GGML_TYPE_F16) &&
                    (w == nullptr || (w->type == GGML_TYPE_F32 && ggml_is_contiguous(w) && ggml_nelements(w) == hd));
  if (!fits) return nullptr;
  if (into != nullptr && (into->type != type || !ggml_is_contiguous(into) || ggml_nelements(into) != ggml_nelements(x) ||
                          !in_plain_cpu_buffer(into)))
    return nullptr;
  ggml_tensor* args[] = {x, positions, w};
  ggml_tensor* out =
      into != nullptr
          ? ggml_custom_inplace(ctx, into, args, w != nullptr ? 3 : 2, norm_rope_op, GGML_N_TASKS_MAX, nullptr)
          : ggml_custom_4d(ctx, type, hd, x->ne[1], T, 1, args, w != nullptr ? 3 : 2, norm_rope_op, GGML_N_TASKS_MAX,
                           nullptr);
  out->op_params[kIntoParam] = into != nullptr ? 1 : 0;
  std::memcpy(&out->op_params[kEpsParam], &eps, sizeof eps);
  std::memcpy(&out->op_params[kBaseParam], &freq_base, sizeof freq_base);
  ggml_set_name(out, "norm_rope");
  return out;
#else
  (void)ctx, (void)x, (void)w, (void)eps, (void)positions, (void)freq_base, (void)type, (void)into;
  return nullptr;
#endif
}

}  // namespace transcribe
