// Loading a moonshine model: capability defaults, the stt.moonshine.* keys and their
// validation, the vocabulary, the backends, and the weights by name with type and shape
// checks. A failed step leaves nothing behind.
#include <cmath>

#include <gguf.h>

#include "engine/native/blocks/q8_0_product.hpp"
#include "engine/native/core/arch.hpp"
#include "engine/native/core/family_support.hpp"
#include "engine/native/encdec/moonshine/moonshine.hpp"
#include "engine/native/encdec/moonshine/moonshine_keys.hpp"

namespace transcribe::moonshine {
namespace {

using namespace family;

constexpr const char* kTag = "moonshine";

transcribe_status read_hparams(const gguf_context* g, MoonshineHparams& hp) {
  KeyReader r{g, kTag};
  OptionalKeys o{g, kTag};
  r.u32("stt.moonshine.encoder.n_layers", hp.enc_n_layers);
  r.u32("stt.moonshine.encoder.d_model", hp.enc_d_model);
  r.u32("stt.moonshine.encoder.n_heads", hp.enc_n_heads);
  if (r.st) return r.st;
  hp.enc_n_kv_heads = hp.enc_n_heads;
  if (auto st = o.u32("stt.moonshine.encoder.n_kv_heads", hp.enc_n_kv_heads)) return st;
  r.u32("stt.moonshine.encoder.ffn_dim", hp.enc_ffn_dim);
  r.str("stt.moonshine.encoder.activation", hp.enc_activation);
  r.u32("stt.moonshine.decoder.n_layers", hp.dec_n_layers);
  r.u32("stt.moonshine.decoder.d_model", hp.dec_d_model);
  r.u32("stt.moonshine.decoder.n_heads", hp.dec_n_heads);
  if (r.st) return r.st;
  hp.dec_n_kv_heads = hp.dec_n_heads;
  if (auto st = o.u32("stt.moonshine.decoder.n_kv_heads", hp.dec_n_kv_heads)) return st;
  r.u32("stt.moonshine.decoder.ffn_dim", hp.dec_ffn_dim);
  r.str("stt.moonshine.decoder.activation", hp.dec_activation);
  r.u32("stt.moonshine.decoder.vocab_size", hp.vocab_size);
  r.u32("stt.moonshine.decoder.max_position_embeddings", hp.max_position_embeddings);
  r.flag("stt.moonshine.decoder.tie_word_embeddings", true, hp.tie_word_embeddings);
  r.u32("stt.moonshine.bos_token_id", hp.bos_token_id);
  r.u32("stt.moonshine.eos_token_id", hp.eos_token_id);
  r.u32("stt.moonshine.pad_token_id", hp.pad_token_id);
  r.u32("stt.moonshine.decoder_start_token_id", hp.decoder_start_token_id);
  if (r.st) return r.st;
  if (auto st = o.f32("stt.moonshine.partial_rotary_factor", hp.partial_rotary_factor)) return st;
  if (auto st = o.f32("stt.moonshine.rope_theta", hp.rope_theta)) return st;
  r.flag("stt.moonshine.attention_bias", false, hp.attention_bias);
  if (r.st) return r.st;
  if (auto st = o.u32("stt.moonshine.pad_head_dim_to_multiple_of", hp.pad_head_dim_to_multiple_of)) return st;
  if (auto st = o.int_array("stt.moonshine.conv_stem.channels", hp.conv_channels)) return st;
  if (auto st = o.int_array("stt.moonshine.conv_stem.kernel_sizes", hp.conv_kernel_sizes)) return st;
  if (auto st = o.int_array("stt.moonshine.conv_stem.strides", hp.conv_strides)) return st;
  if (auto st = o.u32("stt.moonshine.conv_stem.groupnorm_num_groups", hp.groupnorm_num_groups)) return st;
  if (auto st = o.f32("stt.moonshine.conv_stem.groupnorm_eps", hp.groupnorm_eps)) return st;
  r.str("stt.frontend.type", hp.frontend_type);
  r.u32("stt.frontend.sample_rate", hp.sample_rate);
  r.flag("stt.capability.lang_detect", false, hp.lang_detect);
  r.flag("stt.capability.translate", false, hp.translate);
  r.flag("stt.capability.timestamps", false, hp.timestamps);
  return r.st;
}

transcribe_status validate(const MoonshineHparams& hp) {
  if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1)
    return fail("moonshine: encoder hparams must be positive");
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return fail("moonshine: enc d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  if (hp.dec_n_layers < 1 || hp.dec_d_model < 1 || hp.dec_n_heads < 1 || hp.dec_ffn_dim < 1 ||
      hp.max_position_embeddings < 1 || hp.vocab_size < 1)
    return fail("moonshine: decoder hparams must be positive");
  if (hp.dec_d_model % hp.dec_n_heads != 0)
    return fail("moonshine: dec d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_n_heads);
  if (hp.enc_d_model != hp.dec_d_model)
    return fail("moonshine: encoder d_model (%d) != decoder d_model (%d); cross-attn would mismatch", hp.enc_d_model,
                hp.dec_d_model);
  if (hp.enc_activation != "gelu")
    return fail("moonshine: only \"gelu\" encoder activation is supported (got \"%s\")", hp.enc_activation.c_str());
  if (hp.dec_activation != "silu")
    return fail("moonshine: only \"silu\" decoder activation is supported (got \"%s\")", hp.dec_activation.c_str());
  if (!hp.tie_word_embeddings)
    return fail(
        "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor)");
  if (hp.attention_bias)
    return fail("moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)");
  if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f))
    return fail("moonshine: invalid partial_rotary_factor=%g (expected (0, 1])",
                static_cast<double>(hp.partial_rotary_factor));
  if (hp.frontend_type != "raw")
    return fail("moonshine: unsupported frontend type \"%s\" (only \"raw\")", hp.frontend_type.c_str());
  if (hp.sample_rate != 16000) return fail("moonshine: unsupported sample_rate=%d (only 16000 Hz)", hp.sample_rate);
  if (hp.conv_channels.size() != 3 || hp.conv_kernel_sizes.size() != 3 || hp.conv_strides.size() != 3)
    return fail("moonshine: conv stem expected 3 entries each (channels=%zu, kernel_sizes=%zu, strides=%zu)",
                hp.conv_channels.size(), hp.conv_kernel_sizes.size(), hp.conv_strides.size());
  if (hp.conv_channels[0] != hp.enc_d_model || hp.conv_channels[2] != hp.conv_channels[0])
    return fail("moonshine: conv stem channels [%d, %d, %d] disagree with enc_d_model=%d", hp.conv_channels[0],
                hp.conv_channels[1], hp.conv_channels[2], hp.enc_d_model);
  if (hp.groupnorm_num_groups != 1)
    return fail("moonshine: only num_groups=1 GroupNorm is supported (got %d)", hp.groupnorm_num_groups);
  if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 || hp.decoder_start_token_id < 0)
    return fail("moonshine: special token IDs must be set");
  // Beyond the checks above, what a damaged file must not reach: embedding rows past the
  // table, a zero stride, a negative normalisation epsilon (the tensor library aborts), and
  // buffers sized by a huge position count or head padding.
  if (!special_ids_valid(hp.vocab_size, {hp.bos_token_id, hp.eos_token_id, hp.pad_token_id,
                                         hp.decoder_start_token_id}))
    return fail("moonshine: special token IDs must be below vocab_size (%d)", hp.vocab_size);
  for (int i = 0; i < 3; ++i)
    if (hp.conv_kernel_sizes[static_cast<size_t>(i)] < 1 || hp.conv_strides[static_cast<size_t>(i)] < 1 ||
        hp.conv_channels[static_cast<size_t>(i)] < 1)
      return fail("moonshine: conv stem entry %d has kernel %d, stride %d, channels %d (each must be at least 1)", i,
                  hp.conv_kernel_sizes[static_cast<size_t>(i)], hp.conv_strides[static_cast<size_t>(i)],
                  hp.conv_channels[static_cast<size_t>(i)]);
  if (!std::isfinite(hp.groupnorm_eps) || hp.groupnorm_eps < 0.0f)
    return fail("moonshine: groupnorm_eps=%g must be a finite number >= 0", static_cast<double>(hp.groupnorm_eps));
  if (!std::isfinite(hp.rope_theta) || hp.rope_theta <= 0.0f)
    return fail("moonshine: rope_theta=%g must be a finite number > 0", static_cast<double>(hp.rope_theta));
  if (hp.max_position_embeddings > kMaxPositions)
    return fail("moonshine: max_position_embeddings=%d exceeds %d", hp.max_position_embeddings, kMaxPositions);
  if (hp.pad_head_dim_to_multiple_of < 0 || hp.pad_head_dim_to_multiple_of > kMaxHeadPadding)
    return fail("moonshine: pad_head_dim_to_multiple_of=%d is out of range (0..%d)", hp.pad_head_dim_to_multiple_of,
                kMaxHeadPadding);
  return TRANSCRIBE_OK;
}

