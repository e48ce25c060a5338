// Loading a gigaam model: capability defaults, keys and their relations, the vocabulary, the
// weights by name with type and shape checks, the backends, the host copies of the decoder
// weights and of the front end's window and filter bank. A failed step leaves nothing behind.
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstring>

#include <gguf.h>

#include "engine/native/core/arch.hpp"
#include "engine/native/core/family_support.hpp"
#include "engine/native/core/gguf_keys.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/core/weights.hpp"
#include "engine/native/transducer/decoder_heads.hpp"
#include "engine/native/transducer/gigaam/gigaam.hpp"

namespace transcribe::gigaam {
namespace {

using namespace family;

constexpr const char* kTag = "gigaam";

transcribe_status read_hparams(const gguf_context* g, GigaamHParams& hp, int32_t n_pieces) {
  KeyReader r{g, kTag};
  std::string head;
  r.str("stt.gigaam.head_kind", head);
  if (r.st) return r.st;
  if (head == "rnnt") {
    hp.head_kind = HeadKind::rnnt;
  } else if (head == "ctc") {
    hp.head_kind = HeadKind::ctc;
  } else {
    return fail("gigaam: unsupported stt.gigaam.head_kind=%s", head.c_str());
  }
  r.u32("stt.gigaam.encoder.n_layers", hp.n_layers);
  r.u32("stt.gigaam.encoder.d_model", hp.d_model);
  r.u32("stt.gigaam.encoder.n_heads", hp.n_heads);
  r.u32("stt.gigaam.encoder.d_ff", hp.d_ff);
  r.u32("stt.gigaam.encoder.conv_kernel", hp.conv_kernel);
  r.u32("stt.gigaam.encoder.subsampling_factor", hp.subsampling_factor);
  r.u32("stt.gigaam.encoder.subs_kernel_size", hp.subs_kernel_size);
  r.u32("stt.gigaam.encoder.pos_emb_max_len", hp.pos_emb_max_len);
  r.u32("stt.gigaam.encoder.feat_in", hp.feat_in);
  r.str("stt.gigaam.encoder.self_attention_model", hp.self_attention_model);
  r.str("stt.gigaam.encoder.conv_norm_type", hp.conv_norm_type);
  if (r.st) return r.st;
  if (hp.n_heads < 1 || hp.d_model % hp.n_heads != 0)
    return fail("gigaam: invariant d_model %% n_heads != 0 (d_model=%d, n_heads=%d)", hp.d_model, hp.n_heads);
  if (hp.self_attention_model != "rotary")
    return fail("gigaam: unsupported self_attention_model=%s (expected rotary)", hp.self_attention_model.c_str());
  if (hp.conv_norm_type != "layer_norm")
    return fail("gigaam: unsupported conv_norm_type=%s (expected layer_norm)", hp.conv_norm_type.c_str());
  // The graph needs these sizes as stated: a positive width, odd kernels whose padding keeps
  // the length, and a head width the rotation can pair.
  const std::pair<const char*, int32_t> positive[] = {{"stt.gigaam.encoder.n_layers", hp.n_layers},
                                                      {"stt.gigaam.encoder.d_ff", hp.d_ff},
                                                      {"stt.gigaam.encoder.feat_in", hp.feat_in}};
  for (const auto& [key, v] : positive)
    if (v < 1) return fail("gigaam: %s=%d must be at least 1", key, v);
  for (const auto& [key, v] : {std::pair{"stt.gigaam.encoder.conv_kernel", hp.conv_kernel},
                               std::pair{"stt.gigaam.encoder.subs_kernel_size", hp.subs_kernel_size}})
    if (v < 1 || v % 2 == 0) return fail("gigaam: %s=%d must be positive and odd", key, v);
  if ((hp.d_model / hp.n_heads) % 2 != 0)
    return fail("gigaam: head width d_model / n_heads = %d must be even for the rotary embedding",
                hp.d_model / hp.n_heads);
  if (hp.head_kind == HeadKind::rnnt) {
    r.u32("stt.gigaam.predictor.hidden", hp.pred_hidden);
    r.u32("stt.gigaam.predictor.n_layers", hp.pred_layers);
    r.u32("stt.gigaam.predictor.vocab", hp.pred_vocab);
    r.u32("stt.gigaam.joint.hidden", hp.joint_hidden);
    r.u32("stt.gigaam.joint.num_classes", hp.joint_classes);
    r.str("stt.gigaam.joint.activation", hp.joint_activation);
    if (r.st) return r.st;
    if (hp.pred_vocab != hp.joint_classes)
      return fail("gigaam: pred_vocab (%d) != joint_n_classes (%d)", hp.pred_vocab, hp.joint_classes);
    // Only the first LSTM layer is run: a deeper predictor would be decoded wrongly.
    if (hp.pred_layers != 1)
      return fail("gigaam: stt.gigaam.predictor.n_layers=%d is not supported (the decoder runs one LSTM layer)",
                  hp.pred_layers);
    for (const auto& [key, v] : {std::pair{"stt.gigaam.predictor.hidden", hp.pred_hidden},
                                 std::pair{"stt.gigaam.joint.hidden", hp.joint_hidden}})
      if (v < 1) return fail("gigaam: %s=%d must be at least 1", key, v);
  } else {
    r.u32("stt.gigaam.head.feat_in", hp.head_feat_in);
    r.u32("stt.gigaam.head.num_classes", hp.head_classes);
    if (r.st) return r.st;
    if (hp.head_feat_in != hp.d_model)
      return fail("gigaam: ctc head.feat_in (%d) != encoder.d_model (%d)", hp.head_feat_in, hp.d_model);
  }
  const char* classes_key = hp.head_kind == HeadKind::ctc ? "stt.gigaam.head.num_classes" : "stt.gigaam.joint.num_classes";
  if (hp.classes() < 2) return fail("gigaam: %s=%d must be at least 2 (tokens and the blank)", classes_key, hp.classes());
  if (hp.classes() - 1 > n_pieces)
    return fail("gigaam: %s=%d needs %d vocabulary pieces, the tokenizer has %d", classes_key, hp.classes(),
                hp.classes() - 1, n_pieces);
  r.str("stt.frontend.type", hp.frontend_type);
  r.u32("stt.frontend.num_mels", hp.num_mels);
  r.u32("stt.frontend.sample_rate", hp.sample_rate);
  r.u32("stt.frontend.n_fft", hp.n_fft);
  r.u32("stt.frontend.win_length", hp.win_length);
  r.u32("stt.frontend.hop_length", hp.hop_length);
  r.str("stt.frontend.window", hp.window);
  r.str("stt.frontend.normalize", hp.normalize);
  r.f32("stt.frontend.dither", hp.dither);
  r.f32("stt.frontend.pre_emphasis", hp.pre_emphasis);
  r.f32("stt.frontend.f_min", hp.f_min);
  r.f32("stt.frontend.f_max", hp.f_max);
  if (!r.st) r.st = gguf_get_bool_or(g, "stt.frontend.center", kTag, false, &hp.center);
  r.str("stt.frontend.mel_norm", hp.mel_norm);
  r.f32("stt.frontend.log_clamp_min", hp.log_clamp_min);
  r.f32("stt.frontend.log_clamp_max", hp.log_clamp_max);
  if (r.st) return r.st;
  for (const auto& [key, v] : {std::pair{"stt.frontend.sample_rate", hp.sample_rate},
                               std::pair{"stt.frontend.n_fft", hp.n_fft},
                               std::pair{"stt.frontend.win_length", hp.win_length},
                               std::pair{"stt.frontend.hop_length", hp.hop_length}})
    if (v < 1) return fail("gigaam: %s=%d must be at least 1", key, v);
  // A damaged size must not turn every frame into a huge transform.
  if (hp.n_fft > 16384) return fail("%s: stt.frontend.n_fft=%d exceeds 16384", "gigaam", hp.n_fft);
  if (hp.win_length > hp.n_fft)
    return fail("gigaam: stt.frontend.win_length (%d) must not exceed stt.frontend.n_fft (%d)", hp.win_length,
                hp.n_fft);
  // The whole clip is one graph, with attention over every frame: a hop far under the usual
  // 10 ms would turn a short clip into the frames of minutes.
  if (static_cast<int64_t>(hp.hop_length) * 1000 < hp.sample_rate)
    return fail("gigaam: stt.frontend.hop_length=%d is under a millisecond at %d Hz", hp.hop_length, hp.sample_rate);
  if (hp.num_mels != hp.feat_in)
    return fail("gigaam: stt.frontend.num_mels (%d) must equal stt.gigaam.encoder.feat_in (%d)", hp.num_mels,
                hp.feat_in);
  return TRANSCRIBE_OK;
}

constexpr ggml_type kQ8[] = {GGML_TYPE_Q8_0};

bool pointwise_weight(const ggml_tensor* t) {
  return std::strncmp(t->name, "enc.blocks.", 11) == 0 && std::strstr(t->name, ".conv.pointwise") != nullptr &&
         std::strstr(t->name, ".weight") != nullptr;
}

// The convolution module's pointwise weights, stored F16, are held as Q8_0 when the encoder's
// matrices are quantised anyway: the product of the other matrices, in place of the float one
// at twice the bytes. (The CPU load only; elsewhere they stay as stored.)
HeldType pointwise_held_type(const gguf_context* g) {
  const int64_t id = gguf_find_tensor(g, "enc.blocks.0.ff1.linear1.weight");
  const bool quantised = id >= 0 && ggml_is_quantized(gguf_get_tensor_type(g, id));
  return [quantised](const ggml_tensor* t) {
    return quantised && pointwise_weight(t) && t->ne[1] % 32 == 0 ? GGML_TYPE_Q8_0 : t->type;
  };
}

transcribe_status bind_weights(ggml_context* ctx, const GigaamHParams& hp, GigaamWeights& w) {
  Binder b{ctx, kTag};
  // A [1, in, out] pointwise kernel, or the [in, out] Q8_0 matrix the CPU load made of it.
  auto pointwise = [&](const std::string& name, int64_t in, int64_t out) {
    const ggml_tensor* t = ggml_get_tensor(ctx, name.c_str());
    if (t != nullptr && t->type == GGML_TYPE_Q8_0) return b.get(name, kQ8, {in, out});
    return b.get(name, kConv, {1, in, out});
  };
  const int64_t d = hp.d_model, f = hp.d_ff, K = hp.conv_kernel, S = hp.subs_kernel_size;
  w.mel_filterbank = b.get("frontend.mel_filterbank", kF32, {hp.n_fft / 2 + 1, hp.num_mels});
  w.window = b.get("frontend.window", kF32, {hp.win_length});
  w.conv0_w = b.get("enc.pre_encode.conv.0.weight", kConv, {S, hp.feat_in, d});
  w.conv0_b = b.get("enc.pre_encode.conv.0.bias", kF32, {d});
  w.conv2_w = b.get("enc.pre_encode.conv.2.weight", kConv, {S, d, d});
  w.conv2_b = b.get("enc.pre_encode.conv.2.bias", kF32, {d});
  const int32_t L = layers_within(ctx, hp.n_layers);
  w.blocks.assign(static_cast<size_t>(L), {});
  for (int i = 0; i < L && b.ok; ++i) {
    ConformerLayerWeights& l = w.blocks[static_cast<size_t>(i)];
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    l.ff1_norm_w = b.get(p + "norm_ff1.weight", kF32, {d});
    l.ff1_norm_b = b.get(p + "norm_ff1.bias", kF32, {d});
    l.ff1_w1 = b.get(p + "ff1.linear1.weight", kMatrix, {d, f});
    l.ff1_b1 = b.get(p + "ff1.linear1.bias", kF32, {f});
    l.ff1_w2 = b.get(p + "ff1.linear2.weight", kMatrix, {f, d});
    l.ff1_b2 = b.get(p + "ff1.linear2.bias", kF32, {d});
    l.conv_norm_w = b.get(p + "norm_conv.weight", kF32, {d});
    l.conv_norm_b = b.get(p + "norm_conv.bias", kF32, {d});
    l.conv_pw1_w = pointwise(p + "conv.pointwise1.weight", d, 2 * d);
    l.conv_pw1_b = b.get(p + "conv.pointwise1.bias", kF32, {2 * d});
    l.conv_dw_w = b.get(p + "conv.depthwise.weight", kConv, {K, 1, d});
    l.conv_dw_b = b.get(p + "conv.depthwise.bias", kF32, {d});
    l.conv_ln_w = b.get(p + "conv.ln.weight", kF32, {d});
    l.conv_ln_b = b.get(p + "conv.ln.bias", kF32, {d});
    l.conv_pw2_w = pointwise(p + "conv.pointwise2.weight", d, d);
    l.conv_pw2_b = b.get(p + "conv.pointwise2.bias", kF32, {d});
    l.attn_norm_w = b.get(p + "norm_attn.weight", kF32, {d});
    l.attn_norm_b = b.get(p + "norm_attn.bias", kF32, {d});
    l.q_w = b.get(p + "attn.linear_q.weight", kMatrix, {d, d});
    l.q_b = b.get(p + "attn.linear_q.bias", kF32, {d});
    l.k_w = b.get(p + "attn.linear_k.weight", kMatrix, {d, d});
    l.k_b = b.get(p + "attn.linear_k.bias", kF32, {d});
    l.v_w = b.get(p + "attn.linear_v.weight", kMatrix, {d, d});
    l.v_b = b.get(p + "attn.linear_v.bias", kF32, {d});
    l.out_w = b.get(p + "attn.linear_out.weight", kMatrix, {d, d});
    l.out_b = b.get(p + "attn.linear_out.bias", kF32, {d});
    l.ff2_norm_w = b.get(p + "norm_ff2.weight", kF32, {d});
    l.ff2_norm_b = b.get(p + "norm_ff2.bias", kF32, {d});
    l.ff2_w1 = b.get(p + "ff2.linear1.weight", kMatrix, {d, f});
    l.ff2_b1 = b.get(p + "ff2.linear1.bias", kF32, {f});
    l.ff2_w2 = b.get(p + "ff2.linear2.weight", kMatrix, {f, d});
    l.ff2_b2 = b.get(p + "ff2.linear2.bias", kF32, {d});
    l.final_norm_w = b.get(p + "norm_out.weight", kF32, {d});
    l.final_norm_b = b.get(p + "norm_out.bias", kF32, {d});
  }
  if (hp.head_kind == HeadKind::ctc) {
    w.ctc_w = b.get("head.ctc.weight", kConv, {1, d, hp.head_classes});
    w.ctc_b = b.get("head.ctc.bias", kF32, {hp.head_classes});
  } else {
    const int64_t H = hp.pred_hidden, J = hp.joint_hidden, C = hp.joint_classes;
    w.embed = b.get("pred.embed.weight", kMatrix, {H, hp.pred_vocab});
    for (int l = 0; l < hp.pred_layers; ++l) {
      const std::string p = "pred.lstm." + std::to_string(l) + ".";
      w.lstm_wx.push_back(b.get(p + "Wx", kMatrix, {H, 4 * H}));
      w.lstm_wh.push_back(b.get(p + "Wh", kMatrix, {H, 4 * H}));
      w.lstm_b.push_back(b.get(p + "bias", kF32, {4 * H}));
    }
    w.joint_enc_w = b.get("joint.enc.weight", kMatrix, {d, J});
    w.joint_enc_b = b.get("joint.enc.bias", kF32, {J});
    w.joint_pred_w = b.get("joint.pred.weight", kMatrix, {H, J});
    w.joint_pred_b = b.get("joint.pred.bias", kF32, {J});
    w.joint_out_w = b.get("joint.out.weight", kMatrix, {J, C});
    w.joint_out_b = b.get("joint.out.bias", kF32, {C});
  }
  return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

void load_host_head(const GigaamWeights& w, const GigaamHParams& hp, GigaamHostHead& h) {
  if (hp.head_kind == HeadKind::ctc) {
    tensor_to_host_f32(w.ctc_w, h.ctc_w);
    tensor_to_host_f32(w.ctc_b, h.ctc_b);
    hold_row_projections(h, hp);
    return;
  }
  tensor_to_host_f32(w.embed, h.embed);
  parakeet::read_head_matrix(w.lstm_wx[0], h.lstm_wx);
  parakeet::read_head_matrix(w.lstm_wh[0], h.lstm_wh);
  tensor_to_host_f32(w.lstm_b[0], h.lstm_b);
  tensor_to_host_f32(w.joint_enc_w, h.joint_enc_w);
  tensor_to_host_f32(w.joint_enc_b, h.joint_enc_b);
  parakeet::read_head_matrix(w.joint_pred_w, h.joint_pred_w);
  tensor_to_host_f32(w.joint_pred_b, h.joint_pred_b);
  parakeet::read_head_matrix(w.joint_out_w, h.joint_out_w);
  tensor_to_host_f32(w.joint_out_b, h.joint_out_b);
  // A head that does not fit is refused by the decoder with its shapes named.
  hold_token_gates(h, hp);
  hold_row_projections(h, hp);
}

transcribe_status load_into(GigaamModel& m, const ModelFileInfo* info, const transcribe_model_load_params* params) {
  const gguf_context* g = info->gguf;
  m.variant = info->variant.empty() ? "gigaam-v3-e2e-rnnt" : info->variant;
  m.caps.sample_rate = 16000;
  m.caps.timestamp_granularity = TRANSCRIBE_TIMESTAMPS_TOKEN;
  m.caps.translate = 0;
  m.caps.lang_detect = 0;
  m.caps.streaming = 0;
  m.features |= 1ull << 3;
  set_languages(&m, {});
  if (read_capability_flags(g, &m.caps) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (read_language_lists(g, &m) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The family cannot stream, whatever the file says.
  m.caps.streaming = 0;
  if (int32_t st = m.tok.load(g)) return st == 4 ? TRANSCRIBE_ERR_GGUF_LOAD : static_cast<transcribe_status>(st);
  if (transcribe_status st = read_hparams(g, m.hp, m.tok.n_tokens())) return st;
  m.caps.max_audio_ms = 25000;
  if (transcribe_status st = load_backends_and_weights(m, info->path.c_str(), params, kTag,
      [&](ggml_context* ctx) { return bind_weights(ctx, m.hp, m.w); }, pointwise_held_type(g)))
    return st;
  std::vector<HeldProductWeight> held;
  for (const ConformerLayerWeights& l : m.w.blocks) conformer::held_weights(l, &held);
  hold_product_weights(held);
  load_host_head(m.w, m.hp, m.head);
  GigaamFrontend& fe = m.fe;
  fe.n_bins = m.hp.n_fft / 2 + 1;
  fe.num_mels = m.hp.num_mels;
  fe.n_fft = m.hp.n_fft;
  fe.win_length = m.hp.win_length;
  fe.hop_length = m.hp.hop_length;
  tensor_to_host_f32(m.w.window, fe.window);
  tensor_to_host_f32(m.w.mel_filterbank, fe.filterbank);
  return TRANSCRIBE_OK;
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (model == nullptr || model->ops != gigaam_ops()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto* s = new GigaamSession();
  s->model = model;
  s->n_threads = params->n_threads;
  s->kv_precision = params->kv_precision;
  *out = s;
  return TRANSCRIBE_OK;
}

const transcribe_arch_ops kOps = {
    "gigaam", &gigaam_load, &session_init, &gigaam_run, &gigaam_run_batch, nullptr, nullptr,
    nullptr,  nullptr,      nullptr,       nullptr,     nullptr,
};

TRANSCRIBE_REGISTER_ARCH(kOps);

}  // namespace

const transcribe_arch_ops* gigaam_ops() { return &kOps; }
bool register_gigaam_arch() { return register_arch(&kOps); }

transcribe_status gigaam_load(const ModelFileInfo* info, const transcribe_model_load_params* params,
                              transcribe_model** out) {
  return load_model<GigaamModel>(&kOps, out, [&](GigaamModel& m) { return load_into(m, info, params); });
}

GigaamModel::~GigaamModel() {
  weights.release();
  backends.release();
}

GigaamSession::~GigaamSession() {
  guarded_sched_free(sched);
  if (compute_ctx) ggml_free(compute_ctx);
}

}  // namespace transcribe::gigaam
