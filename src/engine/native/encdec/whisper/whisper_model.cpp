// Loading a whisper model from a GGUF file: the stt.whisper.* and stt.frontend.* keys and their
// relations, the byte-level tokenizer, the weights by name with type and shape checks, the
// language tables and the log-mel front end from the file's filter bank and window. The legacy
// ".bin" path (whisper_legacy.cpp) derives the same record and joins the shared steps here.
#include <cmath>
#include <cstdio>
#include <memory>

#include <gguf.h>

#include "engine/native/core/arch.hpp"
#include "engine/native/core/family_support.hpp"
#include "engine/native/core/gguf_keys.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/core/weights.hpp"
#include "engine/native/encdec/whisper/whisper.hpp"

namespace transcribe::whisper {
namespace {

using namespace family;

constexpr const char* kTag = "whisper";

transcribe_status opt_u32(const gguf_context* g, const char* key, int32_t& out) {
  uint32_t v = 0;
  const int r = gguf_get_opt_u32(g, key, &v);
  if (r == 2) return fail("%s: KV %s has wrong type", kTag, key);
  if (r == 1) out = static_cast<int32_t>(v);
  return TRANSCRIBE_OK;
}

transcribe_status opt_f32(const gguf_context* g, const char* key, float& out) {
  float v = 0;
  const int r = gguf_get_opt_f32(g, key, &v);
  if (r == 2) return fail("%s: KV %s has wrong type", kTag, key);
  if (r == 1) out = v;
  return TRANSCRIBE_OK;
}

transcribe_status opt_list(const gguf_context* g, const char* key, std::vector<int32_t>& out) {
  const int r = gguf_get_opt_i32_array(g, key, &out);
  if (r == 2) return fail("%s: KV %s has wrong type (expected int32 array)", kTag, key);
  return TRANSCRIBE_OK;
}

transcribe_status opt_bool(const gguf_context* g, const char* key, bool def, bool& out) {
  const int64_t id = gguf_find_key(g, key);
  if (id < 0) {
    out = def;
    return TRANSCRIBE_OK;
  }
  if (gguf_get_kv_type(g, id) != GGUF_TYPE_BOOL) return fail("%s: optional KV \"%s\" has wrong type", kTag, key);
  out = gguf_get_val_bool(g, id);
  return TRANSCRIBE_OK;
}

transcribe_status opt_str(const gguf_context* g, const char* key, std::string& out) {
  const int r = gguf_get_opt_string(g, key, &out);
  if (r == 2) return fail("%s: optional KV \"%s\" has wrong type", kTag, key);
  return TRANSCRIBE_OK;
}

}  // namespace

void set_capability_defaults(transcribe_model* m) {
  m->caps.sample_rate = 16000;
  m->caps.lang_detect = 1;
  m->caps.translate = 1;
  m->caps.timestamp_granularity = TRANSCRIBE_TIMESTAMPS_SEGMENT;
  m->caps.max_audio_ms = 0;
  m->features |= 0x0F;
}

std::vector<float> periodic_hann_window(int n) {
  std::vector<float> w(static_cast<size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) w[static_cast<size_t>(i)] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * M_PI * i / n)));
  return w;
}