transcribe_status bind_weights(ggml_context* ctx, const MoonshineHparams& hp, MoonshineWeights& w) {
  Binder b{ctx, kTag};
  const int64_t E = hp.enc_d_model, F = hp.enc_ffn_dim, D = hp.dec_d_model, G = hp.dec_ffn_dim, V = hp.vocab_size;
  const int64_t c0 = hp.conv_channels[0], c1 = hp.conv_channels[1], c2 = hp.conv_channels[2];
  const int64_t k0 = hp.conv_kernel_sizes[0], k1 = hp.conv_kernel_sizes[1], k2 = hp.conv_kernel_sizes[2];
  w.conv0_w = b.get("enc.conv.0.weight", kConv, {k0, 1, c0});
  w.conv1_w = b.get("enc.conv.1.weight", kConv, {k1, c0, c1});
  w.conv1_b = b.get("enc.conv.1.bias", kF32, {c1});
  w.conv2_w = b.get("enc.conv.2.weight", kConv, {k2, c1, c2});
  w.conv2_b = b.get("enc.conv.2.bias", kF32, {c2});
  w.norm_w = b.get("enc.conv.norm.weight", kF32, {E});
  w.norm_b = b.get("enc.conv.norm.bias", kF32, {E});
  w.enc_final_norm = b.get("enc.final_norm.weight", kF32, {E});
  const int32_t Le = layers_within(ctx, hp.enc_n_layers);
  w.enc.assign(static_cast<size_t>(Le), {});
  for (int i = 0; i < Le && b.ok; ++i) bind_encoder_block(b, i, E, E, F, w.enc[static_cast<size_t>(i)]);
  w.token_embd = b.get("dec.token_embd.weight", kMatrix, {D, V});
  w.dec_final_norm = b.get("dec.final_norm.weight", kF32, {D});
  const int32_t Ld = layers_within(ctx, hp.dec_n_layers);
  w.dec.assign(static_cast<size_t>(Ld), {});
  for (int i = 0; i < Ld && b.ok; ++i) bind_decoder_block(b, i, D, G, w.dec[static_cast<size_t>(i)]);
  if (b.ok && (Le != hp.enc_n_layers || Ld != hp.dec_n_layers)) return TRANSCRIBE_ERR_GGUF_LOAD;
  return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status load_into(MoonshineModel& m, const ModelFileInfo* info, const transcribe_model_load_params* params) {
  const gguf_context* g = info->gguf;
  m.variant = info->variant.empty() ? "moonshine" : info->variant;
  m.caps.sample_rate = 16000;
  m.caps.timestamp_granularity = TRANSCRIBE_TIMESTAMPS_NONE;
  m.caps.translate = 0;
  m.caps.lang_detect = 0;
  m.caps.streaming = 0;
  m.features |= 1ull << 3;
  set_languages(&m, {});
  if (read_capability_flags(g, &m.caps) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (read_language_lists(g, &m) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (int32_t st = m.tok.load(g)) return st == 4 ? TRANSCRIBE_ERR_GGUF_LOAD : static_cast<transcribe_status>(st);
  if (transcribe_status st = read_hparams(g, m.hp)) return st;
  if (transcribe_status st = validate(m.hp)) return st;
  m.caps.max_audio_ms = static_cast<uint64_t>(m.hp.max_position_embeddings) * 250u;
  if (transcribe_status st = load_backends_and_weights(m, info->path.c_str(), params, kTag,
                                                       [&](ggml_context* ctx) { return bind_weights(ctx, m.hp, m.w); }))
    return st;
  hold_product_weights_of(m.w.enc, m.w.dec);
  return TRANSCRIBE_OK;
}

const transcribe_arch_ops kOps = {
    "moonshine", &load,   &session_init, &run,    nullptr, nullptr,
    nullptr,     nullptr, nullptr,       nullptr, nullptr, nullptr,
};

TRANSCRIBE_REGISTER_ARCH(kOps);

}  // namespace

const transcribe_arch_ops* moonshine_ops() { return &kOps; }
bool register_moonshine_arch() { return register_arch(&kOps); }

void hold_product_weights_of(const std::vector<EncoderBlock>& enc, const std::vector<DecoderBlock>& dec) {
  std::vector<HeldProductWeight> ws;
  // The second feed-forward product reads the first's GELU.
  for (const EncoderBlock& l : enc)
    ws.insert(ws.end(), {{l.q, false}, {l.k, false}, {l.v, false}, {l.out, false}, {l.fc1, false}, {l.fc2, true}});
  for (const DecoderBlock& l : dec) ws.insert(ws.end(), {{l.cross_k, false}, {l.cross_v, false}});
  hold_product_weights(ws);
}

int32_t MoonshineHparams::encoder_frames(int64_t n) const {
  if (conv_kernel_sizes.size() < 3 || conv_strides.size() < 3) return 0;
  int64_t t = n;
  for (int i = 0; i < 3; ++i) {
    const int64_t k = conv_kernel_sizes[static_cast<size_t>(i)], s = conv_strides[static_cast<size_t>(i)];
    if (k < 1 || s < 1 || t < k) return 0;
    t = (t - k) / s + 1;
  }
  return static_cast<int32_t>(std::min<int64_t>(t, INT32_MAX));
}

transcribe_status load(const ModelFileInfo* info, const transcribe_model_load_params* params, transcribe_model** out) {
  return load_model<MoonshineModel>(&kOps, out, [&](MoonshineModel& m) { return load_into(m, info, params); });
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (model == nullptr || model->ops != &kOps) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto* s = new MoonshineSession();
  s->model = model;
  s->n_threads = params->n_threads;
  s->kv_precision = params->kv_precision;
  s->cache.batch = 1;
  auto& m = *static_cast<MoonshineModel*>(model);
  s->enc_flash = true;
  s->dec_flash = m.backends.primary_kind != kBackendMetal;
  apply_flash_attn_env(&s->enc_flash, &s->dec_flash);
  *out = s;
  return TRANSCRIBE_OK;
}

MoonshineModel::~MoonshineModel() {
  weights.release();
  backends.release();
}

MoonshineSession::~MoonshineSession() {
  kv_cache_free(cache);
  guarded_sched_free(sched);
  if (compute_ctx) ggml_free(compute_ctx);
}

}  // namespace transcribe::moonshine
