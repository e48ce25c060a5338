#include "engine/native/blocks/decode_attention.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "engine/native/blocks/graph_util.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

#include "engine/native/blocks/simd_exp.hpp"
#include "engine/native/blocks/simd_lanes.hpp"
#endif

namespace transcribe {
namespace {

constexpr int kMostGroup = 8;    // query heads a key head
constexpr int kMostDim = 256;    // head width
constexpr int kBlockRows = 32;   // rows scored before their values are summed
constexpr int kScaleParam = 10;  // op_params past the custom op's own record
constexpr int kAhead = 4;        // key rows fetched ahead of the one scored

#if defined(__x86_64__)
#define BF_AVX2 __attribute__((target("avx2,fma,f16c")))

using simd::hsum;

using simd::load_half8;

// Eight values of a cached row from value c on, F16 or F32; a head width of 4 past a multiple
// of 8 ends in four, the rest of the register zero (nothing past the row is read).
template <bool Half>
BF_AVX2 inline __m256 row8(const char* row, int64_t c, int64_t hd) {
  if constexpr (Half) {
    if (c + 8 <= hd) return load_half8(row + c * 2);
    return _mm256_insertf128_ps(_mm256_setzero_ps(),
                                _mm_cvtph_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + c * 2))), 0);
  } else {
    if (c + 8 <= hd) return _mm256_loadu_ps(reinterpret_cast<const float*>(row + c * 4));
    return _mm256_insertf128_ps(_mm256_setzero_ps(), _mm_loadu_ps(reinterpret_cast<const float*>(row + c * 4)), 0);
  }
}

// Key head g's rows for its `group` query heads (qs: the queries, already scaled, kMostDim
// apart, zero past hd to a multiple of 8), into out (head j at out + j * out_stride floats).
template <int Group, bool Half>
BF_AVX2 void attend_head(const float* qs, const char* k, const char* v, size_t k_row, size_t v_row,
                         const ggml_fp16_t* mask, int64_t n_kv, int64_t hd, float* out, int64_t out_stride) {
  const int64_t hd8 = (hd + 7) / 8 * 8;
  alignas(32) float acc[Group][kMostDim];
  alignas(32) float s[Group][kBlockRows];
  float m[Group], sum[Group];
  int64_t rows[kBlockRows];
  float open[kBlockRows];
  for (int j = 0; j < Group; ++j) {
    std::fill(acc[j], acc[j] + hd8, 0.0f);
    m[j] = -INFINITY;
    sum[j] = 0.0f;
  }
  for (int64_t r0 = 0; r0 < n_kv; r0 += kBlockRows) {
    int n = 0;
    for (int64_t r = r0; r < std::min(n_kv, r0 + kBlockRows); ++r) {
      const float mv = mask != nullptr ? _cvtsh_ss(mask[r]) : 0.0f;
      if (mv == -INFINITY) continue;
      rows[n] = r;
      open[n++] = mv;
    }
    if (n == 0) continue;
    // Scores: each key row widened once for all the query heads. The rows lie a whole cache
    // row of every head apart, which the hardware does not fetch ahead by itself: the key rows
    // a few ahead and this row's values (for the sums below) are asked for here.
    const int64_t lines = (hd * (Half ? 2 : 4) + 63) / 64;
    for (int i = 0; i < n; ++i) {
      const char* kr = k + static_cast<size_t>(rows[i]) * k_row;
      const char* ka = i + kAhead < n ? k + static_cast<size_t>(rows[i + kAhead]) * k_row : nullptr;
      const char* vr = v + static_cast<size_t>(rows[i]) * v_row;
      for (int64_t l = 0; l < lines; ++l) {
        if (ka != nullptr) _mm_prefetch(ka + l * 64, _MM_HINT_T0);
        _mm_prefetch(vr + l * 64, _MM_HINT_T0);
      }
      __m256 d[Group];
      for (int j = 0; j < Group; ++j) d[j] = _mm256_setzero_ps();
      for (int64_t c = 0; c < hd; c += 8) {
        const __m256 kf = row8<Half>(kr, c, hd);
        for (int j = 0; j < Group; ++j) d[j] = _mm256_fmadd_ps(_mm256_loadu_ps(qs + j * kMostDim + c), kf, d[j]);
      }
      for (int j = 0; j < Group; ++j) s[j][i] = hsum(d[j]) + open[i];
    }
    // The running maximum, the block's weights and the running sum, per query head.
    for (int j = 0; j < Group; ++j) {
      float bm = s[j][0];
      for (int i = 1; i < n; ++i) bm = std::max(bm, s[j][i]);
      if (bm > m[j]) {
        const float ms = m[j] == -INFINITY ? 0.0f : std::exp(m[j] - bm);
        const __m256 f = _mm256_set1_ps(ms);
        for (int64_t c = 0; c < hd8; c += 8) _mm256_storeu_ps(acc[j] + c, _mm256_mul_ps(f, _mm256_loadu_ps(acc[j] + c)));
        sum[j] *= ms;
        m[j] = bm;
      }
      const __m256 mj = _mm256_set1_ps(m[j]);
      int i = 0;
      for (; i + 8 <= n; i += 8) _mm256_storeu_ps(s[j] + i, simd::exp8(_mm256_sub_ps(_mm256_loadu_ps(s[j] + i), mj)));
      for (; i < n; ++i) s[j][i] = std::exp(s[j][i] - m[j]);
      for (i = 0; i < n; ++i) sum[j] += s[j][i];
    }
    // Values: eight channels at a time over the block's rows, the sums in registers.
    for (int64_t c = 0; c < hd; c += 8) {
      __m256 a[Group];
      for (int j = 0; j < Group; ++j) a[j] = _mm256_loadu_ps(acc[j] + c);
      for (int i = 0; i < n; ++i) {
        const __m256 vf = row8<Half>(v + static_cast<size_t>(rows[i]) * v_row, c, hd);
        for (int j = 0; j < Group; ++j) a[j] = _mm256_fmadd_ps(_mm256_set1_ps(s[j][i]), vf, a[j]);
      }
      for (int j = 0; j < Group; ++j) _mm256_storeu_ps(acc[j] + c, a[j]);
    }
  }
  for (int j = 0; j < Group; ++j) {
    const float inv = sum[j] > 0.0f ? 1.0f / sum[j] : 0.0f;
    for (int64_t c = 0; c < hd; ++c) out[j * out_stride + c] = acc[j][c] * inv;
  }
}

