// Loading a canary model: the stt.canary.* keys and their checks, the special ids and the
// language table, the front end, the shared conformer encoder and the decoder's own tensor
// names. A failed step leaves nothing behind.
#include <set>

#include <gguf.h>

#include "engine/native/core/arch.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/encdec/canary/canary.hpp"

namespace transcribe::canary {
namespace {

using namespace family;
constexpr const char* kTag = "canary";

transcribe_status special_id(const gguf_context* g, const char* key, bool required, int32_t& out) {
  int32_t v = -1;
  const int r = gguf_get_opt_int(g, key, &v);
  if (r == 2)
    return fail(required ? "%s: special-token KV %s has wrong type" : "%s: optional special-token KV %s has wrong type",
                kTag, key);
  if (r == 0) {
    if (required) return fail("%s: required special-token KV missing: %s", kTag, key);
    return TRANSCRIBE_OK;
  }
  out = v;
  return TRANSCRIBE_OK;
}

transcribe_status read_hparams(const gguf_context* g, CanaryModel& m) {
  encdec::AedHParams& hp = m.hp;
  KeyReader r{g, kTag};
  encdec::read_encoder_keys(r, "stt.canary.", false, hp);
  bool unused = false;
  r.u32("stt.canary.decoder.n_layers", hp.dec_layers);
  r.u32("stt.canary.decoder.d_model", hp.dec_d_model);
  r.u32("stt.canary.decoder.n_heads", hp.dec_heads);
  r.u32("stt.canary.decoder.d_ff", hp.dec_d_ff);
  r.u32("stt.canary.decoder.max_position", hp.dec_max_pos);
  r.u32("stt.canary.decoder.vocab_size", hp.vocab);
  std::string act;
  r.str("stt.canary.decoder.activation", act);
  r.flag("stt.canary.decoder.pre_ln", true, unused);
  r.flag("stt.canary.decoder.learn_positional_encodings", false, unused);
  r.flag("stt.canary.decoder.encoder_decoder_proj", false, m.encoder_decoder_proj);
  r.str("stt.canary.tokenizer.prompt_format", m.prompt_format);
  r.flag("stt.canary.tokenizer.single_sp", false, m.single_sp);
  if (r.st) return r.st;
  CanarySpecial& s = m.special;
  const struct {
    const char* key;
    bool required;
    int32_t* field;
  } ids[] = {{"stt.canary.special.startoftranscript_id", true, &s.startoftranscript},
             {"stt.canary.special.endoftext_id", true, &s.endoftext},
             {"stt.canary.special.pad_id", true, &s.pad},
             {"stt.canary.special.startofcontext_id", false, &s.startofcontext},
             {"stt.canary.special.nospeech_id", false, &s.nospeech},
             {"stt.canary.special.pnc_id", false, &s.pnc},
             {"stt.canary.special.nopnc_id", false, &s.nopnc},
             {"stt.canary.special.itn_id", false, &s.itn},
             {"stt.canary.special.noitn_id", false, &s.noitn},
             {"stt.canary.special.timestamp_id", false, &s.timestamp},
             {"stt.canary.special.notimestamp_id", false, &s.notimestamp},
             {"stt.canary.special.diarize_id", false, &s.diarize},
             {"stt.canary.special.nodiarize_id", false, &s.nodiarize},
             {"stt.canary.special.spkchange_id", false, &s.spkchange},
             {"stt.canary.special.audioseparator_id", false, &s.audioseparator},
             {"stt.canary.special.transcribe_id", false, &s.transcribe},
             {"stt.canary.special.translate_id", false, &s.translate}};
  for (const auto& e : ids)
    if (auto st = special_id(g, e.key, e.required, *e.field)) return st;
  std::vector<std::string> candidates, list;
  if (gguf_get_opt_string_array(g, "stt.canary.tokenizer.lang_codes", &list) == 1)
    candidates.insert(candidates.end(), list.begin(), list.end());
  list.clear();
  if (gguf_get_opt_string_array(g, "general.languages", &list) == 1)
    candidates.insert(candidates.end(), list.begin(), list.end());
  std::set<std::string> seen;
  for (const std::string& code : candidates) {
    if (!seen.insert(code).second) continue;
    const std::string key = "stt.canary.special.lang." + code + "_id";
    int32_t id = -1;
    const int rr = gguf_get_opt_int(g, key.c_str(), &id);
    if (rr == 2) return fail("%s: %s wrong type", kTag, key.c_str());
    if (rr == 1) {
      m.lang_codes.push_back(code);
      m.lang_ids.push_back(id);
    }
  }
  if (gguf_get_opt_string_array(g, "stt.translation.pairs", &m.pairs) == 2)
    return fail("%s: stt.translation.pairs wrong type", kTag);
  encdec::AedFrontendNames fe;
  if (auto st = encdec::read_frontend_keys(r, hp, fe)) return st;

  if (hp.enc_layers < 1 || hp.enc_d_model < 1 || hp.enc_heads < 1 || hp.enc_d_ff < 1 || hp.conv_kernel < 1 ||
      hp.subsampling_factor < 1 || hp.subsampling_channels < 1)
    return fail("canary: encoder hparams must be positive");
  if (hp.enc_d_model % hp.enc_heads != 0)
    return fail("canary: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_heads);
  if (hp.dec_layers < 1 || hp.dec_d_model < 1 || hp.dec_heads < 1 || hp.dec_d_ff < 1 || hp.dec_max_pos < 1 ||
      hp.vocab < 1)
    return fail("canary: decoder hparams must be positive");
  if (hp.dec_d_model % hp.dec_heads != 0)
    return fail("canary: decoder d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_heads);
  if (act != "relu" && act != "silu" && act != "swish")
    return fail("canary: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)", act.c_str());
  hp.relu = act == "relu";
  // The cross-attention reads the encoder output at the decoder's width.
  if (!m.encoder_decoder_proj && hp.enc_d_model != hp.dec_d_model)
    return fail("canary: encoder d_model (%d) != decoder d_model (%d) without stt.canary.decoder.encoder_decoder_proj",
                hp.enc_d_model, hp.dec_d_model);
  // Every id a prompt is made of indexes the embedding.
  for (const auto& e : ids)
    if (*e.field >= hp.vocab || *e.field < -1)
      return fail("canary: %s (%d) is outside the vocabulary (%d)", e.key, *e.field, hp.vocab);
  for (size_t i = 0; i < m.lang_ids.size(); ++i)
    if (m.lang_ids[i] < 0 || m.lang_ids[i] >= hp.vocab)
      return fail("canary: language '%s' id (%d) is outside the vocabulary (%d)", m.lang_codes[i].c_str(), m.lang_ids[i],
                  hp.vocab);
  if (fe.type != "mel") return fail("canary: unsupported frontend type \"%s\" (only \"mel\")", fe.type.c_str());
  if (fe.window != "hann") return fail("canary: unsupported frontend window \"%s\" (only \"hann\")", fe.window.c_str());
  if (fe.normalize != "per_feature") return fail("canary: unsupported frontend normalize \"%s\"", fe.normalize.c_str());
  if (hp.n_fft < 1 || (hp.n_fft & (hp.n_fft - 1)) != 0 || hp.n_fft > 16384)
    return fail("canary: frontend n_fft (%d) must be a power of 2", hp.n_fft);
  // A hop of 0 would load and then divide every run's frame count by zero in the front end.
  if (hp.num_mels < 1 || hp.sample_rate < 1 || hp.win_length < 1 || hp.win_length > hp.n_fft || hp.hop_length < 1)
    return fail("canary: frontend dimensions must be positive (win_length at most n_fft)");
  // The filter bank is num_mels x (n_fft / 2 + 1) floats: a damaged count must not size it.
  if (hp.num_mels > 1024) return fail("canary: stt.frontend.num_mels=%d exceeds 1024", hp.num_mels);
  if (hp.pad_mode != "reflect" && hp.pad_mode != "constant")
    return fail("canary: unsupported frontend pad_mode \"%s\"", hp.pad_mode.c_str());
  if (m.prompt_format != "canary" && m.prompt_format != "canary2")
    return fail("canary: unsupported prompt_format \"%s\" (only \"canary\" and \"canary2\")", m.prompt_format.c_str());
  return TRANSCRIBE_OK;
}

transcribe_status bind_weights(ggml_context* ctx, CanaryModel& m) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const encdec::AedHParams& hp = m.hp;
  encdec::AedWeights& w = m.w;
  Binder b{ctx, kTag};
  encdec::bind_encoder(b, hp, ctx, w);
  const int64_t E = hp.enc_d_model, D = hp.dec_d_model, G = hp.dec_d_ff, P = hp.dec_max_pos, V = hp.vocab;
  if (m.encoder_decoder_proj) {
    w.proj_w = b.get("enc.proj.weight", kMatrix, {E, D});
    w.proj_b = b.get("enc.proj.bias", kF32, {D});
  }
  if (!b.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  w.token_embd = ggml_get_tensor(ctx, "dec.embed.token.weight");
  if (w.token_embd == nullptr) return fail("canary: missing tensor \"dec.embed.token.weight\"");
  if (w.token_embd->ne[0] != D || w.token_embd->ne[1] != V || w.token_embd->ne[2] != 1 || w.token_embd->ne[3] != 1)
    return fail("canary: dec.embed.token.weight shape [%lld,%lld] expected [%lld,%lld]",
                static_cast<long long>(w.token_embd->ne[0]), static_cast<long long>(w.token_embd->ne[1]),
                static_cast<long long>(D), static_cast<long long>(V));
  w.pos_enc = b.get("dec.embed.pos_enc", kF32, {D, P});
  w.embed_norm_w = b.get("dec.embed.norm.weight", kF32, {D});
  w.embed_norm_b = b.get("dec.embed.norm.bias", kF32, {D});
  static constexpr encdec::AedDecoderNames kNames{"dec.layer.", "norm1", "norm2", "norm3", "o", "ffn.up", "ffn.down"};
  if (auto st = encdec::bind_decoder_layers(b, hp, D, G, kNames, w)) return st;
  w.final_norm_w = b.get("dec.norm.weight", kF32, {D});
  w.final_norm_b = b.get("dec.norm.bias", kF32, {D});
  w.head_w = b.get("dec.head.weight", kMatrix, {D, V});
  w.head_b = b.get("dec.head.bias", kF32, {V});
  return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status load_into(CanaryModel& m, const ModelFileInfo* info, const transcribe_model_load_params* params) {
  const gguf_context* g = info->gguf;
  m.variant = info->variant.empty() ? "canary" : info->variant;
  m.caps.sample_rate = 16000;
  m.caps.timestamp_granularity = TRANSCRIBE_TIMESTAMPS_NONE;
  m.caps.translate = 1;
  m.features |= 0x18;
  set_languages(&m, {});
  if (read_capability_flags(g, &m.caps) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (read_language_lists(g, &m) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  m.caps.streaming = 0;
  if (int32_t st = m.tok.load(g)) return st == 4 ? TRANSCRIBE_ERR_GGUF_LOAD : static_cast<transcribe_status>(st);
  if (auto st = read_hparams(g, m)) return st;
  m.caps.max_audio_ms = encdec::compute_max_audio_ms(m.hp);
  if (m.tok.n_tokens() > 0 && m.tok.n_tokens() != m.hp.vocab)
    return fail("canary: tokenizer vocab (%d) != stt.canary.decoder.vocab_size (%d)", m.tok.n_tokens(), m.hp.vocab);
  m.eos_id = m.tok.eos_id() >= 0 ? m.tok.eos_id() : m.special.endoftext;
  if (m.eos_id < 0) return fail("canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id — regenerate GGUF");
  if (auto st = encdec::init_frontend(m, info, kTag)) return st;
  if (auto st = load_backends_and_weights(m, info->path.c_str(), params, kTag,
      [&](ggml_context* ctx) { return bind_weights(ctx, m); }, {},
      [&m](const ggml_tensor* t) { return encdec::read_once_pointwise(m, t); }))
    return st;
  if (auto st = encdec::fold_batch_norm(m)) return st;
  encdec::hold_encoder_weights(m);
  return encdec::promote_pointwise_convs(m, kTag);
}

}  // namespace

transcribe_status load(const ModelFileInfo* info, const transcribe_model_load_params* params, transcribe_model** out) {
  if (info == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  return load_model<CanaryModel>(canary_ops(), out, [&](CanaryModel& m) { return load_into(m, info, params); });
}

}  // namespace transcribe::canary
