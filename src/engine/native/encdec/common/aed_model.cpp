// Loading pieces the conformer encoder-decoder families share: the encoder's tensor names,
// the batch-norm fold, the mel front end, the weight upload and the audio-length bound.
#include <cmath>
#include <limits>
#include <string>

#include "engine/native/core/log.hpp"
#include "engine/native/core/promote.hpp"
#include "engine/native/core/weights.hpp"
#include "engine/native/encdec/common/aed.hpp"

namespace transcribe::encdec {

using namespace family;

void bind_encoder(Binder& b, const AedHParams& hp, ggml_context* ctx, AedWeights& w) {
  const int64_t C = hp.subsampling_channels, D = hp.enc_d_model, F = hp.enc_d_ff, K = hp.conv_kernel;
  const int64_t H = hp.enc_heads, M = hp.num_mels, S = std::max(hp.subsampling_factor, 1);
  PreEncodeWeights& p = w.pre;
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
  p.out_w = b.get("enc.pre_encode.out.weight", kMatrix, {C * (M / S), D});
  p.out_b = b.get("enc.pre_encode.out.bias", kF32, {D});
  const int32_t L = layers_within(ctx, hp.enc_layers);
  w.enc.assign(static_cast<size_t>(L), {});
  w.bn.assign(static_cast<size_t>(L), {});
  for (int i = 0; i < L && b.ok; ++i) {
    ConformerLayerWeights& l = w.enc[static_cast<size_t>(i)];
    AedBatchNorm& bn = w.bn[static_cast<size_t>(i)];
    const std::string n = "enc.blocks." + std::to_string(i) + ".";
    l.ff1_norm_w = b.get(n + "norm_ff1.weight", kF32, {D});
    l.ff1_norm_b = b.get(n + "norm_ff1.bias", kF32, {D});
    l.ff1_w1 = b.get(n + "ff1.linear1.weight", kMatrix, {D, F});
    l.ff1_b1 = b.get(n + "ff1.linear1.bias", kF32, {F});
    l.ff1_w2 = b.get(n + "ff1.linear2.weight", kMatrix, {F, D});
    l.ff1_b2 = b.get(n + "ff1.linear2.bias", kF32, {D});
    l.attn_norm_w = b.get(n + "norm_attn.weight", kF32, {D});
    l.attn_norm_b = b.get(n + "norm_attn.bias", kF32, {D});
    l.q_w = b.get(n + "attn.linear_q.weight", kMatrix, {D, D});
    l.q_b = b.get(n + "attn.linear_q.bias", kF32, {D});
    l.k_w = b.get(n + "attn.linear_k.weight", kMatrix, {D, D});
    l.k_b = b.get(n + "attn.linear_k.bias", kF32, {D});
    l.v_w = b.get(n + "attn.linear_v.weight", kMatrix, {D, D});
    l.v_b = b.get(n + "attn.linear_v.bias", kF32, {D});
    l.out_w = b.get(n + "attn.linear_out.weight", kMatrix, {D, D});
    l.out_b = b.get(n + "attn.linear_out.bias", kF32, {D});
    l.pos_w = b.get(n + "attn.linear_pos.weight", kMatrix, {D, D});
    l.pos_bias_u = b.get(n + "attn.pos_bias_u", kF32, {D / H, H});
    l.pos_bias_v = b.get(n + "attn.pos_bias_v", kF32, {D / H, H});
    l.conv_norm_w = b.get(n + "norm_conv.weight", kF32, {D});
    l.conv_norm_b = b.get(n + "norm_conv.bias", kF32, {D});
    l.conv_pw1_w = b.get(n + "conv.pointwise1.weight", kConv, {1, D, 2 * D});
    l.conv_pw1_b = b.get(n + "conv.pointwise1.bias", kF32, {2 * D});
    l.conv_dw_w = b.get(n + "conv.depthwise.weight", kConv, {K, 1, D});
    l.conv_dw_b = b.get(n + "conv.depthwise.bias", kF32, {D});
    l.conv_pw2_w = b.get(n + "conv.pointwise2.weight", kConv, {1, D, D});
    l.conv_pw2_b = b.get(n + "conv.pointwise2.bias", kF32, {D});
    bn.w = b.get(n + "conv.bn.weight", kF32, {D});
    bn.b = b.get(n + "conv.bn.bias", kF32, {D});
    bn.mean = b.get(n + "conv.bn.running_mean", kF32, {D});
    bn.var = b.get(n + "conv.bn.running_var", kF32, {D});
    l.ff2_norm_w = b.get(n + "norm_ff2.weight", kF32, {D});
    l.ff2_norm_b = b.get(n + "norm_ff2.bias", kF32, {D});
    l.ff2_w1 = b.get(n + "ff2.linear1.weight", kMatrix, {D, F});
    l.ff2_b1 = b.get(n + "ff2.linear1.bias", kF32, {F});
    l.ff2_w2 = b.get(n + "ff2.linear2.weight", kMatrix, {F, D});
    l.ff2_b2 = b.get(n + "ff2.linear2.bias", kF32, {D});
    l.final_norm_w = b.get(n + "norm_out.weight", kF32, {D});
    l.final_norm_b = b.get(n + "norm_out.bias", kF32, {D});
  }
  if (static_cast<int32_t>(w.enc.size()) != hp.enc_layers && b.ok) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: %d encoder layers exceed the file's tensors", b.tag, hp.enc_layers);
    b.ok = false;
  }
}

