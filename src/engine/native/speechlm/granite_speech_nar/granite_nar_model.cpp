// Loading a granite_speech_nar model: capability defaults and flags, the tokenizer, the keys
// and the relations the graphs rely on, the front end, the weights by name with type and shape
// checks, and the fused batch norms. A failed step leaves nothing.
#include <cmath>
#include <memory>

#include <gguf.h>

#include "engine/native/core/arch.hpp"
#include "engine/native/core/family_support.hpp"
#include "engine/native/speechlm/granite_speech_nar/granite_nar.hpp"

namespace transcribe::granite_nar {
namespace {

using namespace family;

constexpr const char* kTag = "granite_nar";

transcribe_status read_hparams(const gguf_context* g, HParams& hp) {
  KeyReader r{g, kTag};
  r.u32("stt.granite_nar.encoder.n_layers", hp.enc_n_layers);
  r.u32("stt.granite_nar.encoder.hidden", hp.enc_hidden);
  r.u32("stt.granite_nar.encoder.n_heads", hp.enc_n_heads);
  r.u32("stt.granite_nar.encoder.head_dim", hp.enc_head_dim);
  r.u32("stt.granite_nar.encoder.input_dim", hp.enc_input_dim);
  r.u32("stt.granite_nar.encoder.output_dim", hp.enc_output_dim);
  r.u32("stt.granite_nar.encoder.bpe_output_dim", hp.bpe_output_dim);
  r.u32("stt.granite_nar.encoder.bpe_pool_window", hp.bpe_pool_window);
  if (r.st) return r.st;
  // Optional: absent means blank 0; a value of another type is a damaged file, not a default.
  uint32_t blank = 0;
  if (gguf_get_opt_u32(g, "stt.granite_nar.encoder.bpe_blank_id", &blank) == 2)
    return fail("%s: optional KV \"%s\" has wrong type", kTag, "stt.granite_nar.encoder.bpe_blank_id");
  hp.bpe_blank_id = static_cast<int32_t>(blank);
  r.u32("stt.granite_nar.encoder.self_cond_layer", hp.self_cond_layer);
  r.u32("stt.granite_nar.encoder.feedforward_mult", hp.enc_ff_mult);
  r.u32("stt.granite_nar.encoder.conv_kernel_size", hp.conv_kernel_size);
  r.u32("stt.granite_nar.encoder.conv_expansion", hp.conv_expansion);
  r.u32("stt.granite_nar.encoder.max_pos_emb", hp.enc_max_pos_emb);
  r.u32("stt.granite_nar.encoder.context_size", hp.context_size);
  if (r.st) return r.st;
  std::vector<int32_t> indices;
  const int li = gguf_get_opt_i32_array(g, "stt.granite_nar.encoder.layer_indices", &indices);
  if (li == 2) return fail("%s: encoder.layer_indices wrong type", kTag);
  if (li == 1) hp.layer_indices = indices;
  r.u32("stt.granite_nar.projector.n_layers", hp.prj_n_layers);
  r.u32("stt.granite_nar.projector.hidden", hp.prj_hidden);
  r.u32("stt.granite_nar.projector.mlp_ratio", hp.prj_mlp_ratio);
  r.u32("stt.granite_nar.projector.n_heads", hp.prj_n_heads);
  r.u32("stt.granite_nar.projector.encoder_dim", hp.prj_encoder_dim);
  r.u32("stt.granite_nar.projector.num_encoder_layers", hp.prj_num_encoder_layers);
  r.u32("stt.granite_nar.projector.block_size", hp.block_size);
  r.u32("stt.granite_nar.projector.downsample_rate", hp.downsample_rate);
  r.u32("stt.granite_nar.projector.llm_dim", hp.llm_dim);
  r.f32("stt.granite_nar.projector.layernorm_eps", hp.prj_layernorm_eps);
  r.flag("stt.granite_nar.projector.attn_bias", true, hp.prj_attn_bias);
  r.flag("stt.granite_nar.projector.mlp_bias", true, hp.prj_mlp_bias);
  r.flag("stt.granite_nar.scale_projected_embeddings", true, hp.scale_projected_embeddings);
  r.u32("stt.granite_nar.text.n_layers", hp.txt_n_layers);
  r.u32("stt.granite_nar.text.hidden", hp.txt_hidden);
  r.u32("stt.granite_nar.text.intermediate", hp.txt_intermediate);
  r.u32("stt.granite_nar.text.n_heads", hp.txt_n_heads);
  r.u32("stt.granite_nar.text.n_kv_heads", hp.txt_n_kv_heads);
  r.u32("stt.granite_nar.text.head_dim", hp.txt_head_dim);
  r.str("stt.granite_nar.text.hidden_act", hp.txt_hidden_act);
  r.f32("stt.granite_nar.text.rms_norm_eps", hp.rms_norm_eps);
  r.f32("stt.granite_nar.text.rope_theta", hp.rope_theta);
  r.u32("stt.granite_nar.text.max_position_embeddings", hp.max_position_embeddings);
  r.flag("stt.granite_nar.text.tie_word_embeddings", true, hp.tie_word_embeddings);
  r.u32("stt.granite_nar.text.vocab_size", hp.vocab_size);
  r.f32("stt.granite_nar.text.embedding_multiplier", hp.embedding_multiplier);
  r.f32("stt.granite_nar.text.logits_scaling", hp.logits_scaling);
  r.f32("stt.granite_nar.text.attention_multiplier", hp.attention_multiplier);
  r.f32("stt.granite_nar.text.residual_multiplier", hp.residual_multiplier);
  r.u32("stt.granite_nar.text.bos_id", hp.bos_id);
  r.u32("stt.granite_nar.text.eos_id", hp.eos_id);
  r.u32("stt.granite_nar.text.pad_id", hp.pad_id);
  r.str("stt.frontend.type", hp.fe_type);
  r.u32("stt.frontend.sample_rate", hp.fe_sample_rate);
  r.u32("stt.frontend.num_mels", hp.fe_num_mels);
  r.u32("stt.frontend.n_fft", hp.fe_n_fft);
  r.u32("stt.frontend.win_length", hp.fe_win_length);
  r.u32("stt.frontend.hop_length", hp.fe_hop_length);
  r.str("stt.frontend.window", hp.fe_window);
  r.str("stt.frontend.normalize", hp.fe_normalize);
  if (r.st) return r.st;
  if (transcribe_status st = gguf_get_string_or(g, "stt.frontend.pad_mode", kTag, "reflect", &hp.fe_pad_mode)) return st;
  if (transcribe_status st = gguf_get_string_or(g, "stt.frontend.mel_norm", kTag, "htk", &hp.fe_mel_norm)) return st;
  if (gguf_get_opt_string_array(g, "stt.granite_nar.ctc_chars", &hp.ctc_chars) == 2)
    return fail("%s: ctc_chars wrong type", kTag);
  if (static_cast<size_t>(hp.prj_num_encoder_layers) != hp.layer_indices.size())
    return fail("%s: prj_num_encoder_layers (%d) != len(enc_layer_indices) (%zu)", kTag, hp.prj_num_encoder_layers,
                hp.layer_indices.size());
  if (hp.txt_hidden != hp.llm_dim)
    return fail("%s: dec_hidden (%d) != prj_llm_dim (%d)", kTag, hp.txt_hidden, hp.llm_dim);
  return TRANSCRIBE_OK;
}

// What the graphs index or divide by: a file that breaks one of these would fail every run or
// read outside a table, so it is refused here.
transcribe_status check_hparams(const HParams& hp) {
  const int32_t sizes[] = {hp.enc_n_layers,   hp.enc_hidden,      hp.enc_n_heads,     hp.enc_head_dim,
                           hp.enc_input_dim,  hp.enc_output_dim,  hp.enc_ff_mult,     hp.conv_kernel_size,
                           hp.conv_expansion, hp.enc_max_pos_emb, hp.context_size,    hp.prj_n_layers,
                           hp.prj_hidden,     hp.prj_mlp_ratio,   hp.prj_n_heads,     hp.prj_encoder_dim,
                           hp.block_size,     hp.downsample_rate, hp.txt_n_layers,    hp.txt_intermediate,
                           hp.txt_n_heads,    hp.txt_n_kv_heads,  hp.txt_head_dim};
  for (int32_t v : sizes)
    if (v < 1) return fail("%s: encoder, projector and text sizes must be positive", kTag);
  // The character head sits after enc_n_layers / 2 blocks; without it no frame counts as
  // speech and every run would end in an empty text reported as success.
  if (hp.enc_n_layers < 2)
    return fail("%s: encoder n_layers (%d) leaves no block before the middle CTC head", kTag, hp.enc_n_layers);
  if (hp.bpe_output_dim < 0 || hp.bpe_pool_window < 0)
    return fail("%s: bpe_output_dim and bpe_pool_window must not be negative", kTag);
  if (hp.context_size > hp.enc_max_pos_emb)
    return fail("%s: context_size (%d) > max_pos_emb (%d)", kTag, hp.context_size, hp.enc_max_pos_emb);
  if (static_cast<int64_t>(hp.enc_input_dim) != 2LL * hp.fe_num_mels)
    return fail("%s: encoder input_dim (%d) must be twice num_mels (%d)", kTag, hp.enc_input_dim, hp.fe_num_mels);
  // Every capture is one encoder output of width enc_hidden, normalised on its own.
  if (hp.prj_encoder_dim != hp.enc_hidden)
    return fail("%s: projector encoder_dim (%d) != encoder hidden (%d)", kTag, hp.prj_encoder_dim, hp.enc_hidden);
  for (int32_t k : hp.layer_indices)
    if (k > hp.enc_n_layers || k < -hp.enc_n_layers)
      return fail("%s: layer_indices entry %d names no encoder block (%d blocks)", kTag, k, hp.enc_n_layers);
  if (hp.block_size < hp.downsample_rate)
    return fail("%s: projector block_size (%d) < downsample_rate (%d)", kTag, hp.block_size, hp.downsample_rate);
  if (hp.bpe_output_dim > 0 && hp.bpe_blank_id >= hp.bpe_output_dim)
    return fail("%s: bpe_blank_id (%d) outside the BPE head's %d classes", kTag, hp.bpe_blank_id, hp.bpe_output_dim);
  if (!std::isfinite(hp.prj_layernorm_eps) || hp.prj_layernorm_eps < 0.0f || !std::isfinite(hp.embedding_multiplier) ||
      !std::isfinite(hp.logits_scaling) || !std::isfinite(hp.attention_multiplier) ||
      !std::isfinite(hp.residual_multiplier))
    return fail("%s: the projector epsilon and the text multipliers must be finite", kTag);
  return TRANSCRIBE_OK;
}

speechlm::DecoderShape decoder_shape(const HParams& hp) {
  speechlm::DecoderShape s;
  s.n_layers = hp.txt_n_layers;
  s.hidden = hp.txt_hidden;
  s.intermediate = hp.txt_intermediate;
  s.n_heads = hp.txt_n_heads;
  s.n_kv_heads = hp.txt_n_kv_heads;
  s.head_dim = hp.txt_head_dim;
  s.vocab = hp.vocab_size;
  s.max_pos = hp.max_position_embeddings;
  s.rms_eps = hp.rms_norm_eps;
  s.rope_theta = hp.rope_theta;
  return s;
}

transcribe_status bind_weights(ggml_context* ctx, const HParams& hp, Weights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  Binder b{ctx, kTag};
  const int64_t H = hp.enc_hidden, A = static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim;
  const int64_t F = H * hp.enc_ff_mult, E = H * hp.conv_expansion, P = hp.prj_hidden, C = hp.enc_output_dim;
  const int64_t M = P * hp.prj_mlp_ratio, Q = hp.prj_encoder_dim;
  static constexpr ggml_type kTable[] = {GGML_TYPE_F32, GGML_TYPE_BF16, GGML_TYPE_F16};
  auto lin = [&](const std::string& n, int64_t in, int64_t out, ggml_tensor*& wt, ggml_tensor*& bs) {
    wt = b.get(n + ".weight", kMatrix, {in, out});
    bs = b.get(n + ".bias", kF32, {out});
  };
  auto norm = [&](const std::string& n, int64_t d, ggml_tensor*& wt, ggml_tensor*& bs) {
    wt = b.get(n + ".weight", kF32, {d});
    bs = b.get(n + ".bias", kF32, {d});
  };
  lin("enc.input_linear", hp.enc_input_dim, H, w.input_w, w.input_b);
  lin("enc.ctc_proj", H, C, w.ctc_w, w.ctc_b);
  lin("enc.ctc_bypass", C, H, w.bypass_w, w.bypass_b);
  if (hp.bpe_output_dim > 0) lin("enc.ctc_bpe", H, hp.bpe_output_dim, w.bpe_w, w.bpe_b);
  w.enc.assign(static_cast<size_t>(layers_within(ctx, hp.enc_n_layers)), {});
  for (size_t i = 0; i < w.enc.size() && b.ok; ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    EncoderLayer& l = w.enc[i];
    norm(p + "norm_ff1", H, l.norm_ff1_w, l.norm_ff1_b);
    lin(p + "ff1_up", H, F, l.ff1_up_w, l.ff1_up_b);
    lin(p + "ff1_down", F, H, l.ff1_down_w, l.ff1_down_b);
    norm(p + "norm_attn", H, l.norm_attn_w, l.norm_attn_b);
    l.attn_q = b.get(p + "attn_q.weight", kMatrix, {H, A});
    l.attn_kv = b.get(p + "attn_kv.weight", kMatrix, {H, 2 * A});
    lin(p + "attn_out", A, H, l.attn_out_w, l.attn_out_b);
    l.rel_pos_emb = b.get(p + "attn_rel_pos_emb.weight", kMatrix, {hp.enc_head_dim, 2LL * hp.enc_max_pos_emb + 1});
    norm(p + "norm_conv", H, l.norm_conv_w, l.norm_conv_b);
    l.pw1_w = b.get(p + "conv_pointwise1.weight", kConv, {1, H, 2 * E});
    l.pw1_b = b.get(p + "conv_pointwise1.bias", kF32, {2 * E});
    l.dw_w = b.get(p + "conv_depthwise.weight", kConv, {hp.conv_kernel_size, 1, E});
    l.bn_w = b.get(p + "conv_bn.weight", kF32, {E});
    l.bn_b = b.get(p + "conv_bn.bias", kF32, {E});
    l.bn_mean = b.get(p + "conv_bn.running_mean", kF32, {E});
    l.bn_var = b.get(p + "conv_bn.running_var", kF32, {E});
    l.pw2_w = b.get(p + "conv_pointwise2.weight", kConv, {1, E, H});
    l.pw2_b = b.get(p + "conv_pointwise2.bias", kF32, {H});
    norm(p + "norm_ff2", H, l.norm_ff2_w, l.norm_ff2_b);
    lin(p + "ff2_up", H, F, l.ff2_up_w, l.ff2_up_b);
    lin(p + "ff2_down", F, H, l.ff2_down_w, l.ff2_down_b);
    norm(p + "norm_post", H, l.norm_post_w, l.norm_post_b);
  }
  lin("prj.layer_projector", Q * hp.prj_num_encoder_layers, P, w.layer_proj_w, w.layer_proj_b);
  norm("prj.out_norm", P, w.out_norm_w, w.out_norm_b);
  lin("prj.out_linear", P, hp.llm_dim, w.out_linear_w, w.out_linear_b);
  w.query = b.get("prj.query", kTable, {P, hp.block_size / hp.downsample_rate, 1});
  w.window_positions = b.get("prj.window_positions", kTable, {P, hp.block_size, 1});
  const size_t n_caps = hp.layer_indices.size();
  w.layer_norm_w.assign(n_caps, nullptr);
  w.layer_norm_b.assign(n_caps, nullptr);
  for (size_t c = 0; c < n_caps; ++c)
    norm("prj.layer_norms." + std::to_string(c), Q, w.layer_norm_w[c], w.layer_norm_b[c]);
  w.prj.assign(static_cast<size_t>(layers_within(ctx, hp.prj_n_layers)), {});
  for (size_t i = 0; i < w.prj.size() && b.ok; ++i) {
    const std::string p = "prj.blocks." + std::to_string(i) + ".";
    ProjectorLayer& l = w.prj[i];
    norm(p + "norm_attn", P, l.norm_attn_w, l.norm_attn_b);
    lin(p + "cross_attn_q", P, P, l.q_w, l.q_b);
    lin(p + "cross_attn_k", P, P, l.k_w, l.k_b);
    lin(p + "cross_attn_v", P, P, l.v_w, l.v_b);
    lin(p + "cross_attn_o", P, P, l.o_w, l.o_b);
    norm(p + "norm_ffn", P, l.norm_ffn_w, l.norm_ffn_b);
    lin(p + "ffn_fc1", P, M, l.fc1_w, l.fc1_b);
    lin(p + "ffn_fc2", M, P, l.fc2_w, l.fc2_b);
  }
  if (!b.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  speechlm::DecoderBinding opt;
  opt.qk_norm = false;
  return speechlm::bind_decoder(ctx, decoder_shape(hp), opt, kTag, w.dec);
}

transcribe_status load_into(GraniteNarModel& m, const ModelFileInfo* info, const transcribe_model_load_params* params) {
  const gguf_context* g = info->gguf;
  m.variant = info->variant.empty() ? "granite-speech-nar" : info->variant;
  m.caps.sample_rate = 16000;
  m.caps.timestamp_granularity = TRANSCRIBE_TIMESTAMPS_NONE;
  m.caps.translate = 0;
  m.features |= 0x8;
  set_languages(&m, {});
  if (read_capability_flags(g, &m.caps) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (read_language_lists(g, &m) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (int32_t st = m.tok.load(g)) return st == 4 ? TRANSCRIBE_ERR_GGUF_LOAD : static_cast<transcribe_status>(st);
  HParams& hp = m.hp;
  if (transcribe_status st = read_hparams(g, hp)) return st;
  hp.bos_id = m.tok.bos_id();
  hp.eos_id = m.tok.eos_id();
  if (hp.eos_id < 0) return fail("granite_nar: tokenizer has no eos_token_id");
  const int32_t n_vocab = m.tok.n_tokens();
  if (hp.vocab_size != n_vocab)
    return fail("granite_nar: tokenizer vocab (%d) != dec_vocab_size (%d)", n_vocab, hp.vocab_size);
  if (transcribe_status st = check_hparams(hp)) return st;
  // Ids that index the token embedding: eos fills the slots, the first transcript's ids come
  // from the BPE classes (shifted down by one when the blank is class 0).
  if (transcribe_status st = speechlm::check_token_id(kTag, "eos_token_id", hp.eos_id, n_vocab)) return st;
  if (transcribe_status st = speechlm::check_token_id(kTag, "pad_id", hp.pad_id, n_vocab)) return st;
  if (hp.bpe_output_dim > 0) {
    const int64_t top = hp.bpe_output_dim - 1 - (hp.bpe_blank_id == 0 ? 1 : 0);
    if (transcribe_status st = speechlm::check_token_id(kTag, "highest BPE head token", top, n_vocab)) return st;
  }
  m.captures.clear();
  for (int32_t k : hp.layer_indices) m.captures.push_back(capture_block(k, hp.enc_n_layers));
  m.caps.max_audio_ms = granite::max_audio_ms(hp.block_size, hp.downsample_rate, hp.fe_hop_length, hp.fe_sample_rate,
                                              hp.max_position_embeddings, 256);
  m.context_budget = granite::context_budget(hp.block_size, hp.downsample_rate, hp.fe_hop_length, hp.fe_sample_rate,
                                             hp.max_position_embeddings, 0,
                                             int64_t{hp.txt_n_kv_heads} * hp.txt_head_dim * hp.txt_n_layers * 2);

  speechlm::FrontendKeys fk;
  fk.type = hp.fe_type;
  fk.num_mels = hp.fe_num_mels;
  fk.sample_rate = hp.fe_sample_rate;
  fk.n_fft = hp.fe_n_fft;
  fk.win_length = hp.fe_win_length;
  fk.hop_length = hp.fe_hop_length;
  fk.window = hp.fe_window;
  fk.normalize = hp.fe_normalize;
  fk.pad_mode = hp.fe_pad_mode;
  fk.mel_norm = hp.fe_mel_norm;
  fk.pre_emphasis = 0.0f;
  fk.f_min = 0.0f;
  fk.f_max = static_cast<float>(hp.fe_sample_rate) * 0.5f;
  if (transcribe_status st = speechlm::check_frontend(fk, kTag, hp.fe_num_mels)) return st;
  if (transcribe_status st = speechlm::make_frontend(*info, fk, kTag, m.frontend)) return st;
  if (transcribe_status st = speechlm::check_decoder_shape(decoder_shape(hp), kTag)) return st;

  if (transcribe_status st = load_backends_and_weights(m, info->path.c_str(), params, kTag,
      [&](ggml_context* ctx) { return bind_weights(ctx, hp, m.w); }))
    return st;
  return granite::fuse_batch_norm(m.w.enc, hp.enc_hidden * hp.conv_expansion, m.backends.cpu(), m.bn_ctx, m.bn_buffer,
                                  kTag);
}

const transcribe_arch_ops kOps = {
    "granite_speech_nar", &load,   &session_init, &run,    nullptr, nullptr, nullptr,
    nullptr,              nullptr, nullptr,       nullptr, nullptr,
};

TRANSCRIBE_REGISTER_ARCH(kOps);

}  // namespace

const transcribe_arch_ops* granite_nar_ops() { return &kOps; }
bool register_granite_nar_arch() { return register_arch(&kOps); }

int32_t capture_block(int32_t k, int32_t n_layers) {
  if (k > 0) return k - 1;
  if (k < 0) return k + n_layers;
  return 0;
}

transcribe_status load(const ModelFileInfo* info, const transcribe_model_load_params* params, transcribe_model** out) {
  return load_model<GraniteNarModel>(&kOps, out, [&](GraniteNarModel& m) { return load_into(m, info, params); });
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (model == nullptr || model->ops != &kOps) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto s = std::make_unique<GraniteNarSession>();
  speechlm::init_session(*s, model, params);
  apply_flash_attn_env(&s->enc_flash, &s->dec_flash);
  *out = s.release();
  return TRANSCRIBE_OK;
}

GraniteNarModel::~GraniteNarModel() {
  if (bn_ctx != nullptr) ggml_free(bn_ctx);
  guarded_buffer_free(bn_buffer);
  weights.release();
  backends.release();
}

GraniteNarSession::~GraniteNarSession() {
  guarded_sched_free(sched);
  if (compute_ctx) ggml_free(compute_ctx);
}

}  // namespace transcribe::granite_nar
