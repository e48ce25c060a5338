// The convolutional subsampling stack: three stride-2 stages over the (frequency, time)
// image of the mel features, then a linear projection of channels x remaining bins.
#include <algorithm>
#include <cstdio>

#include "engine/native/blocks/conformer.hpp"
#include "engine/native/blocks/depthwise_conv.hpp"
#include "engine/native/blocks/f32_product.hpp"
#include "engine/native/blocks/float_product.hpp"
#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/blocks/q8_0_product.hpp"
#include "engine/native/support/engine_log.hpp"

namespace transcribe::conformer {
namespace {

// The bound on the subsampling's depthwise columns held at once (above it they are made a
// group of channels at a time): unbounded they are the encoder's largest buffer, 70 MiB for
// 20 s of audio.
constexpr size_t kDepthwiseColumnsBytes = size_t{8} << 20;

struct Namer {
  const char* prefix;
  ggml_tensor* operator()(ggml_tensor* t, const char* stage) const {
    if (prefix == nullptr) return t;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s.%s", prefix, stage);
    return set_tensor_name(t, buf);
  }
};

ggml_tensor* bias4(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b) {
  return b == nullptr ? x : ggml_add(ctx, x, ggml_reshape_4d(ctx, b, 1, 1, b->ne[0], 1));
}

ggml_tensor* stage_mask(ggml_context* ctx, ggml_tensor* x, const char* name, ggml_tensor** slot) {
  ggml_tensor* m = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, x->ne[1], 1, x->ne[3]);
  ggml_set_name(m, name);
  ggml_set_input(m);
  *slot = m;
  return ggml_mul(ctx, x, m);
}

// The stack with channels first ([C, W, H, B]): the pointwise convolutions become plain
// products over contiguous channels and the depthwise ones run channel-vectorised. Same
// arithmetic as the [W, H, C, B] convolutions: the 3x3 stage rounds its columns to the
// kernel's type and the products convert activations the same way.
ggml_tensor* channels_first_stack(ggml_context* ctx, const PreEncodeWeights& w, ggml_tensor* x,
                                  bool causal, int pad, const Namer& name, PreEncodeMasks* masks) {
  auto pad_wh = [&](ggml_tensor* t) { return causal ? ggml_pad_ext(ctx, t, 0, 0, 2, 1, 2, 1, 0, 0) : t; };
  auto bias = [&](ggml_tensor* t, ggml_tensor* b) { return b == nullptr ? t : ggml_add(ctx, t, b); };
  auto mask = [&](ggml_tensor* t, const char* n, ggml_tensor** slot) {
    ggml_tensor* m = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, t->ne[2], 1, t->ne[3]);
    ggml_set_name(m, n);
    ggml_set_input(m);
    *slot = m;
    return ggml_mul(ctx, t, ggml_reshape_4d(ctx, m, 1, 1, t->ne[2], t->ne[3]));
  };
  const int64_t C = w.conv0_w->ne[3];
  ggml_tensor* in = pre_encode_pad(causal, ctx, x);  // [n_mels, T, 1, B]
  ggml_tensor* cols = ggml_im2col(ctx, w.conv0_w, in, 2, 2, pad, pad, 1, 1, true, w.conv0_w->type);
  const int64_t W1 = cols->ne[1], H1 = cols->ne[2], B = cols->ne[3];
  // Product, bias and ReLU in one step where the CPU's own F32 product takes them.
  auto product_relu = [&](ggml_tensor* wt, ggml_tensor* in, ggml_tensor* b, const char* n_product,
                          const char* n_relu) {
    if (ggml_tensor* fused = f32_product(ctx, wt, in, b, true)) return name(fused, n_relu);
    if (held_on_cpu(wt))
      if (ggml_tensor* fused = float_relu_product(ctx, wt, in, b)) return name(fused, n_relu);
    // Bias and ReLU run on the product itself: behind a reshape view the allocator would not
    // reuse the product's buffer for them.
    ggml_tensor* own = held_on_cpu(wt) ? float_weight_product(ctx, wt, in, nullptr) : nullptr;
    ggml_tensor* r = name(bias(own != nullptr ? own : mul_mat_acc(ctx, wt, in), b), n_product);
    return name(ggml_relu(ctx, r), n_relu);
  };
  ggml_tensor* y = product_relu(ggml_reshape_2d(ctx, w.conv0_w, cols->ne[0], C),
                                ggml_reshape_2d(ctx, cols, cols->ne[0], W1 * H1 * B), w.conv0_b, "conv0", "relu0");
  y = ggml_reshape_4d(ctx, y, C, W1, H1, B);
  if (masks != nullptr) y = mask(y, "pre_encode.valid_mask.s1", &masks->s1);