namespace {
std::vector<float> host(const ggml_tensor* t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}
}  // namespace

void hold_encoder_weights(const AedModel& m) {
  std::vector<HeldProductWeight> held;
  for (const ConformerLayerWeights& l : m.w.enc) conformer::held_weights(l, &held);
  hold_product_weights(held);
}

transcribe_status fold_batch_norm(AedModel& m) {
  const size_t L = m.w.enc.size();
  if (L == 0) return TRANSCRIBE_OK;
  const int64_t D = m.hp.enc_d_model;
  ggml_init_params ip{ggml_tensor_overhead() * 2 * L + 256, nullptr, true};
  m.bn_ctx = ggml_init(ip);
  if (m.bn_ctx == nullptr) return TRANSCRIBE_ERR_BACKEND;
  for (ConformerLayerWeights& l : m.w.enc) {
    l.conv_bn_scale = ggml_new_tensor_1d(m.bn_ctx, GGML_TYPE_F32, D);
    l.conv_bn_shift = ggml_new_tensor_1d(m.bn_ctx, GGML_TYPE_F32, D);
  }
  m.bn_buf = ggml_backend_alloc_ctx_tensors(m.bn_ctx, m.backends.cpu());
  if (m.bn_buf == nullptr) return TRANSCRIBE_ERR_BACKEND;
  for (size_t i = 0; i < L; ++i) {
    const AedBatchNorm& bn = m.w.bn[i];
    const auto g = host(bn.w), b = host(bn.b), mean = host(bn.mean), var = host(bn.var);
    std::vector<float> sc(static_cast<size_t>(D)), sh(static_cast<size_t>(D));
    for (size_t c = 0; c < sc.size(); ++c) {
      sc[c] = g[c] / std::sqrt(var[c] + 1e-5f);
      sh[c] = b[c] - mean[c] * sc[c];
    }
    ggml_backend_tensor_set(m.w.enc[i].conv_bn_scale, sc.data(), 0, sc.size() * sizeof(float));
    ggml_backend_tensor_set(m.w.enc[i].conv_bn_shift, sh.data(), 0, sh.size() * sizeof(float));
  }
  return TRANSCRIBE_OK;
}

