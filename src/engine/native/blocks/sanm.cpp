#include "engine/native/blocks/sanm.hpp"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "engine/native/blocks/fused_layer_norm.hpp"
#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/blocks/plain_attention.hpp"
#include "engine/native/blocks/q8_0_product.hpp"

namespace transcribe {
namespace sanm {

constexpr float kNormEps = 1e-12f;

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  // One step where the CPU runs it, in place of three passes over the frames.
  if (w != nullptr && held_on_cpu(w) && (b == nullptr || held_on_cpu(b)))
    if (ggml_tensor* y = fused_layer_norm(ctx, x, w, b, kNormEps)) return y;
  ggml_tensor* y = ggml_norm(ctx, x, kNormEps);
  if (w != nullptr) y = ggml_mul(ctx, y, w);
  return add_opt(ctx, y, b);
}

// The layer norm of x for `reader`'s product alone: quantised in the norm's own step where
// the product takes it, so that the frames are not written out normed and read back.
ggml_tensor* layer_norm_for(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                            const ggml_tensor* reader) {
  if (w != nullptr && held_on_cpu(w) && (b == nullptr || held_on_cpu(b)))
    if (ggml_tensor* q = normalised_input(ctx, x, w, b, {reader}, kNormEps)) return q;
  return layer_norm(ctx, x, w, b);
}

namespace {

#if defined(__x86_64__)
// Eight channels at a time of fsmn_frames' sums, in the same order; the channels done.
template <typename Row>
__attribute__((target("avx"))) int64_t fsmn_lanes(float* out, const float* w, int64_t d, int64_t k0, int64_t k1,
                                                  const Row& frame, const float* v) {
  int64_t c = 0;
  for (; c + 8 <= d; c += 8) {
    __m256 acc = _mm256_setzero_ps();
    for (int64_t k = k0; k < k1; ++k)
      acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(w + k * d + c), _mm256_loadu_ps(frame(k) + c)));
    _mm256_storeu_ps(out + c, _mm256_add_ps(_mm256_loadu_ps(v + c), acc));
  }
  return c;
}
#endif

}  // namespace

namespace {

// dst[t] = v[t] + sum over taps k of taps[k] * m[t + k - pad] (zero outside the frames), all
// [d] rows with channels innermost; this thread's run of frames. The taps' products are added
// in order to a sum that starts at zero, then the sum to v, each step rounded on its own.
void fsmn_frames(ggml_tensor* dst, int64_t b, int64_t t0, int64_t t1) {
  const ggml_tensor* m = dst->src[0];
  const ggml_tensor* taps = dst->src[1];
  const ggml_tensor* v = dst->src[2];
  const int64_t d = dst->ne[0], T = dst->ne[1], K = taps->ne[1], pad = (K - 1) / 2;
  const auto row = [](const ggml_tensor* x, int64_t t, int64_t b) {
    return reinterpret_cast<const float*>(static_cast<const char*>(x->data) + t * x->nb[1] + b * x->nb[2]);
  };
  const float* w = static_cast<const float*>(taps->data);
  for (int64_t t = t0; t < t1; ++t) {
    float* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + t * dst->nb[1] + b * dst->nb[2]);
    const int64_t k0 = std::max<int64_t>(0, pad - t), k1 = std::min<int64_t>(K, T + pad - t);
    int64_t c = 0;
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx")) c = fsmn_lanes(out, w, d, k0, k1, [&](int64_t k) { return row(m, t + k - pad, b); },
                                                 row(v, t, b));
#endif
    for (; c < d; ++c) {
      float acc = 0.0f;
      for (int64_t k = k0; k < k1; ++k) acc += w[k * d + c] * row(m, t + k - pad, b)[c];
      out[c] = row(v, t, b)[c] + acc;
    }
  }
}

void fsmn_op(ggml_tensor* dst, int ith, int nth, void*) {
  const int64_t T = dst->ne[1], B = dst->ne[2];
  for (int64_t b = 0; b < B; ++b) fsmn_frames(dst, b, T * ith / nth, T * (ith + 1) / nth);
}

}  // namespace

ggml_tensor* fsmn_block(ggml_context* ctx, ggml_tensor* v, ggml_tensor* kernel, int K,
                        ggml_tensor* mask) {
  ggml_tensor* m = mask != nullptr ? ggml_mul(ctx, v, mask) : v;
  // The depthwise convolution over time with channels innermost as the frames are, in one
  // step; an im2col product here builds K copies of the frames and then multiplies one
  // channel at a time, several times slower.
  const int64_t d = v->ne[0], T = v->ne[1], B = v->ne[2];
  const int pad = (K - 1) / 2;
  ggml_tensor* taps = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, kernel, K, d)));  // [d, K]
  if (taps->type != GGML_TYPE_F32) taps = ggml_cast(ctx, taps, GGML_TYPE_F32);
  if (m->type == GGML_TYPE_F32 && v->type == GGML_TYPE_F32 && m->nb[0] == sizeof(float) && v->nb[0] == sizeof(float) &&
      v->ne[3] == 1 && K % 2 == 1 && held_on_cpu(kernel)) {
    ggml_tensor* args[] = {m, taps, v};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, d, T, B, 1, args, 3, fsmn_op, GGML_N_TASKS_MAX, nullptr);
  }
  // Elsewhere: K multiply-adds of the frames shifted by one tap each.
  ggml_tensor* padded = ggml_pad_ext(ctx, m, 0, 0, pad, K - 1 - pad, 0, 0, 0, 0);  // [d, T + K - 1, B]
  ggml_tensor* y = nullptr;
  for (int k = 0; k < K; ++k) {
    ggml_tensor* shifted = ggml_view_3d(ctx, padded, d, T, B, padded->nb[1], padded->nb[2], k * padded->nb[1]);
    ggml_tensor* tap = ggml_mul(ctx, shifted, ggml_view_2d(ctx, taps, d, 1, taps->nb[1], k * taps->nb[1]));
    y = y == nullptr ? tap : ggml_add(ctx, y, tap);
  }
  return ggml_add(ctx, v, y);
}

