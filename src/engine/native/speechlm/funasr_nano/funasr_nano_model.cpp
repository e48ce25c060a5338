// Loading a funasr_nano model: capability defaults, the tokenizer and the chat pieces, the keys
// and their relations, the weights by name with type and shape checks, the packed gate/up
// weights and the filter-bank front end. A failed step leaves nothing behind.
#include <cmath>
#include <memory>

#include <gguf.h>

#include "engine/native/core/arch.hpp"
#include "engine/native/core/family_support.hpp"
#include "engine/native/speechlm/funasr_nano/funasr_nano.hpp"

namespace transcribe::funasr_nano {
namespace {

using namespace family;

constexpr const char* kTag = "funasr_nano";
constexpr int kPromptAllowance = 48;

void bind_sanm_layer(Binder& b, const std::string& p, int64_t W, const HParams& hp, SanmLayerWeights& w) {
  const int64_t D = hp.enc_d_model, Fe = hp.enc_d_ff;
  w.norm1_w = b.get(p + ".norm_attn.weight", kF32, {W});
  w.norm1_b = b.get(p + ".norm_attn.bias", kF32, {W});
  w.qkv_w = b.get(p + ".attn.qkv.weight", kMatrix, {W, 3 * D});
  w.qkv_b = b.get(p + ".attn.qkv.bias", kF32, {3 * D});
  w.out_w = b.get(p + ".attn.out.weight", kMatrix, {D, D});
  w.out_b = b.get(p + ".attn.out.bias", kF32, {D});
  w.fsmn_w = b.get(p + ".attn.fsmn.weight", kConv, {hp.enc_kernel, 1, D});
  w.norm2_w = b.get(p + ".norm_ffn.weight", kF32, {D});
  w.norm2_b = b.get(p + ".norm_ffn.bias", kF32, {D});
  w.ff_w1 = b.get(p + ".ffn.fc1.weight", kMatrix, {D, Fe});
  w.ff_b1 = b.get(p + ".ffn.fc1.bias", kF32, {Fe});
  w.ff_w2 = b.get(p + ".ffn.fc2.weight", kMatrix, {Fe, D});
  w.ff_b2 = b.get(p + ".ffn.fc2.bias", kF32, {D});
}

transcribe_status bind_weights(ggml_context* ctx, const HParams& hp, Weights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  Binder b{ctx, kTag};
  const int64_t D = hp.enc_d_model, A = hp.ad_llm_dim, E = hp.dec_hidden;
  bind_sanm_layer(b, "enc.encoders0.0", hp.enc_d_input, hp, w.first);
  w.blocks.assign(static_cast<size_t>(layers_within(ctx, hp.enc_n_blocks - 1)), {});
  for (size_t i = 0; i < w.blocks.size(); ++i) bind_sanm_layer(b, "enc.encoders." + std::to_string(i), D, hp, w.blocks[i]);
  w.after_norm_w = b.get("enc.after_norm.weight", kF32, {D});
  w.after_norm_b = b.get("enc.after_norm.bias", kF32, {D});
  w.tp_blocks.assign(static_cast<size_t>(layers_within(ctx, hp.enc_tp_blocks)), {});
  for (size_t i = 0; i < w.tp_blocks.size(); ++i)
    bind_sanm_layer(b, "enc.tp_encoders." + std::to_string(i), D, hp, w.tp_blocks[i]);
  w.tp_norm_w = b.get("enc.tp_norm.weight", kF32, {D});
  w.tp_norm_b = b.get("enc.tp_norm.bias", kF32, {D});
  w.linear1_w = b.get("adaptor.linear1.weight", kMatrix, {hp.ad_encoder_dim, hp.ad_pre_ffn_dim});
  w.linear1_b = b.get("adaptor.linear1.bias", kF32, {hp.ad_pre_ffn_dim});
  w.linear2_w = b.get("adaptor.linear2.weight", kMatrix, {hp.ad_pre_ffn_dim, A});
  w.linear2_b = b.get("adaptor.linear2.bias", kF32, {A});
  w.adaptor.assign(static_cast<size_t>(layers_within(ctx, hp.ad_n_blocks)), {});
  for (size_t i = 0; i < w.adaptor.size(); ++i) {
    const std::string p = "adaptor.blocks." + std::to_string(i);
    AdaptorBlock& a = w.adaptor[i];
    a.norm_attn_w = b.get(p + ".norm_attn.weight", kF32, {A});
    a.norm_attn_b = b.get(p + ".norm_attn.bias", kF32, {A});
    a.q_w = b.get(p + ".attn.q.weight", kMatrix, {A, A});
    a.q_b = b.get(p + ".attn.q.bias", kF32, {A});
    a.k_w = b.get(p + ".attn.k.weight", kMatrix, {A, A});
    a.k_b = b.get(p + ".attn.k.bias", kF32, {A});
    a.v_w = b.get(p + ".attn.v.weight", kMatrix, {A, A});
    a.v_b = b.get(p + ".attn.v.bias", kF32, {A});
    a.out_w = b.get(p + ".attn.out.weight", kMatrix, {A, A});
    a.out_b = b.get(p + ".attn.out.bias", kF32, {A});
    a.norm_ffn_w = b.get(p + ".norm_ffn.weight", kF32, {A});
    a.norm_ffn_b = b.get(p + ".norm_ffn.bias", kF32, {A});
    a.fc1_w = b.get(p + ".ffn.fc1.weight", kMatrix, {A, hp.ad_block_ffn_dim});
    a.fc1_b = b.get(p + ".ffn.fc1.bias", kF32, {hp.ad_block_ffn_dim});
    a.fc2_w = b.get(p + ".ffn.fc2.weight", kMatrix, {hp.ad_block_ffn_dim, A});
    a.fc2_b = b.get(p + ".ffn.fc2.bias", kF32, {A});
  }
  if (!b.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The embedding is only gathered and multiplied: any type the tensor library reads will do.
  w.token_embd = ggml_get_tensor(ctx, "dec.token_embd.weight");
  if (w.token_embd == nullptr) return fail("funasr_nano: missing tensor \"dec.token_embd.weight\"");
  if (w.token_embd->ne[0] != E)
    return fail("funasr_nano: dec.token_embd.weight ne[0]=%lld, expected %lld",
                static_cast<long long>(w.token_embd->ne[0]), static_cast<long long>(E));
  if (w.token_embd->ne[1] != hp.vocab_size || w.token_embd->ne[2] != 1 || w.token_embd->ne[3] != 1)
    return fail("funasr_nano: dec.token_embd.weight ne[1]=%lld, expected %lld",
                static_cast<long long>(w.token_embd->ne[1]), static_cast<long long>(hp.vocab_size));
  w.layers.assign(static_cast<size_t>(layers_within(ctx, hp.dec_n_layers)), {});
  const int64_t bad = speechlm::bind_decoder_layers(b, "dec.layers.", speechlm::dec_keys_shape(hp), true, w.layers);
  if (bad >= 0) return fail("funasr_nano: ffn gate/up dtype mismatch at layer %zu", static_cast<size_t>(bad));
  w.output_norm = b.get("dec.output_norm.weight", kF32, {E});
  return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status read_hparams(const gguf_context* g, HParams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  KeyReader r{g, kTag};
  r.u32("stt.funasr_nano.encoder.n_blocks", hp.enc_n_blocks);
  r.u32("stt.funasr_nano.encoder.tp_blocks", hp.enc_tp_blocks);
  r.u32("stt.funasr_nano.encoder.d_model", hp.enc_d_model);
  r.u32("stt.funasr_nano.encoder.d_input", hp.enc_d_input);
  r.u32("stt.funasr_nano.encoder.n_heads", hp.enc_n_heads);
  r.u32("stt.funasr_nano.encoder.d_ff", hp.enc_d_ff);
  r.u32("stt.funasr_nano.encoder.kernel_size", hp.enc_kernel);
  r.u32("stt.funasr_nano.encoder.sanm_shift", hp.sanm_shift);
  r.str("stt.funasr_nano.encoder.attention_type", hp.attention_type);
  r.flag("stt.funasr_nano.encoder.normalize_before", true, hp.normalize_before);
  r.u32("stt.funasr_nano.adaptor.n_blocks", hp.ad_n_blocks);
  r.u32("stt.funasr_nano.adaptor.encoder_dim", hp.ad_encoder_dim);
  r.u32("stt.funasr_nano.adaptor.llm_dim", hp.ad_llm_dim);
  r.u32("stt.funasr_nano.adaptor.pre_ffn_dim", hp.ad_pre_ffn_dim);
  r.u32("stt.funasr_nano.adaptor.block_ffn_dim", hp.ad_block_ffn_dim);
  r.u32("stt.funasr_nano.adaptor.n_heads", hp.ad_n_heads);
  r.u32("stt.funasr_nano.adaptor.d_head", hp.ad_d_head);
  r.f32("stt.funasr_nano.adaptor.layer_norm_eps", hp.ad_layer_norm_eps);
  r.str("stt.funasr_nano.adaptor.activation", hp.ad_activation);
  r.u32("stt.funasr_nano.adaptor.downsample_rate", hp.ad_downsample_rate);
  r.flag("stt.funasr_nano.adaptor.use_low_frame_rate", true, hp.use_low_frame_rate);
  r.u32("stt.funasr_nano.decoder.n_layers", hp.dec_n_layers);
  r.u32("stt.funasr_nano.decoder.hidden_size", hp.dec_hidden);
  r.u32("stt.funasr_nano.decoder.intermediate_size", hp.dec_intermediate);
  r.u32("stt.funasr_nano.decoder.n_heads", hp.dec_n_heads);
  r.u32("stt.funasr_nano.decoder.n_kv_heads", hp.dec_n_kv_heads);
  r.u32("stt.funasr_nano.decoder.head_dim", hp.dec_head_dim);
  r.u32("stt.funasr_nano.decoder.vocab_size", hp.vocab_size);
  r.u32("stt.funasr_nano.decoder.max_position_embeddings", hp.max_position_embeddings);
  r.f32("stt.funasr_nano.decoder.rms_norm_eps", hp.rms_norm_eps);
  r.f32("stt.funasr_nano.decoder.rope_theta", hp.rope_theta);
  r.flag("stt.funasr_nano.decoder.tie_word_embeddings", true, hp.tie_word_embeddings);
  r.str("stt.funasr_nano.decoder.activation", hp.dec_activation);
  r.str("stt.frontend.type", hp.frontend_type);
  r.u32("stt.frontend.num_mels", hp.num_mels);
  r.u32("stt.frontend.sample_rate", hp.sample_rate);
  r.u32("stt.frontend.n_fft", hp.n_fft);
  r.u32("stt.frontend.win_length", hp.win_length);
  r.u32("stt.frontend.hop_length", hp.hop_length);
  r.str("stt.frontend.window", hp.window);
  r.str("stt.frontend.normalize", hp.normalize);
  r.str("stt.frontend.fbank_style", hp.fbank_style);
  r.f32("stt.frontend.dither", hp.dither);
  r.flag("stt.frontend.upscale_samples", true, hp.upscale_samples);
  r.flag("stt.frontend.snip_edges", true, hp.snip_edges);
  r.u32("stt.frontend.lfr_m", hp.lfr_m);
  r.u32("stt.frontend.lfr_n", hp.lfr_n);
  r.flag("stt.frontend.apply_cmvn", false, hp.apply_cmvn);
  if (r.st) return r.st;

  if (hp.enc_n_blocks < 2 || hp.enc_tp_blocks < 0 || hp.enc_d_model < 1 || hp.enc_d_input < 1 || hp.enc_n_heads < 1 ||
      hp.enc_d_ff < 1 || hp.enc_kernel < 1 || hp.enc_kernel % 2 == 0)
    return fail("funasr_nano: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d "
                "d_ff=%d kernel=%d — kernel must be positive and odd)",
                hp.enc_n_blocks, hp.enc_tp_blocks, hp.enc_d_model, hp.enc_d_input, hp.enc_n_heads, hp.enc_d_ff,
                hp.enc_kernel);
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return fail("funasr_nano: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  if (static_cast<int64_t>(hp.enc_d_input) != static_cast<int64_t>(hp.num_mels) * hp.lfr_m)
    return fail("funasr_nano: encoder d_input (%d) must equal num_mels (%d) × lfr_m (%d) = %lld", hp.enc_d_input,
                hp.num_mels, hp.lfr_m, static_cast<long long>(hp.num_mels) * hp.lfr_m);
  if (hp.attention_type != "sanm")
    return fail("funasr_nano: unsupported encoder attention type \"%s\"", hp.attention_type.c_str());
  if (hp.ad_n_heads < 1 || hp.ad_d_head < 1 ||
      static_cast<int64_t>(hp.ad_llm_dim) != static_cast<int64_t>(hp.ad_n_heads) * hp.ad_d_head)
    return fail("funasr_nano: adaptor llm_dim (%d) != n_heads (%d) * d_head (%d)", hp.ad_llm_dim, hp.ad_n_heads,
                hp.ad_d_head);
  if (hp.ad_activation != "relu")
    return fail("funasr_nano: unsupported adaptor activation \"%s\" (only \"relu\" is implemented)",
                hp.ad_activation.c_str());
  if (hp.dec_n_layers < 1 || hp.dec_hidden < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
      hp.dec_head_dim < 1 || hp.dec_intermediate < 1)
    return fail("funasr_nano: decoder hparams must be positive");
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
    return fail("funasr_nano: dec n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads, hp.dec_n_kv_heads);
  if (hp.dec_activation != "silu" && hp.dec_activation != "swish")
    return fail("funasr_nano: unsupported decoder activation \"%s\"", hp.dec_activation.c_str());
  if (!hp.tie_word_embeddings)
    return fail("funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses dec.token_embd.weight "
                "as the lm_head)");
  if (hp.ad_llm_dim != hp.dec_hidden)
    return fail("funasr_nano: adaptor.llm_dim (%d) != decoder.hidden_size (%d)", hp.ad_llm_dim, hp.dec_hidden);
  if (hp.frontend_type != "kaldi_fbank_lfr")
    return fail("funasr_nano: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
  if (hp.window != "hamming") return fail("funasr_nano: unsupported frontend window \"%s\"", hp.window.c_str());
  if (hp.normalize != "none")
    return fail("funasr_nano: unsupported frontend normalize \"%s\" (only \"none\" is implemented; CMVN was dropped "
                "at convert)",
                hp.normalize.c_str());
  if (hp.fbank_style != "kaldi_htk") return fail("funasr_nano: unsupported fbank_style \"%s\"", hp.fbank_style.c_str());
  // The encoder output feeds the adaptor directly: a different width cannot run.
  if (hp.ad_encoder_dim != hp.enc_d_model)
    return fail("funasr_nano: adaptor.encoder_dim (%d) != encoder.d_model (%d)", hp.ad_encoder_dim, hp.enc_d_model);
  const std::pair<const char*, int32_t> dims[] = {
      {"stt.frontend.sample_rate", hp.sample_rate}, {"stt.frontend.win_length", hp.win_length},
      {"stt.frontend.hop_length", hp.hop_length},   {"stt.frontend.lfr_n", hp.lfr_n},
      {"stt.funasr_nano.decoder.max_position_embeddings", hp.max_position_embeddings}};
  for (const auto& [key, v] : dims)
    if (v < 1) return fail("funasr_nano: %s must be positive (got %d)", key, v);
  // The tensor library asserts on a negative epsilon; a damaged number must be refused here.
  const std::pair<const char*, float> eps[] = {{"stt.funasr_nano.adaptor.layer_norm_eps", hp.ad_layer_norm_eps},
                                               {"stt.funasr_nano.decoder.rms_norm_eps", hp.rms_norm_eps}};
  for (const auto& [key, v] : eps)
    if (!std::isfinite(v) || v < 0.0f) return fail("funasr_nano: %s must be finite and >= 0 (got %g)", key, double(v));
  if (!std::isfinite(hp.rope_theta) || hp.rope_theta <= 0.0f)
    return fail("funasr_nano: stt.funasr_nano.decoder.rope_theta must be finite and > 0 (got %g)", double(hp.rope_theta));
  // The transform size follows the window: a damaged length must not become a huge one.
  if (hp.win_length > 16384) return fail("funasr_nano: stt.frontend.win_length=%d exceeds 16384", hp.win_length);
  return TRANSCRIBE_OK;
}

uint64_t max_audio_ms_from_context(const HParams& hp) {
  if (hp.max_position_embeddings < 305 || hp.hop_length < 1 || hp.sample_rate < 1 || hp.lfr_n < 1) return 0;
  const uint64_t per = hp.use_low_frame_rate ? 8 : 1;
  return static_cast<uint64_t>(hp.hop_length) * static_cast<uint64_t>(hp.lfr_n) *
         (static_cast<uint64_t>(hp.max_position_embeddings - 304) * per) * 1000u / static_cast<uint64_t>(hp.sample_rate);
}

transcribe_status load_into(FunAsrNanoModel& m, const ModelFileInfo* info, const transcribe_model_load_params* params) {
  const gguf_context* g = info->gguf;
  m.variant = info->variant.empty() ? "fun-asr-nano-2512" : info->variant;
  m.caps.sample_rate = 16000;
  m.caps.timestamp_granularity = TRANSCRIBE_TIMESTAMPS_NONE;
  m.caps.translate = 0;
  m.features |= 0x28;
  set_languages(&m, {});
  if (read_capability_flags(g, &m.caps) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (read_language_lists(g, &m) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (int32_t st = m.tok.load(g)) return st == 4 ? TRANSCRIBE_ERR_GGUF_LOAD : static_cast<transcribe_status>(st);
  if (gguf_get_string_or(g, "tokenizer.chat_template", kTag, "", &m.chat_template)) return TRANSCRIBE_ERR_GGUF_LOAD;
  const std::pair<const char*, int32_t*> pieces[] = {
      {"<|im_start|>", &m.chat.im_start}, {"<|im_end|>", &m.chat.im_end}, {"\xC4\x8A", &m.chat.newline},
      {"system", &m.chat.system},         {"user", &m.chat.user},         {"assistant", &m.chat.assistant}};
  for (const auto& [piece, slot] : pieces) {
    *slot = m.tok.find_token(piece);
    if (*slot < 0) return fail("funasr_nano: chat-template piece \"%s\" not in tokenizer", piece);
  }
  HParams& hp = m.hp;
  if (transcribe_status st = read_hparams(g, hp)) return st;
  m.caps.max_audio_ms = max_audio_ms_from_context(hp);
  if (hp.max_position_embeddings > 0 && hp.hop_length > 0 && hp.sample_rate > 0 && hp.lfr_n > 0)
    m.context_budget = {true, hp.max_position_embeddings, 48, 256,
                        (hp.use_low_frame_rate ? 8.0 : 1.0) * hp.lfr_n * hp.hop_length * 1000.0 / hp.sample_rate,
                        int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim * hp.dec_n_layers * 2};
  hp.n_vocab = m.tok.n_tokens();
  hp.bos_id = m.tok.bos_id();
  hp.eos_id = m.tok.eos_id();
  if (hp.n_vocab != hp.vocab_size)
    return fail("funasr_nano: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.n_vocab, hp.vocab_size);
  if (hp.eos_id < 0) return fail("funasr_nano: GGUF tokenizer has no eos_token_id");
  if (hp.eos_id >= hp.n_vocab)
    return fail("funasr_nano: eos_token_id %d is outside the vocabulary (%d pieces)", hp.eos_id, hp.n_vocab);

  if (transcribe_status st = load_backends_and_weights(m, info->path.c_str(), params, kTag,
      [&](ggml_context* ctx) { return bind_weights(ctx, hp, m.w); }))
    return st;
  if (transcribe_status st = speechlm::adopt_decoder(m.backends.primary, speechlm::dec_keys_shape(hp), m.w.layers,
                                                      m.packed_ffn, kTag, m.lm))
    return st;
  m.lm.w.token_embd = m.w.token_embd;
  m.lm.w.output_norm = m.w.output_norm;

  FbankConfig fc;
  fc.num_mels = hp.num_mels;
  fc.sample_rate = hp.sample_rate;
  fc.frame_length = hp.win_length;
  fc.frame_shift = hp.hop_length;
  fc.lfr_m = hp.lfr_m;
  fc.lfr_n = hp.lfr_n;
  fc.feature_dim = hp.enc_d_input;
  fc.upscale_samples = hp.upscale_samples;
  fc.apply_cmvn = hp.apply_cmvn;
  m.fbank.emplace(std::move(fc));
  return TRANSCRIBE_OK;
}

const transcribe_arch_ops kOps = {
    "funasr_nano", &load,    &session_init, &run,    &run_batch, nullptr, nullptr,
    nullptr,       nullptr,  nullptr,       nullptr, nullptr,
};

TRANSCRIBE_REGISTER_ARCH(kOps);

}  // namespace

const transcribe_arch_ops* funasr_nano_ops() { return &kOps; }
bool register_funasr_nano_arch() { return register_arch(&kOps); }

transcribe_status load(const ModelFileInfo* info, const transcribe_model_load_params* params, transcribe_model** out) {
  return load_model<FunAsrNanoModel>(&kOps, out, [&](FunAsrNanoModel& m) { return load_into(m, info, params); });
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (model == nullptr || model->ops != &kOps) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& m = *static_cast<FunAsrNanoModel*>(model);
  auto s = std::make_unique<FunAsrNanoSession>();
  speechlm::init_session(*s, model, params);
  bool enc_flash = true;
  s->dec_flash = true;
  apply_flash_attn_env(&enc_flash, &s->dec_flash);
  if (transcribe_status st = speechlm::init_cache(s->kv, m.backends.primary, m.lm.s, s->kv_precision, kTag)) return st;
  *out = s.release();
  return TRANSCRIBE_OK;
}

FunAsrNanoModel::~FunAsrNanoModel() {
  packed_ffn.reset();
  weights.release();
  backends.release();
}

FunAsrNanoSession::~FunAsrNanoSession() {
  kv.reset();
  kv_batched.reset();
  guarded_sched_free(sched);
  if (compute_ctx) ggml_free(compute_ctx);
}

}  // namespace transcribe::funasr_nano
