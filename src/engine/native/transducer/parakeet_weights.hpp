// The named tensors of a parakeet model, bound from the file's tensor metadata with exact
// names, types and shapes, so that graph builders and heads never meet a surprise shape.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/native/transducer/parakeet_hparams.hpp"

struct ggml_context;
struct ggml_tensor;

namespace transcribe::parakeet {

struct PreEncodeTensors {
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr;
  ggml_tensor *conv2_w = nullptr, *conv2_b = nullptr;
  ggml_tensor *conv3_w = nullptr, *conv3_b = nullptr;
  ggml_tensor *conv5_w = nullptr, *conv5_b = nullptr;
  ggml_tensor *conv6_w = nullptr, *conv6_b = nullptr;
  ggml_tensor *out_w = nullptr, *out_b = nullptr;
};

struct ParakeetLayerWeights {
  ggml_tensor *norm_ff1_w = nullptr, *norm_ff1_b = nullptr;
  ggml_tensor *ff1_w1 = nullptr, *ff1_b1 = nullptr, *ff1_w2 = nullptr, *ff1_b2 = nullptr;
  ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr;
  ggml_tensor *v_w = nullptr, *v_b = nullptr, *out_w = nullptr, *out_b = nullptr;
  ggml_tensor *pos_w = nullptr, *pos_bias_u = nullptr, *pos_bias_v = nullptr;
  ggml_tensor *norm_conv_w = nullptr, *norm_conv_b = nullptr;
  ggml_tensor *pw1_w = nullptr, *pw1_b = nullptr, *dw_w = nullptr, *dw_b = nullptr;
  ggml_tensor *pw2_w = nullptr, *pw2_b = nullptr;
  ggml_tensor *conv_bn_w = nullptr, *conv_bn_b = nullptr;  // gamma/beta, or the layer norm's
  ggml_tensor *bn_mean = nullptr, *bn_var = nullptr;       // batch norm only
  ggml_tensor *bn_scale = nullptr, *bn_shift = nullptr;    // folded at load
  ggml_tensor *norm_ff2_w = nullptr, *norm_ff2_b = nullptr;
  ggml_tensor *ff2_w1 = nullptr, *ff2_b1 = nullptr, *ff2_w2 = nullptr, *ff2_b2 = nullptr;
  ggml_tensor *norm_out_w = nullptr, *norm_out_b = nullptr;
};

struct LstmLayerTensors {
  ggml_tensor *wx = nullptr, *wh = nullptr, *bias = nullptr;
};

struct SpeakerKernel {
  std::int32_t layer = 0;
  ggml_tensor *w0 = nullptr, *b0 = nullptr, *w3 = nullptr, *b3 = nullptr;
  bool has_bg = false;
  ggml_tensor *bg_w0 = nullptr, *bg_b0 = nullptr, *bg_w3 = nullptr, *bg_b3 = nullptr;
};

struct ParakeetWeights {
  PreEncodeTensors pre;
  std::vector<ParakeetLayerWeights> layers;
  ggml_tensor* pred_embed = nullptr;
  std::vector<LstmLayerTensors> lstm;
  ggml_tensor *joint_enc_w = nullptr, *joint_enc_b = nullptr;
  ggml_tensor *joint_pred_w = nullptr, *joint_pred_b = nullptr;
  ggml_tensor *joint_out_w = nullptr, *joint_out_b = nullptr;
  ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
  ggml_tensor *prompt_w0 = nullptr, *prompt_b0 = nullptr, *prompt_w2 = nullptr, *prompt_b2 = nullptr;
  std::vector<SpeakerKernel> speaker_kernels;
};

// 1 for a null context, 0 on success, 4 when a tensor is missing or mistyped (logged).
// Stores the CTC class count in hp.
std::int32_t bind_weights(ggml_context* ctx, ParakeetHparams& hp, ParakeetWeights& w);

}  // namespace transcribe::parakeet
