#include "tools/moonshine_streaming_fixture/moonshine_streaming_fixture.hpp"

#include <cmath>

#include <gguf.h>

namespace bf::fixtures {

void write_moonshine_streaming_keys(gguf_context* g, const MoonshineStreamingSpec& s, int vocab_size) {
  auto u32 = [&](const std::string& k, int v) {
    gguf_set_val_u32(g, ("stt.moonshine_streaming." + k).c_str(), static_cast<std::uint32_t>(v));
  };
  auto f32 = [&](const std::string& k, float v) { gguf_set_val_f32(g, ("stt.moonshine_streaming." + k).c_str(), v); };
  auto str = [&](const std::string& k, const char* v) {
    gguf_set_val_str(g, ("stt.moonshine_streaming." + k).c_str(), v);
  };
  auto flag = [&](const std::string& k, bool v) { gguf_set_val_bool(g, ("stt.moonshine_streaming." + k).c_str(), v); };
  gguf_set_val_str(g, "general.architecture", "moonshine_streaming");
  if (!s.variant.empty()) gguf_set_val_str(g, "stt.variant", s.variant.c_str());
  u32("encoder.n_layers", s.enc_layers);
  u32("encoder.d_model", s.enc_d_model);
  u32("encoder.n_heads", s.enc_heads);
  u32("encoder.n_kv_heads", s.enc_heads);
  u32("encoder.head_dim", s.enc_head_dim);
  u32("encoder.ffn_dim", s.enc_ffn);
  str("encoder.activation", "gelu");
  f32("encoder.frame_ms", static_cast<float>(s.frame_len) / 16.0f);
  u32("encoder.frame_len", s.frame_len);
  std::vector<std::int32_t> w(s.windows.begin(), s.windows.end());
  gguf_set_arr_data(g, "stt.moonshine_streaming.encoder.sliding_windows", GGUF_TYPE_INT32, w.data(), w.size());
  u32("decoder.n_layers", s.dec_layers);
  u32("decoder.d_model", s.dec_d_model);
  u32("decoder.n_heads", s.dec_heads);
  u32("decoder.n_kv_heads", s.dec_heads);
  u32("decoder.head_dim", s.dec_d_model / s.dec_heads);
  u32("decoder.ffn_dim", s.dec_ffn);
  str("decoder.activation", "silu");
  u32("decoder.vocab_size", vocab_size);
  u32("decoder.max_position_embeddings", s.max_positions);
  flag("decoder.tie_word_embeddings", false);
  u32("bos_token_id", kMoonshineStart);
  u32("eos_token_id", kMoonshineEnd);
  u32("pad_token_id", 0);
  u32("decoder_start_token_id", kMoonshineStart);
  f32("partial_rotary_factor", s.rotary_factor);
  f32("rope_theta", s.rope_theta);
  flag("attention_bias", false);
  u32("pad_head_dim_to_multiple_of", s.pad_head_to);
  f32("cmvn_eps", 1e-6f);
  u32("encoder_hidden_size", s.enc_d_model);
  flag("adapter_has_proj", s.adapter_proj);
  gguf_set_val_str(g, "stt.frontend.type", "raw");
  gguf_set_val_u32(g, "stt.frontend.sample_rate", 16000);
}

MoonshineStreamingFixture make_moonshine_streaming_fixture(const MoonshineStreamingSpec& s) {
  MoonshineStreamingFixture fx;
  fx.spec = s;
  fx.pieces = s.pieces.empty() ? moonshine_pieces() : s.pieces;
  Rng rng(s.seed);
  const std::int64_t E = s.enc_d_model, A = static_cast<std::int64_t>(s.enc_heads) * s.enc_head_dim, F = s.enc_ffn,
                     L = s.frame_len, D = s.dec_d_model, P = s.max_positions,
                     V = static_cast<std::int64_t>(fx.pieces.size());
  const ggml_type conv = conv_type_for(s.matrix_type);
  auto matrix = [&](const std::string& name, std::int64_t in, std::int64_t out) {
    const float a = s.weight_scale / std::sqrt(static_cast<float>(in));
    fx.add(rng, name, {in, out}, s.matrix_type, -a, a);
  };
  auto vec = [&](const std::string& name, std::int64_t n, float lo, float hi) {
    fx.add(rng, name, {n}, GGML_TYPE_F32, lo, hi);
  };
  vec("enc.embedder.comp.log_k", 1, -0.3f, 0.3f);
  matrix("enc.embedder.linear.weight", L, E);
  const float a1 = 1.0f / std::sqrt(static_cast<float>(5 * E));
  fx.add(rng, "enc.embedder.conv1.weight", {5, E, 2 * E}, conv, -a1, a1);
  vec("enc.embedder.conv1.bias", 2 * E, -0.1f, 0.1f);
  const float a2 = 1.0f / std::sqrt(static_cast<float>(10 * E));
  fx.add(rng, "enc.embedder.conv2.weight", {5, 2 * E, E}, conv, -a2, a2);
  vec("enc.embedder.conv2.bias", E, -0.1f, 0.1f);
  vec("enc.final_norm.weight", E, 0.8f, 1.2f);
  for (int i = 0; i < s.enc_layers; ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    vec(p + "norm_attn.weight", E, 0.8f, 1.2f);
    for (const char* n : {"attn.q", "attn.k", "attn.v"}) matrix(p + n + ".weight", E, A);
    matrix(p + "attn.out.weight", A, E);
    vec(p + "norm_ffn.weight", E, 0.8f, 1.2f);
    matrix(p + "ffn.fc1.weight", E, F);
    vec(p + "ffn.fc1.bias", F, -0.1f, 0.1f);
    matrix(p + "ffn.fc2.weight", F, E);
    vec(p + "ffn.fc2.bias", E, -0.1f, 0.1f);
  }
  fx.add(rng, "adapter.pos_emb.weight", {E, P}, s.matrix_type, -0.5f, 0.5f);
  if (s.adapter_proj) matrix("adapter.proj.weight", E, D);
  add_moonshine_decoder(fx, rng, s.dec_layers, s.dec_d_model, s.dec_ffn, static_cast<int>(V), s.matrix_type,
                        s.weight_scale, true);
  return fx;
}

bool write_moonshine_streaming_gguf(const MoonshineStreamingFixture& fx, const std::string& path,
                                    const std::function<void(gguf_context*)>& edit) {
  return write_fixture_gguf(fx.tensors, path, [&](gguf_context* g) {
    write_moonshine_streaming_keys(g, fx.spec, static_cast<int>(fx.pieces.size()));
    write_unigram_vocab(g, fx.pieces, {kMoonshineStart, kMoonshineEnd});
    if (edit) edit(g);
  });
}

MoonshineStreamingFixture rigged_moonshine_streaming(MoonshineStreamingSpec s) {
  s.dec_ffn = s.dec_d_model;
  auto fx = make_moonshine_streaming_fixture(s);
  rig_moonshine_decoder(fx, s.dec_layers, s.dec_d_model, rigged_moonshine_sequence(), kMoonshineStart, kMoonshineEnd,
                        static_cast<int>(fx.pieces.size()), "dec.lm_head.weight");
  return fx;
}

MoonshineStreamingSpec moonshine_streaming_real_spec(ggml_type type) {
  MoonshineStreamingSpec s;
  s.enc_layers = 6;
  s.enc_d_model = 320;
  s.enc_heads = 8;
  s.enc_head_dim = 40;
  s.enc_ffn = 1280;
  s.frame_len = 80;
  s.windows = {16, 4, 16, 4, 16, 1, 16, 1, 16, 4, 16, 4};
  s.dec_layers = 6;
  s.dec_d_model = 320;
  s.dec_heads = 8;
  s.dec_ffn = 1280;
  s.max_positions = 448;
  s.pieces = moonshine_pieces();
  for (int i = static_cast<int>(s.pieces.size()); i < 32768; ++i) s.pieces.push_back("\xE2\x96\x81w" + std::to_string(i));
  s.matrix_type = type;
  return s;
}

}  // namespace bf::fixtures
