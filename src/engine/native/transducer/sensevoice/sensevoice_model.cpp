// Loading a sensevoice model: capability defaults, keys and their relations, the vocabulary,
// the weights by name with type and shape checks, the backends and the filter-bank front end.
// A failed step leaves nothing behind.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include <gguf.h>

#include "engine/native/blocks/q8_0_product.hpp"
#include "engine/native/core/arch.hpp"
#include "engine/native/core/family_support.hpp"
#include "engine/native/core/gguf_keys.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/core/weights.hpp"
#include "engine/native/transducer/sensevoice/sensevoice.hpp"

namespace transcribe::sensevoice {
namespace {

using namespace family;

constexpr const char* kTag = "sensevoice";

void bind_layer(Binder& b, const std::string& p, int64_t in, const SenseVoiceHParams& hp, SanmLayerWeights& w) {
  const int64_t d = hp.d_model, f = hp.d_ff;
  w.norm1_w = b.get(p + ".norm_attn.weight", kF32, {in});
  w.norm1_b = b.get(p + ".norm_attn.bias", kF32, {in});
  w.qkv_w = b.get(p + ".attn.qkv.weight", kMatrix, {in, 3 * d});
  w.qkv_b = b.get(p + ".attn.qkv.bias", kF32, {3 * d});
  w.out_w = b.get(p + ".attn.out.weight", kMatrix, {d, d});
  w.out_b = b.get(p + ".attn.out.bias", kF32, {d});
  w.fsmn_w = b.get(p + ".attn.fsmn.weight", kConv, {hp.kernel_size, 1, d});
  w.norm2_w = b.get(p + ".norm_ffn.weight", kF32, {d});
  w.norm2_b = b.get(p + ".norm_ffn.bias", kF32, {d});
  w.ff_w1 = b.get(p + ".ffn.fc1.weight", kMatrix, {d, f});
  w.ff_b1 = b.get(p + ".ffn.fc1.bias", kF32, {f});
  w.ff_w2 = b.get(p + ".ffn.fc2.weight", kMatrix, {f, d});
  w.ff_b2 = b.get(p + ".ffn.fc2.bias", kF32, {d});
}

transcribe_status bind_weights(ggml_context* ctx, const SenseVoiceHParams& hp, SenseVoiceWeights& w) {
  if (hp.n_vocab < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=%d)",
               hp.n_vocab);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  Binder b{ctx, kTag};
  const int64_t d = hp.d_model;
  w.cmvn_shift = b.get("frontend.cmvn.shift", kF32, {hp.d_input});
  w.cmvn_scale = b.get("frontend.cmvn.scale", kF32, {hp.d_input});
  w.embed = b.get("enc.embed.weight", kF32, {hp.d_input, kQueryRows});
  bind_layer(b, "enc.encoders0.0", hp.d_input, hp, w.first);
  const int32_t L = layers_within(ctx, hp.n_blocks - 1);
  w.blocks.assign(static_cast<size_t>(L), {});
  for (int i = 0; i < L; ++i)
    bind_layer(b, "enc.encoders." + std::to_string(i), d, hp, w.blocks[static_cast<size_t>(i)]);
  w.after_norm_w = b.get("enc.after_norm.weight", kF32, {d});
  w.after_norm_b = b.get("enc.after_norm.bias", kF32, {d});
  const int32_t TP = layers_within(ctx, hp.tp_blocks);
  w.tp_blocks.assign(static_cast<size_t>(TP), {});
  for (int i = 0; i < TP; ++i)
    bind_layer(b, "enc.tp_encoders." + std::to_string(i), d, hp, w.tp_blocks[static_cast<size_t>(i)]);
  w.tp_norm_w = b.get("enc.tp_norm.weight", kF32, {d});
  w.tp_norm_b = b.get("enc.tp_norm.bias", kF32, {d});
  w.ctc_w = b.get("ctc.head.weight", kMatrix, {d, hp.n_vocab});
  w.ctc_b = b.get("ctc.head.bias", kF32, {hp.n_vocab});
  return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status read_hparams(const gguf_context* g, SenseVoiceHParams& hp) {
  KeyReader r{g, kTag};
  r.u32("stt.sensevoice.encoder.n_blocks", hp.n_blocks);
  r.u32("stt.sensevoice.encoder.tp_blocks", hp.tp_blocks);
  r.u32("stt.sensevoice.encoder.d_model", hp.d_model);
  r.u32("stt.sensevoice.encoder.d_input", hp.d_input);
  r.u32("stt.sensevoice.encoder.n_heads", hp.n_heads);
  r.u32("stt.sensevoice.encoder.d_ff", hp.d_ff);
  r.u32("stt.sensevoice.encoder.kernel_size", hp.kernel_size);
  r.u32("stt.sensevoice.encoder.sanm_shift", hp.sanm_shift);
  r.str("stt.sensevoice.encoder.attention_type", hp.attention_type);
  r.flag("stt.sensevoice.encoder.normalize_before", true, hp.normalize_before);
  r.u32("stt.sensevoice.special.lang_auto", hp.lang_auto);
  r.u32("stt.sensevoice.special.lang_zh", hp.lang_zh);
  r.u32("stt.sensevoice.special.lang_en", hp.lang_en);
  r.u32("stt.sensevoice.special.lang_yue", hp.lang_yue);
  r.u32("stt.sensevoice.special.lang_ja", hp.lang_ja);
  r.u32("stt.sensevoice.special.lang_ko", hp.lang_ko);
  r.u32("stt.sensevoice.special.lang_nospeech", hp.lang_nospeech);
  r.u32("stt.sensevoice.special.withitn", hp.withitn);
  r.u32("stt.sensevoice.special.woitn", hp.woitn);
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
  if (r.st) return r.st;

  if (hp.n_blocks < 2 || hp.tp_blocks < 0 || hp.d_model < 1 || hp.d_input < 1 || hp.n_heads < 1 || hp.d_ff < 1 ||
      hp.kernel_size < 1 || hp.kernel_size % 2 == 0)
    return fail("sensevoice: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d "
                "d_ff=%d kernel=%d — kernel must be positive and odd)",
                hp.n_blocks, hp.tp_blocks, hp.d_model, hp.d_input, hp.n_heads, hp.d_ff, hp.kernel_size);
  if (hp.d_model % hp.n_heads != 0)
    return fail("sensevoice: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model, hp.n_heads);
  const std::pair<const char*, int32_t> dims[] = {
      {"stt.frontend.num_mels", hp.num_mels},     {"stt.frontend.sample_rate", hp.sample_rate},
      {"stt.frontend.n_fft", hp.n_fft},           {"stt.frontend.win_length", hp.win_length},
      {"stt.frontend.hop_length", hp.hop_length}, {"stt.frontend.lfr_m", hp.lfr_m},
      {"stt.frontend.lfr_n", hp.lfr_n}};
  for (const auto& [key, v] : dims)
    if (v < 1) return fail("sensevoice: frontend dimensions must be positive (%s=%d)", key, v);
  // The transform size follows the window: a damaged length must not become a huge one.
  if (hp.win_length > 16384) return fail("sensevoice: stt.frontend.win_length=%d exceeds 16384", hp.win_length);
  if (static_cast<int64_t>(hp.d_input) != static_cast<int64_t>(hp.num_mels) * hp.lfr_m)
    return fail("sensevoice: encoder d_input (%d) must equal num_mels (%d) × lfr_m (%d) = %lld", hp.d_input,
                hp.num_mels, hp.lfr_m, static_cast<long long>(hp.num_mels) * hp.lfr_m);
  if (hp.attention_type != "sanm")
    return fail("sensevoice: unsupported attention type \"%s\" (only \"sanm\" is implemented)", hp.attention_type.c_str());
  if (hp.frontend_type != "kaldi_fbank_lfr")
    return fail("sensevoice: unsupported frontend type \"%s\" (only \"kaldi_fbank_lfr\" is implemented)",
                hp.frontend_type.c_str());
  if (hp.window != "hamming")
    return fail("sensevoice: unsupported frontend window \"%s\" (only \"hamming\" is implemented)", hp.window.c_str());
  if (hp.normalize != "per_feature")
    return fail("sensevoice: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                hp.normalize.c_str());
  if (hp.fbank_style != "kaldi_htk")
    return fail("sensevoice: unsupported fbank_style \"%s\" (only \"kaldi_htk\" is implemented)", hp.fbank_style.c_str());
  // The special values are rows of the 16-row query table, gathered in the graph.
  const std::pair<const char*, int32_t> rows[] = {
      {"stt.sensevoice.special.lang_auto", hp.lang_auto}, {"stt.sensevoice.special.lang_zh", hp.lang_zh},
      {"stt.sensevoice.special.lang_en", hp.lang_en},     {"stt.sensevoice.special.lang_yue", hp.lang_yue},
      {"stt.sensevoice.special.lang_ja", hp.lang_ja},     {"stt.sensevoice.special.lang_ko", hp.lang_ko},
      {"stt.sensevoice.special.lang_nospeech", hp.lang_nospeech},
      {"stt.sensevoice.special.withitn", hp.withitn},     {"stt.sensevoice.special.woitn", hp.woitn}};
  for (const auto& [key, v] : rows)
    if (v < 0 || v >= kQueryRows)
      return fail("sensevoice: %s=%u is not a row of enc.embed.weight (0..%d)", key, static_cast<uint32_t>(v),
                  kQueryRows - 1);
  return TRANSCRIBE_OK;
}

// The layers' products and the CTC head's, held in the product kernel's layout (the second
// feed-forward product reads the first's ReLU).
void hold_layer_weights(const SenseVoiceWeights& w) {
  std::vector<HeldProductWeight> ws{{w.ctc_w, false}};
  auto add = [&](const SanmLayerWeights& l) {
    ws.insert(ws.end(), {{l.qkv_w, false}, {l.out_w, false}, {l.ff_w1, false}, {l.ff_w2, true}});
  };
  add(w.first);
  for (const SanmLayerWeights& l : w.blocks) add(l);
  for (const SanmLayerWeights& l : w.tp_blocks) add(l);
  hold_product_weights(ws);
}

transcribe_status load_into(SenseVoiceModel& m, const ModelFileInfo* info, const transcribe_model_load_params* params) {
  const gguf_context* g = info->gguf;
  m.variant = info->variant.empty() ? "sensevoice-small" : info->variant;
  m.caps.sample_rate = 16000;
  m.caps.timestamp_granularity = TRANSCRIBE_TIMESTAMPS_NONE;
  m.caps.translate = 0;
  m.features |= 0x28;
  set_languages(&m, {});
  if (read_capability_flags(g, &m.caps) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (read_language_lists(g, &m) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (int32_t st = m.tok.load(g)) return st == 4 ? TRANSCRIBE_ERR_GGUF_LOAD : static_cast<transcribe_status>(st);
  if (transcribe_status st = read_hparams(g, m.hp)) return st;
  m.hp.n_vocab = m.tok.n_tokens();
  m.caps.max_audio_ms = 30000;

  if (transcribe_status st = load_backends_and_weights(m, info->path.c_str(), params, kTag,
      [&](ggml_context* ctx) { return bind_weights(ctx, m.hp, m.w); }))
    return st;
  hold_layer_weights(m.w);

  FbankConfig fc;
  fc.num_mels = m.hp.num_mels;
  fc.sample_rate = m.hp.sample_rate;
  fc.frame_length = m.hp.win_length;
  fc.frame_shift = m.hp.hop_length;
  fc.lfr_m = m.hp.lfr_m;
  fc.lfr_n = m.hp.lfr_n;
  fc.feature_dim = m.hp.d_input;
  fc.upscale_samples = m.hp.upscale_samples;
  fc.apply_cmvn = true;
  fc.cmvn_shift.resize(static_cast<size_t>(m.hp.d_input));
  fc.cmvn_scale.resize(static_cast<size_t>(m.hp.d_input));
  ggml_backend_tensor_get(m.w.cmvn_shift, fc.cmvn_shift.data(), 0, fc.cmvn_shift.size() * sizeof(float));
  ggml_backend_tensor_get(m.w.cmvn_scale, fc.cmvn_scale.data(), 0, fc.cmvn_scale.size() * sizeof(float));
  m.fbank.emplace(std::move(fc));
  return TRANSCRIBE_OK;
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (model == nullptr || model->ops != sensevoice_ops()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto* s = new SenseVoiceSession();
  s->model = model;
  s->n_threads = params->n_threads;
  s->kv_precision = params->kv_precision;
  *out = s;
  return TRANSCRIBE_OK;
}

const transcribe_arch_ops kOps = {
    "sensevoice", &sensevoice_load, &session_init, &sensevoice_run, &sensevoice_run_batch,
    nullptr,      nullptr,          nullptr,       nullptr,         nullptr,
    nullptr,      nullptr,
};

TRANSCRIBE_REGISTER_ARCH(kOps);

}  // namespace

const transcribe_arch_ops* sensevoice_ops() { return &kOps; }
bool register_sensevoice_arch() { return register_arch(&kOps); }

transcribe_status sensevoice_load(const ModelFileInfo* info, const transcribe_model_load_params* params,
                                  transcribe_model** out) {
  return load_model<SenseVoiceModel>(&kOps, out, [&](SenseVoiceModel& m) { return load_into(m, info, params); });
}

SenseVoiceModel::~SenseVoiceModel() {
  weights.release();
  backends.release();
}

SenseVoiceSession::~SenseVoiceSession() {
  guarded_sched_free(sched);
  if (compute_ctx) ggml_free(compute_ctx);
}

int32_t language_row(const SenseVoiceHParams& hp, const char* language) {
  if (language == nullptr) return hp.lang_auto;
  const std::pair<const char*, int32_t> rows[] = {{"zh", hp.lang_zh},   {"en", hp.lang_en}, {"yue", hp.lang_yue},
                                                  {"ja", hp.lang_ja},   {"ko", hp.lang_ko},
                                                  {"nospeech", hp.lang_nospeech}};
  for (const auto& [code, row] : rows)
    if (std::strcmp(language, code) == 0) return row;
  return hp.lang_auto;
}

int32_t textnorm_row(const SenseVoiceHParams& hp, transcribe_control itn) {
  return itn == TRANSCRIBE_CONTROL_ON ? hp.withitn : hp.woitn;
}

}  // namespace transcribe::sensevoice