transcribe_status read_hparams(const gguf_context* g, WhisperHParams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  KeyReader r{g, kTag};
  r.u32("stt.whisper.encoder.n_layers", hp.enc_n_layers);
  r.u32("stt.whisper.encoder.d_model", hp.enc_d_model);
  r.u32("stt.whisper.encoder.n_heads", hp.enc_n_heads);
  r.u32("stt.whisper.encoder.ffn_dim", hp.enc_ffn_dim);
  r.u32("stt.whisper.encoder.num_mel_bins", hp.num_mel_bins);
  r.u32("stt.whisper.encoder.max_source_positions", hp.max_source_positions);
  r.str("stt.whisper.encoder.activation", hp.enc_activation);
  r.u32("stt.whisper.decoder.n_layers", hp.dec_n_layers);
  r.u32("stt.whisper.decoder.d_model", hp.dec_d_model);
  r.u32("stt.whisper.decoder.n_heads", hp.dec_n_heads);
  r.u32("stt.whisper.decoder.ffn_dim", hp.dec_ffn_dim);
  r.u32("stt.whisper.decoder.max_target_positions", hp.max_target_positions);
  r.u32("stt.whisper.decoder.vocab_size", hp.vocab_size);
  r.str("stt.whisper.decoder.activation", hp.dec_activation);
  if (r.st) return r.st;
  if (auto st = opt_bool(g, "stt.whisper.decoder.tie_word_embeddings", true, hp.tie_word_embeddings)) return st;
  if (auto st = opt_bool(g, "stt.whisper.decoder.scale_embedding", false, hp.scale_embedding)) return st;
  r.u32("stt.whisper.decoder_start_token_id", hp.decoder_start_token_id);
  r.u32("stt.whisper.no_timestamps_token_id", hp.no_timestamps_token_id);
  if (r.st) return r.st;
  hp.sot_token_id = -1;
  for (const auto& [key, field] :
       {std::pair{"stt.whisper.sot_token_id", &hp.sot_token_id},
        std::pair{"stt.whisper.transcribe_token_id", &hp.transcribe_token_id},
        std::pair{"stt.whisper.translate_token_id", &hp.translate_token_id},
        std::pair{"stt.whisper.prev_sot_token_id", &hp.prev_sot_token_id}})
    if (auto st = opt_u32(g, key, *field)) return st;
  if (hp.sot_token_id < 0) hp.sot_token_id = hp.decoder_start_token_id;
  if (auto st = opt_list(g, "stt.whisper.suppress_tokens", hp.suppress_tokens)) return st;
  if (auto st = opt_list(g, "stt.whisper.begin_suppress_tokens", hp.begin_suppress_tokens)) return st;
  r.str("stt.frontend.type", hp.frontend_type);
  r.u32("stt.frontend.num_mels", hp.num_mels);
  r.u32("stt.frontend.sample_rate", hp.sample_rate);
  r.u32("stt.frontend.n_fft", hp.n_fft);
  r.u32("stt.frontend.win_length", hp.win_length);
  r.u32("stt.frontend.hop_length", hp.hop_length);
  r.str("stt.frontend.window", hp.window);
  r.str("stt.frontend.normalize", hp.normalize);
  if (r.st) return r.st;
  for (const auto& [key, field] : {std::pair{"stt.frontend.dither", &hp.dither},
                                   std::pair{"stt.frontend.pre_emphasis", &hp.pre_emphasis},
                                   std::pair{"stt.frontend.f_min", &hp.f_min}, std::pair{"stt.frontend.f_max", &hp.f_max}})
    if (auto st = opt_f32(g, key, *field)) return st;
  if (auto st = opt_str(g, "stt.frontend.pad_mode", hp.pad_mode)) return st;
  if (auto st = opt_bool(g, "stt.frontend.center", true, hp.center)) return st;
  if (auto st = opt_str(g, "stt.frontend.mel_norm", hp.mel_norm)) return st;
  for (const auto& [key, field] : {std::pair{"stt.frontend.chunk_length", &hp.chunk_length},
                                   std::pair{"stt.frontend.n_samples", &hp.n_samples},
                                   std::pair{"stt.frontend.nb_max_frames", &hp.nb_max_frames}})
    if (auto st = opt_u32(g, key, *field)) return st;
  bool unused = false;
  for (const char* key : {"stt.capability.lang_detect", "stt.capability.translate", "stt.capability.timestamps"})
    if (auto st = opt_bool(g, key, false, unused)) return st;

  if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_ffn_dim <= 0 ||
      hp.num_mel_bins <= 0 || hp.max_source_positions <= 0)
    return fail("whisper: encoder hparams must be positive");
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return fail("whisper: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  if (hp.dec_n_layers <= 0 || hp.dec_d_model <= 0 || hp.dec_n_heads <= 0 || hp.dec_ffn_dim <= 0 ||
      hp.max_target_positions <= 0 || hp.vocab_size <= 0)
    return fail("whisper: decoder hparams must be positive");
  if (hp.dec_d_model % hp.dec_n_heads != 0)
    return fail("whisper: decoder d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_n_heads);
  if (hp.enc_d_model != hp.dec_d_model)
    return fail("whisper: encoder d_model (%d) != decoder d_model (%d); cross-attention would mismatch",
                hp.enc_d_model, hp.dec_d_model);
  if (hp.enc_activation != "gelu" || hp.dec_activation != "gelu")
    return fail("whisper: only \"gelu\" activation is supported (enc=\"%s\", dec=\"%s\")", hp.enc_activation.c_str(),
                hp.dec_activation.c_str());
  if (!hp.tie_word_embeddings)
    return fail(
        "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor in the "
        "catalog)");
  if (hp.scale_embedding)
    return fail(
        "whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not apply the "
        "sqrt(d_model) embed scale)");
  if (hp.decoder_start_token_id < 0 || hp.no_timestamps_token_id < 0)
    return fail("whisper: decoder_start_token_id / no_timestamps_token_id must be set");
  // Every special id the decoder is fed or compares against must name a row of the embedding.
  for (const auto& [key, v] : {std::pair{"decoder_start_token_id", hp.decoder_start_token_id},
                               std::pair{"no_timestamps_token_id", hp.no_timestamps_token_id},
                               std::pair{"sot_token_id", hp.sot_token_id},
                               std::pair{"transcribe_token_id", hp.transcribe_token_id},
                               std::pair{"translate_token_id", hp.translate_token_id},
                               std::pair{"prev_sot_token_id", hp.prev_sot_token_id}})
    if (v >= hp.vocab_size || v < -1)
      return fail("whisper: %s (%d) is outside the vocabulary (%d)", key, v, hp.vocab_size);
  if (hp.num_mels <= 0 || hp.sample_rate <= 0 || hp.n_fft <= 0 || hp.win_length <= 0 || hp.hop_length <= 0)
    return fail("whisper: frontend dimensions must be positive");
  if (hp.win_length != hp.n_fft)
    return fail("whisper: frontend win_length (%d) != n_fft (%d); only full-length window is supported",
                hp.win_length, hp.n_fft);
  if (hp.num_mels != hp.num_mel_bins)
    return fail("whisper: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.num_mels, hp.num_mel_bins);
  if (hp.frontend_type != "mel")
    return fail("whisper: unsupported frontend type \"%s\" (only \"mel\")", hp.frontend_type.c_str());
  if (hp.window != "hann" && hp.window != "hann_periodic")
    return fail("whisper: unsupported frontend window \"%s\" (only \"hann\"/\"hann_periodic\" is supported)",
                hp.window.c_str());
  if (hp.normalize != "whisper_logmel")
    return fail("whisper: unsupported frontend normalize \"%s\" (only \"whisper_logmel\" is supported)",
                hp.normalize.c_str());
  if (hp.mel_norm != "slaney")
    return fail("whisper: unsupported frontend mel_norm \"%s\" (only \"slaney\" is supported)", hp.mel_norm.c_str());
  if (hp.pad_mode != "reflect")
    return fail("whisper: unsupported frontend pad_mode \"%s\" (only \"reflect\" is supported)", hp.pad_mode.c_str());
  if (!hp.center) return fail("whisper: non-centered STFT is not supported");
  if (hp.dither != 0.0f)
    return fail("whisper: stt.frontend.dither=%g is not supported (frontend is deterministic; expected 0.0)",
                static_cast<double>(hp.dither));
  // Damaged sizes must not size huge transforms or windows: one window is at most what the
  // encoder's positions can take, and its samples at most what its frames cover.
  if (hp.n_fft > 16384) return fail("whisper: stt.frontend.n_fft=%d exceeds 16384", hp.n_fft);
  const int64_t frames = hp.nb_max_frames > 0 ? hp.nb_max_frames : 3000;
  if (frames > 2 * static_cast<int64_t>(hp.max_source_positions))
    return fail("whisper: a window of %lld frames exceeds the encoder's %d positions", static_cast<long long>(frames),
                hp.max_source_positions);
  const int64_t samples = hp.n_samples > 0 ? hp.n_samples : 480000;
  if (samples > (frames + 1) * hp.hop_length)
    return fail("whisper: a window of %lld samples exceeds its %lld frames", static_cast<long long>(samples),
                static_cast<long long>(frames));
  return TRANSCRIBE_OK;
}

transcribe_status bind_weights(ggml_context* ctx, const WhisperHParams& hp, WhisperWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  Binder b{ctx, kTag};
  const int64_t De = hp.enc_d_model, Dd = hp.dec_d_model, Fe = hp.enc_ffn_dim, Fd = hp.dec_ffn_dim;
  const int64_t M = hp.num_mel_bins, S = hp.max_source_positions, T = hp.max_target_positions, V = hp.vocab_size;
  const int64_t B = hp.n_fft / 2 + 1;
  w.mel_filterbank = b.get("frontend.mel_filterbank", kF32, {B, M});
  w.window = b.get("frontend.window", kF32, {hp.n_fft});
  w.conv0_w = b.get("enc.conv.0.weight", kConv, {3, M, De});
  w.conv0_b = b.get("enc.conv.0.bias", kF32, {De});
  w.conv1_w = b.get("enc.conv.1.weight", kConv, {3, De, De});
  w.conv1_b = b.get("enc.conv.1.bias", kF32, {De});
  w.enc_pos_emb = b.get("enc.pos_emb.weight", kF32, {De, S});
  w.enc_norm_w = b.get("enc.final_norm.weight", kF32, {De});
  w.enc_norm_b = b.get("enc.final_norm.bias", kF32, {De});
  w.enc.assign(static_cast<size_t>(layers_within(ctx, hp.enc_n_layers)), {});
  w.dec.assign(static_cast<size_t>(layers_within(ctx, hp.dec_n_layers)), {});
  if (w.enc.size() != static_cast<size_t>(hp.enc_n_layers) || w.dec.size() != static_cast<size_t>(hp.dec_n_layers))
    return fail("whisper: layer counts (%d, %d) exceed the file's tensors", hp.enc_n_layers, hp.dec_n_layers);
  char name[128];
  auto nm = [&](const char* fmt, size_t i) {
    std::snprintf(name, sizeof name, fmt, static_cast<int>(i));
    return std::string(name);
  };
  for (size_t i = 0; i < w.enc.size() && b.ok; ++i) {
    WhisperEncoderBlock& l = w.enc[i];
    l.norm_attn_w = b.get(nm("enc.blocks.%d.norm_attn.weight", i), kF32, {De});
    l.norm_attn_b = b.get(nm("enc.blocks.%d.norm_attn.bias", i), kF32, {De});
    l.q_w = b.get(nm("enc.blocks.%d.attn.q.weight", i), kMatrix, {De, De});
    l.q_b = b.get(nm("enc.blocks.%d.attn.q.bias", i), kF32, {De});
    l.k_w = b.get(nm("enc.blocks.%d.attn.k.weight", i), kMatrix, {De, De});
    l.v_w = b.get(nm("enc.blocks.%d.attn.v.weight", i), kMatrix, {De, De});
    l.v_b = b.get(nm("enc.blocks.%d.attn.v.bias", i), kF32, {De});
    l.out_w = b.get(nm("enc.blocks.%d.attn.out.weight", i), kMatrix, {De, De});
    l.out_b = b.get(nm("enc.blocks.%d.attn.out.bias", i), kF32, {De});
    l.norm_ffn_w = b.get(nm("enc.blocks.%d.norm_ffn.weight", i), kF32, {De});
    l.norm_ffn_b = b.get(nm("enc.blocks.%d.norm_ffn.bias", i), kF32, {De});
    l.fc1_w = b.get(nm("enc.blocks.%d.ffn.fc1.weight", i), kMatrix, {De, Fe});
    l.fc1_b = b.get(nm("enc.blocks.%d.ffn.fc1.bias", i), kF32, {Fe});
    l.fc2_w = b.get(nm("enc.blocks.%d.ffn.fc2.weight", i), kMatrix, {Fe, De});
    l.fc2_b = b.get(nm("enc.blocks.%d.ffn.fc2.bias", i), kF32, {De});
  }
  w.token_embd = b.get("dec.token_embd.weight", kMatrix, {Dd, V});
  w.dec_pos_emb = b.get("dec.pos_emb.weight", kF32, {Dd, T});
  w.dec_norm_w = b.get("dec.final_norm.weight", kF32, {Dd});
  w.dec_norm_b = b.get("dec.final_norm.bias", kF32, {Dd});
  auto attn = [&](WhisperAttnWeights& a, const char* side, size_t i) {
    const std::string p = nm("dec.blocks.%d.", i) + side;
    a.q_w = b.get(p + ".q.weight", kMatrix, {Dd, Dd});
    a.q_b = b.get(p + ".q.bias", kF32, {Dd});
    a.k_w = b.get(p + ".k.weight", kMatrix, {Dd, Dd});
    a.v_w = b.get(p + ".v.weight", kMatrix, {Dd, Dd});
    a.v_b = b.get(p + ".v.bias", kF32, {Dd});
    a.out_w = b.get(p + ".out.weight", kMatrix, {Dd, Dd});
    a.out_b = b.get(p + ".out.bias", kF32, {Dd});
  };
  for (size_t i = 0; i < w.dec.size() && b.ok; ++i) {
    WhisperDecoderBlock& l = w.dec[i];
    l.norm_self_w = b.get(nm("dec.blocks.%d.norm_self.weight", i), kF32, {Dd});
    l.norm_self_b = b.get(nm("dec.blocks.%d.norm_self.bias", i), kF32, {Dd});
    attn(l.self_attn, "self_attn", i);
    l.norm_cross_w = b.get(nm("dec.blocks.%d.norm_cross.weight", i), kF32, {Dd});
    l.norm_cross_b = b.get(nm("dec.blocks.%d.norm_cross.bias", i), kF32, {Dd});
    attn(l.cross_attn, "cross_attn", i);
    l.norm_ffn_w = b.get(nm("dec.blocks.%d.norm_ffn.weight", i), kF32, {Dd});
    l.norm_ffn_b = b.get(nm("dec.blocks.%d.norm_ffn.bias", i), kF32, {Dd});
    l.fc1_w = b.get(nm("dec.blocks.%d.ffn.fc1.weight", i), kMatrix, {Dd, Fd});
    l.fc1_b = b.get(nm("dec.blocks.%d.ffn.fc1.bias", i), kF32, {Fd});
    l.fc2_w = b.get(nm("dec.blocks.%d.ffn.fc2.weight", i), kMatrix, {Fd, Dd});
    l.fc2_b = b.get(nm("dec.blocks.%d.ffn.fc2.bias", i), kF32, {Dd});
  }
  return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status init_frontend(const WhisperHParams& hp, std::vector<float> filterbank, std::vector<float> window,
                                std::optional<MelFrontend>& out) {
  FrontendConfig fc;
  fc.sample_rate = hp.sample_rate;
  fc.num_mels = hp.num_mels;
  fc.n_fft = hp.n_fft;
  fc.win_length = hp.win_length;
  fc.hop_length = hp.hop_length;
  fc.pre_emphasis = hp.pre_emphasis;
  fc.f_min = hp.f_min;
  fc.f_max = hp.f_max;
  fc.pad_mode = hp.pad_mode;
  fc.window = hp.window;
  if (hp.normalize == "whisper_logmel" || hp.normalize == "per_utterance") {
    fc.normalize = "per_utterance";
  } else {
    return fail("whisper: unsupported fe_normalize='%s'", hp.normalize.c_str());
  }
  fc.mel_filterbank = std::move(filterbank);
  fc.window_samples = std::move(window);
  out.reset();
  out.emplace(std::move(fc));
  return TRANSCRIBE_OK;
}

namespace {

// Language codes and, with lang_detect, their "<|code|>" ids; both skip empty entries.
transcribe_status build_language_tables(WhisperModel& m) {
  m.language_codes.clear();
  m.language_token_ids.clear();
  for (const std::string& code : m.languages) {
    if (code.empty()) continue;
    m.language_codes.push_back(code);
    if (!m.caps.lang_detect) continue;
    const std::string piece = "<|" + code + "|>";
    const int32_t id = m.tok.find_token(piece);
    if (id < 0)
      return fail("whisper: language '%s' has no '%s' token in tokenizer vocab", code.c_str(), piece.c_str());
    if (id >= m.hp.vocab_size)
      return fail("whisper: language token '%s' (%d) is outside the vocabulary (%d)", piece.c_str(), id,
                  m.hp.vocab_size);
    m.language_token_ids.push_back(id);
  }
  return TRANSCRIBE_OK;
}

transcribe_status load_into(WhisperModel& m, const ModelFileInfo* info, const transcribe_model_load_params* params) {
  const gguf_context* g = info->gguf;
  m.variant = info->variant.empty() ? "whisper" : info->variant;
  m.backend_name.clear();
  if (auto st = read_hparams(g, m.hp)) return st;
  if (int32_t st = m.tok.load(g)) return st == 4 ? TRANSCRIBE_ERR_GGUF_LOAD : static_cast<transcribe_status>(st);
  std::vector<float> fb, win;
  const size_t bins = static_cast<size_t>(m.hp.n_fft / 2 + 1);
  int r = read_tensor_f32(g, info->path.c_str(), "frontend.mel_filterbank", static_cast<size_t>(m.hp.num_mels) * bins,
                          kTag, &fb);
  if (r != 0 && r != 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  r = read_tensor_f32(g, info->path.c_str(), "frontend.window", static_cast<size_t>(m.hp.n_fft), kTag, &win);
  if (r != 0 && r != 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (auto st = init_frontend(m.hp, std::move(fb), std::move(win), m.mel)) return st;
  if (auto st = load_backends_and_weights(m, info->path.c_str(), params, kTag,
      [&](ggml_context* ctx) { return bind_weights(ctx, m.hp, m.w); }))
    return st;
  set_capability_defaults(&m);
  set_languages(&m, {});
  if (read_capability_flags(g, &m.caps) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (read_language_lists(g, &m) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  m.caps.streaming = 0;
  return build_language_tables(m);
}

const transcribe_arch_ops kOps = {
    "whisper", &load,    &session_init, &run,          nullptr,        nullptr, nullptr,
    nullptr,   nullptr,  nullptr,       &ext_supported, &validate_run,
};

TRANSCRIBE_REGISTER_ARCH(kOps);

struct LegacyRegistrar {
  LegacyRegistrar() { set_legacy_whisper_loader(&load_legacy_bin); }
};
const LegacyRegistrar kLegacyRegistrar;

}  // namespace

const transcribe_arch_ops* whisper_ops() { return &kOps; }

bool register_whisper_arch() {
  set_legacy_whisper_loader(&load_legacy_bin);
  return register_arch(&kOps);
}

transcribe_status load(const ModelFileInfo* info, const transcribe_model_load_params* params, transcribe_model** out) {
  if (info == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  return load_model<WhisperModel>(&kOps, out, [&](WhisperModel& m) { return load_into(m, info, params); });
}

WhisperModel::~WhisperModel() {
  weights.release();
  backends.release();
}

}  // namespace transcribe::whisper
