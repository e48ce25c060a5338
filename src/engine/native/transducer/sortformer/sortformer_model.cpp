// Loading a sortformer model: keys and their relations, the conformer and head weights with
// shape checks, the backends, the folded batch norms and the log-mel front end; the run and
// its extension record. A failed step leaves nothing behind.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <gguf.h>

#include "engine/native/core/arch.hpp"
#include "engine/native/core/family_support.hpp"
#include "engine/native/core/gguf_keys.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/transducer/sortformer/sortformer.hpp"

namespace transcribe::sortformer {
namespace {

using family::kMatrix;
using family::kF32;
using family::kConv;
using family::plain_buffers;
using family::layers_within;
using family::fail;

using Clock = std::chrono::steady_clock;

struct Keys {
  const gguf_context* g;
  transcribe_status st = TRANSCRIBE_OK;
  int64_t find(const char* key) {
    if (st) return -1;
    const int64_t id = gguf_find_key(g, key);
    if (id < 0) st = fail("sortformer: missing KV %s", key);
    return id;
  }
  bool typed(int64_t id, gguf_type t, const char* key) {
    if (id < 0) return false;
    if (gguf_get_kv_type(g, id) == t) return true;
    st = fail("sortformer: KV %s has the wrong type", key);
    return false;
  }
  void u32(const char* key, int32_t& out) {
    const int64_t id = find(key);
    if (typed(id, GGUF_TYPE_UINT32, key)) out = static_cast<int32_t>(gguf_get_val_u32(g, id));
  }
  void f32(const char* key, float& out) {
    const int64_t id = find(key);
    if (typed(id, GGUF_TYPE_FLOAT32, key)) out = gguf_get_val_f32(g, id);
  }
  void str(const char* key, std::string& out) {
    const int64_t id = find(key);
    if (typed(id, GGUF_TYPE_STRING, key)) out = gguf_get_val_str(g, id);
  }
};

}  // namespace

transcribe_status read_hparams(const gguf_context* g, SortformerHParams& hp) {
  Keys k{g};
  k.u32("stt.sortformer.max_speakers", hp.max_speakers);
  k.u32("stt.sortformer.frame_hop", hp.frame_hop);
  k.u32("stt.sortformer.encoder.n_layers", hp.n_layers);
  k.u32("stt.sortformer.encoder.d_model", hp.d_model);
  k.u32("stt.sortformer.encoder.n_heads", hp.n_heads);
  k.u32("stt.sortformer.encoder.d_ff", hp.d_ff);
  k.u32("stt.sortformer.encoder.conv_kernel", hp.conv_kernel);
  k.u32("stt.sortformer.encoder.subsampling_factor", hp.subsampling_factor);
  k.u32("stt.sortformer.encoder.subsampling_channels", hp.subsampling_channels);
  k.u32("stt.sortformer.encoder.feat_in", hp.feat_in);
  k.u32("stt.sortformer.encoder.pos_emb_max_len", hp.pos_emb_max_len);
  k.str("stt.sortformer.encoder.conv_norm_type", hp.conv_norm_type);
  k.u32("stt.sortformer.transformer.n_layers", hp.tf_layers);
  k.u32("stt.sortformer.transformer.d_model", hp.tf_d_model);
  k.u32("stt.sortformer.transformer.n_heads", hp.tf_heads);
  k.u32("stt.sortformer.transformer.d_ff", hp.tf_d_ff);
  k.str("stt.sortformer.transformer.activation", hp.tf_activation);
  if (!k.st) k.st = gguf_get_bool_or(g, "stt.sortformer.transformer.pre_ln", "sortformer", false, &hp.tf_pre_ln);
  k.u32("stt.frontend.num_mels", hp.num_mels);
  k.u32("stt.frontend.sample_rate", hp.sample_rate);
  k.u32("stt.frontend.n_fft", hp.n_fft);
  k.u32("stt.frontend.win_length", hp.win_length);
  k.u32("stt.frontend.hop_length", hp.hop_length);
  k.str("stt.frontend.window", hp.window);
  k.str("stt.frontend.normalize", hp.normalize);
  k.f32("stt.frontend.dither", hp.dither);
  k.f32("stt.frontend.pre_emphasis", hp.pre_emphasis);
  k.u32("stt.sortformer.stream.chunk_len", hp.chunk_len);
  k.u32("stt.sortformer.stream.spkcache_len", hp.spkcache_len);
  k.u32("stt.sortformer.stream.fifo_len", hp.fifo_len);
  k.u32("stt.sortformer.stream.spkcache_update_period", hp.spkcache_update_period);
  if (k.st) return k.st;
  if (hp.tf_heads < 1 || hp.tf_d_model % hp.tf_heads != 0)
    return fail("sortformer: tf_d_model %d not divisible by tf_n_heads %d", hp.tf_d_model, hp.tf_heads);
  if (hp.tf_pre_ln) return fail("sortformer: pre_ln=true transformer not supported (post-LN only)");
  // What the graphs and the cache need of the file's numbers.
  const std::pair<const char*, int32_t> positive[] = {
      {"stt.sortformer.max_speakers", hp.max_speakers},     {"stt.sortformer.frame_hop", hp.frame_hop},
      {"stt.sortformer.encoder.n_layers", hp.n_layers},     {"stt.sortformer.encoder.d_ff", hp.d_ff},
      {"stt.sortformer.encoder.subsampling_channels", hp.subsampling_channels},
      {"stt.sortformer.transformer.d_ff", hp.tf_d_ff},      {"stt.frontend.sample_rate", hp.sample_rate},
      {"stt.frontend.n_fft", hp.n_fft},                     {"stt.frontend.win_length", hp.win_length},
      {"stt.frontend.hop_length", hp.hop_length}};
  for (const auto& [key, v] : positive)
    if (v < 1) return fail("sortformer: %s=%d must be at least 1", key, v);
  if (hp.n_heads < 1 || hp.d_model < 2 || hp.d_model % hp.n_heads != 0 || hp.d_model % 2 != 0)
    return fail("sortformer: encoder d_model %d must be even and divisible by n_heads %d", hp.d_model, hp.n_heads);
  if (hp.conv_kernel < 1 || hp.conv_kernel % 2 == 0)
    return fail("sortformer: stt.sortformer.encoder.conv_kernel=%d must be positive and odd", hp.conv_kernel);
  if (hp.subsampling_factor != 8)
    return fail("sortformer: stt.sortformer.encoder.subsampling_factor=%d is not supported (the pre-encode subsamples by 8)",
                hp.subsampling_factor);
  if (hp.num_mels < 8 || hp.num_mels % 8 != 0)
    return fail("sortformer: stt.frontend.num_mels=%d must be a positive multiple of 8", hp.num_mels);
  if (hp.num_mels > 1024) return fail("sortformer: stt.frontend.num_mels=%d exceeds 1024", hp.num_mels);
  // A damaged size must not turn every frame into a huge transform.
  if (hp.n_fft > 16384) return fail("%s: stt.frontend.n_fft=%d exceeds 16384", "sortformer", hp.n_fft);
  if (hp.win_length > hp.n_fft)
    return fail("sortformer: stt.frontend.win_length (%d) must not exceed stt.frontend.n_fft (%d)", hp.win_length,
                hp.n_fft);
  return TRANSCRIBE_OK;
}

namespace {

struct Binder {
  ggml_context* ctx;
  std::string prefix;
  bool conformer = true;
  bool ok = true;
  // -1 in `ne` leaves a dimension unchecked; dimensions past the list must be 1.
  template <size_t N>
  ggml_tensor* get(const std::string& name, const ggml_type (&types)[N], std::vector<int64_t> ne,
                   bool optional = false) {
    if (!ok) return nullptr;
    const std::string full = prefix + name;
    ggml_tensor* t = ggml_get_tensor(ctx, full.c_str());
    if (t == nullptr) {
      if (optional) return nullptr;
      ok = false;
      if (conformer)
        log_printf(TRANSCRIBE_LOG_ERROR, "sortformer: missing conformer tensor %s", full.c_str());
      else
        log_printf(TRANSCRIBE_LOG_ERROR, "sortformer: missing tensor %s", full.c_str());
      return nullptr;
    }
    bool shape_ok = true;
    for (size_t i = 0; i < 4; ++i) {
      const int64_t want = i < ne.size() ? ne[i] : 1;
      if (want >= 0 && t->ne[i] != want) shape_ok = false;
    }
    if (!shape_ok) {
      ok = false;
      const long long w0 = ne.empty() ? 1 : ne[0], w1 = ne.size() < 2 ? 1 : ne[1];
      log_printf(TRANSCRIBE_LOG_ERROR, "sortformer: tensor %s shape mismatch: have [%lld,%lld] want [%lld,%lld]",
                 full.c_str(), static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]), w0, w1);
      return nullptr;
    }
    for (ggml_type ty : types)
      if (t->type == ty) return t;
    ok = false;
    log_printf(TRANSCRIBE_LOG_ERROR, "sortformer: tensor %s has type %s", full.c_str(), ggml_type_name(t->type));
    return nullptr;
  }
};

}  // namespace

