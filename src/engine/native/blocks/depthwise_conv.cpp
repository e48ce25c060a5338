// Tasks are runs of output frames, and where there are fewer runs than threads (a streamed
// chunk is one run) parts of the channels too; each thread lays the taps (and a cache's
// frames) out as F32 [k][d] once per graph step so that a tap's channels are vector loads.
#include "engine/native/blocks/depthwise_conv.hpp"

#include <ggml-backend.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/native/blocks/avx512_warnings.hpp"
#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/blocks/sigmoid_gate.hpp"
#include "engine/native/blocks/simd_exp.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace transcribe {
namespace {

constexpr int64_t kFrames = 16;  // output frames a task
// op_params past the custom op's own record (function, task count, user data).
constexpr int kLeftParam = 10, kSiluParam = 11;

#if defined(__x86_64__)

// What every frame of one step reads: the per-channel bias, scale and shift (each may be
// absent), the channels, taps, left padding and whether SiLU follows.
struct ConvStep {
  const float* bias;
  const float* scale;
  const float* shift;
  int64_t d, K, left;
  bool silu;
};

const float* floats_of(const ggml_tensor* t) { return t != nullptr ? static_cast<const float*>(t->data) : nullptr; }

ConvStep step_of(const ggml_tensor* dst) {
  const ggml_tensor* w = dst->src[1];
  return {floats_of(dst->src[2]), floats_of(dst->src[3]), floats_of(dst->src[4]), w->ne[1], w->ne[0],
          dst->op_params[kLeftParam], dst->op_params[kSiluParam] != 0};
}

BF_AVX512_WARNINGS_OFF

#define BF_AVX512 __attribute__((target("avx512f,avx2,fma")))

// `xb`: frame 0 of the input, frames `x_stride` bytes apart, T of them; `past`: the cache's Lc
// frames, channels inner (null without a cache).
BF_AVX512 void conv_frames(const ggml_tensor* dst, const ConvStep& p, const char* xb, size_t x_stride, int64_t T,
                           int64_t b, int64_t t0, int64_t t1, int64_t c0, int64_t c1, const float* taps,
                           const float* past, int64_t Lc) {
  const float *bias = p.bias, *scale = p.scale, *shift = p.shift;
  const int64_t d = p.d, K = p.K, left = p.left;
  const bool act = p.silu;
  for (int64_t t = t0; t < t1; ++t) {
    float* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + b * dst->nb[2] + t * dst->nb[1]);
    const int64_t k0 = std::max<int64_t>(0, left - Lc - t), k1 = std::min<int64_t>(K, T + left - t);
    for (int64_t c = c0; c < c1; c += 16) {
      __m512 acc = _mm512_setzero_ps();
      for (int64_t k = k0; k < k1; ++k) {
        const int64_t src = t + k - left;
        const float* row = src >= 0 ? reinterpret_cast<const float*>(xb + static_cast<size_t>(src) * x_stride)
                                    : past + (Lc + src) * d;
        acc = _mm512_fmadd_ps(_mm512_loadu_ps(taps + k * d + c), _mm512_loadu_ps(row + c), acc);
      }
      if (bias != nullptr) acc = _mm512_add_ps(acc, _mm512_loadu_ps(bias + c));
      if (scale != nullptr) acc = _mm512_mul_ps(acc, _mm512_loadu_ps(scale + c));
      if (shift != nullptr) acc = _mm512_add_ps(acc, _mm512_loadu_ps(shift + c));
      _mm512_storeu_ps(out + c, act ? simd::silu16(acc) : acc);
    }
  }
}

BF_AVX512_WARNINGS_ON

