#include "tools/sortformer_fixture/sortformer_fixture.hpp"

#include <cmath>

#include <gguf.h>

namespace bf::fixtures {
namespace {

ParakeetSpec encoder_spec(const SortformerSpec& s) {
  ParakeetSpec p;
  p.head = "ctc";
  p.n_layers = s.n_layers;
  p.d_model = s.d_model;
  p.n_heads = s.n_heads;
  p.d_ff = s.d_ff;
  p.conv_kernel = s.conv_kernel;
  p.sub_channels = s.sub_channels;
  p.num_mels = s.num_mels;
  p.xscaling = true;
  p.use_bias = true;
  p.matrix_type = s.matrix_type;
  p.seed = s.seed;
  p.normalize = s.normalize;
  return p;
}

}  // namespace

ParakeetFixture SortformerFixture::encoder() const {
  ParakeetFixture p;
  p.spec = encoder_spec(spec);
  for (const auto& t : tensors)
    if (t.name.rfind("enc.", 0) == 0) p.tensors.push_back(t);
  return p;
}

void write_sortformer_keys(gguf_context* g, const SortformerSpec& s) {
  auto u32 = [&](const char* k, int v) { gguf_set_val_u32(g, k, static_cast<std::uint32_t>(v)); };
  gguf_set_val_str(g, "general.architecture", "sortformer");
  if (!s.variant.empty()) gguf_set_val_str(g, "stt.variant", s.variant.c_str());
  u32("stt.sortformer.max_speakers", s.speakers);
  u32("stt.sortformer.frame_hop", 1280);
  u32("stt.sortformer.encoder.n_layers", s.n_layers);
  u32("stt.sortformer.encoder.d_model", s.d_model);
  u32("stt.sortformer.encoder.n_heads", s.n_heads);
  u32("stt.sortformer.encoder.d_ff", s.d_ff);
  u32("stt.sortformer.encoder.conv_kernel", s.conv_kernel);
  u32("stt.sortformer.encoder.subsampling_factor", 8);
  u32("stt.sortformer.encoder.subsampling_channels", s.sub_channels);
  u32("stt.sortformer.encoder.feat_in", s.num_mels);
  u32("stt.sortformer.encoder.pos_emb_max_len", 5000);
  gguf_set_val_str(g, "stt.sortformer.encoder.conv_norm_type", "batch_norm");
  u32("stt.sortformer.transformer.n_layers", s.tf_layers);
  u32("stt.sortformer.transformer.d_model", s.tf_d_model);
  u32("stt.sortformer.transformer.n_heads", s.tf_heads);
  u32("stt.sortformer.transformer.d_ff", s.tf_d_ff);
  gguf_set_val_str(g, "stt.sortformer.transformer.activation", "relu");
  gguf_set_val_bool(g, "stt.sortformer.transformer.pre_ln", false);
  u32("stt.frontend.num_mels", s.num_mels);
  u32("stt.frontend.sample_rate", 16000);
  u32("stt.frontend.n_fft", 512);
  u32("stt.frontend.win_length", 400);
  u32("stt.frontend.hop_length", 160);
  gguf_set_val_str(g, "stt.frontend.window", "hann");
  gguf_set_val_str(g, "stt.frontend.normalize", s.normalize.c_str());
  gguf_set_val_f32(g, "stt.frontend.dither", 1e-5f);
  gguf_set_val_f32(g, "stt.frontend.pre_emphasis", 0.97f);
  u32("stt.sortformer.stream.chunk_len", s.chunk_len);
  u32("stt.sortformer.stream.spkcache_len", s.spkcache_len);
  u32("stt.sortformer.stream.fifo_len", s.fifo_len);
  u32("stt.sortformer.stream.spkcache_update_period", s.update_period);
}

SortformerFixture make_sortformer_fixture(const SortformerSpec& s) {
  SortformerFixture fx;
  fx.spec = s;
  auto enc = make_parakeet_fixture(encoder_spec(s));
  for (auto& t : enc.tensors)
    if (t.name.rfind("enc.", 0) == 0) fx.tensors.push_back(std::move(t));
  Rng rng(s.seed + 101);
  const std::int64_t E = s.d_model, D = s.tf_d_model, F = s.tf_d_ff, S = s.speakers;
  auto matrix = [&](const std::string& name, std::int64_t in, std::int64_t out) {
    const float a = 1.5f / std::sqrt(static_cast<float>(in));
    fx.add(rng, name, {in, out}, s.matrix_type, -a, a);
  };
  auto vec = [&](const std::string& name, std::int64_t n, float lo, float hi) {
    fx.add(rng, name, {n}, GGML_TYPE_F32, lo, hi);
  };
  matrix("diar.encoder_proj.weight", E, D);
  vec("diar.encoder_proj.bias", D, -0.1f, 0.1f);
  for (int i = 0; i < s.tf_layers; ++i) {
    const std::string p = "tf.blocks." + std::to_string(i) + ".";
    vec(p + "norm_1.weight", D, 0.8f, 1.2f);
    vec(p + "norm_1.bias", D, -0.1f, 0.1f);
    for (const char* n : {"attn.q", "attn.k", "attn.v", "attn.out"}) {
      matrix(p + n + ".weight", D, D);
      vec(p + n + ".bias", D, -0.1f, 0.1f);
    }
    vec(p + "norm_2.weight", D, 0.8f, 1.2f);
    vec(p + "norm_2.bias", D, -0.1f, 0.1f);
    matrix(p + "ff.in.weight", D, F);
    vec(p + "ff.in.bias", F, -0.1f, 0.1f);
    matrix(p + "ff.out.weight", F, D);
    vec(p + "ff.out.bias", D, -0.1f, 0.1f);
  }
  matrix("diar.fc1.weight", D, D);
  vec("diar.fc1.bias", D, -0.1f, 0.1f);
  matrix("diar.single_spk_head.weight", D, S);
  vec("diar.single_spk_head.bias", S, -0.3f, 0.3f);
  if (s.spk_head) {
    matrix("diar.spk_head.weight", 2 * D, S);
    vec("diar.spk_head.bias", S, -0.1f, 0.1f);
  }
  return fx;
}

bool write_sortformer_gguf(const SortformerFixture& fx, const std::string& path,
                           const std::function<void(gguf_context*)>& edit) {
  return write_fixture_gguf(fx.tensors, path, [&](gguf_context* g) {
    write_sortformer_keys(g, fx.spec);
    if (edit) edit(g);
  });
}

namespace {

double slaney_hz(double mel) { return mel < 15.0 ? mel * 200.0 / 3.0 : 1000.0 * std::exp((mel - 15.0) * std::log(6.4) / 27.0); }
double slaney_mel(double hz) { return hz < 1000.0 ? hz * 3.0 / 200.0 : 15.0 + std::log(hz / 1000.0) / (std::log(6.4) / 27.0); }

}  // namespace

double rigged_voice_hz(int speaker) {
  const int band = speaker == 1 ? 8 : 24;
  return slaney_hz(slaney_mel(8000.0) * (band + 1) / 81.0);
}

// The pre-encode samples log-mel band 8j into encoder feature j (its bias lifts the log of
// digital silence, about -16.6, to below zero for ReLU), the conformer blocks pass their input
// through their final layer norm, the Transformer passes its input through its layer norms,
// and slot 0 reads feature 1 (band 8), slot 1 feature 3 (band 24), against a bias of -1.
SortformerFixture rigged_sortformer() {
  SortformerSpec s;
  s.normalize = "none";
  s.num_mels = 80;
  auto fx = make_sortformer_fixture(s);
  const int C = s.sub_channels, E = s.d_model, D = s.tf_d_model, F3 = 10;
  auto centre_tap = [&](const std::string& name) {
    std::vector<float> w(fx.find(name)->values.size(), 0.0f);
    for (int c = 0; c < C; ++c) w[static_cast<size_t>((c * 3 + 1) * 3 + 1)] = 1.0f;
    fx.set(name, w);
  };
  auto identity = [&](const std::string& name, int n, int rows) {
    std::vector<float> w(static_cast<size_t>(n * rows), 0.0f);
    for (int c = 0; c < std::min(n, rows); ++c) w[static_cast<size_t>(c * n + c)] = 1.0f;
    fx.set(name, w);
  };
  centre_tap("enc.pre_encode.conv.0.weight");
  fx.fill("enc.pre_encode.conv.0.bias", 6.0f);
  centre_tap("enc.pre_encode.conv.2.weight");
  centre_tap("enc.pre_encode.conv.5.weight");
  identity("enc.pre_encode.conv.3.weight", C, C);
  identity("enc.pre_encode.conv.6.weight", C, C);
  for (const char* b : {"2", "3", "5", "6"}) fx.fill(std::string("enc.pre_encode.conv.") + b + ".bias", 0.0f);
  std::vector<float> out(static_cast<size_t>(C * F3 * E), 0.0f);
  for (int j = 0; j < F3; ++j)
    for (int c = 0; c < C; ++c) out[static_cast<size_t>(j * C * F3 + c * F3 + j)] = 1.0f / C;
  fx.set("enc.pre_encode.out.weight", out);
  fx.fill("enc.pre_encode.out.bias", 0.0f);
  for (int l = 0; l < s.n_layers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    for (const char* z : {"ff1.linear2.weight", "ff1.linear2.bias", "ff2.linear2.weight", "ff2.linear2.bias",
                          "attn.linear_out.weight", "attn.linear_out.bias", "conv.pointwise2.weight",
                          "conv.pointwise2.bias"})
      fx.fill(p + z, 0.0f);
    fx.fill(p + "norm_out.weight", 1.0f);
    fx.fill(p + "norm_out.bias", 0.0f);
  }
  std::vector<float> proj(static_cast<size_t>(E * D), 0.0f);
  proj[static_cast<size_t>(0 * E + 1)] = 1.0f;
  proj[static_cast<size_t>(1 * E + 3)] = 1.0f;
  fx.set("diar.encoder_proj.weight", proj);
  fx.fill("diar.encoder_proj.bias", 0.0f);
  for (int i = 0; i < s.tf_layers; ++i) {
    const std::string p = "tf.blocks." + std::to_string(i) + ".";
    for (const char* z : {"attn.out.weight", "attn.out.bias", "ff.out.weight", "ff.out.bias", "norm_1.bias", "norm_2.bias"})
      fx.fill(p + z, 0.0f);
    fx.fill(p + "norm_1.weight", 1.0f);
    fx.fill(p + "norm_2.weight", 1.0f);
  }
  identity("diar.fc1.weight", D, D);
  fx.fill("diar.fc1.bias", 0.0f);
  std::vector<float> head(static_cast<size_t>(D * s.speakers), 0.0f);
  head[static_cast<size_t>(0 * D + 0)] = 2.0f;
  head[static_cast<size_t>(1 * D + 1)] = 2.0f;
  fx.set("diar.single_spk_head.weight", head);
  fx.fill("diar.single_spk_head.bias", -1.0f);
  return fx;
}

SortformerSpec sortformer_4spk_spec(ggml_type type) {
  SortformerSpec s;
  s.n_layers = 17;
  s.d_model = 512;
  s.n_heads = 8;
  s.d_ff = 2048;
  s.conv_kernel = 9;
  s.sub_channels = 256;
  s.num_mels = 128;
  s.tf_layers = 18;
  s.tf_d_model = 192;
  s.tf_heads = 8;
  s.tf_d_ff = 768;
  s.matrix_type = type;
  return s;
}

}  // namespace bf::fixtures
