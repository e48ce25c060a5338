// Loading a granite_speech model: capability defaults and flags, the tokenizer and its role
// pieces, the keys and their relations, the front end, the weights by name with type and shape
// checks, the fused batch norms and the packed gate/up weights. A failed step leaves nothing.
#include <cmath>
#include <memory>

#include <gguf.h>

#include "engine/native/core/arch.hpp"
#include "engine/native/core/family_support.hpp"
#include "engine/native/speechlm/granite_speech/granite.hpp"

namespace transcribe::granite {
namespace {

using namespace family;

constexpr const char* kTag = "granite";

transcribe_status read_hparams(const gguf_context* g, HParams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (gguf_get_string_or(g, "stt.variant", kTag, "", &hp.variant)) return TRANSCRIBE_ERR_GGUF_LOAD;
  KeyReader r{g, kTag};
  r.u32("stt.granite.encoder.n_layers", hp.enc_n_layers);
  r.u32("stt.granite.encoder.hidden", hp.enc_hidden);
  r.u32("stt.granite.encoder.n_heads", hp.enc_n_heads);
  r.u32("stt.granite.encoder.head_dim", hp.enc_head_dim);
  r.u32("stt.granite.encoder.input_dim", hp.enc_input_dim);
  r.u32("stt.granite.encoder.output_dim", hp.enc_output_dim);
  r.u32("stt.granite.encoder.feedforward_mult", hp.enc_ff_mult);
  r.u32("stt.granite.encoder.conv_kernel_size", hp.conv_kernel_size);
  r.u32("stt.granite.encoder.conv_expansion", hp.conv_expansion);
  r.u32("stt.granite.encoder.max_pos_emb", hp.enc_max_pos_emb);
  r.u32("stt.granite.encoder.context_size", hp.context_size);
  if (r.st) return r.st;
  if (gguf_get_opt_i32_array(g, "stt.granite.encoder.cat_hidden_layers", &hp.cat_hidden_layers) == 2)
    return fail("granite: stt.granite.encoder.cat_hidden_layers has wrong type");
  r.u32("stt.granite.projector.n_layers", hp.prj_n_layers);
  r.u32("stt.granite.projector.hidden", hp.prj_hidden);
  r.u32("stt.granite.projector.intermediate", hp.prj_intermediate);
  r.u32("stt.granite.projector.n_heads", hp.prj_n_heads);
  r.u32("stt.granite.projector.encoder_hidden_size", hp.prj_encoder_hidden_size);
  r.u32("stt.granite.projector.cross_attn_frequency", hp.prj_cross_attn_frequency);
  r.str("stt.granite.projector.hidden_act", hp.prj_hidden_act);
  r.f32("stt.granite.projector.layer_norm_eps", hp.prj_layer_norm_eps);
  r.u32("stt.granite.projector.max_pos_emb", hp.prj_max_pos_emb);
  r.str("stt.granite.projector.position_embedding_type", hp.prj_position_embedding_type);
  r.u32("stt.granite.decoder.n_layers", hp.dec_n_layers);
  r.u32("stt.granite.decoder.hidden_size", hp.dec_hidden);
  r.u32("stt.granite.decoder.intermediate_size", hp.dec_intermediate);
  r.u32("stt.granite.decoder.n_heads", hp.dec_n_heads);
  r.u32("stt.granite.decoder.n_kv_heads", hp.dec_n_kv_heads);
  r.u32("stt.granite.decoder.head_dim", hp.dec_head_dim);
  r.str("stt.granite.decoder.hidden_act", hp.dec_hidden_act);
  r.f32("stt.granite.decoder.rms_norm_eps", hp.rms_norm_eps);
  r.f32("stt.granite.decoder.rope_theta", hp.rope_theta);
  r.u32("stt.granite.decoder.max_position_embeddings", hp.max_position_embeddings);
  r.flag("stt.granite.decoder.tie_word_embeddings", false, hp.tie_word_embeddings);
  r.u32("stt.granite.decoder.vocab_size", hp.vocab_size);
  r.f32("stt.granite.decoder.embedding_multiplier", hp.embedding_multiplier);
  r.f32("stt.granite.decoder.logits_scaling", hp.logits_scaling);
  r.f32("stt.granite.decoder.attention_multiplier", hp.attention_multiplier);
  r.f32("stt.granite.decoder.residual_multiplier", hp.residual_multiplier);
  r.u32("stt.granite.audio_token_id", hp.audio_token_id);
  r.u32("stt.granite.downsample_rate", hp.downsample_rate);
  r.u32("stt.granite.window_size", hp.window_size);
  r.str("stt.frontend.type", hp.fe_type);
  r.u32("stt.frontend.num_mels", hp.fe_num_mels);
  r.u32("stt.frontend.sample_rate", hp.fe_sample_rate);
  r.u32("stt.frontend.n_fft", hp.fe_n_fft);
  r.u32("stt.frontend.win_length", hp.fe_win_length);
  r.u32("stt.frontend.hop_length", hp.fe_hop_length);
  r.str("stt.frontend.window", hp.fe_window);
  r.str("stt.frontend.normalize", hp.fe_normalize);
  r.f32("stt.frontend.dither", hp.fe_dither);
  r.f32("stt.frontend.pre_emphasis", hp.fe_pre_emphasis);
  r.f32("stt.frontend.f_min", hp.fe_f_min);
  r.f32("stt.frontend.f_max", hp.fe_f_max);
  if (r.st) return r.st;
  if (gguf_get_string_or(g, "stt.frontend.pad_mode", kTag, "reflect", &hp.fe_pad_mode) ||
      gguf_get_string_or(g, "stt.frontend.mel_norm", kTag, "htk", &hp.fe_mel_norm) ||
      gguf_get_bool_or(g, "stt.frontend.center", kTag, true, &hp.fe_center))
    return TRANSCRIBE_ERR_GGUF_LOAD;

  const int32_t enc[] = {hp.enc_n_layers,     hp.enc_hidden,       hp.enc_n_heads,     hp.enc_head_dim,
                         hp.enc_input_dim,    hp.enc_output_dim,   hp.enc_ff_mult,     hp.conv_kernel_size,
                         hp.conv_expansion,   hp.enc_max_pos_emb,  hp.context_size};
  for (int32_t v : enc)
    if (v < 1) return fail("granite: encoder hparams must be positive");
  if (static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim != hp.enc_hidden)
    return fail("granite: encoder n_heads * head_dim (%d * %d) != hidden (%d)", hp.enc_n_heads, hp.enc_head_dim,
                hp.enc_hidden);
  if (hp.context_size > hp.enc_max_pos_emb)
    return fail("granite: context_size (%d) > max_pos_emb (%d)", hp.context_size, hp.enc_max_pos_emb);
  const int64_t ncat = static_cast<int64_t>(hp.cat_hidden_layers.size());
  if (static_cast<int64_t>(hp.prj_encoder_hidden_size) != static_cast<int64_t>(hp.enc_hidden) * (1 + ncat))
    return fail("granite: prj.encoder_hidden_size (%d) does not match hidden*(1+|cat_hidden_layers|) = %d * (1 + %d) = "
                "%lld",
                hp.prj_encoder_hidden_size, hp.enc_hidden, static_cast<int>(ncat),
                static_cast<long long>(hp.enc_hidden) * (1 + ncat));
  // An entry k keeps the output after k blocks; 0 would name no block and leave the
  // projector's input narrower than its weights.
  for (int32_t k : hp.cat_hidden_layers)
    if (static_cast<uint32_t>(k) >= static_cast<uint32_t>(hp.enc_n_layers))
      return fail("granite: cat_hidden_layers entry %d out of range [0, %d)", k, hp.enc_n_layers);
  for (int32_t k : hp.cat_hidden_layers)
    if (k == 0) return fail("granite: cat_hidden_layers entry 0 names no encoder block (entries count blocks from 1)");
  const int32_t prj[] = {hp.prj_n_layers, hp.prj_hidden, hp.prj_intermediate, hp.prj_n_heads,
                         hp.prj_encoder_hidden_size};
  for (int32_t v : prj)
    if (v < 1) return fail("granite: projector hparams must be positive");
  if (hp.prj_hidden % hp.prj_n_heads != 0)
    return fail("granite: projector hidden (%d) not divisible by n_heads (%d)", hp.prj_hidden, hp.prj_n_heads);
  if (hp.prj_hidden_act != "gelu")
    return fail("granite: unsupported projector hidden_act \"%s\" (only gelu)", hp.prj_hidden_act.c_str());
  if (hp.prj_position_embedding_type != "absolute")
    return fail("granite: unsupported projector position_embedding_type \"%s\" (only absolute)",
                hp.prj_position_embedding_type.c_str());
  const int32_t dec[] = {hp.dec_n_layers, hp.dec_hidden, hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim,
                         hp.dec_intermediate};
  for (int32_t v : dec)
    if (v < 1) return fail("granite: decoder hparams must be positive");
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
    return fail("granite: dec n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads, hp.dec_n_kv_heads);
  if (static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim != hp.dec_hidden)
    return fail("granite: dec n_heads * head_dim (%d * %d) != hidden (%d)", hp.dec_n_heads, hp.dec_head_dim,
                hp.dec_hidden);
  if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish")
    return fail("granite: unsupported decoder hidden_act \"%s\" (only silu/swish)", hp.dec_hidden_act.c_str());
  if (!(hp.embedding_multiplier > 0) || !(hp.logits_scaling > 0) || !(hp.attention_multiplier > 0) ||
      !(hp.residual_multiplier > 0))
    return fail("granite: decoder multipliers must be > 0 (emb=%g, logits=%g, attn=%g, residual=%g)",
                double(hp.embedding_multiplier), double(hp.logits_scaling), double(hp.attention_multiplier),
                double(hp.residual_multiplier));
  if (hp.fe_type != "mel") return fail("granite: unsupported frontend type \"%s\"", hp.fe_type.c_str());
  if (hp.fe_normalize != "per_utterance")
    return fail("granite: unsupported frontend normalize \"%s\" (only \"per_utterance\")", hp.fe_normalize.c_str());
  if (hp.fe_mel_norm != "htk")
    return fail("granite: unsupported frontend mel_norm \"%s\" (only \"htk\")", hp.fe_mel_norm.c_str());
  // The projector takes window_size / downsample_rate queries per window, repeated from its
  // three learned ones: other numbers cannot run.
  if (hp.window_size < 1 || hp.window_size > 4096 || hp.downsample_rate < 1 || hp.window_size % hp.downsample_rate != 0 ||
      (hp.window_size / hp.downsample_rate) % 3 != 0)
    return fail("granite: window_size (%d) / downsample_rate (%d) must give a positive multiple of 3 queries (windows of at most 4096 frames)",
                hp.window_size, hp.downsample_rate);
  // Damaged numbers must be refused before they size a front end or a graph.
  if (static_cast<int64_t>(hp.enc_input_dim) != 2LL * hp.fe_num_mels)
    return fail("granite: encoder input_dim (%d) must be twice num_mels (%d)", hp.enc_input_dim, hp.fe_num_mels);
  const int32_t fe[] = {hp.fe_sample_rate, hp.fe_n_fft, hp.fe_win_length, hp.fe_hop_length, hp.max_position_embeddings};
  for (int32_t v : fe)
    if (v < 1) return fail("granite: front-end sizes and max_position_embeddings must be positive");
  if (hp.fe_n_fft > 16384 || hp.fe_win_length > hp.fe_n_fft)
    return fail("granite: stt.frontend.win_length=%d and n_fft=%d must satisfy win_length <= n_fft <= 16384",
                hp.fe_win_length, hp.fe_n_fft);
  const float eps[] = {hp.prj_layer_norm_eps, hp.rms_norm_eps, hp.fe_f_min, hp.fe_pre_emphasis};
  for (float v : eps)
    if (!std::isfinite(v) || v < 0.0f) return fail("granite: epsilons, f_min and pre_emphasis must be finite and >= 0");
  if (!std::isfinite(hp.rope_theta) || hp.rope_theta <= 0.0f || !std::isfinite(hp.fe_f_max) || hp.fe_f_max <= hp.fe_f_min ||
      !std::isfinite(hp.embedding_multiplier) || !std::isfinite(hp.logits_scaling) ||
      !std::isfinite(hp.attention_multiplier) || !std::isfinite(hp.residual_multiplier))
    return fail("granite: rope_theta, f_max and the multipliers must be finite (f_max above f_min)");
  return TRANSCRIBE_OK;
}

transcribe_status bind_weights(ggml_context* ctx, const HParams& hp, Weights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  Binder b{ctx, kTag};
  const int64_t H = hp.enc_hidden, A = static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim;
  const int64_t F = H * hp.enc_ff_mult, E = H * hp.conv_expansion, P = hp.prj_hidden, Q = hp.prj_encoder_hidden_size;
  const int64_t I = hp.prj_intermediate, D = hp.dec_hidden, V = hp.vocab_size;
  w.input_w = b.get("enc.input_linear.weight", kMatrix, {hp.enc_input_dim, H});
  w.input_b = b.get("enc.input_linear.bias", kF32, {H});
  w.ctc_w = b.get("enc.ctc_proj.weight", kMatrix, {H, hp.enc_output_dim});
  w.ctc_b = b.get("enc.ctc_proj.bias", kF32, {hp.enc_output_dim});
  w.bypass_w = b.get("enc.ctc_bypass.weight", kMatrix, {hp.enc_output_dim, H});
  w.bypass_b = b.get("enc.ctc_bypass.bias", kF32, {H});
  w.enc.assign(static_cast<size_t>(layers_within(ctx, hp.enc_n_layers)), {});
  for (size_t i = 0; i < w.enc.size(); ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    EncoderLayer& l = w.enc[i];
    l.norm_ff1_w = b.get(p + "norm_ff1.weight", kF32, {H});
    l.norm_ff1_b = b.get(p + "norm_ff1.bias", kF32, {H});
    l.ff1_up_w = b.get(p + "ff1.up.weight", kMatrix, {H, F});
    l.ff1_up_b = b.get(p + "ff1.up.bias", kF32, {F});
    l.ff1_down_w = b.get(p + "ff1.down.weight", kMatrix, {F, H});
    l.ff1_down_b = b.get(p + "ff1.down.bias", kF32, {H});
    l.norm_attn_w = b.get(p + "norm_attn.weight", kF32, {H});
    l.norm_attn_b = b.get(p + "norm_attn.bias", kF32, {H});
    l.attn_q = b.get(p + "attn.q.weight", kMatrix, {H, A});
    l.attn_kv = b.get(p + "attn.kv.weight", kMatrix, {H, 2 * A});
    l.attn_out_w = b.get(p + "attn.out.weight", kMatrix, {A, H});
    l.attn_out_b = b.get(p + "attn.out.bias", kF32, {H});
    l.rel_pos_emb = b.get(p + "attn.rel_pos_emb.weight", kMatrix, {hp.enc_head_dim, 2LL * hp.enc_max_pos_emb + 1});
    l.norm_conv_w = b.get(p + "norm_conv.weight", kF32, {H});
    l.norm_conv_b = b.get(p + "norm_conv.bias", kF32, {H});
    l.pw1_w = b.get(p + "conv.pointwise1.weight", kConv, {1, H, 2 * E});
    l.pw1_b = b.get(p + "conv.pointwise1.bias", kF32, {2 * E});
    l.dw_w = b.get(p + "conv.depthwise.weight", kConv, {hp.conv_kernel_size, 1, E});
    l.bn_w = b.get(p + "conv.bn.weight", kF32, {E});
    l.bn_b = b.get(p + "conv.bn.bias", kF32, {E});
    l.bn_mean = b.get(p + "conv.bn.running_mean", kF32, {E});
    l.bn_var = b.get(p + "conv.bn.running_var", kF32, {E});
    l.pw2_w = b.get(p + "conv.pointwise2.weight", kConv, {1, E, H});
    l.pw2_b = b.get(p + "conv.pointwise2.bias", kF32, {H});
    l.norm_ff2_w = b.get(p + "norm_ff2.weight", kF32, {H});
    l.norm_ff2_b = b.get(p + "norm_ff2.bias", kF32, {H});
    l.ff2_up_w = b.get(p + "ff2.up.weight", kMatrix, {H, F});
    l.ff2_up_b = b.get(p + "ff2.up.bias", kF32, {F});
    l.ff2_down_w = b.get(p + "ff2.down.weight", kMatrix, {F, H});
    l.ff2_down_b = b.get(p + "ff2.down.bias", kF32, {H});
    l.norm_post_w = b.get(p + "norm_post.weight", kF32, {H});
    l.norm_post_b = b.get(p + "norm_post.bias", kF32, {H});
  }
  w.query = b.get("proj.query", kMatrix, {P, 3, 1});
  w.linear_w = b.get("proj.linear.weight", kMatrix, {P, D});
  w.linear_b = b.get("proj.linear.bias", kF32, {D});
  w.final_norm_w = b.get("proj.qformer.final_norm.weight", kF32, {P});
  w.final_norm_b = b.get("proj.qformer.final_norm.bias", kF32, {P});
  w.prj.assign(static_cast<size_t>(layers_within(ctx, hp.prj_n_layers)), {});
  for (size_t i = 0; i < w.prj.size(); ++i) {
    const std::string p = "proj.qformer.blocks." + std::to_string(i) + ".";
    ProjectorLayer& l = w.prj[i];
    auto pair = [&](const char* n, int64_t in, int64_t out, ggml_tensor*& wt, ggml_tensor*& bs) {
      wt = b.get(p + n + ".weight", kMatrix, {in, out});
      bs = b.get(p + n + ".bias", kF32, {out});
    };
    pair("self_attn.q", P, P, l.sa_q_w, l.sa_q_b);
    pair("self_attn.k", P, P, l.sa_k_w, l.sa_k_b);
    pair("self_attn.v", P, P, l.sa_v_w, l.sa_v_b);
    pair("self_attn.out", P, P, l.sa_out_w, l.sa_out_b);
    l.norm_sa_w = b.get(p + "norm_self_attn.weight", kF32, {P});
    l.norm_sa_b = b.get(p + "norm_self_attn.bias", kF32, {P});
    pair("cross_attn.q", P, P, l.ca_q_w, l.ca_q_b);
    pair("cross_attn.k", Q, P, l.ca_k_w, l.ca_k_b);
    pair("cross_attn.v", Q, P, l.ca_v_w, l.ca_v_b);
    pair("cross_attn.out", P, P, l.ca_out_w, l.ca_out_b);
    l.norm_ca_w = b.get(p + "norm_cross_attn.weight", kF32, {P});
    l.norm_ca_b = b.get(p + "norm_cross_attn.bias", kF32, {P});
    pair("ffn.up", P, I, l.ffn_up_w, l.ffn_up_b);
    pair("ffn.down", I, P, l.ffn_down_w, l.ffn_down_b);
    l.norm_ffn_w = b.get(p + "norm_ffn.weight", kF32, {P});
    l.norm_ffn_b = b.get(p + "norm_ffn.bias", kF32, {P});
  }
  w.token_embd = b.get("dec.token_embd.weight", kMatrix, {D, V});
  w.dec.assign(static_cast<size_t>(layers_within(ctx, hp.dec_n_layers)), {});
  const int64_t bad = speechlm::bind_decoder_layers(b, "dec.blocks.", speechlm::dec_keys_shape(hp), false, w.dec);
  if (bad >= 0) return fail("granite: ffn gate/up dtype mismatch at dec layer %zu", static_cast<size_t>(bad));
  w.output_norm = b.get("dec.output_norm.weight", kF32, {D});
  w.output = hp.tie_word_embeddings ? w.token_embd : b.get("dec.output.weight", kMatrix, {D, V});
  return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status load_into(GraniteModel& m, const ModelFileInfo* info, const transcribe_model_load_params* params) {
  const gguf_context* g = info->gguf;
  m.variant = info->variant.empty() ? "granite-speech" : info->variant;
  m.caps.sample_rate = 16000;
  m.caps.timestamp_granularity = TRANSCRIBE_TIMESTAMPS_WORD;
  m.caps.translate = 1;
  m.features |= 0x8;
  set_languages(&m, {});
  if (read_capability_flags(g, &m.caps) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  bool words = false, diarization = false;
  if (gguf_get_bool_or(g, "stt.capability.word_timestamps", kTag, false, &words) ||
      gguf_get_bool_or(g, "stt.capability.speaker_diarization", kTag, false, &diarization))
    return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!words) m.caps.timestamp_granularity = TRANSCRIBE_TIMESTAMPS_NONE;
  if (diarization) m.features |= 1ull << TRANSCRIBE_FEATURE_DIARIZATION;
  else m.features &= ~(1ull << TRANSCRIBE_FEATURE_DIARIZATION);
  if (read_language_lists(g, &m) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (int32_t st = m.tok.load(g)) return st == 4 ? TRANSCRIBE_ERR_GGUF_LOAD : static_cast<transcribe_status>(st);
  if (gguf_get_string_or(g, "tokenizer.chat_template", kTag, "", &m.chat_template)) return TRANSCRIBE_ERR_GGUF_LOAD;
  const std::pair<const char*, int32_t*> required[] = {
      {"<|audio|>", &m.roles.audio}, {"<|end_of_text|>", &m.roles.end_of_text}, {"<|pad|>", &m.roles.pad}};
  for (const auto& [piece, slot] : required) {
    *slot = m.tok.find_token(piece);
    if (*slot < 0) return fail("granite: tokenizer missing required piece \"%s\"", piece);
  }
  m.roles.start_of_role = m.tok.find_token("<|start_of_role|>");
  m.roles.end_of_role = m.tok.find_token("<|end_of_role|>");
  HParams& hp = m.hp;
  if (transcribe_status st = read_hparams(g, hp)) return st;
  m.caps.max_audio_ms = max_audio_ms(hp.window_size, hp.downsample_rate, hp.fe_hop_length, hp.fe_sample_rate,
                                     hp.max_position_embeddings, 320);
  m.context_budget = context_budget(hp.window_size, hp.downsample_rate, hp.fe_hop_length, hp.fe_sample_rate,
                                    hp.max_position_embeddings, 64,
                                    int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim * hp.dec_n_layers * 2);
  hp.bos_id = m.tok.bos_id();
  hp.eos_id = m.tok.eos_id();
  hp.pad_id = m.roles.pad;
  hp.tokenizer_vocab = m.tok.n_tokens();
  if (hp.vocab_size != hp.tokenizer_vocab)
    return fail("granite: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.tokenizer_vocab, hp.vocab_size);
  if (hp.eos_id < 0) return fail("granite: tokenizer has no eos_token_id");
  if (hp.eos_id >= hp.tokenizer_vocab)
    return fail("granite: eos_token_id %d is outside the vocabulary (%d pieces)", hp.eos_id, hp.tokenizer_vocab);

  FrontendConfig fc;
  fc.sample_rate = hp.fe_sample_rate;
  fc.num_mels = hp.fe_num_mels;
  fc.n_fft = hp.fe_n_fft;
  fc.win_length = hp.fe_win_length;
  fc.hop_length = hp.fe_hop_length;
  fc.pre_emphasis = hp.fe_pre_emphasis;
  fc.f_min = hp.fe_f_min;
  fc.f_max = hp.fe_f_max;
  fc.pad_mode = hp.fe_pad_mode;
  fc.window = hp.fe_window;
  fc.normalize = hp.fe_normalize;
  const size_t n_bins = static_cast<size_t>(hp.fe_n_fft / 2 + 1);
  if (read_tensor_f32(g, info->path.c_str(), "frontend.mel_filterbank", static_cast<size_t>(hp.fe_num_mels) * n_bins, kTag,
                      &fc.mel_filterbank) > 1 ||
      read_tensor_f32(g, info->path.c_str(), "frontend.window", static_cast<size_t>(hp.fe_win_length), kTag,
                      &fc.window_samples) > 1)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  m.frontend.emplace(std::move(fc));

  if (transcribe_status st = load_backends_and_weights(m, info->path.c_str(), params, kTag,
      [&](ggml_context* ctx) { return bind_weights(ctx, hp, m.w); }))
    return st;
  if (transcribe_status st = fuse_batch_norm(m.w.enc, m.hp.enc_hidden * m.hp.conv_expansion, m.backends.cpu(), m.bn_ctx,
                                               m.bn_buffer, kTag))
    return st;
  speechlm::DecoderShape shape = speechlm::dec_keys_shape(hp);
  shape.embed_scale = hp.embedding_multiplier;
  shape.logit_scale = hp.logits_scaling > 0 ? 1.0f / hp.logits_scaling : 1.0f;
  shape.attn_scale = hp.attention_multiplier;
  shape.residual_scale = hp.residual_multiplier;
  if (transcribe_status st = speechlm::adopt_decoder(m.backends.primary, shape, m.w.dec, m.packed_ffn, kTag, m.lm))
    return st;
  m.lm.w.output = m.w.output;
  m.lm.w.token_embd = m.w.token_embd;
  m.lm.w.output_norm = m.w.output_norm;
  return TRANSCRIBE_OK;
}

const transcribe_arch_ops kOps = {
    "granite_speech", &load,   &session_init, &run,    &run_batch, nullptr,   nullptr,
    nullptr,          nullptr, nullptr,       nullptr, &validate_run,
};

TRANSCRIBE_REGISTER_ARCH(kOps);

}  // namespace

const transcribe_arch_ops* granite_ops() { return &kOps; }

transcribe_status fuse_batch_norm(std::vector<EncoderLayer>& layers, int E, ggml_backend_t cpu, ggml_context*& ctx,
                                  ggml_backend_buffer_t& buffer, const char* tag) {
  const size_t L = layers.size();
  if (L == 0) return TRANSCRIBE_OK;
  ggml_init_params ip{ggml_tensor_overhead() * 2 * L + 256, nullptr, true};
  ctx = ggml_init(ip);
  if (ctx == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: BatchNorm-fusion context allocation failed — out of memory.", tag);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  for (EncoderLayer& l : layers) {
    l.bn_scale = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, E);
    l.bn_shift = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, E);
  }
  buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  if (buffer == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: BatchNorm-fusion buffer allocation failed — out of memory.", tag);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  std::vector<float> g(E), b(E), mean(E), var(E), scale(E), shift(E);
  const size_t bytes = sizeof(float) * static_cast<size_t>(E);
  for (EncoderLayer& l : layers) {
    ggml_backend_tensor_get(l.bn_w, g.data(), 0, bytes);
    ggml_backend_tensor_get(l.bn_b, b.data(), 0, bytes);
    ggml_backend_tensor_get(l.bn_mean, mean.data(), 0, bytes);
    ggml_backend_tensor_get(l.bn_var, var.data(), 0, bytes);
    for (size_t c = 0; c < static_cast<size_t>(E); ++c) {
      scale[c] = g[c] / std::sqrt(var[c] + 1e-5f);
      shift[c] = std::fma(-mean[c], scale[c], b[c]);
    }
    ggml_backend_tensor_set(l.bn_scale, scale.data(), 0, bytes);
    ggml_backend_tensor_set(l.bn_shift, shift.data(), 0, bytes);
  }
  return TRANSCRIBE_OK;
}
bool register_granite_arch() { return register_arch(&kOps); }

namespace {

// Audio tokens per window of encoder frames.
int64_t tokens_per_window(int32_t window, int32_t downsample) {
  if (window >= 1 && downsample >= 1) return window / downsample;
  if (downsample < 1 && window >= 1) return 3;
  return 0;
}

}  // namespace

ContextBudget context_budget(int32_t window, int32_t downsample, int32_t hop, int32_t sample_rate, int32_t max_pos,
                             int32_t prompt_allowance, int64_t kv_elements) {
  const int64_t q = tokens_per_window(window, downsample);
  if (q <= 0 || hop < 1 || sample_rate < 1 || max_pos < 1) return {};
  return {true, max_pos, prompt_allowance, 256,
          static_cast<double>(window) / static_cast<double>(q) * 2.0 * hop * 1000.0 / sample_rate, kv_elements};
}

uint64_t max_audio_ms(int32_t window, int32_t downsample, int32_t hop, int32_t sample_rate, int32_t max_pos,
                      int32_t reserved) {
  const int64_t q = tokens_per_window(window, downsample);
  if (q <= 0 || hop < 1 || sample_rate < 1 || max_pos <= reserved) return 0;
  return static_cast<uint64_t>(static_cast<int64_t>(window) * hop * ((max_pos - reserved) / q) * 2000 / sample_rate);
}

transcribe_status load(const ModelFileInfo* info, const transcribe_model_load_params* params, transcribe_model** out) {
  return load_model<GraniteModel>(&kOps, out, [&](GraniteModel& m) { return load_into(m, info, params); });
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (model == nullptr || model->ops != &kOps) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto s = std::make_unique<GraniteSession>();
  speechlm::init_session(*s, model, params);
  s->enc_flash = false;
  s->dec_flash = true;
  apply_flash_attn_env(&s->enc_flash, &s->dec_flash);
  *out = s.release();
  return TRANSCRIBE_OK;
}

GraniteModel::~GraniteModel() {
  if (bn_ctx != nullptr) ggml_free(bn_ctx);
  guarded_buffer_free(bn_buffer);
  packed_ffn.reset();
  weights.release();
  backends.release();
}

GraniteSession::~GraniteSession() {
  kv.reset();
  kv_batch.reset();
  guarded_sched_free(sched);
  if (compute_ctx) ggml_free(compute_ctx);
}

}  // namespace transcribe::granite