// The same with 8-float vectors, for CPUs with AVX2 and FMA but no AVX-512.
__attribute__((target("avx2,fma"))) void conv_frames8(const ggml_tensor* dst, const ConvStep& p, const char* xb,
                                                      size_t x_stride, int64_t T, int64_t b, int64_t t0, int64_t t1,
                                                      int64_t c0, int64_t c1, const float* taps, const float* past,
                                                      int64_t Lc) {
  const float *bias = p.bias, *scale = p.scale, *shift = p.shift;
  const int64_t d = p.d, K = p.K, left = p.left;
  const bool act = p.silu;
  for (int64_t t = t0; t < t1; ++t) {
    float* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + b * dst->nb[2] + t * dst->nb[1]);
    const int64_t k0 = std::max<int64_t>(0, left - Lc - t), k1 = std::min<int64_t>(K, T + left - t);
    for (int64_t c = c0; c < c1; c += 16) {
      __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
      for (int64_t k = k0; k < k1; ++k) {
        const int64_t src = t + k - left;
        const float* row = src >= 0 ? reinterpret_cast<const float*>(xb + static_cast<size_t>(src) * x_stride)
                                    : past + (Lc + src) * d;
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(taps + k * d + c), _mm256_loadu_ps(row + c), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(taps + k * d + c + 8), _mm256_loadu_ps(row + c + 8), acc1);
      }
      if (bias != nullptr) {
        acc0 = _mm256_add_ps(acc0, _mm256_loadu_ps(bias + c));
        acc1 = _mm256_add_ps(acc1, _mm256_loadu_ps(bias + c + 8));
      }
      if (scale != nullptr) {
        acc0 = _mm256_mul_ps(acc0, _mm256_loadu_ps(scale + c));
        acc1 = _mm256_mul_ps(acc1, _mm256_loadu_ps(scale + c + 8));
      }
      if (shift != nullptr) {
        acc0 = _mm256_add_ps(acc0, _mm256_loadu_ps(shift + c));
        acc1 = _mm256_add_ps(acc1, _mm256_loadu_ps(shift + c + 8));
      }
      _mm256_storeu_ps(out + c, act ? simd::silu8(acc0) : acc0);
      _mm256_storeu_ps(out + c + 8, act ? simd::silu8(acc1) : acc1);
    }
  }
}

bool wide_vectors() {
  static const bool wide = __builtin_cpu_supports("avx512f");
  return wide;
}

void conv_frames_any(const ggml_tensor* dst, const char* xb, size_t x_stride, int64_t T, int64_t b, int64_t t0,
                     int64_t t1, int64_t c0, int64_t c1, const float* taps, const float* past, int64_t Lc) {
  (wide_vectors() ? conv_frames : conv_frames8)(dst, step_of(dst), xb, x_stride, T, b, t0, t1, c0, c1, taps, past, Lc);
}

#endif

// Tap k of channel c as a float (the taps may be held as F16 or BF16).
float tap_of(const ggml_tensor* w, int64_t c, int64_t k) {
  const char* row = static_cast<const char*>(w->data) + c * w->nb[1];
  switch (w->type) {
    case GGML_TYPE_F16: return ggml_fp16_to_fp32(reinterpret_cast<const ggml_fp16_t*>(row)[k]);
    case GGML_TYPE_BF16: return ggml_bf16_to_fp32(reinterpret_cast<const ggml_bf16_t*>(row)[k]);
    default: return reinterpret_cast<const float*>(row)[k];
  }
}

