// Loading a moss model: capability defaults, keys, the file's prompt and digit token arrays
// (every id checked against the vocabulary), the front end, the weights by name with type and
// shape checks, and the fused gate/up matrices. A failed step leaves nothing behind.
#include <memory>

#include "engine/native/core/arch.hpp"
#include "engine/native/core/family_support.hpp"
#include "engine/native/core/gguf_keys.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/speechlm/moss/moss.hpp"

namespace transcribe::moss {
namespace {

using namespace family;
constexpr const char* kTag = "moss";
constexpr size_t kMaxPromptArray = 4096;

transcribe_status read_ids(const gguf_context* g, const char* key, std::vector<int32_t>& out) {
  const int r = gguf_get_opt_i32_array(g, key, &out);
  if (r == 0) return fail("moss: missing required KV %s", key);
  if (r == 2) return fail("moss: KV %s has wrong type (want i32 array)", key);
  if (out.empty()) return fail("moss: KV %s is an empty array", key);
  if (out.size() > kMaxPromptArray) return fail("moss: KV %s holds %zu entries (at most %zu)", key, out.size(), kMaxPromptArray);
  return TRANSCRIBE_OK;
}

transcribe_status load_into(MossModel& m, const ModelFileInfo* info, const transcribe_model_load_params* params) {
  const gguf_context* g = info->gguf;
  m.variant = info->variant.empty() ? "moss-transcribe-diarize" : info->variant;
  set_capability_defaults(m);
  set_languages(&m, {});
  if (read_capability_flags(g, &m.caps) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (read_language_lists(g, &m) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  m.caps.streaming = 0;
  if (int32_t st = m.tok.load(g)) return st == 4 ? TRANSCRIBE_ERR_GGUF_LOAD : static_cast<transcribe_status>(st);
  if (gguf_get_opt_string(g, "tokenizer.chat_template", &m.chat_template) == 2)
    log_printf(TRANSCRIBE_LOG_WARN, "%s: tokenizer.chat_template has wrong type; ignored", kTag);
  if (transcribe_status st = read_hparams(g, m.hp)) return st;
  m.n_vocab = m.tok.n_tokens();
  m.eos_id = m.tok.eos_id();
  if (m.n_vocab != m.hp.dec.vocab)
    return fail("moss: tokenizer vocab (%d) != decoder vocab_size (%d)", m.n_vocab, m.hp.dec.vocab);
  if (m.eos_id < 0) return fail("moss: GGUF tokenizer has no eos_token_id");
  for (const auto& [what, id] : {std::pair{"audio_token_id", m.hp.audio_token_id}, std::pair{"eos_token_id", m.eos_id}})
    if (transcribe_status st = speechlm::check_token_id(kTag, what, id, m.n_vocab)) return st;
  for (const auto& [what, list] : {std::pair{"stt.moss.prompt_prefix_tokens entry", &m.hp.prefix_tokens},
                                   std::pair{"stt.moss.prompt_suffix_tokens entry", &m.hp.suffix_tokens},
                                   std::pair{"stt.moss.digit_tokens entry", &m.hp.digit_tokens}})
    for (int32_t id : *list)
      if (transcribe_status st = speechlm::check_token_id(kTag, what, id, m.n_vocab)) return st;
  if (transcribe_status st = speechlm::make_frontend(*info, m.hp.fe, kTag, m.frontend)) return st;
  if (transcribe_status st = load_backends_and_weights(m, info->path.c_str(), params, kTag,
      [&](ggml_context* ctx) { return bind_weights(ctx, m.hp, m.w); }))
    return st;
  return speechlm::pack_decoder(m.backends.primary, m.hp.dec, m.w.dec, m.packed, kTag);
}

const transcribe_arch_ops kOps = {
    "moss", &load, &session_init, &run, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

TRANSCRIBE_REGISTER_ARCH(kOps);

}  // namespace

const transcribe_arch_ops* moss_ops() { return &kOps; }
bool register_moss_arch() { return register_arch(&kOps); }

void set_capability_defaults(transcribe_model& m) {
  m.caps.sample_rate = 16000;
  m.caps.timestamp_granularity = TRANSCRIBE_TIMESTAMPS_SEGMENT;
  m.caps.translate = 0;
  m.caps.lang_detect = 0;
  m.caps.max_audio_ms = 0;
  m.features |= 0x48;
}

transcribe_status read_hparams(const gguf_context* g, MossHParams& hp) {
  KeyReader r{g, kTag};
  r.u32("stt.moss.encoder.n_layers", hp.enc_n_layers);
  r.u32("stt.moss.encoder.d_model", hp.enc_d_model);
  r.u32("stt.moss.encoder.n_heads", hp.enc_n_heads);
  r.u32("stt.moss.encoder.ffn_dim", hp.enc_ffn_dim);
  r.u32("stt.moss.encoder.num_mel_bins", hp.num_mel_bins);
  r.u32("stt.moss.encoder.max_source_positions", hp.max_source_positions);
  r.str("stt.moss.encoder.activation", hp.enc_activation);
  r.u32("stt.moss.adaptor.input_dim", hp.adaptor_input_dim);
  r.u32("stt.moss.audio_merge_size", hp.audio_merge_size);
  speechlm::DecoderShape& d = hp.dec;
  r.u32("stt.moss.decoder.n_layers", d.n_layers);
  r.u32("stt.moss.decoder.hidden_size", d.hidden);
  r.u32("stt.moss.decoder.intermediate_size", d.intermediate);
  r.u32("stt.moss.decoder.n_heads", d.n_heads);
  r.u32("stt.moss.decoder.n_kv_heads", d.n_kv_heads);
  r.u32("stt.moss.decoder.head_dim", d.head_dim);
  r.str("stt.moss.decoder.hidden_act", hp.dec_hidden_act);
  r.f32("stt.moss.decoder.rms_norm_eps", d.rms_eps);
  r.f32("stt.moss.decoder.rope_theta", d.rope_theta);
  r.u32("stt.moss.decoder.max_position_embeddings", d.max_pos);
  r.flag("stt.moss.decoder.tie_word_embeddings", true, hp.tie_word_embeddings);
  r.u32("stt.moss.decoder.vocab_size", d.vocab);
  r.u32("stt.moss.audio_token_id", hp.audio_token_id);
  r.f32("stt.moss.audio_tokens_per_second", hp.audio_tokens_per_second);
  r.u32("stt.moss.time_marker_every_seconds", hp.time_marker_every_seconds);
  r.flag("stt.moss.enable_time_marker", true, hp.enable_time_marker);
  if (r.st) return r.st;
  if (transcribe_status st = read_ids(g, "stt.moss.prompt_prefix_tokens", hp.prefix_tokens)) return st;
  if (transcribe_status st = read_ids(g, "stt.moss.prompt_suffix_tokens", hp.suffix_tokens)) return st;
  if (transcribe_status st = read_ids(g, "stt.moss.digit_tokens", hp.digit_tokens)) return st;
  if (hp.digit_tokens.size() != 10)
    return fail("moss: stt.moss.digit_tokens must have 10 entries, got %zu", hp.digit_tokens.size());
  if (transcribe_status st = speechlm::read_frontend_keys(g, kTag, hp.fe)) return st;
  if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1 || hp.num_mel_bins < 1)
    return fail("moss: encoder hparams must be positive");
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return fail("moss: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  if (hp.enc_activation != "gelu")
    return fail("moss: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
  if (hp.audio_merge_size < 1 ||
      static_cast<int64_t>(hp.adaptor_input_dim) != static_cast<int64_t>(d.hidden) * hp.audio_merge_size)
    return fail("moss: adaptor_input_dim (%d) != dec_hidden (%d) * merge (%d)", hp.adaptor_input_dim, d.hidden,
                hp.audio_merge_size);
  if (d.hidden < 1 || d.n_layers < 1 || d.n_heads < 1 || d.n_kv_heads < 1 || d.head_dim < 1 || d.intermediate < 1)
    return fail("moss: decoder hparams must be positive");
  if (d.n_heads % d.n_kv_heads != 0)
    return fail("moss: n_heads (%d) not divisible by n_kv_heads (%d)", d.n_heads, d.n_kv_heads);
  if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish")
    return fail("moss: unsupported decoder hidden_act \"%s\" (only silu/swish)", hp.dec_hidden_act.c_str());
  if (hp.fe.type != "mel") return fail("moss: unsupported frontend type \"%s\"", hp.fe.type.c_str());
  if (!hp.tie_word_embeddings)
    return fail("moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)");
  // The adaptor stacks merge encoder frames into an input of width hidden x merge: the
  // encoder must be as wide as the decoder or every run fails.
  if (hp.enc_d_model != d.hidden)
    return fail("moss: encoder d_model (%d) != decoder hidden_size (%d); the adaptor needs equal widths", hp.enc_d_model,
                d.hidden);
  if (hp.max_source_positions < 1 || hp.max_source_positions > 65536)
    return fail("moss: encoder max_source_positions=%d must lie in 1..65536", hp.max_source_positions);
  if (transcribe_status st = speechlm::check_decoder_shape(d, kTag)) return st;
  if (transcribe_status st = speechlm::check_frontend(hp.fe, kTag, hp.num_mel_bins)) return st;
  const int64_t W = hp.window_samples();
  if (W < 1 || W > int64_t{3600} * hp.fe.sample_rate)
    return fail("moss: window of %lld samples is outside 1 sample .. 1 hour", static_cast<long long>(W));
  // A window whose frames the positional table cannot cover fails every run.
  if (W / hp.fe.hop_length / 2 > hp.max_source_positions)
    return fail("moss: window of %lld samples gives %lld encoder frames > max_source_positions (%d)",
                static_cast<long long>(W), static_cast<long long>(W / hp.fe.hop_length / 2), hp.max_source_positions);
  if (!(hp.audio_tokens_per_second > 0.0f) || hp.audio_tokens_per_second > 1e6f) hp.enable_time_marker = false;
  return TRANSCRIBE_OK;
}

transcribe_status bind_weights(ggml_context* ctx, const MossHParams& hp, MossWeights& w) {
  Binder b{ctx, kTag};
  const int64_t D = hp.enc_d_model, M = hp.num_mel_bins, S = hp.max_source_positions, A = hp.adaptor_input_dim,
                H = hp.dec.hidden;
  w.conv0_w = b.get("enc.conv.0.weight", kConv, {3, M, D});
  w.conv0_b = b.get("enc.conv.0.bias", kF32, {D});
  w.conv1_w = b.get("enc.conv.1.weight", kConv, {3, D, D});
  w.conv1_b = b.get("enc.conv.1.bias", kF32, {D});
  w.pos_emb = b.get("enc.pos_emb.weight", kF32, {D, S});
  w.final_norm_w = b.get("enc.final_norm.weight", kF32, {D});
  w.final_norm_b = b.get("enc.final_norm.bias", kF32, {D});
  if (!b.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (transcribe_status st = speechlm::bind_encoder_blocks(ctx, hp.enc_n_layers, D, hp.enc_ffn_dim, false, kTag, w.blocks))
    return st;
  w.fc1_w = b.get("adaptor.fc1.weight", kMatrix, {A, H});
  w.fc1_b = b.get("adaptor.fc1.bias", kF32, {H});
  w.fc2_w = b.get("adaptor.fc2.weight", kMatrix, {H, H});
  w.fc2_b = b.get("adaptor.fc2.bias", kF32, {H});
  w.norm_out_w = b.get("adaptor.norm_out.weight", kF32, {H});
  w.norm_out_b = b.get("adaptor.norm_out.bias", kF32, {H});
  if (!b.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  return speechlm::bind_decoder(ctx, hp.dec, speechlm::DecoderBinding{}, kTag, w.dec);
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (model == nullptr || model->ops != moss_ops()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& m = *static_cast<MossModel*>(model);
  auto s = std::make_unique<MossSession>();
  speechlm::init_session(*s, model, params);
  s->enc_flash = s->dec_flash = true;
  apply_flash_attn_env(&s->enc_flash, &s->dec_flash);
  const auto& d = m.hp.dec;
  if (!causal_lm::kv_init(s->kv, m.backends.primary, std::min(2048, d.max_pos), d.n_kv_heads, d.head_dim, d.n_layers,
                          s->kv_precision == 1 ? 0 : 1)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moss init_context: KV cache allocation failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  *out = s.release();
  return TRANSCRIBE_OK;
}

transcribe_status load(const ModelFileInfo* info, const transcribe_model_load_params* params, transcribe_model** out) {
  return load_model<MossModel>(&kOps, out, [&](MossModel& m) { return load_into(m, info, params); });
}

MossModel::~MossModel() {
  packed.reset();
  weights.release();
  backends.release();
}

MossSession::~MossSession() {
  kv.reset();
  guarded_sched_free(sched);
  if (compute_ctx) ggml_free(compute_ctx);
}

}  // namespace transcribe::moss