using HeadFn = void (*)(const float*, const char*, const char*, size_t, size_t, const ggml_fp16_t*, int64_t, int64_t,
                        float*, int64_t);

template <int... G>
HeadFn head_fn(int group, bool half, std::integer_sequence<int, G...>) {
  HeadFn fn = nullptr;
  ((group == G + 1 ? (fn = half ? &attend_head<G + 1, true> : &attend_head<G + 1, false>, 0) : 0), ...);
  return fn;
}

// Sources: q, k, v, mask. Each thread takes every nth key head.
BF_AVX2 void decode_attention_op(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* q = dst->src[0];
  const ggml_tensor* k = dst->src[1];
  const ggml_tensor* v = dst->src[2];
  const ggml_tensor* mask = dst->src[3];
  const int64_t hd = k->ne[0], n_kv = k->ne[1], heads_kv = k->ne[2], heads = q->ne[2];
  const int group = static_cast<int>(heads / heads_kv);
  float scale = 1.0f;
  std::memcpy(&scale, &dst->op_params[kScaleParam], sizeof scale);
  const HeadFn fn = head_fn(group, k->type == GGML_TYPE_F16, std::make_integer_sequence<int, kMostGroup>{});
  alignas(32) float qs[kMostGroup * kMostDim] = {};
  for (int64_t g = ith; g < heads_kv; g += nth) {
    for (int j = 0; j < group; ++j) {
      const float* qh = reinterpret_cast<const float*>(static_cast<const char*>(q->data) + (g * group + j) * q->nb[2]);
      for (int64_t c = 0; c < hd; ++c) qs[j * kMostDim + c] = qh[c] * scale;
    }
    fn(qs, static_cast<const char*>(k->data) + g * k->nb[2], static_cast<const char*>(v->data) + g * v->nb[2], k->nb[1],
       v->nb[1], mask != nullptr ? static_cast<const ggml_fp16_t*>(mask->data) : nullptr, n_kv, hd,
       static_cast<float*>(dst->data) + g * group * hd, hd);
  }
}
#endif

}  // namespace

bool decode_attention_available() { return cpu_has_avx2_fma_f16c(); }

ggml_tensor* decode_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                              float scale) {
#if defined(__x86_64__)
  if (!decode_attention_available() || q == nullptr || k == nullptr || v == nullptr) return nullptr;
  const int64_t hd = k->ne[0], n_kv = k->ne[1], heads_kv = k->ne[2], heads = q->ne[2];
  const bool cached = (k->type == GGML_TYPE_F16 || k->type == GGML_TYPE_F32) && v->type == k->type &&
                      k->nb[0] == ggml_type_size(k->type) && v->nb[0] == ggml_type_size(v->type);
  const bool fits = q->type == GGML_TYPE_F32 && q->nb[0] == sizeof(float) && q->ne[0] == hd && q->ne[1] == 1 &&
                    q->ne[3] == 1 && cached && v->ne[0] == hd &&
                    v->ne[1] == n_kv && v->ne[2] == heads_kv && k->ne[3] == 1 && v->ne[3] == 1 && hd % 4 == 0 &&
                    hd <= kMostDim && heads_kv > 0 && heads % heads_kv == 0 && heads / heads_kv <= kMostGroup &&
                    (mask == nullptr || (mask->type == GGML_TYPE_F16 && mask->nb[0] == sizeof(ggml_fp16_t) &&
                                         mask->ne[0] >= n_kv));
  if (!fits) return nullptr;
  ggml_tensor* args[] = {q, k, v, mask};
  ggml_tensor* out = ggml_custom_4d(ctx, GGML_TYPE_F32, hd, heads, 1, 1, args, mask != nullptr ? 4 : 3, decode_attention_op,
                                    GGML_N_TASKS_MAX, nullptr);
  std::memcpy(&out->op_params[kScaleParam], &scale, sizeof scale);
  return out;
#else
  (void)ctx, (void)q, (void)k, (void)v, (void)mask, (void)scale;
  return nullptr;
#endif
}

ggml_tensor* flash_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                             float scale) {
  if (q->ne[1] == 1)
    if (ggml_tensor* step = decode_attention(ctx, q, k, v, mask, scale)) return step;
  ggml_tensor* out = ggml_flash_attn_ext(ctx, ggml_cont(ctx, q), k, v, mask, scale, 0.0f, 0.0f);
  ggml_prec_set_acc(out, GGML_PREC_F32);
  return out;
}

}  // namespace transcribe
