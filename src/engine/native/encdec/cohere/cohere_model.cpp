// Loading a cohere_asr model: the stt.cohere.* keys and their checks, the front end, the
// shared conformer encoder with its projection, and the decoder in this family's names. The
// logits reuse the token embedding with a bias of their own.
#include <memory>

#include <gguf.h>

#include "engine/native/core/log.hpp"
#include "engine/native/encdec/cohere/cohere.hpp"

namespace transcribe::cohere {
namespace {

using namespace family;
constexpr const char* kTag = "cohere";

transcribe_status read_hparams(const gguf_context* g, encdec::AedHParams& hp) {
  KeyReader r{g, kTag};
  r.u32("stt.cohere.encoder.n_layers", hp.enc_layers);
  r.u32("stt.cohere.encoder.d_model", hp.enc_d_model);
  r.u32("stt.cohere.encoder.n_heads", hp.enc_heads);
  r.u32("stt.cohere.encoder.d_ff", hp.enc_d_ff);
  r.u32("stt.cohere.encoder.conv_kernel", hp.conv_kernel);
  r.u32("stt.cohere.encoder.subsampling_factor", hp.subsampling_factor);
  r.u32("stt.cohere.encoder.subsampling_channels", hp.subsampling_channels);
  r.u32("stt.cohere.encoder.pos_emb_max_len", hp.pos_emb_max_len);
  bool unused = false;
  r.flag("stt.cohere.encoder.use_bias", true, unused);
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
  std::string type, window, normalize;
  float dither = 0;
  r.str("stt.frontend.type", type);
  r.u32("stt.frontend.num_mels", hp.num_mels);
  r.u32("stt.frontend.sample_rate", hp.sample_rate);
  r.u32("stt.frontend.n_fft", hp.n_fft);
  r.u32("stt.frontend.win_length", hp.win_length);
  r.u32("stt.frontend.hop_length", hp.hop_length);
  r.str("stt.frontend.window", window);
  r.str("stt.frontend.normalize", normalize);
  r.f32("stt.frontend.dither", dither);
  r.f32("stt.frontend.pre_emphasis", hp.pre_emphasis);
  r.f32("stt.frontend.f_min", hp.f_min);
  r.f32("stt.frontend.f_max", hp.f_max);
  if (r.st) return r.st;
  if (auto st = gguf_get_string_or(g, "stt.frontend.pad_mode", kTag, "reflect", &hp.pad_mode)) return st;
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
  if (type != "mel") return fail("cohere: unsupported frontend type \"%s\" (only \"mel\")", type.c_str());
  if (window != "hann") return fail("cohere: unsupported frontend window \"%s\" (only \"hann\" is implemented)", window.c_str());
  if (normalize != "per_feature")
    return fail("cohere: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)", normalize.c_str());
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
  w.dec.assign(static_cast<size_t>(layers_within(ctx, hp.dec_layers)), {});
  if (w.dec.size() != static_cast<size_t>(hp.dec_layers))
    return fail("cohere: %d decoder layers exceed the file's tensors", hp.dec_layers);
  auto attn = [&](encdec::AedAttention& a, const std::string& p) {
    a.q_w = b.get(p + "q.weight", kMatrix, {E, E});
    a.q_b = b.get(p + "q.bias", kF32, {E});
    a.k_w = b.get(p + "k.weight", kMatrix, {E, E});
    a.k_b = b.get(p + "k.bias", kF32, {E});
    a.v_w = b.get(p + "v.weight", kMatrix, {E, E});
    a.v_b = b.get(p + "v.bias", kF32, {E});
    a.o_w = b.get(p + "out.weight", kMatrix, {E, E});
    a.o_b = b.get(p + "out.bias", kF32, {E});
  };
  for (size_t i = 0; i < w.dec.size() && b.ok; ++i) {
    encdec::AedDecoderLayer& l = w.dec[i];
    const std::string p = "dec.blocks." + std::to_string(i) + ".";
    l.norm1_w = b.get(p + "norm_self.weight", kF32, {E});
    l.norm1_b = b.get(p + "norm_self.bias", kF32, {E});
    attn(l.self_attn, p + "self_attn.");
    l.norm2_w = b.get(p + "norm_cross.weight", kF32, {E});
    l.norm2_b = b.get(p + "norm_cross.bias", kF32, {E});
    attn(l.cross_attn, p + "cross_attn.");
    l.norm3_w = b.get(p + "norm_ff.weight", kF32, {E});
    l.norm3_b = b.get(p + "norm_ff.bias", kF32, {E});
    l.up_w = b.get(p + "ff.dense_in.weight", kMatrix, {E, G});
    l.up_b = b.get(p + "ff.dense_in.bias", kF32, {G});
    l.down_w = b.get(p + "ff.dense_out.weight", kMatrix, {G, E});
    l.down_b = b.get(p + "ff.dense_out.bias", kF32, {E});
  }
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
  if (auto st = encdec::load_weights_and_backends(m, info, params, kTag)) return st;
  if (auto st = bind_weights(m.weights.ctx, m)) return st;
  return encdec::fold_batch_norm(m);
}

}  // namespace

transcribe_status load(const ModelFileInfo* info, const transcribe_model_load_params* params, transcribe_model** out) {
  if (info == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t t0 = now_us();
  auto m = std::make_unique<CohereModel>();
  m->ops = cohere_ops();
  if (auto st = load_into(*m, info, params)) return st;
  m->load_us = now_us() - t0;
  *out = m.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::cohere