transcribe_status init_frontend(AedModel& m, const ModelFileInfo* info, const char* tag) {
  FrontendConfig fc;
  fc.sample_rate = m.hp.sample_rate;
  fc.num_mels = m.hp.num_mels;
  fc.n_fft = m.hp.n_fft;
  fc.win_length = m.hp.win_length;
  fc.hop_length = m.hp.hop_length;
  fc.pre_emphasis = m.hp.pre_emphasis;
  fc.f_min = m.hp.f_min;
  fc.f_max = m.hp.f_max;
  fc.pad_mode = m.hp.pad_mode;
  fc.window = "hann_symmetric";
  fc.normalize = "per_feature";
  const size_t bins = static_cast<size_t>(m.hp.n_fft / 2 + 1);
  int r = read_tensor_f32(info->gguf, info->path.c_str(), "frontend.mel_filterbank",
                          static_cast<size_t>(m.hp.num_mels) * bins, tag, &fc.mel_filterbank);
  if (r > 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  r = read_tensor_f32(info->gguf, info->path.c_str(), "frontend.window", static_cast<size_t>(m.hp.win_length), tag,
                      &fc.window_samples);
  if (r > 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  m.mel.emplace(std::move(fc));
  return TRANSCRIBE_OK;
}

void read_encoder_keys(KeyReader& r, const std::string& prefix, bool use_bias_default, AedHParams& hp) {
  const std::string e = prefix + "encoder.";
  r.u32((e + "n_layers").c_str(), hp.enc_layers);
  r.u32((e + "d_model").c_str(), hp.enc_d_model);
  r.u32((e + "n_heads").c_str(), hp.enc_heads);
  r.u32((e + "d_ff").c_str(), hp.enc_d_ff);
  r.u32((e + "conv_kernel").c_str(), hp.conv_kernel);
  r.u32((e + "subsampling_factor").c_str(), hp.subsampling_factor);
  r.u32((e + "subsampling_channels").c_str(), hp.subsampling_channels);
  r.u32((e + "pos_emb_max_len").c_str(), hp.pos_emb_max_len);
  bool unused = false;
  r.flag((e + "use_bias").c_str(), use_bias_default, unused);
}

transcribe_status read_frontend_keys(KeyReader& r, AedHParams& hp, AedFrontendNames& names) {
  float dither = 0;
  r.str("stt.frontend.type", names.type);
  r.u32("stt.frontend.num_mels", hp.num_mels);
  r.u32("stt.frontend.sample_rate", hp.sample_rate);
  r.u32("stt.frontend.n_fft", hp.n_fft);
  r.u32("stt.frontend.win_length", hp.win_length);
  r.u32("stt.frontend.hop_length", hp.hop_length);
  r.str("stt.frontend.window", names.window);
  r.str("stt.frontend.normalize", names.normalize);
  r.f32("stt.frontend.dither", dither);
  r.f32("stt.frontend.pre_emphasis", hp.pre_emphasis);
  r.f32("stt.frontend.f_min", hp.f_min);
  r.f32("stt.frontend.f_max", hp.f_max);
  if (r.st) return r.st;
  return gguf_get_string_or(r.g, "stt.frontend.pad_mode", r.tag, "reflect", &hp.pad_mode);
}

transcribe_status bind_decoder_layers(Binder& b, const AedHParams& hp, int64_t d, int64_t g, const AedDecoderNames& n,
                                      AedWeights& w) {
  w.dec.assign(static_cast<size_t>(layers_within(b.ctx, hp.dec_layers)), {});
  if (w.dec.size() != static_cast<size_t>(hp.dec_layers))
    return fail("%s: %d decoder layers exceed the file's tensors", b.tag, hp.dec_layers);
  auto norm = [&](const std::string& name, ggml_tensor*& wt, ggml_tensor*& bs) {
    wt = b.get(name + ".weight", kF32, {d});
    bs = b.get(name + ".bias", kF32, {d});
  };
  auto lin = [&](const std::string& name, int64_t in, int64_t out, ggml_tensor*& wt, ggml_tensor*& bs) {
    wt = b.get(name + ".weight", kMatrix, {in, out});
    bs = b.get(name + ".bias", kF32, {out});
  };
  auto attn = [&](AedAttention& a, const std::string& p) {
    lin(p + "q", d, d, a.q_w, a.q_b);
    lin(p + "k", d, d, a.k_w, a.k_b);
    lin(p + "v", d, d, a.v_w, a.v_b);
    lin(p + n.attn_out, d, d, a.o_w, a.o_b);
  };
  for (size_t i = 0; i < w.dec.size() && b.ok; ++i) {
    AedDecoderLayer& l = w.dec[i];
    const std::string p = n.layer + std::to_string(i) + ".";
    norm(p + n.norm1, l.norm1_w, l.norm1_b);
    attn(l.self_attn, p + "self_attn.");
    norm(p + n.norm2, l.norm2_w, l.norm2_b);
    attn(l.cross_attn, p + "cross_attn.");
    norm(p + n.norm3, l.norm3_w, l.norm3_b);
    lin(p + n.ffn_up, d, g, l.up_w, l.up_b);
    lin(p + n.ffn_down, g, d, l.down_w, l.down_b);
  }
  return TRANSCRIBE_OK;
}

uint64_t compute_max_audio_ms(const AedHParams& hp) {
  if (hp.pos_emb_max_len <= 0 || hp.subsampling_factor <= 0 || hp.hop_length <= 0 || hp.sample_rate <= 0) return 0;
  return static_cast<uint64_t>(hp.pos_emb_max_len) * static_cast<uint64_t>(hp.subsampling_factor) *
         static_cast<uint64_t>(hp.hop_length) * 1000u / static_cast<uint64_t>(hp.sample_rate);
}

int32_t encoder_frames(int32_t n, int32_t f) {
  if (n < 1 || f < 1) return 0;
  if (f == 1) return n;
  if ((f & (f - 1)) == 0) {
    int shift = 0;
    while ((1 << shift) < f) ++shift;
    return ((n - 1) >> shift) + 1;
  }
  return n / f;
}

transcribe_status promote_pointwise_convs(AedModel& m, const char* tag) {
  std::vector<ggml_tensor**> slots;
  for (ConformerLayerWeights& l : m.w.enc) {
    slots.push_back(&l.conv_pw1_w);
    slots.push_back(&l.conv_pw2_w);
  }
  if (auto st = promote_conv_pw_weights_f32(m.backends, slots, tag, m.promoted_ctx, m.promoted_buf)) return st;
  // The 16-bit originals are read by nothing once copied; a promotion that did not happen
  // leaves them in use.
  if (m.promoted_buf != nullptr) {
    bool all_copied = true;
    for (ggml_tensor** slot : slots) all_copied = all_copied && (*slot == nullptr || (*slot)->buffer != m.weights.read_once);
    if (all_copied) m.weights.drop_read_once();
  }
  return TRANSCRIBE_OK;
}

bool read_once_pointwise(const AedModel& m, const ggml_tensor* t) {
  if (m.backends.primary == nullptr || m.backends.primary_kind != kBackendCpu || t->type != GGML_TYPE_F16) return false;
  const std::string name = ggml_get_name(t);
  return name.rfind("enc.blocks.", 0) == 0 &&
         (name.ends_with(".conv.pointwise1.weight") || name.ends_with(".conv.pointwise2.weight"));
}

void fuse_q_bias(AedModel& m, const char* tag) {
  size_t fused = 0;
  std::vector<float> b, u, v;
  for (ConformerLayerWeights& l : m.w.enc) {
    if (l.q_b == nullptr || l.pos_bias_u == nullptr || l.pos_bias_v == nullptr) continue;
    const int64_t n = ggml_nelements(l.q_b);
    if (ggml_nelements(l.pos_bias_u) != n || ggml_nelements(l.pos_bias_v) != n || l.q_b->type != GGML_TYPE_F32 ||
        l.pos_bias_u->type != GGML_TYPE_F32 || l.pos_bias_v->type != GGML_TYPE_F32)
      continue;
    b.resize(static_cast<size_t>(n));
    u.resize(b.size());
    v.resize(b.size());
    ggml_backend_tensor_get(l.q_b, b.data(), 0, b.size() * sizeof(float));
    ggml_backend_tensor_get(l.pos_bias_u, u.data(), 0, u.size() * sizeof(float));
    ggml_backend_tensor_get(l.pos_bias_v, v.data(), 0, v.size() * sizeof(float));
    for (size_t i = 0; i < b.size(); ++i) u[i] += b[i], v[i] += b[i];
    ggml_backend_tensor_set(l.pos_bias_u, u.data(), 0, u.size() * sizeof(float));
    ggml_backend_tensor_set(l.pos_bias_v, v.data(), 0, v.size() * sizeof(float));
    l.q_b = nullptr;
    ++fused;
  }
  if (fused > 0) log_printf(TRANSCRIBE_LOG_INFO, "%s: fused Q bias into pos_u/pos_v for %zu encoder blocks", tag, fused);
}

AedModel::~AedModel() {
  guarded_buffer_free(promoted_buf);
  if (promoted_ctx) ggml_free(promoted_ctx);
  guarded_buffer_free(bn_buf);
  if (bn_ctx) ggml_free(bn_ctx);
  weights.release();
  backends.release();
}

}  // namespace transcribe::encdec
