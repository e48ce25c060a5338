// Graph builders for FastConformer-style encoders: the macaron feed-forward, relative-
// position self-attention with its shift, the convolution module, the whole block with its
// optional streaming caches, and the convolutional subsampling stack. Each builder only adds
// nodes to the graph under construction and returns the result (nullptr after an error);
// the caller binds and checks the weights. Shapes are ggml order: activations [d, T, B].
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include <ggml.h>

#include "engine/native/blocks/conv_helpers.hpp"
#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/blocks/q8_0_product.hpp"

namespace transcribe {

// d = d_model, f = feed-forward width, H = heads, K = convolution kernel.
struct ConformerLayerWeights {
  ggml_tensor* ff1_norm_w = nullptr;   // [d]
  ggml_tensor* ff1_norm_b = nullptr;   // [d], optional
  ggml_tensor* ff1_w1 = nullptr;       // [d, f]
  ggml_tensor* ff1_b1 = nullptr;       // [f], optional
  ggml_tensor* ff1_w2 = nullptr;       // [f, d]
  ggml_tensor* ff1_b2 = nullptr;       // [d], optional
  ggml_tensor* attn_norm_w = nullptr;  // [d]
  ggml_tensor* attn_norm_b = nullptr;
  ggml_tensor* q_w = nullptr;          // [d, d]
  ggml_tensor* q_b = nullptr;
  ggml_tensor* k_w = nullptr;
  ggml_tensor* k_b = nullptr;
  ggml_tensor* v_w = nullptr;
  ggml_tensor* v_b = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
  ggml_tensor* pos_w = nullptr;        // [d, d], no bias
  ggml_tensor* pos_bias_u = nullptr;   // [d/H, H]
  ggml_tensor* pos_bias_v = nullptr;   // [d/H, H]
  ggml_tensor* conv_norm_w = nullptr;  // [d]
  ggml_tensor* conv_norm_b = nullptr;
  ggml_tensor* conv_pw1_w = nullptr;   // [1, d, 2d]
  ggml_tensor* conv_pw1_b = nullptr;   // [2d]
  ggml_tensor* conv_dw_w = nullptr;    // [K, 1, d]
  ggml_tensor* conv_dw_b = nullptr;    // [d]
  ggml_tensor* conv_pw2_w = nullptr;   // [1, d, d]
  ggml_tensor* conv_pw2_b = nullptr;   // [d]
  ggml_tensor* conv_bn_scale = nullptr;  // [d], folded batch norm
  ggml_tensor* conv_bn_shift = nullptr;  // [d]
  ggml_tensor* conv_ln_w = nullptr;    // [d], instead of the batch norm
  ggml_tensor* conv_ln_b = nullptr;
  ggml_tensor* ff2_norm_w = nullptr;
  ggml_tensor* ff2_norm_b = nullptr;
  ggml_tensor* ff2_w1 = nullptr;
  ggml_tensor* ff2_b1 = nullptr;
  ggml_tensor* ff2_w2 = nullptr;
  ggml_tensor* ff2_b2 = nullptr;
  ggml_tensor* final_norm_w = nullptr;
  ggml_tensor* final_norm_b = nullptr;
};

// Keys and values before flash attention: kept F32, cast to F16, or F16 when the key weight
// is not F32.
enum class FlashKv : int8_t { keep_f32, f16, auto_f16 };

// The convolution module's norm after the depthwise stage.
enum class ConvNorm : int8_t { batch_norm, layer_norm };

struct ConformerOptions {
  int32_t d_model = 0;
  int32_t n_heads = 0;
  int32_t conv_kernel = 0;
  FlashKv flash_kv = FlashKv::keep_f32;
  bool use_flash_attn = false;
  bool direct_pointwise = false;
  bool direct_depthwise = false;
  // Attention context in frames on each side; none = unlimited. With both given and no
  // attn_mask, the position scores are trimmed to the band.
  std::optional<int32_t> att_context_left;
  std::optional<int32_t> att_context_right;
  ggml_tensor* attn_mask = nullptr;  // added to the position scores (chunked context)
  ggml_tensor* attn_bias = nullptr;  // added to the scores (batch padding)
  // Depthwise padding; unless both are given, symmetric (K - 1) / 2.
  std::optional<int32_t> conv_pad_left;
  std::optional<int32_t> conv_pad_right;
  ggml_tensor* conv_time_mask = nullptr;  // [T, 1, 1, 1] or [T, 1, B, 1]
  ConvNorm conv_norm = ConvNorm::batch_norm;
  ggml_tensor* attn_cache_in = nullptr;   // [d, Tc] normalised inputs of earlier frames
  ggml_tensor* attn_cache_out = nullptr;
  ggml_tensor* conv_cache_in = nullptr;   // [Lc, d] gated signal of earlier frames
  ggml_tensor* conv_cache_out = nullptr;
  ggml_tensor* k_cache_in = nullptr;      // [d, Tc] projected keys of earlier frames
  ggml_tensor* v_cache_in = nullptr;
  ggml_tensor* k_cache_out = nullptr;
  ggml_tensor* v_cache_out = nullptr;
  ggml_tensor* pos_proj = nullptr;        // [d/H, L, H, 1], replaces pos_emb · Wpos
  // pos_proj as rel_pos_pack_positions lays it out, or null. Alone (pos_proj null): the positions
  // of every query-key pair of a square attention, laid out only (a view of a longer layout).
  ggml_tensor* pos_proj_packed = nullptr;
  ggml_cgraph* graph = nullptr;           // receives the cache copies
  // Long square attention under flash attention: at most this many bands of query rows
  // (each adds nodes to the graph; fewer than four are never used).
  int32_t max_score_bands = 4;
};

struct ConformerDebugHook {
  void (*callback)(void* user, const char* stage, ggml_tensor* t) = nullptr;
  void* user = nullptr;
};

struct PreEncodeWeights {
  ggml_tensor* conv0_w = nullptr;  // [3, 3, 1, C]
  ggml_tensor* conv0_b = nullptr;  // [C]
  ggml_tensor* conv2_w = nullptr;  // depthwise [3, 3, 1, C]
  ggml_tensor* conv2_b = nullptr;
  ggml_tensor* conv3_w = nullptr;  // pointwise [1, 1, C, C]
  ggml_tensor* conv3_b = nullptr;
  ggml_tensor* conv5_w = nullptr;
  ggml_tensor* conv5_b = nullptr;
  ggml_tensor* conv6_w = nullptr;
  ggml_tensor* conv6_b = nullptr;
  ggml_tensor* out_w = nullptr;    // [F3 * C, d]
  ggml_tensor* out_b = nullptr;    // [d]
};

struct PreEncodeFlags {
  bool direct_depthwise = false;  // channel-vectorised depthwise stages, channels first
  bool causal = false;            // causal padding of every stage
};

// Which convolutions run as direct steps (channels inner) on a device, the same for every
// conformer family: the module's depthwise stage everywhere, the subsampling stack's
// depthwise stages except on Metal, the pointwise products except on Vulkan (see
// use_direct_pointwise_conv). TRANSCRIBE_CONV_DIRECT_DW and TRANSCRIBE_CONV_NO_DIRECT_DW
// force the depthwise ones either way. The im2col forms they replace run several times slower
// on the CPU.
struct ConvPaths {
  PreEncodeFlags stack;
  bool direct_pointwise = false;
  bool direct_depthwise = false;
};

// `device`: a backend's description or name; null for the CPU.
ConvPaths conv_paths(const char* device);

struct PreEncodeMasks {
  ggml_tensor* s1 = nullptr;  // "pre_encode.valid_mask.s1", F32 [1, T1, 1, B]
  ggml_tensor* s2 = nullptr;
  ggml_tensor* s3 = nullptr;
};

namespace conformer {

// The layer norm of x (eps 1e-5) as the products of `readers` take it: normalised and
// quantised in one step where that applies, else the norm.
ggml_tensor* norm_for(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                      std::initializer_list<const ggml_tensor*> readers);

// x + 0.5 · (Linear2(SiLU(Linear1(LN(x))))).
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w,
                          ggml_tensor* norm_b, ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2,
                          ggml_tensor* b2);

// Transformer-XL shift of scores [n, a, b, c]: row i moves left by (a - 1 - i).
ggml_tensor* rel_shift(ggml_context* ctx, ggml_tensor* scores);

// x [d, T_kv, B]; pos_emb [d, L] from the largest positive offset down; q_src optional
// query frames (or their quantised_input); k_all / v_all optional pre-projected keys and
// values. Returns [d, T_q, B] (plus `residual` when given), or nullptr when a rectangular
// attention gets L != T_q + T_kv - 1.
ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb,
                          const ConformerLayerWeights& w, const ConformerOptions& opt,
                          ggml_tensor* q_src, ggml_tensor* k_all, ggml_tensor* v_all,
                          ggml_tensor* residual = nullptr);