bool cpu_fits() {
#if defined(__x86_64__)
  return __builtin_cpu_supports("avx512f") || (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
#else
  return false;
#endif
}

bool taps_fit(const ggml_tensor* w, int64_t d) {
  return (w->type == GGML_TYPE_F32 || w->type == GGML_TYPE_F16 || w->type == GGML_TYPE_BF16) &&
         w->nb[0] == ggml_type_size(w->type) && w->ne[1] == d && w->ne[2] == 1 && w->ne[3] == 1;
}

void conv_op(ggml_tensor* dst, int ith, int nth, void*) {
#if defined(__x86_64__)
  const ggml_tensor* w = dst->src[1];
  const int64_t d = w->ne[1], K = w->ne[0], T_out = dst->ne[1], B = dst->ne[2];
  const int64_t runs = (T_out + kFrames - 1) / kFrames;
  const int64_t parts = std::clamp<int64_t>((nth + runs * B - 1) / (runs * B), 1, d / 16);
  const int64_t tasks = runs * B * parts;
  if (ith >= tasks) return;
  thread_local std::vector<float> taps;
  taps.resize(static_cast<size_t>(K * d));
  for (int64_t c = 0; c < d; ++c)
    for (int64_t k = 0; k < K; ++k) taps[static_cast<size_t>(k * d + c)] = tap_of(w, c, k);
  const ggml_tensor* cache = dst->src[5];
  const int64_t Lc = cache != nullptr ? cache->ne[0] : 0;
  thread_local std::vector<float> past;
  past.resize(static_cast<size_t>(Lc * d));
  for (int64_t c = 0; c < d && cache != nullptr; ++c) {
    const float* cc = reinterpret_cast<const float*>(static_cast<const char*>(cache->data) + c * cache->nb[1]);
    for (int64_t j = 0; j < Lc; ++j) past[static_cast<size_t>(j * d + c)] = cc[j];
  }
  for (int64_t t = ith; t < tasks; t += nth) {
    const int64_t p = t % parts, r = t / parts % runs, b = t / (parts * runs);
    const ggml_tensor* x = dst->src[0];
    conv_frames_any(dst, static_cast<const char*>(x->data) + b * x->nb[2], x->nb[1], x->ne[1], b, r * kFrames,
                std::min(T_out, (r + 1) * kFrames), d / 16 * p / parts * 16, d / 16 * (p + 1) / parts * 16,
                taps.data(), past.data(), Lc);
  }
#else
  (void)dst, (void)ith, (void)nth;
#endif
}

// A streamed chunk's gate, taps and cache update: each thread takes a run of channels through
// every frame, so that it may write the cache's new frames of its own channels once it has
// read them (no other thread reads them).
void gated_op(ggml_tensor* dst, int ith, int nth, void*) {
#if defined(__x86_64__)
  const ggml_tensor* y = dst->src[0];
  const ggml_tensor* w = dst->src[1];
  const ggml_tensor* cache = dst->src[5];
  ggml_tensor* out = dst->src[6];
  const int64_t d = w->ne[1], K = w->ne[0], T = y->ne[1], T_out = dst->ne[1], Lc = cache->ne[0];
  const int64_t runs = d / 16, c0 = runs * ith / nth * 16, c1 = runs * (ith + 1) / nth * 16;
  if (c0 == c1) return;
  thread_local std::vector<float> taps, past, gated;
  taps.resize(static_cast<size_t>(K * d));
  past.resize(static_cast<size_t>(Lc * d));
  gated.resize(static_cast<size_t>(T * d));
  for (int64_t c = c0; c < c1; ++c) {
    for (int64_t k = 0; k < K; ++k) taps[static_cast<size_t>(k * d + c)] = tap_of(w, c, k);
    const float* cc = reinterpret_cast<const float*>(static_cast<const char*>(cache->data) + c * cache->nb[1]);
    for (int64_t j = 0; j < Lc; ++j) past[static_cast<size_t>(j * d + c)] = cc[j];
  }
  for (int64_t t = 0; t < T; ++t) {
    const float* yt = reinterpret_cast<const float*>(static_cast<const char*>(y->data) + t * y->nb[1]);
    sigmoid_gate_values(yt + c0, yt + d + c0, gated.data() + t * d + c0, c1 - c0);
  }
  conv_frames_any(dst, reinterpret_cast<const char*>(gated.data()), static_cast<size_t>(d) * sizeof(float), T, 0, 0, T_out,
              c0, c1, taps.data(), past.data(), Lc);
  // The cache keeps the last Lc frames of the cache's and the chunk's gated frames.
  for (int64_t c = c0; c < c1; ++c) {
    float* oc = reinterpret_cast<float*>(static_cast<char*>(out->data) + c * out->nb[1]);
    for (int64_t j = 0; j < Lc; ++j) {
      const int64_t f = T + j;  // of the Lc + T frames joined
      oc[j] = f < Lc ? past[static_cast<size_t>(f * d + c)] : gated[static_cast<size_t>((f - Lc) * d + c)];
    }
  }
#else
  (void)dst, (void)ith, (void)nth;
#endif
}

bool vector_of(const ggml_tensor* v, int64_t d) { return v == nullptr || f32_vector_of(v, d); }

// ---- the subsampling's 2-d depthwise steps ------------------------------------------------

// Whether ggml's CPU backend, as loaded, sums its depthwise products with fused multiply-adds
// (its kernels were built with FMA): the biased step sums the same way, so that its results are
// ggml's to the bit.
bool ggml_cpu_fuses() {
  static const bool fused = [] {
    ggml_backend_reg_t reg = ggml_backend_reg_by_name("CPU");
    auto features = reg != nullptr ? reinterpret_cast<ggml_backend_get_features_t>(
                                         ggml_backend_reg_get_proc_address(reg, "ggml_backend_get_features"))
                                   : nullptr;
    if (features == nullptr) return false;
    for (const ggml_backend_feature* f = features(reg); f != nullptr && f->name != nullptr; ++f)
      if (std::strcmp(f->name, "FMA") == 0) return std::strcmp(f->value, "1") == 0;
    return false;
  }();
  return fused;
}

// op_params past the custom op's own record: strides, paddings and whether the sums fuse.
constexpr int kStrideXParam = 10, kStrideYParam = 11, kPadXParam = 12, kPadYParam = 13, kFusedParam = 14;

#if defined(__x86_64__)

// Output row (oy, b) of the biased depthwise step: per pixel, per 8 channels, the taps in
// ggml's order over the ones inside the input, each a multiply-add from zero (fused or not as
// ggml's), then the bias in one rounding, as ggml's add.
template <bool Fused>
__attribute__((target("avx2,fma"))) void biased_dw_row(const ggml_tensor* dst, int64_t oy, int64_t b) {
  const ggml_tensor* k = dst->src[0];
  const ggml_tensor* x = dst->src[1];
  const float* bias = static_cast<const float*>(dst->src[2]->data);
  const int64_t C = dst->ne[0], OW = dst->ne[1], OH = dst->ne[2], W = x->ne[0], H = x->ne[1];
  const int64_t KW = k->ne[0], KH = k->ne[1];
  const int sx = dst->op_params[kStrideXParam], sy = dst->op_params[kStrideYParam];
  const int px = dst->op_params[kPadXParam], py = dst->op_params[kPadYParam];
  const char* xb = static_cast<const char*>(x->data) + b * x->nb[3];
  const float* taps = static_cast<const float*>(k->data);  // [KH][KW][C]
  for (int64_t ox = 0; ox < OW; ++ox) {
    float* out = static_cast<float*>(dst->data) + ((b * OH + oy) * OW + ox) * C;
    const int64_t y0 = oy * sy - py, x0 = ox * sx - px;
    for (int64_t c = 0; c < C; c += 8) {
      __m256 sum = _mm256_setzero_ps();
      for (int64_t ky = 0; ky < KH; ++ky) {
        const int64_t iy = y0 + ky;
        if (iy < 0 || iy >= H) continue;
        for (int64_t kx = 0; kx < KW; ++kx) {
          const int64_t ix = x0 + kx;
          if (ix < 0 || ix >= W) continue;
          const __m256 kv = _mm256_loadu_ps(taps + (ky * KW + kx) * C + c);
          const __m256 xv = _mm256_loadu_ps(reinterpret_cast<const float*>(xb + iy * x->nb[1] + ix * x->nb[0]) + c);
          if constexpr (Fused) {
            sum = _mm256_fmadd_ps(kv, xv, sum);
          } else {
            // Rounded on its own: not fused into the add by the compiler.
            __m256 product = _mm256_mul_ps(kv, xv);
            __asm__("" : "+x"(product));
            sum = _mm256_add_ps(product, sum);
          }
        }
      }
      _mm256_storeu_ps(out + c, _mm256_add_ps(sum, _mm256_loadu_ps(bias + c)));
    }
  }
}

#endif

// Sources: the taps ([KW, KH, 1, C] as F32 [KH][KW][C]), the input ([W, H, C, B] with channels
// innermost), the bias (C floats). Output rows (oy, b) shared out among the threads.
void biased_dw_op(ggml_tensor* dst, int ith, int nth, void*) {
#if defined(__x86_64__)
  const int64_t OH = dst->ne[2], rows = OH * dst->ne[3];
  const bool fused = dst->op_params[kFusedParam] != 0;
  for (int64_t r = rows * ith / nth, r1 = rows * (ith + 1) / nth; r < r1; ++r)
    (fused ? biased_dw_row<true> : biased_dw_row<false>)(dst, r % OH, r / OH);
#else
  (void)dst, (void)ith, (void)nth;
#endif
}

}  // namespace

