// Loading a voxtral model: capability defaults, keys and their relations, the tokenizer and
// its control pieces, every file-given token id checked against the vocabulary, the front end,
// the weights by name with type and shape checks, and the fused gate/up matrices.
#include <memory>

#include "engine/native/core/arch.hpp"
#include "engine/native/core/family_support.hpp"
#include "engine/native/core/gguf_keys.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/speechlm/voxtral/voxtral.hpp"

namespace transcribe::voxtral {
namespace {

using namespace family;
constexpr const char* kTag = "voxtral";

transcribe_status load_into(VoxtralModel& m, const ModelFileInfo* info, const transcribe_model_load_params* params) {
  const gguf_context* g = info->gguf;
  m.variant = info->variant.empty() ? "voxtral-mini-3b-2507" : info->variant;
  set_capability_defaults(m);
  set_languages(&m, {});
  if (read_capability_flags(g, &m.caps) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (read_language_lists(g, &m) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  m.caps.streaming = 0;
  if (int32_t st = m.tok.load(g)) return st == 4 ? TRANSCRIBE_ERR_GGUF_LOAD : static_cast<transcribe_status>(st);
  if (transcribe_status st = read_hparams(g, m.hp)) return st;
  m.caps.max_audio_ms = max_audio_ms(m.hp);
  m.hp.n_pieces = m.tok.n_tokens();
  m.hp.bos_id = m.tok.bos_id();
  m.hp.eos_id = m.tok.eos_id();
  if (m.hp.n_pieces != m.hp.dec.vocab)
    return fail("voxtral: tokenizer vocab (%d) != decoder vocab_size (%d)", m.hp.n_pieces, m.hp.dec.vocab);
  if (m.hp.eos_id < 0) return fail("voxtral: GGUF tokenizer has no eos_token_id");
  if (transcribe_status st = find_control_tokens(m.tok, m.ids)) return st;
  for (const auto& [what, id] : {std::pair{"audio_token_id", m.hp.audio_token_id}, std::pair{"bos_token_id", m.ids.bos},
                                 std::pair{"eos_token_id", m.ids.eos}})
    if (transcribe_status st = speechlm::check_token_id(kTag, what, id, m.hp.n_pieces)) return st;
  if (transcribe_status st = speechlm::make_frontend(*info, m.hp.fe, kTag, m.frontend)) return st;
  if (transcribe_status st = load_backends_and_weights(m, info->path.c_str(), params, kTag,
      [&](ggml_context* ctx) { return bind_weights(ctx, m.hp, m.w); }))
    return st;
  return speechlm::pack_decoder(m.backends.primary, m.hp.dec, m.w.dec, m.packed, kTag);
}

const transcribe_arch_ops kOps = {
    "voxtral", &load, &session_init, &run, &run_batch, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

TRANSCRIBE_REGISTER_ARCH(kOps);

}  // namespace

const transcribe_arch_ops* voxtral_ops() { return &kOps; }
bool register_voxtral_arch() { return register_arch(&kOps); }

void set_capability_defaults(transcribe_model& m) {
  m.caps.sample_rate = 16000;
  m.caps.timestamp_granularity = TRANSCRIBE_TIMESTAMPS_NONE;
  m.caps.translate = 1;
  m.caps.lang_detect = 0;
  m.features |= 0x09;
}

transcribe_status read_hparams(const gguf_context* g, VoxtralHParams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  KeyReader r{g, kTag};
  r.u32("stt.voxtral.encoder.n_layers", hp.enc_n_layers);
  r.u32("stt.voxtral.encoder.d_model", hp.enc_d_model);
  r.u32("stt.voxtral.encoder.n_heads", hp.enc_n_heads);
  r.u32("stt.voxtral.encoder.head_dim", hp.enc_head_dim);
  r.u32("stt.voxtral.encoder.ffn_dim", hp.enc_ffn_dim);
  r.u32("stt.voxtral.encoder.num_mel_bins", hp.num_mel_bins);
  r.u32("stt.voxtral.encoder.max_source_positions", hp.max_source_positions);
  r.str("stt.voxtral.encoder.activation", hp.enc_activation);
  r.u32("stt.voxtral.projector.downsample_factor", hp.downsample_factor);
  r.u32("stt.voxtral.projector.input_dim", hp.proj_input_dim);
  r.str("stt.voxtral.projector.hidden_act", hp.proj_hidden_act);
  speechlm::DecoderShape& d = hp.dec;
  r.u32("stt.voxtral.decoder.n_layers", d.n_layers);
  r.u32("stt.voxtral.decoder.hidden_size", d.hidden);
  r.u32("stt.voxtral.decoder.intermediate_size", d.intermediate);
  r.u32("stt.voxtral.decoder.n_heads", d.n_heads);
  r.u32("stt.voxtral.decoder.n_kv_heads", d.n_kv_heads);
  r.u32("stt.voxtral.decoder.head_dim", d.head_dim);
  r.str("stt.voxtral.decoder.hidden_act", hp.dec_hidden_act);
  r.f32("stt.voxtral.decoder.rms_norm_eps", d.rms_eps);
  r.f32("stt.voxtral.decoder.rope_theta", d.rope_theta);
  r.u32("stt.voxtral.decoder.max_position_embeddings", d.max_pos);
  r.flag("stt.voxtral.decoder.tie_word_embeddings", false, hp.tie_word_embeddings);
  r.u32("stt.voxtral.decoder.vocab_size", d.vocab);
  r.u32("stt.voxtral.audio_token_id", hp.audio_token_id);
  if (r.st) return r.st;
  if (transcribe_status st = speechlm::read_frontend_keys(g, kTag, hp.fe)) return st;
  if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1 || hp.num_mel_bins < 1 ||
      hp.max_source_positions < 1)
    return fail("voxtral: encoder hparams must be positive");
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return fail("voxtral: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  if (hp.enc_head_dim != hp.enc_d_model / hp.enc_n_heads)
    return fail("voxtral: encoder head_dim (%d) != d_model/n_heads (%d)", hp.enc_head_dim, hp.enc_d_model / hp.enc_n_heads);
  if (hp.downsample_factor < 1 || hp.proj_input_dim < 1) return fail("voxtral: projector hparams must be positive");
  if (static_cast<int64_t>(hp.proj_input_dim) != static_cast<int64_t>(hp.enc_d_model) * hp.downsample_factor)
    return fail("voxtral: projector input_dim (%d) != enc_d_model*downsample (%lld)", hp.proj_input_dim,
                static_cast<long long>(hp.enc_d_model) * hp.downsample_factor);
  if (hp.max_source_positions % hp.downsample_factor != 0)
    return fail("voxtral: max_source_positions (%d) not divisible by downsample (%d)", hp.max_source_positions,
                hp.downsample_factor);
  if (d.n_layers < 1 || d.hidden < 1 || d.n_heads < 1 || d.n_kv_heads < 1 || d.head_dim < 1 || d.intermediate < 1)
    return fail("voxtral: decoder hparams must be positive");
  if (d.n_heads % d.n_kv_heads != 0)
    return fail("voxtral: n_heads (%d) not divisible by n_kv_heads (%d)", d.n_heads, d.n_kv_heads);
  if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish")
    return fail("voxtral: unsupported decoder hidden_act \"%s\" (only silu/swish)", hp.dec_hidden_act.c_str());
  if (hp.enc_activation != "gelu")
    return fail("voxtral: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
  if (hp.proj_hidden_act != "gelu")
    return fail("voxtral: unsupported projector hidden_act \"%s\" (only gelu)", hp.proj_hidden_act.c_str());
  if (hp.fe.type != "mel") return fail("voxtral: unsupported frontend type \"%s\"", hp.fe.type.c_str());
  if (transcribe_status st = speechlm::check_decoder_shape(d, kTag)) return st;
  if (transcribe_status st = speechlm::check_frontend(hp.fe, kTag, hp.num_mel_bins)) return st;
  // Every window is encoded as exactly 2 x max_source_positions frames: another window size
  // could never run, and a damaged one must not size huge buffers.
  if (hp.max_source_positions > 65536)
    return fail("voxtral: max_source_positions=%d exceeds 65536", hp.max_source_positions);
  const int64_t S = hp.chunk_samples();
  if (S < 1 || S > int64_t{3600} * hp.fe.sample_rate)
    return fail("voxtral: window of %lld samples is outside 1 sample .. 1 hour", static_cast<long long>(S));
  if (hp.chunk_frames() != 2 * hp.max_source_positions)
    return fail("voxtral: window of %d mel frames != 2 x max_source_positions (%d)", hp.chunk_frames(),
                2 * hp.max_source_positions);
  if (S != int64_t{hp.chunk_frames()} * hp.fe.hop_length)
    return fail("voxtral: window of %lld samples != %d frames x hop %d", static_cast<long long>(S), hp.chunk_frames(),
                hp.fe.hop_length);
  return TRANSCRIBE_OK;
}

transcribe_status bind_weights(ggml_context* ctx, const VoxtralHParams& hp, VoxtralWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  Binder b{ctx, kTag};
  const int64_t d = hp.enc_d_model, M = hp.num_mel_bins, P = hp.max_source_positions, h = hp.dec.hidden;
  w.conv0_w = b.get("enc.conv.0.weight", kConv, {3, M, d});
  w.conv0_b = b.get("enc.conv.0.bias", kF32, {d});
  w.conv1_w = b.get("enc.conv.1.weight", kConv, {3, d, d});
  w.conv1_b = b.get("enc.conv.1.bias", kF32, {d});
  w.pos_emb = b.get("enc.pos_emb.weight", kF32, {d, P});
  w.ln_post_w = b.get("enc.ln_post.weight", kF32, {d});
  w.ln_post_b = b.get("enc.ln_post.bias", kF32, {d});
  if (!b.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (transcribe_status st = speechlm::bind_encoder_blocks(ctx, hp.enc_n_layers, d, hp.enc_ffn_dim, false, kTag, w.blocks))
    return st;
  w.proj_linear_1 = b.get("proj.linear_1.weight", kMatrix, {hp.proj_input_dim, h});
  w.proj_linear_2 = b.get("proj.linear_2.weight", kMatrix, {h, h});
  if (!b.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  speechlm::DecoderBinding opt;
  opt.qk_norm = false;
  opt.output_head = true;  // required whatever tie_word_embeddings says
  return speechlm::bind_decoder(ctx, hp.dec, opt, kTag, w.dec);
}

uint64_t max_audio_ms(const VoxtralHParams& hp) {
  const int64_t P = hp.max_source_positions, D = hp.downsample_factor;
  if (P <= 0 || D <= 0 || P < D || hp.fe.nb_max_frames <= 0 || hp.fe.hop_length <= 0 || hp.fe.sample_rate <= 0 ||
      hp.dec.max_pos <= 464)
    return 0;
  const uint64_t chunk_ms = static_cast<uint64_t>(hp.fe.nb_max_frames) * static_cast<uint64_t>(hp.fe.hop_length) *
                            1000u / static_cast<uint64_t>(hp.fe.sample_rate);
  return chunk_ms * static_cast<uint64_t>(hp.dec.max_pos - 464) / static_cast<uint64_t>(P / D);
}

transcribe_status find_control_tokens(const Tokenizer& tok, VoxtralControlIds& ids) {
  const std::pair<const char*, int32_t*> pieces[] = {
      {"[INST]", &ids.inst}, {"[BEGIN_AUDIO]", &ids.begin_audio}, {"[/INST]", &ids.inst_end}, {"[TRANSCRIBE]", &ids.transcribe}};
  for (const auto& [piece, slot] : pieces) {
    *slot = tok.find_token(piece);
    if (*slot < 0) return fail("voxtral: control token \"%s\" not in tokenizer", piece);
  }
  ids.bos = tok.bos_id();
  ids.eos = tok.eos_id();
  if (ids.bos < 0 || ids.eos < 0) return fail("voxtral: tokenizer missing bos/eos id");
  return TRANSCRIBE_OK;
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (model == nullptr || model->ops != voxtral_ops()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& m = *static_cast<VoxtralModel*>(model);
  auto s = std::make_unique<VoxtralSession>();
  speechlm::init_session(*s, model, params);
  s->enc_flash = s->dec_flash = true;
  apply_flash_attn_env(&s->enc_flash, &s->dec_flash);
  const auto& d = m.hp.dec;
  const int32_t initial = std::min(4096, d.max_pos);
  if (!causal_lm::kv_init(s->kv, m.backends.primary, initial, d.n_kv_heads, d.head_dim, d.n_layers,
                          s->kv_precision == 1 ? 0 : 1)) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "voxtral init_context: KV cache allocation failed (n_ctx=4096, %d kv-heads x %d head-dim x %d layers) "
               "\xE2\x80\x94 out of memory.",
               d.n_kv_heads, d.head_dim, d.n_layers);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  *out = s.release();
  return TRANSCRIBE_OK;
}

transcribe_status load(const ModelFileInfo* info, const transcribe_model_load_params* params, transcribe_model** out) {
  return load_model<VoxtralModel>(&kOps, out, [&](VoxtralModel& m) { return load_into(m, info, params); });
}

VoxtralModel::~VoxtralModel() {
  packed.reset();
  weights.release();
  backends.release();
}

VoxtralSession::~VoxtralSession() {
  kv.reset();
  kv_batched.reset();
  guarded_sched_free(sched);
  if (compute_ctx) ggml_free(compute_ctx);
}

}  // namespace transcribe::voxtral
