// Loading a cohere_asr model: the stt.cohere.* keys and their checks, the front end, the
// shared conformer encoder with its projection, and the decoder in this family's names. The
// logits reuse the token embedding with a bias of their own.

#include <gguf.h>

#include "engine/native/core/log.hpp"
#include "engine/native/encdec/cohere/cohere.hpp"

namespace transcribe::cohere {
namespace {

using namespace family;
constexpr const char* kTag = "cohere";

transcribe_status read_hparams(const gguf_context* g, encdec::AedHParams& hp) {
  KeyReader r{g, kTag};
  encdec::read_encoder_keys(r, "stt.cohere.", true, hp);
  bool unused = false;
  r.u32("stt.cohere.decoder.n_layers", hp.dec_layers);
  r.u32("stt.cohere.decoder.hidden_size", hp.dec_d_model);
  r.u32("stt.cohere.decoder.n_heads", hp.dec_heads);
  r.u32("stt.cohere.decoder.inner_size", hp.dec_d_ff);
  r.u32("stt.cohere.decoder.max_seq_len", hp.dec_max_pos);
  std::string act;
  r.str("stt.cohere.decoder.activation", act);
  int32_t start = 0;
  r.u32("stt.cohere.decoder_start_token_id", start);
  r.flag("stt.cohere.head.log_softmax", true, hp.log_softmax);
  r.flag("stt.cohere.head.tied_weights", true, unused);
  encdec::AedFrontendNames fe;
  if (auto st = encdec::read_frontend_keys(r, hp, fe)) return st;
  if (hp.enc_layers < 1 || hp.enc_d_model < 1 || hp.enc_heads < 1 || hp.enc_d_ff < 1 || hp.conv_kernel < 1 ||
      hp.subsampling_factor < 1 || hp.subsampling_channels < 1)
    return fail("cohere: encoder hparams must be positive");
  if (hp.enc_d_model % hp.enc_heads != 0)
    return fail("cohere: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_heads);
  if (hp.dec_layers < 1 || hp.dec_d_model < 1 || hp.dec_heads < 1 || hp.dec_d_ff < 1 || hp.dec_max_pos < 1)
    return fail("cohere: decoder hparams must be positive");
  if (hp.dec_d_model % hp.dec_heads != 0)
    return fail("cohere: decoder hidden (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_heads);
  if (act != "relu" && act != "silu" && act != "swish")
    return fail("cohere: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)", act.c_str());
  hp.relu = act == "relu";
  if (hp.num_mels < 1 || hp.sample_rate < 1 || hp.n_fft < 1 || hp.win_length < 1 || hp.hop_length < 1)
    return fail("cohere: frontend dimensions must be positive");
  if (hp.win_length > hp.n_fft) return fail("cohere: frontend win_length (%d) > n_fft (%d)", hp.win_length, hp.n_fft);
  // The filter bank is num_mels x (n_fft / 2 + 1) floats: a damaged count must not size it.
  if (hp.num_mels > 1024) return fail("cohere: stt.frontend.num_mels=%d exceeds 1024", hp.num_mels);
  if (!(hp.f_min >= 0) || !(hp.f_max > hp.f_min))
    return fail("cohere: frontend mel band invalid: f_min=%f f_max=%f", static_cast<double>(hp.f_min),
                static_cast<double>(hp.f_max));
  if (fe.type != "mel") return fail("cohere: unsupported frontend type \"%s\" (only \"mel\")", fe.type.c_str());
  if (fe.window != "hann")
    return fail("cohere: unsupported frontend window \"%s\" (only \"hann\" is implemented)", fe.window.c_str());
  if (fe.normalize != "per_feature")
    return fail("cohere: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                fe.normalize.c_str());
  if ((hp.n_fft & (hp.n_fft - 1)) != 0 || hp.n_fft > 16384)
    return fail("cohere: frontend n_fft (%d) must be a power of 2", hp.n_fft);
  if (hp.pad_mode != "reflect" && hp.pad_mode != "constant")
    return fail("cohere: unsupported frontend pad_mode \"%s\" (only \"reflect\" and \"constant\" are implemented)",
                hp.pad_mode.c_str());
  return TRANSCRIBE_OK;
}

transcribe_status bind_weights(ggml_context* ctx, CohereModel& m) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  encdec::AedHParams& hp = m.hp;
  encdec::AedWeights& w = m.w;
  Binder b{ctx, kTag};
  encdec::bind_encoder(b, hp, ctx, w);
  const int64_t D = hp.enc_d_model, E = hp.dec_d_model, G = hp.dec_d_ff, L = hp.dec_max_pos;
  w.proj_w = b.get("enc_dec_proj.weight", kMatrix, {D, E});
  w.proj_b = b.get("enc_dec_proj.bias", kF32, {E});
  if (!b.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  w.token_embd = ggml_get_tensor(ctx, "dec.embed.token.weight");
  if (w.token_embd == nullptr) return fail("cohere: missing tensor \"dec.embed.token.weight\"");
  if (w.token_embd->ne[0] != E)
    return fail("cohere: dec.embed.token.weight ne[0]=%lld, expected %lld", static_cast<long long>(w.token_embd->ne[0]),
                static_cast<long long>(E));
  const int64_t V = w.token_embd->ne[1];
  hp.vocab = static_cast<int32_t>(V);
  w.pos_enc = b.get("dec.embed.pos_enc", kF32, {E, L});
  w.embed_norm_w = b.get("dec.embed.norm.weight", kF32, {E});
  w.embed_norm_b = b.get("dec.embed.norm.bias", kF32, {E});
  static constexpr encdec::AedDecoderNames kNames{"dec.blocks.", "norm_self", "norm_cross", "norm_ff", "out",
                                                  "ff.dense_in", "ff.dense_out"};
  if (auto st = encdec::bind_decoder_layers(b, hp, E, G, kNames, w)) return st;
  w.final_norm_w = b.get("dec.final_norm.weight", kF32, {E});
  w.final_norm_b = b.get("dec.final_norm.bias", kF32, {E});
  w.head_w = nullptr;
  w.head_b = b.get("head.bias", kF32, {V});
  return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status load_into(CohereModel& m, const ModelFileInfo* info, const transcribe_model_load_params* params) {
  const gguf_context* g = info->gguf;
  m.variant = info->variant.empty() ? "cohere-asr" : info->variant;
  m.caps.sample_rate = 16000;
  m.caps.timestamp_granularity = TRANSCRIBE_TIMESTAMPS_NONE;
  m.caps.translate = 0;
  m.features |= 0x08;
  set_languages(&m, {});
  if (read_capability_flags(g, &m.caps) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (read_language_lists(g, &m) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  m.caps.streaming = 0;
  if (int32_t st = m.tok.load(g)) return st == 4 ? TRANSCRIBE_ERR_GGUF_LOAD : static_cast<transcribe_status>(st);
  if (auto st = read_hparams(g, m.hp)) return st;
  m.caps.max_audio_ms = encdec::compute_max_audio_ms(m.hp);
  m.eos_id = m.tok.eos_id();
  if (m.eos_id < 0) return fail("cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter");
  if (auto st = encdec::init_frontend(m, info, kTag)) return st;
  if (auto st = load_backends_and_weights(m, info->path.c_str(), params, kTag,
      [&](ggml_context* ctx) { return bind_weights(ctx, m); }, {},
      [&m](const ggml_tensor* t) { return encdec::read_once_pointwise(m, t); }))
    return st;
  if (auto st = encdec::fold_batch_norm(m)) return st;
  encdec::hold_encoder_weights(m);
  encdec::fuse_q_bias(m, kTag);
  return encdec::promote_pointwise_convs(m, kTag);
}

}  // namespace

transcribe_status load(const ModelFileInfo* info, const transcribe_model_load_params* params, transcribe_model** out) {
  if (info == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  return load_model<CohereModel>(cohere_ops(), out, [&](CohereModel& m) { return load_into(m, info, params); });
}

}  // namespace transcribe::cohere
