// Binding order follows the file layout: pre-encode stack, blocks, head, prompt network,
// speaker kernels. The first mismatch ends the load, so the message names the first bad
// tensor a converter wrote.
#include "engine/native/transducer/parakeet_weights.hpp"

#include <cstdio>
#include <initializer_list>

#include <ggml.h>

#include "engine/native/core/family_support.hpp"
#include "engine/native/transducer/checked_tensor.hpp"
#include "engine/native/support/engine_log.hpp"

namespace transcribe::parakeet {
namespace {

constexpr const char* kLog = "parakeet";

const ggml_type kMatrix[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                             GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                             GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
const ggml_type kConv[] = {GGML_TYPE_F32, GGML_TYPE_F16};
const ggml_type kQ8[] = {GGML_TYPE_Q8_0};
const ggml_type kF32[] = {GGML_TYPE_F32};

enum class Kind { matrix, conv, f32 };

class Binder {
 public:
  explicit Binder(ggml_context* ctx) : ctx_(ctx) {}

  bool get(ggml_tensor*& slot, const char* name, Kind kind, std::initializer_list<int64_t> ne) {
    const ggml_type* types = kind == Kind::matrix ? kMatrix : kind == Kind::conv ? kConv : kF32;
    size_t n = kind == Kind::matrix ? std::size(kMatrix) : kind == Kind::conv ? std::size(kConv) : 1;
    slot = tensor_checked(ctx_, name, types, n, ne.begin(), ne.size(), kLog);
    return slot != nullptr;
  }

  // A [1, in, out] pointwise kernel, or the [in, out] Q8_0 matrix the CPU load made of it.
  bool pointwise(ggml_tensor*& slot, int64_t in, int64_t out, const char* fmt, int i) {
    char name[128];
    std::snprintf(name, sizeof name, fmt, i);
    const ggml_tensor* t = ggml_get_tensor(ctx_, name);
    if (t != nullptr && t->type == GGML_TYPE_Q8_0) {
      const int64_t ne[] = {in, out};
      slot = tensor_checked(ctx_, name, kQ8, 1, ne, 2, kLog);
      return slot != nullptr;
    }
    return get(slot, name, Kind::conv, {1, in, out});
  }

  // The layers a count can name in this file: a damaged count must not size a huge table.
  int32_t layers(int32_t n) const { return family::layers_within(ctx_, n); }

  // For per-index names ("enc.blocks.%d.…"), formatted into a 128-byte buffer.
  bool getf(ggml_tensor*& slot, Kind kind, std::initializer_list<int64_t> ne, const char* fmt, int i) {
    char name[128];
    std::snprintf(name, sizeof name, fmt, i);
    return get(slot, name, kind, ne);
  }

 private:
  ggml_context* ctx_;
};

bool bind_layer(Binder& b, const ParakeetHparams& hp, int i, ParakeetLayerWeights& L) {
  const int64_t d = hp.d_model, f = hp.d_ff, H = hp.n_heads, K = hp.conv_kernel;
  const Kind M = Kind::matrix, C = Kind::conv, V = Kind::f32;
  bool ok = b.getf(L.norm_ff1_w, V, {d}, "enc.blocks.%d.norm_ff1.weight", i) &&
            b.getf(L.norm_ff1_b, V, {d}, "enc.blocks.%d.norm_ff1.bias", i) &&
            b.getf(L.ff1_w1, M, {d, f}, "enc.blocks.%d.ff1.linear1.weight", i) &&
            b.getf(L.ff1_w2, M, {f, d}, "enc.blocks.%d.ff1.linear2.weight", i) &&
            b.getf(L.norm_attn_w, V, {d}, "enc.blocks.%d.norm_attn.weight", i) &&
            b.getf(L.norm_attn_b, V, {d}, "enc.blocks.%d.norm_attn.bias", i) &&
            b.getf(L.q_w, M, {d, d}, "enc.blocks.%d.attn.linear_q.weight", i) &&
            b.getf(L.k_w, M, {d, d}, "enc.blocks.%d.attn.linear_k.weight", i) &&
            b.getf(L.v_w, M, {d, d}, "enc.blocks.%d.attn.linear_v.weight", i) &&
            b.getf(L.out_w, M, {d, d}, "enc.blocks.%d.attn.linear_out.weight", i) &&
            b.getf(L.pos_w, M, {d, d}, "enc.blocks.%d.attn.linear_pos.weight", i) &&
            b.getf(L.pos_bias_u, V, {d / H, H}, "enc.blocks.%d.attn.pos_bias_u", i) &&
            b.getf(L.pos_bias_v, V, {d / H, H}, "enc.blocks.%d.attn.pos_bias_v", i) &&
            b.getf(L.norm_conv_w, V, {d}, "enc.blocks.%d.norm_conv.weight", i) &&
            b.getf(L.norm_conv_b, V, {d}, "enc.blocks.%d.norm_conv.bias", i) &&
            b.pointwise(L.pw1_w, d, 2 * d, "enc.blocks.%d.conv.pointwise1.weight", i) &&
            b.getf(L.dw_w, C, {K, 1, d}, "enc.blocks.%d.conv.depthwise.weight", i) &&
            b.pointwise(L.pw2_w, d, d, "enc.blocks.%d.conv.pointwise2.weight", i) &&
            b.getf(L.conv_bn_w, V, {d}, "enc.blocks.%d.conv.bn.weight", i) &&
            b.getf(L.conv_bn_b, V, {d}, "enc.blocks.%d.conv.bn.bias", i);
  if (!ok) return false;
  if (hp.conv_norm_type == ConvNormType::batch_norm) {
    ok = b.getf(L.bn_mean, V, {d}, "enc.blocks.%d.conv.bn.running_mean", i) &&
         b.getf(L.bn_var, V, {d}, "enc.blocks.%d.conv.bn.running_var", i);
    if (!ok) return false;
  }
  ok = b.getf(L.norm_ff2_w, V, {d}, "enc.blocks.%d.norm_ff2.weight", i) &&
       b.getf(L.norm_ff2_b, V, {d}, "enc.blocks.%d.norm_ff2.bias", i) &&
       b.getf(L.ff2_w1, M, {d, f}, "enc.blocks.%d.ff2.linear1.weight", i) &&
       b.getf(L.ff2_w2, M, {f, d}, "enc.blocks.%d.ff2.linear2.weight", i) &&
       b.getf(L.norm_out_w, V, {d}, "enc.blocks.%d.norm_out.weight", i) &&
       b.getf(L.norm_out_b, V, {d}, "enc.blocks.%d.norm_out.bias", i);
  if (!ok || !hp.use_bias) return ok;
  return b.getf(L.ff1_b1, V, {f}, "enc.blocks.%d.ff1.linear1.bias", i) &&
         b.getf(L.ff2_b1, V, {f}, "enc.blocks.%d.ff2.linear1.bias", i) &&
         b.getf(L.ff1_b2, V, {d}, "enc.blocks.%d.ff1.linear2.bias", i) &&
         b.getf(L.q_b, V, {d}, "enc.blocks.%d.attn.linear_q.bias", i) &&
         b.getf(L.k_b, V, {d}, "enc.blocks.%d.attn.linear_k.bias", i) &&
         b.getf(L.v_b, V, {d}, "enc.blocks.%d.attn.linear_v.bias", i) &&
         b.getf(L.out_b, V, {d}, "enc.blocks.%d.attn.linear_out.bias", i) &&
         b.getf(L.dw_b, V, {d}, "enc.blocks.%d.conv.depthwise.bias", i) &&
         b.getf(L.pw2_b, V, {d}, "enc.blocks.%d.conv.pointwise2.bias", i) &&
         b.getf(L.ff2_b2, V, {d}, "enc.blocks.%d.ff2.linear2.bias", i) &&
         b.getf(L.pw1_b, V, {2 * d}, "enc.blocks.%d.conv.pointwise1.bias", i);
}

bool bind_ctc(ggml_context* ctx, Binder& b, ParakeetHparams& hp, ParakeetWeights& w) {
  ggml_tensor* t = ggml_get_tensor(ctx, "head.ctc.weight");
  if (t == nullptr) {
    log_printf(log_error, "parakeet: missing tensor \"head.ctc.weight\"");
    return false;
  }
  const int64_t n = t->ne[2];
  if (n <= 1) {
    log_printf(log_error, "parakeet: head.ctc.weight vocab+1 (=%lld) must be > 1", static_cast<long long>(n));
    return false;
  }
  hp.ctc_classes = static_cast<std::int32_t>(n);
  return b.get(w.ctc_w, "head.ctc.weight", Kind::matrix, {1, hp.d_model, n}) &&
         b.get(w.ctc_b, "head.ctc.bias", Kind::f32, {n});
}

bool bind_transducer(Binder& b, const ParakeetHparams& hp, ParakeetWeights& w) {
  const int64_t P = hp.pred_hidden, V = hp.pred_vocab, J = hp.joint_hidden, d = hp.d_model;
  const int64_t out = V + hp.joint_num_extra_outputs;
  if (!b.get(w.pred_embed, "pred.embed.weight", Kind::matrix, {P, V})) return false;
  const int32_t L = b.layers(hp.pred_n_layers);
  w.lstm.assign(static_cast<size_t>(L), {});
  for (int i = 0; i < L; ++i) {
    LstmLayerTensors& l = w.lstm[static_cast<size_t>(i)];
    if (!b.getf(l.wx, Kind::matrix, {P, 4 * P}, "pred.lstm.%d.Wx", i) ||
        !b.getf(l.wh, Kind::matrix, {P, 4 * P}, "pred.lstm.%d.Wh", i) ||
        !b.getf(l.bias, Kind::f32, {4 * P}, "pred.lstm.%d.bias", i))
      return false;
  }
  if (L != hp.pred_n_layers) {
    log_printf(log_error, "parakeet: stt.parakeet.predictor.n_layers (%d) is more than the file holds",
               hp.pred_n_layers);
    return false;
  }
  return b.get(w.joint_enc_w, "joint.enc.weight", Kind::matrix, {d, J}) &&
         b.get(w.joint_enc_b, "joint.enc.bias", Kind::f32, {J}) &&
         b.get(w.joint_pred_w, "joint.pred.weight", Kind::matrix, {P, J}) &&
         b.get(w.joint_pred_b, "joint.pred.bias", Kind::f32, {J}) &&
         b.get(w.joint_out_w, "joint.out.weight", Kind::matrix, {J, out}) &&
         b.get(w.joint_out_b, "joint.out.bias", Kind::f32, {out});
}

bool bind_speaker_kernels(Binder& b, const ParakeetHparams& hp, ParakeetWeights& w) {
  const int64_t d = hp.d_model;
  w.speaker_kernels.clear();
  for (std::int32_t layer : hp.spk.layers) {
    SpeakerKernel k;
    k.layer = layer;
    if (!b.getf(k.w0, Kind::matrix, {d, d}, "enc.spk_kernel.%d.0.weight", layer) ||
        !b.getf(k.b0, Kind::f32, {d}, "enc.spk_kernel.%d.0.bias", layer) ||
        !b.getf(k.w3, Kind::matrix, {d, d}, "enc.spk_kernel.%d.3.weight", layer) ||
        !b.getf(k.b3, Kind::f32, {d}, "enc.spk_kernel.%d.3.bias", layer))
      return false;
    if (hp.spk.add_bg_spk_kernel) {
      k.has_bg = true;
      if (!b.getf(k.bg_w0, Kind::matrix, {d, d}, "enc.bg_spk_kernel.%d.0.weight", layer) ||
          !b.getf(k.bg_b0, Kind::f32, {d}, "enc.bg_spk_kernel.%d.0.bias", layer) ||
          !b.getf(k.bg_w3, Kind::matrix, {d, d}, "enc.bg_spk_kernel.%d.3.weight", layer) ||
          !b.getf(k.bg_b3, Kind::f32, {d}, "enc.bg_spk_kernel.%d.3.bias", layer))
        return false;
    }
    w.speaker_kernels.push_back(k);
  }
  return true;
}

}  // namespace

std::int32_t bind_weights(ggml_context* ctx, ParakeetHparams& hp, ParakeetWeights& w) {
  if (ctx == nullptr) return 1;
  w = ParakeetWeights{};
  Binder b(ctx);
  const int64_t C = hp.subsampling_channels, d = hp.d_model;
  const int64_t in = C * subsampled_bins(hp);
  PreEncodeTensors& p = w.pre;
  bool ok = b.get(p.conv0_w, "enc.pre_encode.conv.0.weight", Kind::conv, {3, 3, 1, C}) &&
            b.get(p.conv2_w, "enc.pre_encode.conv.2.weight", Kind::conv, {3, 3, 1, C}) &&
            b.get(p.conv5_w, "enc.pre_encode.conv.5.weight", Kind::conv, {3, 3, 1, C}) &&
            b.get(p.conv3_w, "enc.pre_encode.conv.3.weight", Kind::conv, {1, 1, C, C}) &&
            b.get(p.conv6_w, "enc.pre_encode.conv.6.weight", Kind::conv, {1, 1, C, C}) &&
            b.get(p.conv0_b, "enc.pre_encode.conv.0.bias", Kind::f32, {C}) &&
            b.get(p.conv2_b, "enc.pre_encode.conv.2.bias", Kind::f32, {C}) &&
            b.get(p.conv3_b, "enc.pre_encode.conv.3.bias", Kind::f32, {C}) &&
            b.get(p.conv5_b, "enc.pre_encode.conv.5.bias", Kind::f32, {C}) &&
            b.get(p.conv6_b, "enc.pre_encode.conv.6.bias", Kind::f32, {C}) &&
            b.get(p.out_w, "enc.pre_encode.out.weight", Kind::matrix, {in, d}) &&
            b.get(p.out_b, "enc.pre_encode.out.bias", Kind::f32, {d});
  if (!ok) return 4;
  const int32_t L = b.layers(hp.n_layers);
  w.layers.assign(static_cast<size_t>(L), {});
  for (int i = 0; i < L; ++i)
    if (!bind_layer(b, hp, i, w.layers[static_cast<size_t>(i)])) return 4;
  // Fewer layers than the count says cannot all bind; say so rather than run short.
  if (L != hp.n_layers) {
    log_printf(log_error, "parakeet: stt.parakeet.encoder.n_layers (%d) is more than the file holds", hp.n_layers);
    return 4;
  }
  if (hp.head_kind == HeadKind::ctc) {
    if (!bind_ctc(ctx, b, hp, w)) return 4;
  } else if (!bind_transducer(b, hp, w)) {
    return 4;
  }
  if (hp.prompt.enabled) {
    const int64_t ph = hp.prompt.hidden;
    ok = b.get(w.prompt_w0, "prompt.mlp.0.weight", Kind::matrix, {d + hp.prompt.num_prompts, ph}) &&
         b.get(w.prompt_b0, "prompt.mlp.0.bias", Kind::f32, {ph}) &&
         b.get(w.prompt_w2, "prompt.mlp.2.weight", Kind::matrix, {ph, d}) &&
         b.get(w.prompt_b2, "prompt.mlp.2.bias", Kind::f32, {d});
    if (!ok) return 4;
  }
  if (hp.spk.enabled && !bind_speaker_kernels(b, hp, w)) return 4;
  return 0;
}

}  // namespace transcribe::parakeet
