// Loading a moonshine_streaming model: capability defaults, the stt.moonshine_streaming.* keys
// and their validation, the vocabulary, the backends and the weights by name with type and
// shape checks. A failed step leaves nothing behind.
#include <cmath>

#include <gguf.h>

#include "engine/native/core/arch.hpp"
#include "engine/native/core/family_support.hpp"
#include "engine/native/encdec/moonshine/moonshine_keys.hpp"
#include "engine/native/encdec/moonshine_streaming/moonshine_streaming.hpp"

namespace transcribe::moonshine_streaming {
namespace {

using namespace family;
using moonshine::OptionalKeys;

constexpr const char* kTag = "moonshine_streaming";
#define K(name) "stt.moonshine_streaming." name

transcribe_status read_hparams(const gguf_context* g, MoonshineStreamingHparams& hp) {
  KeyReader r{g, kTag};
  OptionalKeys o{g, kTag};
  r.u32(K("encoder.n_layers"), hp.enc_n_layers);
  r.u32(K("encoder.d_model"), hp.enc_d_model);
  r.u32(K("encoder.n_heads"), hp.enc_n_heads);
  if (r.st) return r.st;
  hp.enc_n_kv_heads = hp.enc_n_heads;
  if (auto st = o.u32(K("encoder.n_kv_heads"), hp.enc_n_kv_heads)) return st;
  r.u32(K("encoder.head_dim"), hp.enc_head_dim);
  r.u32(K("encoder.ffn_dim"), hp.enc_ffn_dim);
  r.str(K("encoder.activation"), hp.enc_activation);
  r.f32(K("encoder.frame_ms"), hp.frame_ms);
  r.u32(K("encoder.frame_len"), hp.frame_len);
  if (r.st) return r.st;
  if (auto st = o.int_array(K("encoder.sliding_windows"), hp.sliding_windows)) return st;
  r.u32(K("decoder.n_layers"), hp.dec_n_layers);
  r.u32(K("decoder.d_model"), hp.dec_d_model);
  r.u32(K("decoder.n_heads"), hp.dec_n_heads);
  if (r.st) return r.st;
  hp.dec_n_kv_heads = hp.dec_n_heads;
  if (auto st = o.u32(K("decoder.n_kv_heads"), hp.dec_n_kv_heads)) return st;
  r.u32(K("decoder.head_dim"), hp.dec_head_dim);
  r.u32(K("decoder.ffn_dim"), hp.dec_ffn_dim);
  r.str(K("decoder.activation"), hp.dec_activation);
  r.u32(K("decoder.vocab_size"), hp.vocab_size);
  r.u32(K("decoder.max_position_embeddings"), hp.max_position_embeddings);
  r.flag(K("decoder.tie_word_embeddings"), false, hp.tie_word_embeddings);
  r.u32(K("bos_token_id"), hp.bos_token_id);
  r.u32(K("eos_token_id"), hp.eos_token_id);
  r.u32(K("pad_token_id"), hp.pad_token_id);
  r.u32(K("decoder_start_token_id"), hp.decoder_start_token_id);
  if (r.st) return r.st;
  if (auto st = o.f32(K("partial_rotary_factor"), hp.partial_rotary_factor)) return st;
  if (auto st = o.f32(K("rope_theta"), hp.rope_theta)) return st;
  r.flag(K("attention_bias"), false, hp.attention_bias);
  if (r.st) return r.st;
  if (auto st = o.u32(K("pad_head_dim_to_multiple_of"), hp.pad_head_dim_to_multiple_of)) return st;
  if (auto st = o.f32(K("cmvn_eps"), hp.cmvn_eps)) return st;
  hp.encoder_hidden_size = hp.enc_d_model;
  if (auto st = o.u32(K("encoder_hidden_size"), hp.encoder_hidden_size)) return st;
  r.flag(K("adapter_has_proj"), false, hp.adapter_has_proj);
  r.str("stt.frontend.type", hp.frontend_type);
  r.u32("stt.frontend.sample_rate", hp.sample_rate);
  r.flag("stt.capability.lang_detect", false, hp.lang_detect);
  r.flag("stt.capability.translate", false, hp.translate);
  r.flag("stt.capability.timestamps", false, hp.timestamps);
  r.flag("stt.capability.streaming", true, hp.streaming);
  return r.st;
}

transcribe_status validate(const MoonshineStreamingHparams& hp) {
  if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_head_dim < 1 || hp.enc_ffn_dim < 1)
    return fail("moonshine_streaming: encoder hparams must be positive");
  if (static_cast<int64_t>(hp.enc_d_model) < static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim)
    return fail("moonshine_streaming: encoder d_model (%d) < n_heads (%d) * head_dim (%d)", hp.enc_d_model,
                hp.enc_n_heads, hp.enc_head_dim);
  if (hp.dec_n_layers < 1 || hp.dec_d_model < 1 || hp.dec_n_heads < 1 || hp.dec_head_dim < 1 || hp.dec_ffn_dim < 1 ||
      hp.max_position_embeddings < 1 || hp.vocab_size < 1)
    return fail("moonshine_streaming: decoder hparams must be positive");
  if (static_cast<int64_t>(hp.dec_d_model) != static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim)
    return fail("moonshine_streaming: decoder d_model (%d) != n_heads (%d) * head_dim (%d)", hp.dec_d_model,
                hp.dec_n_heads, hp.dec_head_dim);
  if (hp.enc_activation != "gelu")
    return fail("moonshine_streaming: only \"gelu\" encoder activation supported (got \"%s\")",
                hp.enc_activation.c_str());
  if (hp.dec_activation != "silu")
    return fail("moonshine_streaming: only \"silu\" decoder activation supported (got \"%s\")",
                hp.dec_activation.c_str());
  if (hp.tie_word_embeddings)
    return fail(
        "moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a separate "
        "proj_out.weight)");
  if (hp.attention_bias) return fail("moonshine_streaming: attention_bias=true is not supported");
  if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f))
    return fail("moonshine_streaming: invalid partial_rotary_factor=%g (expected (0, 1])",
                static_cast<double>(hp.partial_rotary_factor));
  if (hp.frontend_type != "raw")
    return fail("moonshine_streaming: unsupported frontend type \"%s\" (only \"raw\")", hp.frontend_type.c_str());
  if (hp.sample_rate != 16000)
    return fail("moonshine_streaming: unsupported sample_rate=%d (only 16000 Hz)", hp.sample_rate);
  if (hp.frame_len < 1) return fail("moonshine_streaming: invalid encoder frame_len=%d", hp.frame_len);
  if (hp.sliding_windows.size() != 2 * static_cast<size_t>(hp.enc_n_layers))
    return fail("moonshine_streaming: encoder.sliding_windows length %zu != 2 * n_layers (%d)",
                hp.sliding_windows.size(), hp.enc_n_layers);
  if (hp.encoder_hidden_size != hp.enc_d_model)
    return fail("moonshine_streaming: encoder_hidden_size (%d) disagrees with encoder.d_model (%d)",
                hp.encoder_hidden_size, hp.enc_d_model);
  if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 || hp.decoder_start_token_id < 0)
    return fail("moonshine_streaming: special token IDs must be set");
  // What a damaged file must not reach: embedding rows past the table, a negative
  // normalisation epsilon (the tensor library aborts), buffers sized by a huge position count
  // or head padding.
  if (!moonshine::special_ids_valid(hp.vocab_size, {hp.bos_token_id, hp.eos_token_id, hp.pad_token_id,
                                                    hp.decoder_start_token_id}))
    return fail("moonshine_streaming: special token IDs must be below vocab_size (%d)", hp.vocab_size);
  if (hp.max_position_embeddings > moonshine::kMaxPositions)
    return fail("moonshine_streaming: max_position_embeddings=%d exceeds %d", hp.max_position_embeddings,
                moonshine::kMaxPositions);
  if (!std::isfinite(hp.cmvn_eps) || hp.cmvn_eps < 0.0f)
    return fail("moonshine_streaming: cmvn_eps=%g must be a finite number >= 0", static_cast<double>(hp.cmvn_eps));
  if (!std::isfinite(hp.rope_theta) || hp.rope_theta <= 0.0f)
    return fail("moonshine_streaming: rope_theta=%g must be a finite number > 0", static_cast<double>(hp.rope_theta));
  if (hp.pad_head_dim_to_multiple_of < 0 || hp.pad_head_dim_to_multiple_of > moonshine::kMaxHeadPadding)
    return fail("moonshine_streaming: pad_head_dim_to_multiple_of=%d is out of range (0..%d)",
                hp.pad_head_dim_to_multiple_of, moonshine::kMaxHeadPadding);
  if (hp.frame_len > (1 << 20)) return fail("moonshine_streaming: invalid encoder frame_len=%d", hp.frame_len);
  return TRANSCRIBE_OK;
}

