#include "tools/gigaam_fixture/gigaam_fixture.hpp"

#include <cmath>

#include <gguf.h>

namespace bf::fixtures {

void write_gigaam_keys(gguf_context* g, const GigaamSpec& s, int classes) {
  auto u32 = [&](const char* k, int v) { gguf_set_val_u32(g, k, static_cast<std::uint32_t>(v)); };
  gguf_set_val_str(g, "general.architecture", "gigaam");
  if (!s.variant.empty()) gguf_set_val_str(g, "stt.variant", s.variant.c_str());
  gguf_set_val_str(g, "stt.gigaam.head_kind", s.head.c_str());
  u32("stt.gigaam.encoder.n_layers", s.n_layers);
  u32("stt.gigaam.encoder.d_model", s.d_model);
  u32("stt.gigaam.encoder.n_heads", s.n_heads);
  u32("stt.gigaam.encoder.d_ff", s.d_ff);
  u32("stt.gigaam.encoder.conv_kernel", s.conv_kernel);
  u32("stt.gigaam.encoder.subsampling_factor", 4);
  u32("stt.gigaam.encoder.subs_kernel_size", s.subs_kernel);
  u32("stt.gigaam.encoder.pos_emb_max_len", 5000);
  u32("stt.gigaam.encoder.feat_in", s.num_mels);
  gguf_set_val_str(g, "stt.gigaam.encoder.self_attention_model", "rotary");
  gguf_set_val_str(g, "stt.gigaam.encoder.conv_norm_type", "layer_norm");
  if (s.head == "rnnt") {
    u32("stt.gigaam.predictor.hidden", s.pred_hidden);
    u32("stt.gigaam.predictor.n_layers", s.pred_layers);
    u32("stt.gigaam.predictor.vocab", classes);
    u32("stt.gigaam.joint.hidden", s.joint_hidden);
    u32("stt.gigaam.joint.num_classes", classes);
    gguf_set_val_str(g, "stt.gigaam.joint.activation", "relu");
  } else {
    u32("stt.gigaam.head.feat_in", s.d_model);
    u32("stt.gigaam.head.num_classes", classes);
  }
  gguf_set_val_str(g, "stt.frontend.type", "log_mel");
  u32("stt.frontend.num_mels", s.num_mels);
  u32("stt.frontend.sample_rate", 16000);
  u32("stt.frontend.n_fft", s.n_fft);
  u32("stt.frontend.win_length", s.win_length);
  u32("stt.frontend.hop_length", s.hop_length);
  gguf_set_val_str(g, "stt.frontend.window", "hann");
  gguf_set_val_str(g, "stt.frontend.normalize", "none");
  for (const char* k : {"stt.frontend.dither", "stt.frontend.pre_emphasis", "stt.frontend.f_min"})
    gguf_set_val_f32(g, k, 0.0f);
  gguf_set_val_f32(g, "stt.frontend.f_max", 8000.0f);
  gguf_set_val_str(g, "stt.frontend.mel_norm", "none");
  gguf_set_val_f32(g, "stt.frontend.log_clamp_min", 1e-9f);
  gguf_set_val_f32(g, "stt.frontend.log_clamp_max", 1e9f);
}

GigaamFixture make_gigaam_fixture(const GigaamSpec& s) {
  GigaamFixture fx;
  fx.spec = s;
  fx.pieces = s.pieces.empty() ? word_pieces() : s.pieces;
  Rng rng(s.seed);
  const std::int64_t d = s.d_model, f = s.d_ff, K = s.conv_kernel, S = s.subs_kernel, M = s.num_mels;
  const std::int64_t C = fx.classes();
  const ggml_type conv = conv_type_for(s.matrix_type);
  auto matrix = [&](const std::string& name, std::int64_t in, std::int64_t out) {
    const float a = s.weight_scale / std::sqrt(static_cast<float>(in));
    fx.add(rng, name, {in, out}, s.matrix_type, -a, a);
  };
  auto vec = [&](const std::string& name, std::int64_t n, float lo, float hi) {
    fx.add(rng, name, {n}, GGML_TYPE_F32, lo, hi);
  };
  fx.tensors.push_back({"frontend.mel_filterbank", {s.n_fft / 2 + 1, M}, GGML_TYPE_F32,
                        htk_filterbank(s.num_mels, s.n_fft, 16000, 0.0, 8000.0)});
  fx.tensors.push_back({"frontend.window", {s.win_length}, GGML_TYPE_F32, hann_window(s.win_length)});
  // Log-mel values of speech span about -20..+10: small first-layer weights keep them sane.
  const float a0 = 0.3f / std::sqrt(static_cast<float>(S * M));
  fx.add(rng, "enc.pre_encode.conv.0.weight", {S, M, d}, conv, -a0, a0);
  vec("enc.pre_encode.conv.0.bias", d, -0.1f, 0.1f);
  const float a2 = 1.0f / std::sqrt(static_cast<float>(S * d));
  fx.add(rng, "enc.pre_encode.conv.2.weight", {S, d, d}, conv, -a2, a2);
  vec("enc.pre_encode.conv.2.bias", d, -0.1f, 0.1f);
  for (int i = 0; i < s.n_layers; ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    auto norm = [&](const std::string& n) {
      vec(p + n + ".weight", d, 0.8f, 1.2f);
      vec(p + n + ".bias", d, -0.1f, 0.1f);
    };
    auto ff = [&](const std::string& n) {
      matrix(p + n + ".linear1.weight", d, f);
      vec(p + n + ".linear1.bias", f, -0.1f, 0.1f);
      matrix(p + n + ".linear2.weight", f, d);
      vec(p + n + ".linear2.bias", d, -0.1f, 0.1f);
    };
    norm("norm_ff1");
    ff("ff1");
    norm("norm_conv");
    const float da = 1.0f / std::sqrt(static_cast<float>(d));
    fx.add(rng, p + "conv.pointwise1.weight", {1, d, 2 * d}, conv, -da, da);
    vec(p + "conv.pointwise1.bias", 2 * d, -0.1f, 0.1f);
    fx.add(rng, p + "conv.depthwise.weight", {K, 1, d}, conv, -0.4f, 0.4f);
    vec(p + "conv.depthwise.bias", d, -0.1f, 0.1f);
    norm("conv.ln");
    fx.add(rng, p + "conv.pointwise2.weight", {1, d, d}, conv, -da, da);
    vec(p + "conv.pointwise2.bias", d, -0.1f, 0.1f);
    norm("norm_attn");
    for (const char* n : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
      matrix(p + "attn." + n + ".weight", d, d);
      vec(p + "attn." + n + ".bias", d, -0.1f, 0.1f);
    }
    norm("norm_ff2");
    ff("ff2");
    norm("norm_out");
  }
  if (s.head == "ctc") {
    const float a = 2.0f * s.weight_scale / std::sqrt(static_cast<float>(d));
    fx.add(rng, "head.ctc.weight", {1, d, C}, conv, -a, a);
    vec("head.ctc.bias", C, -0.1f, 0.1f);
  } else {
    const std::int64_t H = s.pred_hidden, J = s.joint_hidden;
    fx.add(rng, "pred.embed.weight", {H, C}, s.matrix_type, -1.0f, 1.0f);
    for (int l = 0; l < s.pred_layers; ++l) {
      const std::string p = "pred.lstm." + std::to_string(l) + ".";
      matrix(p + "Wx", H, 4 * H);
      matrix(p + "Wh", H, 4 * H);
      vec(p + "bias", 4 * H, -0.1f, 0.1f);
    }
    matrix("joint.enc.weight", d, J);
    vec("joint.enc.bias", J, -0.1f, 0.1f);
    matrix("joint.pred.weight", H, J);
    vec("joint.pred.bias", J, -0.1f, 0.1f);
    matrix("joint.out.weight", J, C);
    vec("joint.out.bias", C, -0.1f, 0.1f);
  }
  return fx;
}

bool write_gigaam_gguf(const GigaamFixture& fx, const std::string& path,
                       const std::function<void(gguf_context*)>& edit) {
  return write_fixture_gguf(fx.tensors, path, [&](gguf_context* g) {
    write_gigaam_keys(g, fx.spec, fx.classes());
    write_unigram_vocab(g, fx.pieces, {});
    if (edit) edit(g);
  });
}

// The subsampling passes mel band 3k into channel k (bias lifts the log floor to about 0 and
// ReLU drops what is below), every residual branch is zero, the last layer norm leaves the
// loudest channel on top, and class k reads channel k against a constant blank logit.
GigaamFixture rigged_gigaam() {
  GigaamSpec s;
  s.head = "ctc";
  auto fx = make_gigaam_fixture(s);
  const int d = s.d_model, M = s.num_mels, S = s.subs_kernel, C = fx.classes();
  std::vector<float> c0(static_cast<size_t>(S * M * d), 0.0f), c2(static_cast<size_t>(S * d * d), 0.0f);
  for (int k = 1; k <= 9; ++k) c0[static_cast<size_t>((k * M + 3 * k) * S + S / 2)] = 1.0f;
  for (int c = 0; c < d; ++c) c2[static_cast<size_t>((c * d + c) * S + S / 2)] = 1.0f;
  fx.set("enc.pre_encode.conv.0.weight", c0);
  std::vector<float> b0(static_cast<size_t>(d), 0.0f);
  for (int k = 1; k <= 9; ++k) b0[static_cast<size_t>(k)] = 10.0f;  // ln(1e-9) = -20.7 stays below zero
  fx.set("enc.pre_encode.conv.0.bias", b0);
  fx.set("enc.pre_encode.conv.2.weight", c2);
  fx.fill("enc.pre_encode.conv.2.bias", 0.0f);
  for (int i = 0; i < s.n_layers; ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    for (const char* z : {"ff1.linear2.weight", "ff1.linear2.bias", "ff2.linear2.weight", "ff2.linear2.bias",
                          "attn.linear_out.weight", "attn.linear_out.bias", "conv.pointwise2.weight",
                          "conv.pointwise2.bias"})
      fx.fill(p + z, 0.0f);
    fx.fill(p + "norm_out.weight", 1.0f);
    fx.fill(p + "norm_out.bias", 0.0f);
  }
  std::vector<float> head(static_cast<size_t>(d * C), 0.0f), bias(static_cast<size_t>(C), 0.0f);
  for (int k = 1; k <= 9; ++k) head[static_cast<size_t>(k * d + k)] = 1.0f;
  bias[static_cast<size_t>(C - 1)] = 1.0f;
  fx.set("head.ctc.weight", head);
  fx.set("head.ctc.bias", bias);
  return fx;
}

std::vector<float> rigged_gigaam_clip(const std::vector<int>& ids) {
  std::vector<float> pcm(1600, 0.0f);
  for (int k : ids) {
    append_tone(pcm, htk_band_centre_hz(3 * k, 32, 0.0, 8000.0), 0.3);
    pcm.insert(pcm.end(), 3200, 0.0f);
  }
  return pcm;
}

GigaamSpec gigaam_v3_spec(ggml_type type) {
  GigaamSpec s;
  s.head = "rnnt";
  s.n_layers = 16;
  s.d_model = 768;
  s.n_heads = 16;
  s.d_ff = 3072;
  s.conv_kernel = 5;
  s.subs_kernel = 5;
  s.num_mels = 64;
  s.n_fft = 320;
  s.win_length = 320;
  s.pred_hidden = 320;
  s.joint_hidden = 320;
  s.matrix_type = type;
  for (int i = 0; i < 1024; ++i) s.pieces.push_back("\xE2\x96\x81w" + std::to_string(i));
  return s;
}

}  // namespace bf::fixtures
