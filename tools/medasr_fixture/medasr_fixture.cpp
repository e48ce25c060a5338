#include "tools/medasr_fixture/medasr_fixture.hpp"

#include <cmath>

#include <gguf.h>

namespace bf::fixtures {

std::vector<std::string> medasr_pieces() {
  std::vector<std::string> p = {"<epsilon>", "<s>", "</s>", "<unk>"};
  const auto w = word_pieces();
  p.insert(p.end(), w.begin() + 1, w.begin() + 10);
  return p;
}

void write_medasr_keys(gguf_context* g, const MedAsrSpec& s, int vocab_size) {
  auto u32 = [&](const char* k, int v) { gguf_set_val_u32(g, k, static_cast<std::uint32_t>(v)); };
  auto f32 = [&](const char* k, float v) { gguf_set_val_f32(g, k, v); };
  gguf_set_val_str(g, "general.architecture", "medasr");
  if (!s.variant.empty()) gguf_set_val_str(g, "stt.variant", s.variant.c_str());
  u32("stt.medasr.encoder.n_layers", s.n_layers);
  u32("stt.medasr.encoder.hidden", s.hidden);
  u32("stt.medasr.encoder.n_heads", s.n_heads);
  u32("stt.medasr.encoder.n_kv_heads", s.n_heads);
  u32("stt.medasr.encoder.head_dim", s.hidden / s.n_heads);
  u32("stt.medasr.encoder.intermediate", s.intermediate);
  gguf_set_val_str(g, "stt.medasr.encoder.hidden_act", "silu");
  u32("stt.medasr.encoder.conv_kernel", s.conv_kernel);
  f32("stt.medasr.encoder.conv_residual_w0", s.conv_w0);
  f32("stt.medasr.encoder.conv_residual_w1", s.conv_w1);
  f32("stt.medasr.encoder.ff_residual_w0", s.ff_w0);
  f32("stt.medasr.encoder.ff_residual_w1", s.ff_w1);
  f32("stt.medasr.encoder.layer_norm_eps", 1e-6f);
  u32("stt.medasr.encoder.max_pos_emb", s.max_pos_emb);
  f32("stt.medasr.encoder.batch_norm_momentum", 0.01f);
  f32("stt.medasr.encoder.rope_theta", s.rope_theta);
  gguf_set_val_str(g, "stt.medasr.encoder.rope_type", "default");
  u32("stt.medasr.encoder.num_mel_bins", s.num_mels);
  u32("stt.medasr.encoder.sub_kernel", s.sub_kernel);
  u32("stt.medasr.encoder.sub_stride", 2);
  u32("stt.medasr.encoder.sub_channels", s.sub_channels);
  u32("stt.medasr.encoder.sub_n_layers", 2);
  u32("stt.medasr.ctc.vocab_size", vocab_size);
  u32("stt.medasr.ctc.blank_id", s.blank_id);
  gguf_set_val_str(g, "stt.frontend.type", "log_mel");
  u32("stt.frontend.sample_rate", 16000);
  u32("stt.frontend.num_mels", s.num_mels);
  u32("stt.frontend.n_fft", s.n_fft);
  u32("stt.frontend.win_length", s.win_length);
  u32("stt.frontend.hop_length", s.hop_length);
  gguf_set_val_str(g, "stt.frontend.window", "hann");
  gguf_set_val_str(g, "stt.frontend.normalize", "none");
  gguf_set_val_str(g, "stt.frontend.pad_mode", "none");
  gguf_set_val_str(g, "stt.frontend.mel_norm", "none");
  f32("stt.frontend.log_clamp_min", s.log_clamp_min);
  f32("stt.frontend.mel_lower_hz", 0.0f);
  f32("stt.frontend.mel_upper_hz", 8000.0f);
}

MedAsrFixture make_medasr_fixture(const MedAsrSpec& s) {
  MedAsrFixture fx;
  fx.spec = s;
  fx.pieces = s.pieces.empty() ? medasr_pieces() : s.pieces;
  Rng rng(s.seed);
  const std::int64_t h = s.hidden, f = s.intermediate, K = s.conv_kernel, S = s.sub_kernel, C = s.sub_channels;
  const std::int64_t M = s.num_mels, V = static_cast<std::int64_t>(fx.pieces.size()), bins = s.n_fft / 2 + 1;
  const ggml_type conv = conv_type_for(s.matrix_type);
  auto matrix = [&](const std::string& name, std::int64_t in, std::int64_t out) {
    const float a = s.weight_scale / std::sqrt(static_cast<float>(in));
    fx.add(rng, name, {in, out}, s.matrix_type, -a, a);
  };
  auto vec = [&](const std::string& name, std::int64_t n, float lo, float hi) {
    fx.add(rng, name, {n}, GGML_TYPE_F32, lo, hi);
  };
  // Stored bin-major: bins rows of num_mels values.
  const auto fb = htk_filterbank(s.num_mels, s.n_fft, 16000, 0.0, 8000.0);
  std::vector<float> bin_major(fb.size());
  for (std::int64_t k = 0; k < bins; ++k)
    for (std::int64_t m = 0; m < M; ++m) bin_major[static_cast<size_t>(k * M + m)] = fb[static_cast<size_t>(m * bins + k)];
  fx.tensors.push_back({"frontend.mel_filterbank", {M, bins}, GGML_TYPE_F32, bin_major});
  fx.tensors.push_back({"frontend.window", {s.win_length}, GGML_TYPE_F32, hann_window(s.win_length)});
  const float a0 = 0.3f / std::sqrt(static_cast<float>(M));
  fx.add(rng, "enc.subsampling.dense_0.weight", {M, h}, s.matrix_type, -a0, a0);
  vec("enc.subsampling.dense_0.bias", h, -0.1f, 0.3f);
  const float ac = 1.0f / std::sqrt(static_cast<float>(S * h));
  fx.add(rng, "enc.subsampling.conv_0.weight", {S, h, h}, conv, -ac, ac);
  vec("enc.subsampling.conv_0.bias", h, -0.1f, 0.3f);
  fx.add(rng, "enc.subsampling.conv_1.weight", {S, h, C}, conv, -ac, ac);
  vec("enc.subsampling.conv_1.bias", C, -0.1f, 0.3f);
  matrix("enc.subsampling.dense_1.weight", C, h);
  vec("enc.subsampling.dense_1.bias", h, -0.1f, 0.1f);
  for (int i = 0; i < s.n_layers; ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    vec(p + "norm_ff1.weight", h, 0.8f, 1.2f);
    matrix(p + "ff1_up.weight", h, f);
    matrix(p + "ff1_down.weight", f, h);
    vec(p + "norm_attn.weight", h, 0.8f, 1.2f);
    for (const char* n : {"attn_q", "attn_k", "attn_v", "attn_o"}) matrix(p + n + ".weight", h, h);
    vec(p + "norm_conv.weight", h, 0.8f, 1.2f);
    const float da = 1.0f / std::sqrt(static_cast<float>(h));
    fx.add(rng, p + "conv_pointwise1.weight", {1, h, 2 * h}, conv, -da, da);
    fx.add(rng, p + "conv_depthwise.weight", {K, 1, h}, conv, -0.4f, 0.4f);
    fx.add(rng, p + "conv_pointwise2.weight", {1, h, h}, conv, -da, da);
    vec(p + "conv_bn.weight", h, 0.8f, 1.2f);
    vec(p + "conv_bn.bias", h, -0.1f, 0.1f);
    vec(p + "conv_bn.running_mean", h, -0.2f, 0.2f);
    vec(p + "conv_bn.running_var", h, 0.5f, 1.5f);
    vec(p + "norm_ff2.weight", h, 0.8f, 1.2f);
    matrix(p + "ff2_up.weight", h, f);
    matrix(p + "ff2_down.weight", f, h);
    vec(p + "norm_post.weight", h, 0.8f, 1.2f);
  }
  vec("enc.out_norm.weight", h, 0.8f, 1.2f);
  const float a = 2.0f * s.weight_scale / std::sqrt(static_cast<float>(h));
  fx.add(rng, "ctc.proj.weight", {1, h, V}, conv, -a, a);
  vec("ctc.proj.bias", V, -0.1f, 0.1f);
  return fx;
}

bool write_medasr_gguf(const MedAsrFixture& fx, const std::string& path,
                       const std::function<void(gguf_context*)>& edit) {
  return write_fixture_gguf(fx.tensors, path, [&](gguf_context* g) {
    write_medasr_keys(g, fx.spec, static_cast<int>(fx.pieces.size()));
    write_unigram_vocab(g, fx.pieces, {1, 2, 3});
    if (edit) edit(g);
  });
}

// dense_0 passes mel band 3k into channel 3 + k (its bias lifts the log floor of about -11.5
// to below zero for ReLU), the convolutions and dense_1 pass channels through at their
// centre taps, the residual branches are zero, the block and output norms keep the loudest
// channel on top, and class c reads channel c against a constant blank logit.
MedAsrFixture rigged_medasr() {
  MedAsrSpec s;
  s.ff_w1 = 0.0f;
  s.conv_w1 = 0.0f;
  s.sub_channels = s.hidden;
  auto fx = make_medasr_fixture(s);
  const int h = s.hidden, M = s.num_mels, S = s.sub_kernel;
  const int V = static_cast<int>(fx.pieces.size());
  std::vector<float> d0(static_cast<size_t>(M * h), 0.0f), b0(static_cast<size_t>(h), 0.0f);
  for (int k = 1; k <= 9; ++k) {
    d0[static_cast<size_t>((3 + k) * M + 3 * k)] = 1.0f;
    b0[static_cast<size_t>(3 + k)] = 6.0f;
  }
  fx.set("enc.subsampling.dense_0.weight", d0);
  fx.set("enc.subsampling.dense_0.bias", b0);
  for (const char* c : {"enc.subsampling.conv_0", "enc.subsampling.conv_1"}) {
    std::vector<float> w(static_cast<size_t>(S * h * h), 0.0f);
    for (int ch = 0; ch < h; ++ch) w[static_cast<size_t>((ch * h + ch) * S + S / 2)] = 1.0f;
    fx.set(std::string(c) + ".weight", w);
    fx.fill(std::string(c) + ".bias", 0.0f);
  }
  std::vector<float> eye(static_cast<size_t>(h * h), 0.0f);
  for (int ch = 0; ch < h; ++ch) eye[static_cast<size_t>(ch * h + ch)] = 1.0f;
  fx.set("enc.subsampling.dense_1.weight", eye);
  fx.fill("enc.subsampling.dense_1.bias", 0.0f);
  for (int i = 0; i < s.n_layers; ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    fx.fill(p + "attn_o.weight", 0.0f);
    fx.fill(p + "norm_post.weight", 1.0f);
  }
  fx.fill("enc.out_norm.weight", 1.0f);
  std::vector<float> head(static_cast<size_t>(h * V), 0.0f), bias(static_cast<size_t>(V), 0.0f);
  for (int c = 4; c < V; ++c) head[static_cast<size_t>(c * h + c)] = 1.0f;
  bias[0] = 1.0f;
  fx.set("ctc.proj.weight", head);
  fx.set("ctc.proj.bias", bias);
  return fx;
}

std::vector<float> rigged_medasr_clip(const std::vector<int>& ids) {
  std::vector<float> pcm(1600, 0.0f);
  for (int id : ids) {
    append_tone(pcm, htk_band_centre_hz(3 * (id - 3), 32, 0.0, 8000.0), 0.3);
    pcm.insert(pcm.end(), 3200, 0.0f);
  }
  return pcm;
}

MedAsrSpec medasr_spec(ggml_type type) {
  MedAsrSpec s;
  s.n_layers = 17;
  s.hidden = 512;
  s.n_heads = 8;
  s.intermediate = 2048;
  s.conv_kernel = 32;
  s.sub_kernel = 5;
  s.sub_channels = 256;
  s.num_mels = 128;
  s.matrix_type = type;
  s.pieces = medasr_pieces();
  for (int i = static_cast<int>(s.pieces.size()); i < 512; ++i) s.pieces.push_back("\xE2\x96\x81w" + std::to_string(i));
  return s;
}

}  // namespace bf::fixtures