ggml_tensor* biased_depthwise_conv2d(ggml_context* ctx, ggml_tensor* k, ggml_tensor* x, ggml_tensor* bias, int stride_x,
                                     int stride_y, int pad_x, int pad_y) {
#if defined(__x86_64__)
  const int64_t C = x->ne[2];
  const bool fused = ggml_cpu_fuses();
  const bool cpu = __builtin_cpu_supports("avx2") && (!fused || __builtin_cpu_supports("fma"));
  // The taps as conv_2d_dw_direct's channels-inner kernel reads them: one run of [KH][KW][C].
  const size_t row = static_cast<size_t>(C) * sizeof(float);
  const bool taps_fit = k->type == GGML_TYPE_F32 && k->ne[2] == 1 && k->ne[3] == C && k->nb[3] == sizeof(float) &&
                        k->nb[0] == row && k->nb[1] == row * static_cast<size_t>(k->ne[0]);
  const bool fits = cpu && C % 16 == 0 && x->type == GGML_TYPE_F32 && ggml_is_contiguous_channels(x) &&
                    x->nb[0] == row && taps_fit && bias != nullptr && f32_vector_of(bias, C) && stride_x > 0 &&
                    stride_y > 0;
  if (!fits) return nullptr;
  const int64_t OW = (x->ne[0] + 2 * pad_x - k->ne[0]) / stride_x + 1;
  const int64_t OH = (x->ne[1] + 2 * pad_y - k->ne[1]) / stride_y + 1;
  if (OW < 1 || OH < 1) return nullptr;
  ggml_tensor* args[] = {k, x, bias};
  ggml_tensor* y =
      ggml_custom_4d(ctx, GGML_TYPE_F32, C, OW, OH, x->ne[3], args, 3, biased_dw_op, GGML_N_TASKS_MAX, nullptr);
  y->op_params[kStrideXParam] = stride_x;
  y->op_params[kStrideYParam] = stride_y;
  y->op_params[kPadXParam] = pad_x;
  y->op_params[kPadYParam] = pad_y;
  y->op_params[kFusedParam] = fused ? 1 : 0;
  return y;
#else
  (void)ctx, (void)k, (void)x, (void)bias, (void)stride_x, (void)stride_y, (void)pad_x, (void)pad_y;
  return nullptr;
#endif
}