// x [d, T, B], already normalised -> [d, T, B] (plus `residual` when given).
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const ConformerLayerWeights& w,
                         const ConformerOptions& opt, ggml_tensor* residual = nullptr);

ggml_tensor* block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb,
                   const ConformerLayerWeights& w, const ConformerOptions& opt,
                   const ConformerDebugHook* hook);

// The layer's weights that only the weight products read, for a model to hold in their
// kernel's layout from load (hold_product_weights); the feed-forward modules' second products
// read the first's SiLU. The convolution module's pointwise kernels, which ggml's convolution
// reads where the direct form is turned off, are not among them.
void held_weights(const ConformerLayerWeights& w, std::vector<HeldProductWeight>* out);

// Zero padding of one causal subsampling stage (two before, one after, in both image
// dimensions); x itself when not causal.
ggml_tensor* pre_encode_pad(bool causal, ggml_context* ctx, ggml_tensor* x);

// mel F32 [T, n_mels, 1, B] -> [d, T3, B] after three stride-2 stages, or nullptr when the
// output weight does not take F3 · C inputs. Stage outputs are named "<prefix>.<stage>" when
// debug_prefix is given; masks, when given, receive the three valid-frame inputs.
ggml_tensor* pre_encode(ggml_context* ctx, const PreEncodeWeights& w, ggml_tensor* mel,
                        const PreEncodeFlags& flags, const char* debug_prefix,
                        const char* encoder_name, PreEncodeMasks* masks);

// The same stack over time slices of the features: its first stage holds 256 channels x 64
// bins per frame, so at full length it would be the largest buffer of an encoder graph. A
// slice of output frames [s, e) reads the feature frames [8s - 16, 8e + 16), which covers the
// stack's reach of 7 frames on each side of every kept frame: the kept frames are those of the
// whole stack, and the zero padding only ever meets the true ends of the features. Symmetric
// padding, one sequence, no masks; n feature frames give T3 output frames.
ggml_tensor* sliced_pre_encode(ggml_context* ctx, const PreEncodeWeights& w, ggml_tensor* mel,
                               const PreEncodeFlags& flags, int64_t n, int64_t T3, int64_t slice,
                               const char* encoder_name);

// Frames after one stride-2 stage.
inline int64_t subsampled_length(int64_t n, bool causal) {
  return causal ? n / 2 + 1 : (n - 1) / 2 + 1;
}

}  // namespace conformer
}  // namespace transcribe