transcribe_status bind_weights(ggml_context* ctx, const MoonshineStreamingHparams& hp, MoonshineStreamingWeights& w) {
  Binder b{ctx, kTag};
  const int64_t E = hp.enc_d_model, A = static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim, F = hp.enc_ffn_dim,
                L = hp.frame_len, D = hp.dec_d_model, G = hp.dec_ffn_dim, V = hp.vocab_size,
                P = hp.max_position_embeddings;
  w.log_k = b.get("enc.embedder.comp.log_k", kF32, {1});
  w.linear = b.get("enc.embedder.linear.weight", kMatrix, {L, E});
  w.conv1_w = b.get("enc.embedder.conv1.weight", kConv, {5, E, 2 * E});
  w.conv1_b = b.get("enc.embedder.conv1.bias", kF32, {2 * E});
  w.conv2_w = b.get("enc.embedder.conv2.weight", kConv, {5, 2 * E, E});
  w.conv2_b = b.get("enc.embedder.conv2.bias", kF32, {E});
  w.enc_final_norm = b.get("enc.final_norm.weight", kF32, {E});
  const int32_t Le = layers_within(ctx, hp.enc_n_layers);
  w.enc.assign(static_cast<size_t>(Le), {});
  for (int i = 0; i < Le && b.ok; ++i) moonshine::bind_encoder_block(b, i, E, A, F, w.enc[static_cast<size_t>(i)]);
  w.pos_emb = b.get("adapter.pos_emb.weight", kMatrix, {E, P});
  if (hp.adapter_has_proj) w.adapter_proj = b.get("adapter.proj.weight", kMatrix, {E, D});
  w.token_embd = b.get("dec.token_embd.weight", kMatrix, {D, V});
  w.dec_final_norm = b.get("dec.final_norm.weight", kF32, {D});
  w.lm_head = b.get("dec.lm_head.weight", kMatrix, {D, V});
  const int32_t Ld = layers_within(ctx, hp.dec_n_layers);
  w.dec.assign(static_cast<size_t>(Ld), {});
  for (int i = 0; i < Ld && b.ok; ++i) moonshine::bind_decoder_block(b, i, D, G, w.dec[static_cast<size_t>(i)]);
  if (b.ok && (Le != hp.enc_n_layers || Ld != hp.dec_n_layers)) return TRANSCRIBE_ERR_GGUF_LOAD;
  return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status load_into(MoonshineStreamingModel& m, const ModelFileInfo* info,
                            const transcribe_model_load_params* params) {
  const gguf_context* g = info->gguf;
  m.variant = info->variant.empty() ? "moonshine-streaming" : info->variant;
  m.caps.sample_rate = 16000;
  m.caps.timestamp_granularity = TRANSCRIBE_TIMESTAMPS_NONE;
  m.caps.translate = 0;
  m.caps.lang_detect = 0;
  m.caps.streaming = 1;
  m.features |= 1ull << 3;
  set_languages(&m, {});
  if (read_capability_flags(g, &m.caps) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (read_language_lists(g, &m) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (int32_t st = m.tok.load(g)) return st == 4 ? TRANSCRIBE_ERR_GGUF_LOAD : static_cast<transcribe_status>(st);
  if (transcribe_status st = read_hparams(g, m.hp)) return st;
  if (transcribe_status st = validate(m.hp)) return st;
  // The decoder's 250 ms per position, and no more audio than the adapter's table covers
  // (P encoder frames): longer audio is refused, so the capability must not promise it.
  const uint64_t P = static_cast<uint64_t>(m.hp.max_position_embeddings);
  m.caps.max_audio_ms = std::min<uint64_t>(P * 250u, P * static_cast<uint64_t>(m.hp.samples_per_frame()) / 16u);
  if (transcribe_status st = load_backends_and_weights(m, info->path.c_str(), params, kTag,
      [&](ggml_context* ctx) { return bind_weights(ctx, m.hp, m.w); }))
    return st;
  moonshine::hold_product_weights_of(m.w.enc, m.w.dec);
  moonshine::DecoderSpec& d = m.decoder;
  d.tag = kTag;
  d.n_layers = m.hp.dec_n_layers;
  d.d_model = m.hp.dec_d_model;
  d.n_heads = m.hp.dec_n_heads;
  d.head_dim = m.hp.dec_head_dim;
  d.rot_dims = moonshine::rotary_dims(d.head_dim, m.hp.partial_rotary_factor);
  d.padded = moonshine::padded_head_dim(d.head_dim, m.hp.pad_head_dim_to_multiple_of);
  d.n_ctx_orig = m.hp.max_position_embeddings;
  d.rope_theta = m.hp.rope_theta;
  d.token_embd = m.w.token_embd;
  d.final_norm = m.w.dec_final_norm;
  d.head = m.w.lm_head;
  d.blocks = &m.w.dec;
  d.named_blocks = named_blocks(m.hp.dec_n_layers);
  return TRANSCRIBE_OK;
}

const transcribe_arch_ops kOps = {
    "moonshine_streaming", &load,        &session_init,    &run,          nullptr,        &stream_prepare,
    &stream_begin,         &stream_feed, &stream_finalize, &stream_reset, &ext_supported, nullptr,
};

TRANSCRIBE_REGISTER_ARCH(kOps);

}  // namespace

const transcribe_arch_ops* moonshine_streaming_ops() { return &kOps; }
bool register_moonshine_streaming_arch() { return register_arch(&kOps); }

std::vector<int32_t> named_blocks(int32_t n) {
  std::vector<int32_t> out;
  if (n < 9) {
    for (int32_t i = 0; i < n; ++i) out.push_back(i);
    return out;
  }
  out.push_back(0);
  for (double f : {0.25, 0.5, 0.75}) {
    const auto k = static_cast<int32_t>(std::nearbyint(f * (n - 1)));
    if (k != out.back() && k != n - 1) out.push_back(k);
  }
  out.push_back(n - 1);
  return out;
}

void fill_window_mask(int32_t T, int32_t left, int32_t right, float* out) {
  for (int32_t i = 0; i < T; ++i)
    for (int32_t j = 0; j < T; ++j) {
      const bool seen = j <= i ? i - j < left : j - i < right;
      out[static_cast<size_t>(i) * T + j] = seen ? 0.0f : -INFINITY;
    }
}

transcribe_status load(const ModelFileInfo* info, const transcribe_model_load_params* params, transcribe_model** out) {
  return load_model<MoonshineStreamingModel>(&kOps, out,
                                             [&](MoonshineStreamingModel& m) { return load_into(m, info, params); });
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (model == nullptr || model->ops != &kOps) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto* s = new MoonshineStreamingSession();
  s->model = model;
  s->n_threads = params->n_threads;
  s->kv_precision = params->kv_precision;
  s->cache.batch = 1;
  s->enc_flash = s->dec_flash = true;
  apply_flash_attn_env(&s->enc_flash, &s->dec_flash);
  *out = s;
  return TRANSCRIBE_OK;
}

bool ext_supported(const transcribe_model*, int kind, uint32_t tag) { return kind == 1 && tag == TRANSCRIBE_EXT_MSST; }

MoonshineStreamingModel::~MoonshineStreamingModel() {
  weights.release();
  backends.release();
}

MoonshineStreamingSession::~MoonshineStreamingSession() {
  moonshine::kv_cache_free(cache);
  guarded_sched_free(sched);
  if (compute_ctx) ggml_free(compute_ctx);
}

}  // namespace transcribe::moonshine_streaming
