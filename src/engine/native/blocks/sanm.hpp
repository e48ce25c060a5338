// SAN-M encoder layers (self-attention whose values also pass through an FSMN depthwise
// memory block added to the attention output) and the sinusoidal position table that the
// sensevoice-style families add to their input features. Builders only add graph nodes;
// shapes are ggml order, activations [d, T, B].
#pragma once

#include <cstdint>
#include <vector>

#include <ggml.h>

namespace transcribe {

// d = attention width, d_in = input width, K = FSMN kernel, f = feed-forward width.
struct SanmLayerWeights {
  ggml_tensor* norm1_w = nullptr;  // [d_in]
  ggml_tensor* norm1_b = nullptr;  // [d_in], optional
  ggml_tensor* qkv_w = nullptr;    // [d_in, 3d]
  ggml_tensor* qkv_b = nullptr;    // [3d]
  ggml_tensor* out_w = nullptr;    // [d, d]
  ggml_tensor* out_b = nullptr;    // [d]
  ggml_tensor* fsmn_w = nullptr;   // [K, 1, d]
  ggml_tensor* norm2_w = nullptr;  // [d]
  ggml_tensor* norm2_b = nullptr;  // [d], optional
  ggml_tensor* ff_w1 = nullptr;    // [d, f]
  ggml_tensor* ff_b1 = nullptr;    // [f]
  ggml_tensor* ff_w2 = nullptr;    // [f, d]
  ggml_tensor* ff_b2 = nullptr;    // [d]
};

struct SanmOptions {
  int32_t n_heads = 0;
  int32_t d_model = 0;       // attention width d
  int32_t fsmn_kernel = 0;   // K
  ggml_tensor* score_mask = nullptr;  // added to the attention scores; forces the softmax path
  ggml_tensor* fsmn_mask = nullptr;   // multiplied into the values before the FSMN
  bool use_flash_attn = false;
};

namespace sanm {

// NORM with eps 1e-12, times w, plus b when present.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);
// Depthwise convolution over time of the (masked) values plus the unmasked values.
ggml_tensor* fsmn_block(ggml_context* ctx, ggml_tensor* v, ggml_tensor* kernel, int K,
                        ggml_tensor* mask);
ggml_tensor* self_attn(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w,
                       const SanmOptions& opt);
// residual + the feed-forward of x.
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w, ggml_tensor* residual);
ggml_tensor* encoder_layer(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w,
                           const SanmOptions& opt);
// For a first layer whose input width differs from d: no residual around the attention.
ggml_tensor* encoder_layer_first(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w,
                                 const SanmOptions& opt);

}  // namespace sanm

// count rows of d values, positions starting at 1: sin in the first half, cos in the second.
void sinusoidal_position_table(std::vector<float>& out, int d, int count);

}  // namespace transcribe