ggml_tensor* self_attn(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w,
                       const SanmOptions& opt) {
  const int64_t d = opt.d_model, H = opt.n_heads, dk = d / H;
  // x may be its norm's quantisation, which keeps the frames' shape in what it was made of.
  const int64_t T = product_input_values(x)->ne[1], B = product_input_values(x)->ne[2];
  ggml_tensor* y = weight_product(ctx, w.qkv_w, x, w.qkv_b);  // [3d, T, B]
  const float scale = 1.0f / std::sqrt(static_cast<float>(dk));
  // One item unmasked: the attention and the memory block read their parts of the joint
  // projection where they lie, without copies.
  if (opt.score_mask == nullptr && opt.fsmn_mask == nullptr && B == 1 && !opt.use_flash_attn &&
      y->type == GGML_TYPE_F32 && plain_attention_available(dk)) {
    auto heads_of = [&](int64_t i) {
      return ggml_view_3d(ctx, y, dk, T, H, y->nb[1], dk * sizeof(float), i * d * sizeof(float));
    };
    if (ggml_tensor* out = plain_attention(ctx, heads_of(0), heads_of(1), heads_of(2), scale)) {
      ggml_tensor* v_rows = ggml_view_3d(ctx, y, d, T, B, y->nb[1], y->nb[2], 2 * d * sizeof(float));
      ggml_tensor* memory = fsmn_block(ctx, v_rows, w.fsmn_w, opt.fsmn_kernel, nullptr);
      return residual_product(ctx, w.out_w, ggml_reshape_3d(ctx, out, d, T, B), w.out_b, memory);
    }
  }
  auto part = [&](int64_t i) {
    return ggml_cont(ctx, ggml_view_3d(ctx, y, d, T, B, y->nb[1], y->nb[2], i * d * y->nb[0]));
  };
  ggml_tensor* q = part(0);
  ggml_tensor* k = part(1);
  ggml_tensor* v = part(2);
  ggml_tensor* memory = fsmn_block(ctx, v, w.fsmn_w, opt.fsmn_kernel, opt.fsmn_mask);
  auto heads = [&](ggml_tensor* t) {
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, dk, H, T, B), 0, 2, 1, 3));
  };
  q = heads(q);
  k = heads(k);
  v = heads(v);  // [dk, T, H, B]
  ggml_tensor* out;
  if (!opt.use_flash_attn || opt.score_mask != nullptr) {
    out = scaled_attention(ctx, q, k, v, scale, opt.score_mask);  // [dk, H, T, B]
  } else {
    out = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);  // [dk, H, T, B]
    ggml_prec_set_acc(out, GGML_PREC_F32);
  }
  out = ggml_reshape_3d(ctx, out, d, T, B);
  return residual_product(ctx, w.out_w, out, w.out_b, memory);
}

ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w, ggml_tensor* residual) {
  // The hidden layer quantised in the step that makes it, for the second product.
  ggml_tensor* h = quantised_weight_product(ctx, w.ff_w1, x, w.ff_b1, ProductActivation::relu, {w.ff_w2});
  if (h == nullptr) h = weight_product(ctx, w.ff_w1, x, w.ff_b1, ProductActivation::relu);
  return residual_product(ctx, w.ff_w2, h, w.ff_b2, residual);
}

ggml_tensor* encoder_layer(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w,
                           const SanmOptions& opt) {
  x = ggml_add(ctx, x, self_attn(ctx, layer_norm_for(ctx, x, w.norm1_w, w.norm1_b, w.qkv_w), w, opt));
  return feed_forward(ctx, layer_norm_for(ctx, x, w.norm2_w, w.norm2_b, w.ff_w1), w, x);
}

ggml_tensor* encoder_layer_first(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w,
                                 const SanmOptions& opt) {
  ggml_tensor* a = self_attn(ctx, layer_norm_for(ctx, x, w.norm1_w, w.norm1_b, w.qkv_w), w, opt);
  return feed_forward(ctx, layer_norm_for(ctx, a, w.norm2_w, w.norm2_b, w.ff_w1), w, a);
}

}  // namespace sanm

void sinusoidal_position_table(std::vector<float>& out, int d, int count) {
  out.assign(static_cast<std::size_t>(std::max(count, 0)) * std::max(d, 0), 0.0f);
  if (d < 4 || count < 1) return;
  const int half = d / 2;
  std::vector<double> inv(static_cast<std::size_t>(half));
  for (int i = 0; i < half; ++i) inv[i] = std::exp(i * (-9.210340371976184 / (half - 1)));
  for (int k = 0; k < count; ++k) {
    const double p = k + 1;
    float* row = out.data() + static_cast<std::size_t>(k) * d;
    for (int i = 0; i < half; ++i) {
      row[i] = static_cast<float>(std::sin(p * inv[i]));
      row[half + i] = static_cast<float>(std::cos(p * inv[i]));
    }
  }
}

}  // namespace transcribe