  auto stage = [&](ggml_tensor* t, ggml_tensor* dw, ggml_tensor* dwb, ggml_tensor* pw, ggml_tensor* pwb,
                   const char* n_dw, const char* n_pw, const char* n_relu, const char* mask_name,
                   ggml_tensor** slot) {
    ggml_tensor* k = dw->type == GGML_TYPE_F32 ? dw : ggml_cast(ctx, dw, GGML_TYPE_F32);
    k = ggml_permute(ctx, ggml_cont(ctx, ggml_permute(ctx, k, 2, 3, 1, 0)), 3, 2, 0, 1);
    ggml_tensor* src = ggml_permute(ctx, pad_wh(t), 2, 0, 1, 3);  // [W, H, C, B], channels innermost
    // The bias in the depthwise step's stores where the CPU's own step takes them.
    ggml_tensor* r =
        dwb != nullptr && held_on_cpu(dw) ? biased_depthwise_conv2d(ctx, k, src, dwb, 2, 2, pad, pad) : nullptr;
    if (r != nullptr) {
      r = name(r, n_dw);  // [C, OW, OH, B]
    } else {
      r = ggml_conv_2d_dw_direct(ctx, k, src, 2, 2, pad, pad, 1, 1);
      r = name(bias(ggml_permute(ctx, r, 1, 2, 0, 3), dwb), n_dw);  // [C, OW, OH, B]
    }
    const int64_t OW = r->ne[1], OH = r->ne[2];
    r = product_relu(ggml_reshape_2d(ctx, pw, pw->ne[2], pw->ne[3]), ggml_reshape_2d(ctx, r, C, OW * OH * B), pwb, n_pw,
                     n_relu);
    r = ggml_reshape_4d(ctx, r, C, OW, OH, B);
    if (masks != nullptr) r = mask(r, mask_name, slot);
    return r;
  };
  y = stage(y, w.conv2_w, w.conv2_b, w.conv3_w, w.conv3_b, "conv2", "conv3", "relu3",
            "pre_encode.valid_mask.s2", masks != nullptr ? &masks->s2 : nullptr);
  y = stage(y, w.conv5_w, w.conv5_b, w.conv6_w, w.conv6_b, "conv5", "conv6", "relu6",
            "pre_encode.valid_mask.s3", masks != nullptr ? &masks->s3 : nullptr);
  return y;  // [C, F3, T3, B]
}

}  // namespace

ggml_tensor* pre_encode_pad(bool causal, ggml_context* ctx, ggml_tensor* x) {
  if (!causal) return x;
  return ggml_pad_ext(ctx, x, 2, 1, 2, 1, 0, 0, 0, 0);
}