ggml_tensor* gated_depthwise_conv(ggml_context* ctx, ggml_tensor* y, ggml_tensor* w, ggml_tensor* bias,
                                  ggml_tensor* scale, ggml_tensor* shift, bool silu, ggml_tensor* cache,
                                  ggml_tensor* cache_out) {
  if (!cpu_fits()) return nullptr;
  if (cache == nullptr || cache_out == nullptr) return nullptr;
  const int64_t d = y->ne[0] / 2, T = y->ne[1], K = w->ne[0], Lc = cache->ne[0], T_out = T + Lc - K + 1;
  auto cache_like = [&](const ggml_tensor* c) {
    return c->type == GGML_TYPE_F32 && ggml_is_contiguous(c) && c->ne[0] == Lc && c->ne[1] == d && c->ne[2] == 1 &&
           c->ne[3] == 1;
  };
  const bool fits = y->type == GGML_TYPE_F32 && y->nb[0] == sizeof(float) && y->ne[0] == 2 * d && y->ne[2] == 1 &&
                    y->ne[3] == 1 && taps_fit(w, d) && d % 16 == 0 && Lc >= 1 && T_out >= 1 && vector_of(bias, d) &&
                    vector_of(scale, d) && vector_of(shift, d) && cache_like(cache) && cache_like(cache_out);
  if (!fits) return nullptr;
  ggml_tensor* args[] = {y, w, bias, scale, shift, cache, cache_out};
  ggml_tensor* c = ggml_custom_4d(ctx, GGML_TYPE_F32, d, T_out, 1, 1, args, 7, gated_op, GGML_N_TASKS_MAX, nullptr);
  c->op_params[kLeftParam] = static_cast<int32_t>(Lc);
  c->op_params[kSiluParam] = silu ? 1 : 0;
  return c;
}

ggml_tensor* depthwise_conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* bias, ggml_tensor* scale,
                            ggml_tensor* shift, int left, int right, bool silu, ggml_tensor* cache) {
  if (!cpu_fits()) return nullptr;
  const int64_t d = x->ne[0], T = x->ne[1], K = w->ne[0], T_out = T + left + right - K + 1;
  const bool fits = x->type == GGML_TYPE_F32 && taps_fit(w, d) && x->nb[0] == sizeof(float) && x->ne[3] == 1 &&
                    d % 16 == 0 && left >= 0 && right >= 0 && T_out >= 1 && vector_of(bias, d) && vector_of(scale, d) &&
                    vector_of(shift, d);
  const bool cache_fits = cache == nullptr || (cache->type == GGML_TYPE_F32 && ggml_is_contiguous(cache) &&
                                               cache->ne[1] == d && cache->ne[2] == 1 && cache->ne[3] == 1 &&
                                               x->ne[2] == 1);
  if (!fits || !cache_fits) return nullptr;
  ggml_tensor* args[] = {x, w, bias, scale, shift, cache};
  ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, d, T_out, x->ne[2], 1, args, 6, conv_op, GGML_N_TASKS_MAX, nullptr);
  y->op_params[kLeftParam] = left;
  y->op_params[kSiluParam] = silu ? 1 : 0;
  return y;
}

}  // namespace transcribe
