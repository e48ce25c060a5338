// Loading a medasr model: capability defaults, keys and their relations, the vocabulary, the
// weights by name with type and shape checks, the backends, the batch norms fused into one
// scale and shift per block, and the mel front end from the file's window and filter bank.
// A failed step leaves nothing behind.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <memory>

#include <gguf.h>

#include "engine/native/core/arch.hpp"
#include "engine/native/core/family_support.hpp"
#include "engine/native/core/gguf_keys.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/core/weights.hpp"
#include "engine/native/transducer/medasr/medasr.hpp"

namespace transcribe::medasr {
namespace {

using namespace family;

constexpr const char* kTag = "medasr";

transcribe_status read_hparams(const gguf_context* g, MedAsrHParams& hp, int32_t n_pieces) {
  KeyReader r{g, kTag};
  r.u32("stt.medasr.encoder.n_layers", hp.n_layers);
  r.u32("stt.medasr.encoder.hidden", hp.hidden);
  r.u32("stt.medasr.encoder.n_heads", hp.n_heads);
  r.u32("stt.medasr.encoder.n_kv_heads", hp.n_kv_heads);
  r.u32("stt.medasr.encoder.head_dim", hp.head_dim);
  r.u32("stt.medasr.encoder.intermediate", hp.intermediate);
  r.str("stt.medasr.encoder.hidden_act", hp.hidden_act);
  r.u32("stt.medasr.encoder.conv_kernel", hp.conv_kernel);
  r.f32("stt.medasr.encoder.conv_residual_w0", hp.conv_residual_w0);
  r.f32("stt.medasr.encoder.conv_residual_w1", hp.conv_residual_w1);
  r.f32("stt.medasr.encoder.ff_residual_w0", hp.ff_residual_w0);
  r.f32("stt.medasr.encoder.ff_residual_w1", hp.ff_residual_w1);
  r.f32("stt.medasr.encoder.layer_norm_eps", hp.layer_norm_eps);
  r.u32("stt.medasr.encoder.max_pos_emb", hp.max_pos_emb);
  r.f32("stt.medasr.encoder.batch_norm_momentum", hp.batch_norm_momentum);
  r.f32("stt.medasr.encoder.rope_theta", hp.rope_theta);
  r.str("stt.medasr.encoder.rope_type", hp.rope_type);
  r.u32("stt.medasr.encoder.num_mel_bins", hp.num_mel_bins);
  r.u32("stt.medasr.encoder.sub_kernel", hp.sub_kernel);
  r.u32("stt.medasr.encoder.sub_stride", hp.sub_stride);
  r.u32("stt.medasr.encoder.sub_channels", hp.sub_channels);
  r.u32("stt.medasr.encoder.sub_n_layers", hp.sub_n_layers);
  if (r.st) return r.st;
  if (hp.n_heads < 1 || hp.hidden % hp.n_heads != 0)
    return fail("medasr: invariant hidden %% n_heads != 0 (hidden=%d, n_heads=%d)", hp.hidden, hp.n_heads);
  if (hp.sub_n_layers != 2 || hp.sub_stride != 2)
    return fail("medasr: unsupported subsampling shape (n_layers=%d, stride=%d) — only 2 stride-2 convs implemented",
                hp.sub_n_layers, hp.sub_stride);
  if (hp.rope_type != "default") return fail("medasr: unsupported rope_type=%s (expected default)", hp.rope_type.c_str());
  // The graph needs these sizes as stated.
  for (const auto& [key, v] : {std::pair{"stt.medasr.encoder.n_layers", hp.n_layers},
                               std::pair{"stt.medasr.encoder.intermediate", hp.intermediate},
                               std::pair{"stt.medasr.encoder.conv_kernel", hp.conv_kernel},
                               std::pair{"stt.medasr.encoder.num_mel_bins", hp.num_mel_bins},
                               std::pair{"stt.medasr.encoder.sub_kernel", hp.sub_kernel},
                               std::pair{"stt.medasr.encoder.sub_channels", hp.sub_channels}})
    if (v < 1) return fail("medasr: %s=%d must be at least 1", key, v);
  // The tensor library aborts on a negative normalisation epsilon.
  if (!std::isfinite(hp.layer_norm_eps) || hp.layer_norm_eps < 0.0f)
    return fail("medasr: stt.medasr.encoder.layer_norm_eps=%g must be a finite number >= 0",
                static_cast<double>(hp.layer_norm_eps));
  if (!std::isfinite(hp.rope_theta) || hp.rope_theta <= 0.0f)
    return fail("medasr: stt.medasr.encoder.rope_theta=%g must be a finite number > 0", static_cast<double>(hp.rope_theta));
  if ((hp.hidden / hp.n_heads) % 2 != 0)
    return fail("medasr: head width hidden / n_heads = %d must be even for the rotary embedding", hp.hidden / hp.n_heads);
  r.u32("stt.medasr.ctc.vocab_size", hp.vocab_size);
  r.u32("stt.medasr.ctc.blank_id", hp.blank_id);
  if (r.st) return r.st;
  if (hp.vocab_size < 2) return fail("medasr: stt.medasr.ctc.vocab_size=%d must be at least 2", hp.vocab_size);
  if (hp.blank_id < 0 || hp.blank_id >= hp.vocab_size)
    return fail("medasr: stt.medasr.ctc.blank_id=%u is not a class of stt.medasr.ctc.vocab_size=%d",
                static_cast<uint32_t>(hp.blank_id), hp.vocab_size);
  if (hp.vocab_size > n_pieces)
    return fail("medasr: stt.medasr.ctc.vocab_size=%d exceeds the tokenizer's %d pieces", hp.vocab_size, n_pieces);
  r.str("stt.frontend.type", hp.frontend_type);
  r.u32("stt.frontend.sample_rate", hp.sample_rate);
  r.u32("stt.frontend.num_mels", hp.num_mels);
  r.u32("stt.frontend.n_fft", hp.n_fft);
  r.u32("stt.frontend.win_length", hp.win_length);
  r.u32("stt.frontend.hop_length", hp.hop_length);
  r.str("stt.frontend.window", hp.window);
  r.str("stt.frontend.normalize", hp.normalize);
  r.str("stt.frontend.pad_mode", hp.pad_mode);
  r.str("stt.frontend.mel_norm", hp.mel_norm);
  r.f32("stt.frontend.log_clamp_min", hp.log_clamp_min);
  r.f32("stt.frontend.mel_lower_hz", hp.mel_lower_hz);
  r.f32("stt.frontend.mel_upper_hz", hp.mel_upper_hz);
  if (r.st) return r.st;
  for (const auto& [key, v] : {std::pair{"stt.frontend.sample_rate", hp.sample_rate},
                               std::pair{"stt.frontend.num_mels", hp.num_mels},
                               std::pair{"stt.frontend.n_fft", hp.n_fft},
                               std::pair{"stt.frontend.win_length", hp.win_length},
                               std::pair{"stt.frontend.hop_length", hp.hop_length}})
    if (v < 1) return fail("medasr: %s=%d must be at least 1", key, v);
  // A damaged size must not turn every frame into a huge transform.
  if (hp.n_fft > 16384) return fail("%s: stt.frontend.n_fft=%d exceeds 16384", "medasr", hp.n_fft);
  if (hp.win_length > hp.n_fft)
    return fail("medasr: stt.frontend.win_length (%d) must not exceed stt.frontend.n_fft (%d)", hp.win_length, hp.n_fft);
  if (hp.num_mels != hp.num_mel_bins)
    return fail("medasr: stt.frontend.num_mels (%d) must equal stt.medasr.encoder.num_mel_bins (%d)", hp.num_mels,
                hp.num_mel_bins);
  return TRANSCRIBE_OK;
}

struct RawBn {
  ggml_tensor *w = nullptr, *b = nullptr, *mean = nullptr, *var = nullptr;
};

transcribe_status bind_weights(ggml_context* ctx, const MedAsrHParams& hp, MedAsrWeights& w, std::vector<RawBn>& bn) {
  Binder b{ctx, kTag};
  const int64_t h = hp.hidden, f = hp.intermediate, K = hp.conv_kernel, S = hp.sub_kernel, C = hp.sub_channels;
  w.mel_filterbank = b.get("frontend.mel_filterbank", kF32, {hp.num_mels, hp.n_fft / 2 + 1});
  w.window = b.get("frontend.window", kF32, {hp.win_length});
  w.dense0_w = b.get("enc.subsampling.dense_0.weight", kMatrix, {hp.num_mel_bins, h});
  w.dense0_b = b.get("enc.subsampling.dense_0.bias", kF32, {h});
  w.conv0_w = b.get("enc.subsampling.conv_0.weight", kConv, {S, h, h});
  w.conv0_b = b.get("enc.subsampling.conv_0.bias", kF32, {h});
  w.conv1_w = b.get("enc.subsampling.conv_1.weight", kConv, {S, h, C});
  w.conv1_b = b.get("enc.subsampling.conv_1.bias", kF32, {C});
  w.dense1_w = b.get("enc.subsampling.dense_1.weight", kMatrix, {C, h});
  w.dense1_b = b.get("enc.subsampling.dense_1.bias", kF32, {h});
  const int32_t L = layers_within(ctx, hp.n_layers);
  w.blocks.assign(static_cast<size_t>(L), {});
  bn.assign(static_cast<size_t>(L), {});
  for (int i = 0; i < L && b.ok; ++i) {
    ConformerLayerWeights& l = w.blocks[static_cast<size_t>(i)];
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    l.ff1_norm_w = b.get(p + "norm_ff1.weight", kF32, {h});
    l.ff1_w1 = b.get(p + "ff1_up.weight", kMatrix, {h, f});
    l.ff1_w2 = b.get(p + "ff1_down.weight", kMatrix, {f, h});
    l.attn_norm_w = b.get(p + "norm_attn.weight", kF32, {h});
    l.q_w = b.get(p + "attn_q.weight", kMatrix, {h, h});
    l.k_w = b.get(p + "attn_k.weight", kMatrix, {h, h});
    l.v_w = b.get(p + "attn_v.weight", kMatrix, {h, h});
    l.out_w = b.get(p + "attn_o.weight", kMatrix, {h, h});
    l.conv_norm_w = b.get(p + "norm_conv.weight", kF32, {h});
    l.conv_pw1_w = b.get(p + "conv_pointwise1.weight", kConv, {1, h, 2 * h});
    l.conv_dw_w = b.get(p + "conv_depthwise.weight", kConv, {K, 1, h});
    l.conv_pw2_w = b.get(p + "conv_pointwise2.weight", kConv, {1, h, h});
    RawBn& r = bn[static_cast<size_t>(i)];
    r.w = b.get(p + "conv_bn.weight", kF32, {h});
    r.b = b.get(p + "conv_bn.bias", kF32, {h});
    r.mean = b.get(p + "conv_bn.running_mean", kF32, {h});
    r.var = b.get(p + "conv_bn.running_var", kF32, {h});
    l.ff2_norm_w = b.get(p + "norm_ff2.weight", kF32, {h});
    l.ff2_w1 = b.get(p + "ff2_up.weight", kMatrix, {h, f});
    l.ff2_w2 = b.get(p + "ff2_down.weight", kMatrix, {f, h});
    l.final_norm_w = b.get(p + "norm_post.weight", kF32, {h});
  }
  w.out_norm_w = b.get("enc.out_norm.weight", kF32, {h});
  w.ctc_w = b.get("ctc.proj.weight", kConv, {1, h, hp.vocab_size});
  w.ctc_b = b.get("ctc.proj.bias", kF32, {hp.vocab_size});
  return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

std::vector<float> host(const ggml_tensor* t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

// scale = w / sqrt(var + 1e-5), shift = b - mean * scale, into tensors on the host backend.
transcribe_status fuse_batch_norm(MedAsrModel& m, std::vector<RawBn>& bn) {
  const int L = m.hp.n_layers, h = m.hp.hidden;
  if (L < 1 || h < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (bn.size() != static_cast<size_t>(L)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "medasr fuse_batch_norm: raw BN catalog size %zu != n_layers %d", bn.size(), L);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  m.bn_scale.assign(static_cast<size_t>(L), std::vector<float>(static_cast<size_t>(h), 0.0f));
  m.bn_shift = m.bn_scale;
  ggml_init_params ip{ggml_tensor_overhead() * static_cast<size_t>(2 * L + 1), nullptr, true};
  m.bn_ctx = ggml_init(ip);
  if (m.bn_ctx == nullptr) return TRANSCRIBE_ERR_BACKEND;
  for (int i = 0; i < L; ++i) {
    const RawBn& r = bn[static_cast<size_t>(i)];
    if (!r.w || !r.b || !r.mean || !r.var) {
      log_printf(TRANSCRIBE_LOG_ERROR, "medasr fuse_batch_norm: missing raw BN tensor at layer %d", i);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const auto w = host(r.w), b = host(r.b), mean = host(r.mean), var = host(r.var);
    auto& sc = m.bn_scale[static_cast<size_t>(i)];
    auto& sh = m.bn_shift[static_cast<size_t>(i)];
    for (int j = 0; j < h; ++j) {
      const size_t k = static_cast<size_t>(j);
      sc[k] = w[k] / std::sqrt(var[k] + 1e-5f);
      sh[k] = b[k] - mean[k] * sc[k];
    }
    ConformerLayerWeights& l = m.w.blocks[static_cast<size_t>(i)];
    l.conv_bn_scale = ggml_new_tensor_1d(m.bn_ctx, GGML_TYPE_F32, h);
    l.conv_bn_shift = ggml_new_tensor_1d(m.bn_ctx, GGML_TYPE_F32, h);
  }
  bn.clear();
  m.bn_buf = ggml_backend_alloc_ctx_tensors(m.bn_ctx, m.backends.cpu());
  if (m.bn_buf == nullptr) return TRANSCRIBE_ERR_BACKEND;
  for (int i = 0; i < L; ++i) {
    ConformerLayerWeights& l = m.w.blocks[static_cast<size_t>(i)];
    ggml_backend_tensor_set(l.conv_bn_scale, m.bn_scale[static_cast<size_t>(i)].data(), 0, sizeof(float) * h);
    ggml_backend_tensor_set(l.conv_bn_shift, m.bn_shift[static_cast<size_t>(i)].data(), 0, sizeof(float) * h);
  }
  return TRANSCRIBE_OK;
}

transcribe_status load_into(MedAsrModel& m, const ModelFileInfo* info, const transcribe_model_load_params* params) {
  const gguf_context* g = info->gguf;
  m.variant = info->variant.empty() ? "medasr" : info->variant;
  m.caps.sample_rate = 16000;
  m.caps.timestamp_granularity = TRANSCRIBE_TIMESTAMPS_TOKEN;
  m.caps.translate = 0;
  m.caps.lang_detect = 0;
  m.caps.streaming = 0;
  m.features |= 1ull << 3;
  set_languages(&m, {});
  if (read_capability_flags(g, &m.caps) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (read_language_lists(g, &m) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  m.caps.streaming = 0;  // whole utterances only, whatever the file says
  if (int32_t st = m.tok.load(g)) return st == 4 ? TRANSCRIBE_ERR_GGUF_LOAD : static_cast<transcribe_status>(st);
  if (transcribe_status st = read_hparams(g, m.hp, m.tok.n_tokens())) return st;
  m.caps.max_audio_ms = static_cast<uint64_t>(std::max(0, m.hp.frame_ms())) * static_cast<uint64_t>(m.hp.max_pos_emb);
  std::vector<RawBn> bn;
  if (transcribe_status st = load_backends_and_weights(m, info->path.c_str(), params, kTag,
      [&](ggml_context* ctx) { return bind_weights(ctx, m.hp, m.w, bn); }))
    return st;
  if (transcribe_status st = fuse_batch_norm(m, bn)) return st;
  FrontendConfig fc;
  fc.sample_rate = m.hp.sample_rate;
  fc.num_mels = m.hp.num_mels;
  fc.n_fft = m.hp.n_fft;
  fc.win_length = m.hp.win_length;
  fc.hop_length = m.hp.hop_length;
  fc.pre_emphasis = 0.0f;
  fc.f_min = m.hp.mel_lower_hz;
  fc.f_max = m.hp.mel_upper_hz;
  fc.pad_mode = "none";
  fc.window = "hann_symmetric";
  fc.normalize = "none";
  fc.log_clamp_min = m.hp.log_clamp_min;
  fc.window_samples = host(m.w.window);
  // Stored bin-major; the front end wants one row of bins per mel band.
  const auto fb = host(m.w.mel_filterbank);
  const int bins = m.hp.n_fft / 2 + 1, M = m.hp.num_mels;
  fc.mel_filterbank.resize(fb.size());
  for (int k = 0; k < bins; ++k)
    for (int j = 0; j < M; ++j)
      fc.mel_filterbank[static_cast<size_t>(j) * bins + k] = fb[static_cast<size_t>(k) * M + j];
  m.mel.emplace(std::move(fc));
  return TRANSCRIBE_OK;
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (model == nullptr || model->ops != medasr_ops()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto* s = new MedAsrSession();
  s->model = model;
  s->n_threads = params->n_threads;
  s->kv_precision = params->kv_precision;
  *out = s;
  return TRANSCRIBE_OK;
}

const transcribe_arch_ops kOps = {
    "medasr", &medasr_load, &session_init, &medasr_run, &medasr_run_batch, nullptr, nullptr,
    nullptr,  nullptr,      nullptr,       nullptr,     nullptr,
};

TRANSCRIBE_REGISTER_ARCH(kOps);

}  // namespace

const transcribe_arch_ops* medasr_ops() { return &kOps; }
bool register_medasr_arch() { return register_arch(&kOps); }

transcribe_status medasr_load(const ModelFileInfo* info, const transcribe_model_load_params* params,
                              transcribe_model** out) {
  return load_model<MedAsrModel>(&kOps, out, [&](MedAsrModel& m) { return load_into(m, info, params); });
}

MedAsrModel::~MedAsrModel() {
  guarded_buffer_free(bn_buf);
  if (bn_ctx) ggml_free(bn_ctx);
  weights.release();
  backends.release();
}

MedAsrSession::~MedAsrSession() {
  guarded_sched_free(sched);
  if (compute_ctx) ggml_free(compute_ctx);
}

}  // namespace transcribe::medasr