transcribe_status bind_weights(ggml_context* ctx, const std::string& prefix, Diarizer& d) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const SortformerHParams& hp = d.hp;
  Binder b{ctx, prefix};
  const int64_t C = hp.subsampling_channels, E = hp.d_model, f = hp.d_ff, H = hp.n_heads, K = hp.conv_kernel;
  int64_t f3 = hp.num_mels;
  for (int i = 0; i < 3; ++i) f3 = (f3 - 1) / 2 + 1;
  PreEncodeWeights& p = d.pre;
  p.conv0_w = b.get("enc.pre_encode.conv.0.weight", kConv, {3, 3, 1, C});
  p.conv0_b = b.get("enc.pre_encode.conv.0.bias", kF32, {C});
  p.conv2_w = b.get("enc.pre_encode.conv.2.weight", kConv, {3, 3, 1, C});
  p.conv2_b = b.get("enc.pre_encode.conv.2.bias", kF32, {C});
  p.conv3_w = b.get("enc.pre_encode.conv.3.weight", kConv, {1, 1, C, C});
  p.conv3_b = b.get("enc.pre_encode.conv.3.bias", kF32, {C});
  p.conv5_w = b.get("enc.pre_encode.conv.5.weight", kConv, {3, 3, 1, C});
  p.conv5_b = b.get("enc.pre_encode.conv.5.bias", kF32, {C});
  p.conv6_w = b.get("enc.pre_encode.conv.6.weight", kConv, {1, 1, C, C});
  p.conv6_b = b.get("enc.pre_encode.conv.6.bias", kF32, {C});
  p.out_w = b.get("enc.pre_encode.out.weight", kMatrix, {C * f3, E});
  p.out_b = b.get("enc.pre_encode.out.bias", kF32, {E});
  const int32_t L = layers_within(ctx, hp.n_layers);
  d.blocks.assign(static_cast<size_t>(L), {});
  d.bn.assign(static_cast<size_t>(L), {});
  for (int i = 0; i < L && b.ok; ++i) {
    ConformerLayerWeights& l = d.blocks[static_cast<size_t>(i)];
    BatchNormTensors& n = d.bn[static_cast<size_t>(i)];
    const std::string q = "enc.blocks." + std::to_string(i) + ".";
    l.ff1_norm_w = b.get(q + "norm_ff1.weight", kF32, {E});
    l.ff1_norm_b = b.get(q + "norm_ff1.bias", kF32, {E});
    l.ff1_w1 = b.get(q + "ff1.linear1.weight", kMatrix, {E, f});
    l.ff1_w2 = b.get(q + "ff1.linear2.weight", kMatrix, {f, E});
    l.attn_norm_w = b.get(q + "norm_attn.weight", kF32, {E});
    l.attn_norm_b = b.get(q + "norm_attn.bias", kF32, {E});
    l.q_w = b.get(q + "attn.linear_q.weight", kMatrix, {E, E});
    l.k_w = b.get(q + "attn.linear_k.weight", kMatrix, {E, E});
    l.v_w = b.get(q + "attn.linear_v.weight", kMatrix, {E, E});
    l.out_w = b.get(q + "attn.linear_out.weight", kMatrix, {E, E});
    l.pos_w = b.get(q + "attn.linear_pos.weight", kMatrix, {E, E});
    l.pos_bias_u = b.get(q + "attn.pos_bias_u", kF32, {E / H, H});
    l.pos_bias_v = b.get(q + "attn.pos_bias_v", kF32, {E / H, H});
    l.conv_norm_w = b.get(q + "norm_conv.weight", kF32, {E});
    l.conv_norm_b = b.get(q + "norm_conv.bias", kF32, {E});
    l.conv_pw1_w = b.get(q + "conv.pointwise1.weight", kConv, {1, E, 2 * E});
    l.conv_dw_w = b.get(q + "conv.depthwise.weight", kConv, {K, 1, E});
    l.conv_pw2_w = b.get(q + "conv.pointwise2.weight", kConv, {1, E, E});
    n.w = b.get(q + "conv.bn.weight", kF32, {E});
    n.b = b.get(q + "conv.bn.bias", kF32, {E});
    n.mean = b.get(q + "conv.bn.running_mean", kF32, {E});
    n.var = b.get(q + "conv.bn.running_var", kF32, {E});
    l.ff2_norm_w = b.get(q + "norm_ff2.weight", kF32, {E});
    l.ff2_norm_b = b.get(q + "norm_ff2.bias", kF32, {E});
    l.ff2_w1 = b.get(q + "ff2.linear1.weight", kMatrix, {E, f});
    l.ff2_w2 = b.get(q + "ff2.linear2.weight", kMatrix, {f, E});
    l.final_norm_w = b.get(q + "norm_out.weight", kF32, {E});
    l.final_norm_b = b.get(q + "norm_out.bias", kF32, {E});
    l.ff1_b1 = b.get(q + "ff1.linear1.bias", kF32, {f});
    l.ff1_b2 = b.get(q + "ff1.linear2.bias", kF32, {E});
    l.q_b = b.get(q + "attn.linear_q.bias", kF32, {E});
    l.k_b = b.get(q + "attn.linear_k.bias", kF32, {E});
    l.v_b = b.get(q + "attn.linear_v.bias", kF32, {E});
    l.out_b = b.get(q + "attn.linear_out.bias", kF32, {E});
    l.conv_pw1_b = b.get(q + "conv.pointwise1.bias", kF32, {2 * E});
    l.conv_dw_b = b.get(q + "conv.depthwise.bias", kF32, {E});
    l.conv_pw2_b = b.get(q + "conv.pointwise2.bias", kF32, {E});
    l.ff2_b1 = b.get(q + "ff2.linear1.bias", kF32, {f});
    l.ff2_b2 = b.get(q + "ff2.linear2.bias", kF32, {E});
  }
  b.conformer = false;
  const int64_t D = hp.tf_d_model, F = hp.tf_d_ff, S = hp.max_speakers;
  HeadWeights& h = d.head;
  h.proj_w = b.get("diar.encoder_proj.weight", kMatrix, {E, D});
  h.proj_b = b.get("diar.encoder_proj.bias", kF32, {D});
  const int32_t TL = layers_within(ctx, hp.tf_layers);
  h.blocks.assign(static_cast<size_t>(TL), {});
  for (int i = 0; i < TL && b.ok; ++i) {
    TransformerBlock& t = h.blocks[static_cast<size_t>(i)];
    const std::string q = "tf.blocks." + std::to_string(i) + ".";
    t.norm1_w = b.get(q + "norm_1.weight", kF32, {D});
    t.norm1_b = b.get(q + "norm_1.bias", kF32, {D});
    t.q_w = b.get(q + "attn.q.weight", kMatrix, {D, D});
    t.q_b = b.get(q + "attn.q.bias", kF32, {D});
    t.k_w = b.get(q + "attn.k.weight", kMatrix, {D, D});
    t.k_b = b.get(q + "attn.k.bias", kF32, {D});
    t.v_w = b.get(q + "attn.v.weight", kMatrix, {D, D});
    t.v_b = b.get(q + "attn.v.bias", kF32, {D});
    t.out_w = b.get(q + "attn.out.weight", kMatrix, {D, D});
    t.out_b = b.get(q + "attn.out.bias", kF32, {D});
    t.norm2_w = b.get(q + "norm_2.weight", kF32, {D});
    t.norm2_b = b.get(q + "norm_2.bias", kF32, {D});
    t.ff_in_w = b.get(q + "ff.in.weight", kMatrix, {D, F});
    t.ff_in_b = b.get(q + "ff.in.bias", kF32, {F});
    t.ff_out_w = b.get(q + "ff.out.weight", kMatrix, {F, D});
    t.ff_out_b = b.get(q + "ff.out.bias", kF32, {D});
  }
  h.fc1_w = b.get("diar.fc1.weight", kMatrix, {D, D});
  h.fc1_b = b.get("diar.fc1.bias", kF32, {D});
  h.single_w = b.get("diar.single_spk_head.weight", kMatrix, {D, S});
  h.single_b = b.get("diar.single_spk_head.bias", kF32, {S});
  // No graph reads the two-speaker head: a file without it still loads.
  h.spk_w = b.get("diar.spk_head.weight", kMatrix, {2 * D, S}, true);
  h.spk_b = b.get("diar.spk_head.bias", kF32, {S}, true);
  return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status load_embedded(const gguf_context* g, ggml_context* ctx, const std::string& prefix, Diarizer& d) {
  if (g == nullptr || ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (transcribe_status st = read_hparams(g, d.hp)) return st;
  return bind_weights(ctx, prefix, d);
}

transcribe_status fold_batch_norms(Diarizer& d, ggml_backend_t backend) {
  const int L = d.hp.n_layers, E = d.hp.d_model;
  ggml_init_params ip{2 * static_cast<size_t>(L) * ggml_tensor_overhead() + 256, nullptr, true};
  d.bn_ctx = ggml_init(ip);
  if (d.bn_ctx == nullptr) return TRANSCRIBE_ERR_BACKEND;
  for (auto& l : d.blocks) {
    l.conv_bn_scale = ggml_new_tensor_1d(d.bn_ctx, GGML_TYPE_F32, E);
    l.conv_bn_shift = ggml_new_tensor_1d(d.bn_ctx, GGML_TYPE_F32, E);
  }
  d.bn_buf = ggml_backend_alloc_ctx_tensors(d.bn_ctx, backend);
  if (d.bn_buf == nullptr) return TRANSCRIBE_ERR_BACKEND;
  std::vector<float> w(static_cast<size_t>(E)), b(w.size()), m(w.size()), v(w.size()), sc(w.size()), sh(w.size());
  for (int i = 0; i < L; ++i) {
    const BatchNormTensors& n = d.bn[static_cast<size_t>(i)];
    ggml_backend_tensor_get(n.w, w.data(), 0, w.size() * sizeof(float));
    ggml_backend_tensor_get(n.b, b.data(), 0, b.size() * sizeof(float));
    ggml_backend_tensor_get(n.mean, m.data(), 0, m.size() * sizeof(float));
    ggml_backend_tensor_get(n.var, v.data(), 0, v.size() * sizeof(float));
    for (size_t c = 0; c < w.size(); ++c) {
      sc[c] = w[c] / std::sqrt(v[c] + 1e-5f);
      sh[c] = b[c] - m[c] * sc[c];
    }
    ConformerLayerWeights& l = d.blocks[static_cast<size_t>(i)];
    ggml_backend_tensor_set(l.conv_bn_scale, sc.data(), 0, sc.size() * sizeof(float));
    ggml_backend_tensor_set(l.conv_bn_shift, sh.data(), 0, sh.size() * sizeof(float));
  }
  return TRANSCRIBE_OK;
}

void build_frontend(Diarizer& d) {
  FrontendConfig fc;
  fc.sample_rate = d.hp.sample_rate;
  fc.num_mels = d.hp.num_mels;
  fc.n_fft = d.hp.n_fft;
  fc.win_length = d.hp.win_length;
  fc.hop_length = d.hp.hop_length;
  fc.pre_emphasis = d.hp.pre_emphasis;
  fc.f_min = 0.0f;
  fc.f_max = 8000.0f;
  fc.pad_mode = "constant";
  fc.window = "hann_symmetric";
  fc.normalize = d.hp.normalize;
  fc.log_clamp_min = 0.0f;
  fc.global_log_mel_max = 1.5f;
  fc.ceil_frame_count = true;
  d.mel.emplace(std::move(fc));
}

Diarizer::~Diarizer() {
  guarded_buffer_free(bn_buf);
  if (bn_ctx) ggml_free(bn_ctx);
}

namespace {

transcribe_status load_into(SortformerModel& m, const ModelFileInfo* info, const transcribe_model_load_params* params) {
  const gguf_context* g = info->gguf;
  m.variant = info->variant.empty() ? "diar_streaming_sortformer_4spk-v2.1" : info->variant;
  m.caps.sample_rate = 16000;
  m.caps.timestamp_granularity = TRANSCRIBE_TIMESTAMPS_NONE;
  m.caps.translate = 0;
  m.features |= 0x48;
  set_languages(&m, {});
  if (read_capability_flags(g, &m.caps) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (read_language_lists(g, &m) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  m.caps.streaming = 0;
  if (transcribe_status st = read_hparams(g, m.d.hp)) return st;
  build_frontend(m.d);
  if (transcribe_status st = family::load_backends_and_weights(m, info->path.c_str(), params, "sortformer",
      [&](ggml_context* ctx) { return bind_weights(ctx, "", m.d); }))
    return st;
  return fold_batch_norms(m.d, m.backends.cpu());
}

transcribe_status load(const ModelFileInfo* info, const transcribe_model_load_params* params, transcribe_model** out) {
  return family::load_model<SortformerModel>(sortformer_ops(), out,
                                             [&](SortformerModel& m) { return load_into(m, info, params); });
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (model == nullptr || model->ops != sortformer_ops()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto* s = new SortformerSession();
  s->model = model;
  s->n_threads = params->n_threads;
  s->kv_precision = params->kv_precision;
  *out = s;
  return TRANSCRIBE_OK;
}

uint32_t preset_of(const void* ext) {
  uint32_t preset = 0;
  if (ext != nullptr) std::memcpy(&preset, static_cast<const char*>(ext) + 16, sizeof preset);
  return preset;
}

bool ext_supported(const transcribe_model* model, int kind, uint32_t tag) {
  return model != nullptr && kind == 0 && tag == kTagSFST;
}

transcribe_status validate_run(transcribe_session*, const transcribe_run_params* p) {
  if (p == nullptr || p->ext == nullptr) return TRANSCRIBE_OK;
  if (transcribe_status st = transcribe_ext_check(p->ext, kTagSFST, 24)) return st;
  return preset_of(p->ext) > 3 ? TRANSCRIBE_ERR_INVALID_ARGUMENT : TRANSCRIBE_OK;
}

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n, const transcribe_run_params* p) {
  if (session == nullptr || pcm == nullptr || n < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<SortformerSession*>(session);
  SortformerModel& m = s.smodel();
  if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
  uint32_t preset = 0;
  if (p != nullptr && p->ext != nullptr) {
    if (transcribe_status st = transcribe_ext_check(p->ext, kTagSFST, 24)) return st;
    preset = preset_of(p->ext);
    if (preset > 3) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  reset_result_set(&s);
  debug_dump_init();
  if (!m.d.mel || m.backends.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto t0 = Clock::now();
  int nm = 0, F = 0;
  // The front end reports failure only as bad input; the line names that status.
  if (m.d.mel->compute(pcm, static_cast<size_t>(n), s.mel, nm, F, s.n_threads)) {
    const transcribe_status st = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    log_printf(TRANSCRIBE_LOG_ERROR, "sortformer run: MelFrontend::compute failed (%s)", transcribe_status_string(st));
    return st;
  }
  s.frontend_us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
  const StreamConfig cfg = build_stream_config(m.d.hp, static_cast<int>(preset));
  if (s.sched == nullptr) {
    auto& b = m.backends.backends;
    s.sched = ggml_backend_sched_new(b.data(), nullptr, static_cast<int>(b.size()), 8192, false, true);
    if (s.sched == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (debug_dump_enabled() && std::getenv("TRANSCRIBE_SORTFORMER_OFFLINE_DUMP") != nullptr)
    if (transcribe_status st = offline_check(m.d, m.backend_name, s.sched, s.n_threads, s.mel.data(), nm, F)) return st;
  t0 = Clock::now();
  if (transcribe_status st = stream_infer(s.state, m.d, m.backend_name, s.sched, s.n_threads, cfg, s.mel.data(), nm, F, &s))
    return st;
  s.encode_us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
  const int U = m.d.hp.subsampling_factor, S = m.d.hp.max_speakers;
  const int N = std::min((F + U - 1) / U, s.state.produced);
  if (debug_dump_enabled()) {
    const int64_t shape[2] = {N, S};
    dump_host_f32("diar.probs", s.state.probs.data(), static_cast<int64_t>(N) * S, shape, 2, "diarize");
  }
  const double frame_ms = m.d.hp.frame_hop * 1000.0 / m.d.hp.sample_rate;
  speaker_segments(s.result.speaker_segments, s.state.probs.data(), N, S, frame_ms, 0.5f);
  s.result.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  s.result.present = 1;
  return TRANSCRIBE_OK;
}

const transcribe_arch_ops kOps = {
    "sortformer", &load,   &session_init, &run,           nullptr, nullptr, nullptr,
    nullptr,      nullptr, nullptr,       &ext_supported, &validate_run,
};

TRANSCRIBE_REGISTER_ARCH(kOps);

}  // namespace

const transcribe_arch_ops* sortformer_ops() { return &kOps; }
bool register_sortformer_arch() { return register_arch(&kOps); }

SortformerModel::~SortformerModel() {
  guarded_buffer_free(d.bn_buf);
  d.bn_buf = nullptr;
  if (d.bn_ctx) ggml_free(d.bn_ctx);
  d.bn_ctx = nullptr;
  weights.release();
  backends.release();
}

SortformerSession::~SortformerSession() { guarded_sched_free(sched); }

}  // namespace transcribe::sortformer