ggml_tensor* pre_encode(ggml_context* ctx, const PreEncodeWeights& w, ggml_tensor* mel,
                        const PreEncodeFlags& flags, const char* debug_prefix,
                        const char* encoder_name, PreEncodeMasks* masks) {
  const Namer name{debug_prefix};
  const bool causal = flags.causal;
  const int pad = causal ? 0 : 1;
  ggml_tensor* x = ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3));  // [n_mels, T, 1, B]
  const bool cpu_layout = flags.direct_depthwise && (w.conv3_w->type == GGML_TYPE_F16 || w.conv3_w->type == GGML_TYPE_F32) &&
                          w.conv6_w->type == w.conv3_w->type;
  if (cpu_layout) {
    x = channels_first_stack(ctx, w, x, causal, pad, name, masks);
    const int64_t C = x->ne[0], F3 = x->ne[1], T3 = x->ne[2], B = x->ne[3];
    if (w.out_w->ne[0] != F3 * C) {
      log_printf(log_error, "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld",
                        encoder_name != nullptr ? encoder_name : "conformer", static_cast<long long>(F3 * C),
                        static_cast<long long>(w.out_w->ne[0]));
      return nullptr;
    }
    x = name(ggml_permute(ctx, x, 1, 0, 2, 3), "permuted");  // [F3, C, T3, B]
    x = name(ggml_cont(ctx, x), "flat_pre");
    x = name(ggml_reshape_3d(ctx, x, F3 * C, T3, B), "flat");
    x = name(weight_product(ctx, w.out_w, x), "linear");
    return name(add_opt(ctx, x, w.out_b), "out");
  }

  x = ggml_conv_2d_direct(ctx, w.conv0_w, pre_encode_pad(causal, ctx, x), 2, 2, pad, pad, 1, 1);
  x = name(bias4(ctx, x, w.conv0_b), "conv0");
  x = name(ggml_relu(ctx, x), "relu0");
  if (masks != nullptr) x = stage_mask(ctx, x, "pre_encode.valid_mask.s1", &masks->s1);

  auto dw_stage = [&](ggml_tensor* in, ggml_tensor* dw, ggml_tensor* dwb, ggml_tensor* pw,
                      ggml_tensor* pwb, const char* n_dw, const char* n_pw, const char* n_relu,
                      const char* mask_name, ggml_tensor** slot) {
    ggml_tensor* y = pre_encode_pad(causal, ctx, in);
    if (flags.direct_depthwise) {
      ggml_tensor* k = dw->type == GGML_TYPE_F32 ? dw : ggml_cast(ctx, dw, GGML_TYPE_F32);
      y = ggml_conv_2d_dw_direct(ctx, k, y, 2, 2, pad, pad, 1, 1);
    } else {
      y = depthwise_conv2d_im2col(ctx, dw, y, 2, 2, pad, pad, 1, 1, kDepthwiseColumnsBytes);
    }
    y = name(bias4(ctx, y, dwb), n_dw);
    y = ggml_conv_2d_direct(ctx, pw, y, 1, 1, 0, 0, 1, 1);
    y = name(bias4(ctx, y, pwb), n_pw);
    y = name(ggml_relu(ctx, y), n_relu);
    if (masks != nullptr) y = stage_mask(ctx, y, mask_name, slot);
    return y;
  };
  x = dw_stage(x, w.conv2_w, w.conv2_b, w.conv3_w, w.conv3_b, "conv2", "conv3", "relu3",
               "pre_encode.valid_mask.s2", masks != nullptr ? &masks->s2 : nullptr);
  x = dw_stage(x, w.conv5_w, w.conv5_b, w.conv6_w, w.conv6_b, "conv5", "conv6", "relu6",
               "pre_encode.valid_mask.s3", masks != nullptr ? &masks->s3 : nullptr);

  const int64_t F3 = x->ne[0], T3 = x->ne[1], C = x->ne[2], B = x->ne[3];
  if (w.out_w->ne[0] != F3 * C) {
    log_printf(log_error, "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld",
               encoder_name != nullptr ? encoder_name : "conformer",
               static_cast<long long>(F3 * C), static_cast<long long>(w.out_w->ne[0]));
    return nullptr;
  }
  x = name(ggml_permute(ctx, x, 0, 2, 1, 3), "permuted");  // [F3, C, T3, B]
  x = name(ggml_cont(ctx, x), "flat_pre");
  x = name(ggml_reshape_3d(ctx, x, F3 * C, T3, B), "flat");
  x = name(weight_product(ctx, w.out_w, x), "linear");
  return name(add_opt(ctx, x, w.out_b), "out");
}

ggml_tensor* sliced_pre_encode(ggml_context* ctx, const PreEncodeWeights& w, ggml_tensor* mel,
                               const PreEncodeFlags& flags, int64_t n, int64_t T3, int64_t slice,
                               const char* encoder_name) {
  ggml_tensor* out = nullptr;
  for (int64_t s = 0; s < T3; s += slice) {
    const int64_t e = std::min(T3, s + slice);
    const int64_t a = std::max<int64_t>(0, 8 * s - 16), b = std::min<int64_t>(n, 8 * e + 16);
    ggml_tensor* part = ggml_view_4d(ctx, mel, b - a, mel->ne[1], mel->ne[2], mel->ne[3], mel->nb[1], mel->nb[2],
                                     mel->nb[3], static_cast<size_t>(a) * mel->nb[0]);
    ggml_tensor* y = pre_encode(ctx, w, part, flags, nullptr, encoder_name, nullptr);  // [d, T_part, 1]
    if (y == nullptr) return nullptr;
    y = ggml_cont(ctx, ggml_view_3d(ctx, y, y->ne[0], e - s, y->ne[2], y->nb[1], y->nb[2],
                                    static_cast<size_t>(s - a / 8) * y->nb[1]));
    out = out == nullptr ? y : ggml_concat(ctx, out, y, 1);
  }
  return out;
}

}  // namespace transcribe::conformer
