// Loading a qwen3_asr model: capability defaults, the tokenizer and its chat pieces, keys and
// their relations, every file-given token id checked against the vocabulary, the front end,
// the weights by name with type and shape checks, and the fused gate/up matrices. A failed
// step leaves nothing behind.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string_view>

#include "engine/native/core/arch.hpp"
#include "engine/native/core/family_support.hpp"
#include "engine/native/core/gguf_keys.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/speechlm/qwen3_asr/qwen3_asr.hpp"

namespace transcribe::qwen3_asr {
namespace {

using namespace family;
constexpr const char* kTag = "qwen3_asr";

int32_t halve(int32_t x) { return (x + 1) / 2; }
int32_t halve3(int32_t x) { return halve(halve(halve(x))); }

transcribe_status load_into(QwenAsrModel& m, const ModelFileInfo* info, const transcribe_model_load_params* params) {
  const gguf_context* g = info->gguf;
  m.variant = info->variant.empty() ? "qwen3-asr" : info->variant;
  set_capability_defaults(m);
  if (read_capability_flags(g, &m.caps) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (read_language_lists(g, &m) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  m.caps.streaming = 0;
  if (int32_t st = m.tok.load(g)) return st == 4 ? TRANSCRIBE_ERR_GGUF_LOAD : static_cast<transcribe_status>(st);
  if (gguf_get_opt_string(g, "tokenizer.chat_template", &m.chat_template) == 2)
    log_printf(TRANSCRIBE_LOG_WARN, "%s: tokenizer.chat_template has wrong type; ignored", kTag);
  const std::pair<const char*, int32_t*> pieces[] = {
      {"<|im_start|>", &m.chat_ids.im_start}, {"<|im_end|>", &m.chat_ids.im_end},
      {"\xC4\x8A", &m.chat_ids.newline},       {"system", &m.chat_ids.system},
      {"user", &m.chat_ids.user},              {"assistant", &m.chat_ids.assistant}};
  for (const auto& [piece, slot] : pieces) {
    *slot = m.tok.find_token(piece);
    if (*slot < 0) return fail("qwen3_asr: chat-template piece \"%s\" not in tokenizer", piece);
  }
  if (transcribe_status st = read_hparams(g, m.hp)) return st;
  m.caps.max_audio_ms = max_audio_ms(m.hp);
  m.n_vocab = m.tok.n_tokens();
  m.eos_id = m.tok.eos_id();
  if (m.n_vocab != m.hp.dec.vocab)
    return fail("qwen3_asr: tokenizer vocab (%d) != decoder vocab_size (%d)", m.n_vocab, m.hp.dec.vocab);
  if (m.eos_id < 0) return fail("qwen3_asr: GGUF tokenizer has no eos_token_id");
  for (const auto& [what, id] : {std::pair{"audio_token_id", m.hp.audio_token_id},
                                 std::pair{"audio_start_token_id", m.hp.audio_start_token_id},
                                 std::pair{"audio_end_token_id", m.hp.audio_end_token_id},
                                 std::pair{"eos_token_id", m.eos_id}})
    if (transcribe_status st = speechlm::check_token_id(kTag, what, id, m.n_vocab)) return st;
  if (transcribe_status st = speechlm::make_frontend(*info, m.hp.fe, kTag, m.frontend)) return st;
  if (transcribe_status st = load_backends_and_weights(
          m, info->path.c_str(), params, kTag, [&](ggml_context* ctx) { return bind_weights(ctx, m.hp, m.w); }))
    return st;
  return speechlm::pack_decoder(m.backends.primary, m.hp.dec, m.w.dec, m.packed, kTag);
}

const transcribe_arch_ops kOps = {
    "qwen3_asr", &load, &session_init, &run, &run_batch, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

TRANSCRIBE_REGISTER_ARCH(kOps);

}  // namespace

const transcribe_arch_ops* qwen3_asr_ops() { return &kOps; }
bool register_qwen3_asr_arch() { return register_arch(&kOps); }

void set_capability_defaults(QwenAsrModel& m) {
  m.caps.sample_rate = 16000;
  m.caps.timestamp_granularity = TRANSCRIBE_TIMESTAMPS_NONE;
  m.caps.translate = 0;
  m.caps.lang_detect = 0;
  m.caps.streaming = 0;
  m.features |= 1ull << 3;
  set_languages(&m, {});
}

transcribe_status read_hparams(const gguf_context* g, QwenAsrHParams& hp) {
  KeyReader r{g, kTag};
  r.u32("stt.qwen3_asr.encoder.n_layers", hp.enc_n_layers);
  r.u32("stt.qwen3_asr.encoder.d_model", hp.enc_d_model);
  r.u32("stt.qwen3_asr.encoder.n_heads", hp.enc_n_heads);
  r.u32("stt.qwen3_asr.encoder.ffn_dim", hp.enc_ffn_dim);
  r.u32("stt.qwen3_asr.encoder.num_mel_bins", hp.enc_num_mel_bins);
  r.u32("stt.qwen3_asr.encoder.downsample_hidden", hp.enc_downsample_hidden);
  r.u32("stt.qwen3_asr.encoder.output_dim", hp.enc_output_dim);
  r.u32("stt.qwen3_asr.encoder.max_source_positions", hp.enc_max_source_positions);
  r.u32("stt.qwen3_asr.encoder.n_window", hp.enc_n_window);
  r.u32("stt.qwen3_asr.encoder.n_window_infer", hp.enc_n_window_infer);
  r.u32("stt.qwen3_asr.encoder.conv_chunksize", hp.enc_conv_chunksize);
  r.str("stt.qwen3_asr.encoder.activation", hp.enc_activation);
  speechlm::DecoderShape& d = hp.dec;
  r.u32("stt.qwen3_asr.decoder.n_layers", d.n_layers);
  r.u32("stt.qwen3_asr.decoder.hidden_size", d.hidden);
  r.u32("stt.qwen3_asr.decoder.intermediate_size", d.intermediate);
  r.u32("stt.qwen3_asr.decoder.n_heads", d.n_heads);
  r.u32("stt.qwen3_asr.decoder.n_kv_heads", d.n_kv_heads);
  r.u32("stt.qwen3_asr.decoder.head_dim", d.head_dim);
  r.str("stt.qwen3_asr.decoder.hidden_act", hp.dec_hidden_act);
  r.f32("stt.qwen3_asr.decoder.rms_norm_eps", d.rms_eps);
  r.f32("stt.qwen3_asr.decoder.rope_theta", d.rope_theta);
  r.u32("stt.qwen3_asr.decoder.rope_mrope_section_t", hp.mrope_t);
  r.u32("stt.qwen3_asr.decoder.rope_mrope_section_h", hp.mrope_h);
  r.u32("stt.qwen3_asr.decoder.rope_mrope_section_w", hp.mrope_w);
  r.flag("stt.qwen3_asr.decoder.rope_mrope_interleaved", true, hp.mrope_interleaved);
  r.u32("stt.qwen3_asr.decoder.max_position_embeddings", d.max_pos);
  r.flag("stt.qwen3_asr.decoder.tie_word_embeddings", true, hp.tie_word_embeddings);
  r.u32("stt.qwen3_asr.decoder.vocab_size", d.vocab);
  r.u32("stt.qwen3_asr.audio_token_id", hp.audio_token_id);
  r.u32("stt.qwen3_asr.audio_start_token_id", hp.audio_start_token_id);
  r.u32("stt.qwen3_asr.audio_end_token_id", hp.audio_end_token_id);
  if (r.st) return r.st;
  if (transcribe_status st = speechlm::read_frontend_keys(g, kTag, hp.fe)) return st;
  if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1 ||
      hp.enc_num_mel_bins < 1 || hp.enc_downsample_hidden < 1 || hp.enc_output_dim < 1)
    return fail("qwen3_asr: encoder hparams must be positive");
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return fail("qwen3_asr: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  if (d.n_layers < 1 || d.hidden < 1 || d.n_heads < 1 || d.n_kv_heads < 1 || d.head_dim < 1 || d.intermediate < 1)
    return fail("qwen3_asr: decoder hparams must be positive");
  if (d.n_heads % d.n_kv_heads != 0)
    return fail("qwen3_asr: n_heads (%d) not divisible by n_kv_heads (%d)", d.n_heads, d.n_kv_heads);
  if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish")
    return fail("qwen3_asr: unsupported decoder hidden_act \"%s\" (only silu/swish)", hp.dec_hidden_act.c_str());
  if (hp.enc_activation != "gelu")
    return fail("qwen3_asr: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
  if (hp.fe.type != "mel") return fail("qwen3_asr: unsupported frontend type \"%s\"", hp.fe.type.c_str());
  if (!hp.tie_word_embeddings)
    return fail("qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph assumes tied lm_head)");
  const int64_t sections = int64_t{hp.mrope_t} + hp.mrope_h + hp.mrope_w;
  if (sections != d.head_dim / 2)
    return fail("qwen3_asr: mrope_section t+h+w (%lld) != head_dim/2 (%d); single-modality RoPE reduction no longer valid",
                static_cast<long long>(sections), d.head_dim / 2);
  if (!hp.mrope_interleaved)
    return fail("qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the interleaved "
                "MRoPE layout");
  if (hp.enc_output_dim != d.hidden)
    return fail("qwen3_asr: enc_output_dim (%d) != dec_hidden (%d); audio injection requires matching dims",
                hp.enc_output_dim, d.hidden);
  if (hp.enc_n_window < 1 || hp.enc_n_window > 8192)
    return fail("qwen3_asr: encoder n_window=%d must lie in 1..8192", hp.enc_n_window);
  if (transcribe_status st = speechlm::check_decoder_shape(d, kTag)) return st;
  return speechlm::check_frontend(hp.fe, kTag, hp.enc_num_mel_bins);
}

transcribe_status bind_weights(ggml_context* ctx, const QwenAsrHParams& hp, QwenAsrWeights& w) {
  Binder b{ctx, kTag};
  const int64_t C = hp.enc_downsample_hidden, D = hp.enc_d_model, M3 = halve3(hp.enc_num_mel_bins),
                O = hp.enc_output_dim;
  w.conv0_w = b.get("enc.conv.0.weight", kConv, {3, 3, 1, C});
  w.conv1_w = b.get("enc.conv.1.weight", kConv, {3, 3, C, C});
  w.conv2_w = b.get("enc.conv.2.weight", kConv, {3, 3, C, C});
  w.conv0_b = b.get("enc.conv.0.bias", kF32, {C});
  w.conv1_b = b.get("enc.conv.1.bias", kF32, {C});
  w.conv2_b = b.get("enc.conv.2.bias", kF32, {C});
  w.conv_out_w = b.get("enc.conv_out.weight", kMatrix, {C * M3, D});
  if (!b.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (transcribe_status st = speechlm::bind_encoder_blocks(ctx, hp.enc_n_layers, D, hp.enc_ffn_dim, true, kTag, w.blocks))
    return st;
  w.ln_post_w = b.get("enc.ln_post.weight", kF32, {D});
  w.ln_post_b = b.get("enc.ln_post.bias", kF32, {D});
  w.proj1_w = b.get("enc.proj1.weight", kMatrix, {D, D});
  w.proj1_b = b.get("enc.proj1.bias", kF32, {D});
  w.proj2_w = b.get("enc.proj2.weight", kMatrix, {D, O});
  w.proj2_b = b.get("enc.proj2.bias", kF32, {O});
  if (!b.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  return speechlm::bind_decoder(ctx, hp.dec, speechlm::DecoderBinding{}, kTag, w.dec);
}

EncoderTiming compute_encoder_timing(int32_t n, const QwenAsrHParams& hp) {
  EncoderTiming t;
  t.n_frames = n;
  const int32_t w = hp.enc_n_window;
  t.chunk_frames = 2 * w;
  if (n <= 0 || w <= 0) return t;
  t.n_chunks = (n + 2 * w - 1) / (2 * w);
  t.last_chunk_frames = n - (t.n_chunks - 1) * 2 * w;
  t.tokens_per_chunk = halve(halve(w));
  t.last_chunk_tokens = halve3(t.last_chunk_frames);
  t.padded_tokens = t.n_chunks * t.tokens_per_chunk;
  t.T_enc = t.last_chunk_tokens + (t.n_chunks - 1) * t.tokens_per_chunk;
  t.whole_tokens = halve3(n);
  return t;
}

std::vector<float> sinusoid_table(int32_t width, int32_t count) {
  std::vector<float> v(static_cast<size_t>(std::max(width, 0)) * static_cast<size_t>(std::max(count, 0)), 0.0f);
  if (width <= 0 || count <= 0 || width % 2 != 0) return v;
  const int half = width / 2;
  const double step = half > 1 ? std::log(10000.0) / (half - 1) : 0.0;
  for (int p = 0; p < count; ++p)
    for (int j = 0; j < half; ++j) {
      const double a = p * std::exp(-j * step);
      v[static_cast<size_t>(p) * width + j] = static_cast<float>(std::sin(a));
      v[static_cast<size_t>(p) * width + half + j] = static_cast<float>(std::cos(a));
    }
  return v;
}

uint64_t max_audio_ms(const QwenAsrHParams& hp) {
  const int64_t P = hp.dec.max_pos, hop = hp.fe.hop_length, sr = hp.fe.sample_rate;
  if (P < 305 || hop < 1 || sr < 1) return 0;
  return static_cast<uint64_t>(hop) * static_cast<uint64_t>(P - 304) * 8000ull / static_cast<uint64_t>(sr);
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (model == nullptr || model->ops != qwen3_asr_ops()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& m = *static_cast<QwenAsrModel*>(model);
  auto s = std::make_unique<QwenAsrSession>();
  speechlm::init_session(*s, model, params);
  s->enc_flash = false;
  s->dec_flash = true;
  apply_flash_attn_env(&s->enc_flash, &s->dec_flash);
  if (transcribe_status st = speechlm::init_cache(s->kv, m.backends.primary, m.hp.dec, s->kv_precision, kTag))
    return st;
  *out = s.release();
  return TRANSCRIBE_OK;
}

transcribe_status load(const ModelFileInfo* info, const transcribe_model_load_params* params, transcribe_model** out) {
  return load_model<QwenAsrModel>(&kOps, out, [&](QwenAsrModel& m) { return load_into(m, info, params); });
}

QwenAsrModel::~QwenAsrModel() {
  packed.reset();
  weights.release();
  backends.release();
}

QwenAsrSession::~QwenAsrSession() {
  kv.reset();
  kv_batched.reset();
  guarded_sched_free(sched);
  if (compute_ctx) ggml_free(compute_ctx);
}

}  // namespace transcribe::qwen3_asr
