#include "tools/moonshine_fixture/moonshine_fixture.hpp"

#include <cmath>

#include <gguf.h>

namespace bf::fixtures {

std::vector<std::string> moonshine_pieces() {
  std::vector<std::string> p = {"<unk>", "<s>", "</s>"};
  const auto w = word_pieces();
  p.insert(p.end(), w.begin() + 1, w.begin() + 10);
  p.push_back("\xE2\x96\x81" "a");
  return p;
}

void write_moonshine_keys(gguf_context* g, const MoonshineSpec& s, int vocab_size) {
  auto u32 = [&](const char* k, int v) { gguf_set_val_u32(g, k, static_cast<std::uint32_t>(v)); };
  auto arr = [&](const char* k, const std::vector<int>& v) {
    std::vector<std::int32_t> a(v.begin(), v.end());
    gguf_set_arr_data(g, k, GGUF_TYPE_INT32, a.data(), a.size());
  };
  gguf_set_val_str(g, "general.architecture", "moonshine");
  if (!s.variant.empty()) gguf_set_val_str(g, "stt.variant", s.variant.c_str());
  u32("stt.moonshine.encoder.n_layers", s.enc_layers);
  u32("stt.moonshine.encoder.d_model", s.d_model);
  u32("stt.moonshine.encoder.n_heads", s.n_heads);
  u32("stt.moonshine.encoder.n_kv_heads", s.n_heads);
  u32("stt.moonshine.encoder.ffn_dim", s.enc_ffn);
  gguf_set_val_str(g, "stt.moonshine.encoder.activation", "gelu");
  u32("stt.moonshine.decoder.n_layers", s.dec_layers);
  u32("stt.moonshine.decoder.d_model", s.d_model);
  u32("stt.moonshine.decoder.n_heads", s.n_heads);
  u32("stt.moonshine.decoder.n_kv_heads", s.n_heads);
  u32("stt.moonshine.decoder.ffn_dim", s.dec_ffn);
  gguf_set_val_str(g, "stt.moonshine.decoder.activation", "silu");
  u32("stt.moonshine.decoder.vocab_size", vocab_size);
  u32("stt.moonshine.decoder.max_position_embeddings", s.max_positions);
  gguf_set_val_bool(g, "stt.moonshine.decoder.tie_word_embeddings", true);
  u32("stt.moonshine.bos_token_id", kMoonshineStart);
  u32("stt.moonshine.eos_token_id", kMoonshineEnd);
  u32("stt.moonshine.pad_token_id", 0);
  u32("stt.moonshine.decoder_start_token_id", kMoonshineStart);
  gguf_set_val_f32(g, "stt.moonshine.partial_rotary_factor", s.rotary_factor);
  gguf_set_val_f32(g, "stt.moonshine.rope_theta", s.rope_theta);
  gguf_set_val_bool(g, "stt.moonshine.attention_bias", false);
  u32("stt.moonshine.pad_head_dim_to_multiple_of", s.pad_head_to);
  arr("stt.moonshine.conv_stem.channels", s.channels);
  arr("stt.moonshine.conv_stem.kernel_sizes", s.kernels);
  arr("stt.moonshine.conv_stem.strides", s.strides);
  u32("stt.moonshine.conv_stem.groupnorm_num_groups", 1);
  gguf_set_val_f32(g, "stt.moonshine.conv_stem.groupnorm_eps", 1e-5f);
  gguf_set_val_str(g, "stt.frontend.type", "raw");
  u32("stt.frontend.sample_rate", 16000);
}

void add_moonshine_decoder(TensorSet& fx, Rng& rng, int layers, int D, int G, int V, ggml_type mt, float scale,
                           bool lm_head) {
  auto matrix = [&](const std::string& name, std::int64_t in, std::int64_t out) {
    const float a = scale / std::sqrt(static_cast<float>(in));
    fx.add(rng, name, {in, out}, mt, -a, a);
  };
  auto vec = [&](const std::string& name, std::int64_t n, float lo, float hi) {
    fx.add(rng, name, {n}, GGML_TYPE_F32, lo, hi);
  };
  fx.add(rng, "dec.token_embd.weight", {D, V}, mt, -1.0f, 1.0f);
  vec("dec.final_norm.weight", D, 0.8f, 1.2f);
  if (lm_head) matrix("dec.lm_head.weight", D, V);
  for (int i = 0; i < layers; ++i) {
    const std::string p = "dec.blocks." + std::to_string(i) + ".";
    vec(p + "norm_self.weight", D, 0.8f, 1.2f);
    for (const char* n : {"self_attn.q", "self_attn.k", "self_attn.v", "self_attn.out"}) matrix(p + n + ".weight", D, D);
    vec(p + "norm_cross.weight", D, 0.8f, 1.2f);
    for (const char* n : {"cross_attn.q", "cross_attn.k", "cross_attn.v", "cross_attn.out"})
      matrix(p + n + ".weight", D, D);
    vec(p + "norm_ffn.weight", D, 0.8f, 1.2f);
    matrix(p + "ffn.fc1.weight", D, 2 * G);
    vec(p + "ffn.fc1.bias", 2 * G, -0.1f, 0.1f);
    matrix(p + "ffn.fc2.weight", G, D);
    vec(p + "ffn.fc2.bias", D, -0.1f, 0.1f);
  }
}

MoonshineFixture make_moonshine_fixture(const MoonshineSpec& s) {
  MoonshineFixture fx;
  fx.spec = s;
  fx.pieces = s.pieces.empty() ? moonshine_pieces() : s.pieces;
  Rng rng(s.seed);
  const std::int64_t E = s.d_model, F = s.enc_ffn, V = static_cast<std::int64_t>(fx.pieces.size());
  const std::int64_t c0 = s.channels[0], c1 = s.channels[1], c2 = s.channels[2];
  const ggml_type conv = conv_type_for(s.matrix_type);
  auto matrix = [&](const std::string& name, std::int64_t in, std::int64_t out) {
    const float a = s.weight_scale / std::sqrt(static_cast<float>(in));
    fx.add(rng, name, {in, out}, s.matrix_type, -a, a);
  };
  auto vec = [&](const std::string& name, std::int64_t n, float lo, float hi) {
    fx.add(rng, name, {n}, GGML_TYPE_F32, lo, hi);
  };
  const float a0 = 4.0f / std::sqrt(static_cast<float>(s.kernels[0]));
  fx.add(rng, "enc.conv.0.weight", {s.kernels[0], 1, c0}, conv, -a0, a0);
  const float a1 = 1.5f / std::sqrt(static_cast<float>(s.kernels[1] * c0));
  fx.add(rng, "enc.conv.1.weight", {s.kernels[1], c0, c1}, conv, -a1, a1);
  vec("enc.conv.1.bias", c1, -0.1f, 0.1f);
  const float a2 = 1.5f / std::sqrt(static_cast<float>(s.kernels[2] * c1));
  fx.add(rng, "enc.conv.2.weight", {s.kernels[2], c1, c2}, conv, -a2, a2);
  vec("enc.conv.2.bias", c2, -0.1f, 0.1f);
  vec("enc.conv.norm.weight", E, 0.8f, 1.2f);
  vec("enc.conv.norm.bias", E, -0.1f, 0.1f);
  vec("enc.final_norm.weight", E, 0.8f, 1.2f);
  for (int i = 0; i < s.enc_layers; ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    vec(p + "norm_attn.weight", E, 0.8f, 1.2f);
    for (const char* n : {"attn.q", "attn.k", "attn.v", "attn.out"}) matrix(p + n + ".weight", E, E);
    vec(p + "norm_ffn.weight", E, 0.8f, 1.2f);
    matrix(p + "ffn.fc1.weight", E, F);
    vec(p + "ffn.fc1.bias", F, -0.1f, 0.1f);
    matrix(p + "ffn.fc2.weight", F, E);
    vec(p + "ffn.fc2.bias", E, -0.1f, 0.1f);
  }
  add_moonshine_decoder(fx, rng, s.dec_layers, s.d_model, s.dec_ffn, static_cast<int>(V), s.matrix_type,
                        s.weight_scale, false);
  return fx;
}

bool write_moonshine_gguf(const MoonshineFixture& fx, const std::string& path,
                          const std::function<void(gguf_context*)>& edit) {
  return write_fixture_gguf(fx.tensors, path, [&](gguf_context* g) {
    write_moonshine_keys(g, fx.spec, static_cast<int>(fx.pieces.size()));
    write_unigram_vocab(g, fx.pieces, {kMoonshineStart, kMoonshineEnd});
    if (edit) edit(g);
  });
}

// Token t is the direction e_t - e_{t+D/2}. The feed-forward's gate half is a constant 10
// (SiLU about 10) and its value half copies dimension t to next(t), so the layer adds about
// 40 times the next token's direction to the embedding, which then wins the logits.
void rig_moonshine_decoder(TensorSet& fx, int layers, int D, const std::vector<int>& seq, int start, int end, int V,
                           const std::string& head, int ffn) {
  const int half = D / 2, G = ffn > 0 ? ffn : D;
  std::vector<float> emb(static_cast<size_t>(D * V), 0.0f);
  for (int t = 0; t < V && t < half; ++t) {
    emb[static_cast<size_t>(t * D + t)] = 1.0f;
    emb[static_cast<size_t>(t * D + t + half)] = -1.0f;
  }
  fx.set("dec.token_embd.weight", emb);
  if (head != "dec.token_embd.weight") fx.set(head, emb);
  fx.fill("dec.final_norm.weight", 1.0f);
  std::vector<int> next(static_cast<size_t>(V), -1);
  int prev = start;
  for (int t : seq) {
    next[static_cast<size_t>(prev)] = t;
    prev = t;
  }
  next[static_cast<size_t>(prev)] = end;
  for (int i = 0; i < layers; ++i) {
    const std::string p = "dec.blocks." + std::to_string(i) + ".";
    fx.fill(p + "self_attn.out.weight", 0.0f);
    fx.fill(p + "cross_attn.out.weight", 0.0f);
    for (const char* n : {"norm_self.weight", "norm_cross.weight", "norm_ffn.weight"}) fx.fill(p + n, 1.0f);
    fx.fill(p + "ffn.fc2.bias", 0.0f);
    if (i != 0) {
      fx.fill(p + "ffn.fc2.weight", 0.0f);
      continue;
    }
    std::vector<float> fc1(static_cast<size_t>(D * 2 * G), 0.0f), b1(static_cast<size_t>(2 * G), 0.0f);
    for (int t = 0; t < V && t < half; ++t) {
      const int n = next[static_cast<size_t>(t)];
      if (n < 0) continue;
      fc1[static_cast<size_t>(n * D + t)] = 1.0f;                // value row n reads dimension t
      fc1[static_cast<size_t>((n + half) * D + t + half)] = 1.0f;
    }
    for (int r = G; r < 2 * G; ++r) b1[static_cast<size_t>(r)] = 10.0f;
    fx.set(p + "ffn.fc1.weight", fc1);
    fx.set(p + "ffn.fc1.bias", b1);
    std::vector<float> fc2(static_cast<size_t>(G * D), 0.0f);
    for (int c = 0; c < D; ++c) fc2[static_cast<size_t>(c * G + c)] = 1.0f;
    fx.set(p + "ffn.fc2.weight", fc2);
  }
}

std::vector<int> rigged_moonshine_sequence() { return {3, 4, 5, 6, 7, 8, 9, 12, 10, 11}; }

MoonshineFixture rigged_moonshine() {
  MoonshineSpec s;
  s.dec_ffn = s.d_model;
  auto fx = make_moonshine_fixture(s);
  rig_moonshine_decoder(fx, s.dec_layers, s.d_model, rigged_moonshine_sequence(), kMoonshineStart, kMoonshineEnd,
                        static_cast<int>(fx.pieces.size()), "dec.token_embd.weight");
  return fx;
}

namespace {
std::vector<std::string> big_vocab(int n) {
  auto p = moonshine_pieces();
  for (int i = static_cast<int>(p.size()); i < n; ++i) p.push_back("\xE2\x96\x81w" + std::to_string(i));
  return p;
}
}  // namespace

MoonshineSpec moonshine_tiny_spec(ggml_type type) {
  MoonshineSpec s;
  s.enc_layers = s.dec_layers = 6;
  s.d_model = 288;
  s.n_heads = 8;
  s.enc_ffn = 1152;
  s.dec_ffn = 1152;
  s.channels = {288, 576, 288};
  s.kernels = {127, 7, 3};
  s.strides = {64, 3, 2};
  s.max_positions = 194;
  s.pieces = big_vocab(32768);
  s.matrix_type = type;
  return s;
}

MoonshineSpec moonshine_base_spec(ggml_type type) {
  MoonshineSpec s = moonshine_tiny_spec(type);
  s.enc_layers = s.dec_layers = 8;
  s.d_model = 416;
  s.enc_ffn = s.dec_ffn = 1664;
  s.channels = {416, 832, 416};
  s.rotary_factor = 0.62f;
  s.max_positions = 194;
  return s;
}

}  // namespace bf::fixtures
