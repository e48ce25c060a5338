#include "tools/canary_qwen_fixture/canary_qwen_fixture.hpp"

#include <cmath>

#include <gguf.h>

namespace bf::fixtures {

CanaryQwenFixture make_canary_qwen_fixture(const CanaryQwenSpec& s) {
  CanaryQwenFixture fx;
  fx.spec = s;
  std::vector<std::string> words = {"user", "assistant"};
  for (const auto& w : sentence_words()) words.push_back(w);
  fx.vocab = byte_vocab({"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio|>"}, words, s.lm.vocab);
  fx.eos = fx.vocab.id("<|endoftext|>");
  fx.locator = fx.vocab.id("<|audio|>");
  ParakeetSpec ps;
  ps.head = "ctc";
  ps.n_layers = s.enc_layers;
  ps.d_model = s.d_model;
  ps.n_heads = s.n_heads;
  ps.d_ff = s.d_ff;
  ps.conv_kernel = s.conv_kernel;
  ps.sub_channels = s.sub_channels;
  ps.num_mels = 128;
  ps.matrix_type = s.matrix_type;
  ps.seed = s.seed;
  fx.encoder = make_parakeet_fixture(ps);
  for (const auto& t : fx.encoder.tensors)
    if (t.name.rfind("enc.", 0) == 0) fx.tensors.push_back(t);
  Rng rng(s.seed + 1000);
  const int64_t D = s.d_model, E = s.lm.hidden, V = static_cast<int64_t>(fx.vocab.pieces.size());
  const float a = 1.5f / std::sqrt(static_cast<float>(D));
  fx.add(rng, "enc.proj.weight", {D, E}, s.matrix_type, -a, a);
  fx.add(rng, "enc.proj.bias", {E}, GGML_TYPE_F32, -0.1f, 0.1f);
  fx.add(rng, "dec.token_embd.weight", {E, V}, s.matrix_type, -1.0f, 1.0f);
  fx.add(rng, "dec.output_norm.weight", {E}, GGML_TYPE_F32, 0.8f, 1.2f);
  add_chat_lm_layers(fx, rng, "dec.blocks.", s.lm, s.matrix_type);
  return fx;
}

void write_canary_qwen_keys(gguf_context* g, const CanaryQwenFixture& fx) {
  const CanaryQwenSpec& s = fx.spec;
  auto u32 = [&](const char* k, int v) { gguf_set_val_u32(g, k, static_cast<uint32_t>(v)); };
  gguf_set_val_str(g, "general.architecture", "canary_qwen");
  u32("stt.canary_qwen.encoder.n_layers", s.enc_layers);
  u32("stt.canary_qwen.encoder.d_model", s.d_model);
  u32("stt.canary_qwen.encoder.n_heads", s.n_heads);
  u32("stt.canary_qwen.encoder.d_ff", s.d_ff);
  u32("stt.canary_qwen.encoder.conv_kernel", s.conv_kernel);
  u32("stt.canary_qwen.encoder.subsampling_factor", 8);
  u32("stt.canary_qwen.encoder.subsampling_channels", s.sub_channels);
  u32("stt.canary_qwen.encoder.pos_emb_max_len", 5000);
  u32("stt.canary_qwen.perception.output_dim", s.lm.hidden);
  gguf_set_val_i32(g, "stt.canary_qwen.perception.audio_locator_id", fx.locator);
  u32("stt.canary_qwen.decoder.n_layers", s.lm.layers);
  u32("stt.canary_qwen.decoder.hidden_size", s.lm.hidden);
  u32("stt.canary_qwen.decoder.intermediate_size", s.lm.intermediate);
  u32("stt.canary_qwen.decoder.n_heads", s.lm.heads);
  u32("stt.canary_qwen.decoder.n_kv_heads", s.lm.kv_heads);
  u32("stt.canary_qwen.decoder.head_dim", s.lm.head_dim);
  u32("stt.canary_qwen.decoder.max_position_embeddings", s.max_position_embeddings);
  u32("stt.canary_qwen.decoder.vocab_size", static_cast<int>(fx.vocab.pieces.size()));
  gguf_set_val_f32(g, "stt.canary_qwen.decoder.rms_norm_eps", 1e-6f);
  gguf_set_val_f32(g, "stt.canary_qwen.decoder.rope_theta", 10000.0f);
  gguf_set_val_bool(g, "stt.canary_qwen.decoder.tie_word_embeddings", true);
  u32("stt.frontend.sample_rate", 16000);
  u32("stt.frontend.num_mels", 128);
  u32("stt.frontend.n_fft", 512);
  u32("stt.frontend.win_length", 400);
  u32("stt.frontend.hop_length", 160);
  gguf_set_val_f32(g, "stt.frontend.pre_emphasis", 0.97f);
  gguf_set_val_f32(g, "stt.frontend.f_min", 0.0f);
  gguf_set_val_f32(g, "stt.frontend.f_max", 8000.0f);
  gguf_set_val_str(g, "stt.frontend.pad_mode", "constant");
  gguf_set_val_str(g, "stt.frontend.normalize", "per_feature");
  write_byte_vocab(g, fx.vocab, -1, fx.eos);
}

bool write_canary_qwen_gguf(const CanaryQwenFixture& fx, const std::string& path,
                            const std::function<void(gguf_context*)>& edit) {
  return write_fixture_gguf(fx.tensors, path, [&](gguf_context* g) {
    write_canary_qwen_keys(g, fx);
    if (edit) edit(g);
  });
}

CanaryQwenSpec canary_qwen_2_5b_spec(ggml_type type) {
  CanaryQwenSpec s;
  s.enc_layers = 32;
  s.d_model = 1024;
  s.n_heads = 8;
  s.d_ff = 4096;
  s.conv_kernel = 9;
  s.sub_channels = 256;
  s.lm = {28, 2048, 6144, 16, 8, 128, true, 151936};
  s.matrix_type = type;
  return s;
}

}  // namespace bf::fixtures
