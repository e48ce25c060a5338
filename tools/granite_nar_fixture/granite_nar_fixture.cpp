#include "tools/granite_nar_fixture/granite_nar_fixture.hpp"

#include "tools/granite_fixture/granite_fixture.hpp"

#include <cmath>

#include <gguf.h>

namespace bf::fixtures {

GraniteNarFixture make_granite_nar_fixture(const GraniteNarSpec& s) {
  GraniteNarFixture fx;
  fx.spec = s;
  fx.vocab = byte_vocab({"<|end_of_text|>", "<|pad|>"}, sentence_words(), s.lm.vocab);
  fx.eos = fx.vocab.id("<|end_of_text|>");
  const int64_t V = static_cast<int64_t>(fx.vocab.pieces.size());
  fx.bpe_classes = s.bpe_classes < 0 ? static_cast<int>(V) + 1 : s.bpe_classes;
  Rng rng(s.seed);
  const int64_t H = s.hidden, A = static_cast<int64_t>(s.heads) * s.head_dim, F = H * s.ff_mult, E = H * s.conv_expansion;
  const int64_t P = s.prj_hidden, M = P * s.prj_mlp_ratio, D = s.lm.hidden, C = s.ctc_classes;
  const int64_t n_caps = s.layer_indices.empty() ? 1 : static_cast<int64_t>(s.layer_indices.size());
  auto matrix = [&](const std::string& name, int64_t in, int64_t out) {
    const float a = 1.5f / std::sqrt(static_cast<float>(in));
    fx.add(rng, name, {in, out}, s.matrix_type, -a, a);
  };
  auto vec = [&](const std::string& name, int64_t n, float lo, float hi) { fx.add(rng, name, {n}, GGML_TYPE_F32, lo, hi); };
  auto norm = [&](const std::string& name, int64_t n) {
    vec(name + ".weight", n, 0.8f, 1.2f);
    vec(name + ".bias", n, -0.1f, 0.1f);
  };
  auto lin = [&](const std::string& name, int64_t in, int64_t out) {
    matrix(name + ".weight", in, out);
    vec(name + ".bias", out, -0.1f, 0.1f);
  };
  lin("enc.input_linear", 2LL * s.num_mels, H);
  lin("enc.ctc_proj", H, C);
  lin("enc.ctc_bypass", C, H);
  if (fx.bpe_classes > 0) lin("enc.ctc_bpe", H, fx.bpe_classes);
  const GraniteBlockDims block{H, A, F, E, s.head_dim, s.max_pos_emb, s.conv_kernel, s.matrix_type};
  for (int b = 0; b < s.enc_layers; ++b)
    add_granite_encoder_block(fx, rng, "enc.blocks." + std::to_string(b) + ".", '_', block);
  lin("prj.layer_projector", H * n_caps, P);
  norm("prj.out_norm", P);
  lin("prj.out_linear", P, D);
  const ggml_type table = s.matrix_type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  fx.add(rng, "prj.query", {P, s.block_size / s.downsample_rate, 1}, table, -0.5f, 0.5f);
  fx.add(rng, "prj.window_positions", {P, s.block_size, 1}, table, -0.5f, 0.5f);
  for (int64_t c = 0; c < n_caps; ++c) norm("prj.layer_norms." + std::to_string(c), H);
  for (int b = 0; b < s.prj_layers; ++b) {
    const std::string p = "prj.blocks." + std::to_string(b) + ".";
    norm(p + "norm_attn", P);
    for (const char* n : {"cross_attn_q", "cross_attn_k", "cross_attn_v", "cross_attn_o"}) lin(p + n, P, P);
    norm(p + "norm_ffn", P);
    lin(p + "ffn_fc1", P, M);
    lin(p + "ffn_fc2", M, P);
  }
  fx.add(rng, "dec.token_embd.weight", {D, V}, s.matrix_type, -1.0f, 1.0f);
  ChatLmSpec lm = s.lm;
  lm.qk_norm = false;
  add_chat_lm_layers(fx, rng, "dec.blocks.", lm, s.matrix_type);
  vec("dec.output_norm.weight", D, 0.8f, 1.2f);
  return fx;
}

void write_granite_nar_keys(gguf_context* g, const GraniteNarFixture& fx) {
  const GraniteNarSpec& s = fx.spec;
  auto u32 = [&](const char* k, int v) { gguf_set_val_u32(g, k, static_cast<uint32_t>(v)); };
  auto f32 = [&](const char* k, float v) { gguf_set_val_f32(g, k, v); };
  const int n_caps = s.layer_indices.empty() ? 1 : static_cast<int>(s.layer_indices.size());
  gguf_set_val_str(g, "general.architecture", "granite_speech_nar");
  u32("stt.granite_nar.encoder.n_layers", s.enc_layers);
  u32("stt.granite_nar.encoder.hidden", s.hidden);
  u32("stt.granite_nar.encoder.n_heads", s.heads);
  u32("stt.granite_nar.encoder.head_dim", s.head_dim);
  u32("stt.granite_nar.encoder.input_dim", 2 * s.num_mels);
  u32("stt.granite_nar.encoder.output_dim", s.ctc_classes);
  u32("stt.granite_nar.encoder.bpe_output_dim", fx.bpe_classes);
  u32("stt.granite_nar.encoder.bpe_pool_window", s.bpe_pool_window);
  u32("stt.granite_nar.encoder.bpe_blank_id", s.bpe_blank_id);
  u32("stt.granite_nar.encoder.self_cond_layer", s.enc_layers / 2);
  u32("stt.granite_nar.encoder.feedforward_mult", s.ff_mult);
  u32("stt.granite_nar.encoder.conv_kernel_size", s.conv_kernel);
  u32("stt.granite_nar.encoder.conv_expansion", s.conv_expansion);
  u32("stt.granite_nar.encoder.max_pos_emb", s.max_pos_emb);
  u32("stt.granite_nar.encoder.context_size", s.context_size);
  if (!s.layer_indices.empty()) {
    std::vector<int32_t> v(s.layer_indices.begin(), s.layer_indices.end());
    gguf_set_arr_data(g, "stt.granite_nar.encoder.layer_indices", GGUF_TYPE_INT32, v.data(), v.size());
  }
  u32("stt.granite_nar.projector.n_layers", s.prj_layers);
  u32("stt.granite_nar.projector.hidden", s.prj_hidden);
  u32("stt.granite_nar.projector.mlp_ratio", s.prj_mlp_ratio);
  u32("stt.granite_nar.projector.n_heads", s.prj_heads);
  u32("stt.granite_nar.projector.encoder_dim", s.hidden);
  u32("stt.granite_nar.projector.num_encoder_layers", n_caps);
  u32("stt.granite_nar.projector.block_size", s.block_size);
  u32("stt.granite_nar.projector.downsample_rate", s.downsample_rate);
  u32("stt.granite_nar.projector.llm_dim", s.lm.hidden);
  f32("stt.granite_nar.projector.layernorm_eps", 1e-5f);
  u32("stt.granite_nar.text.n_layers", s.lm.layers);
  u32("stt.granite_nar.text.hidden", s.lm.hidden);
  u32("stt.granite_nar.text.intermediate", s.lm.intermediate);
  u32("stt.granite_nar.text.n_heads", s.lm.heads);
  u32("stt.granite_nar.text.n_kv_heads", s.lm.kv_heads);
  u32("stt.granite_nar.text.head_dim", s.lm.head_dim);
  gguf_set_val_str(g, "stt.granite_nar.text.hidden_act", "silu");
  f32("stt.granite_nar.text.rms_norm_eps", 1e-6f);
  f32("stt.granite_nar.text.rope_theta", 10000.0f);
  u32("stt.granite_nar.text.max_position_embeddings", s.max_position_embeddings);
  u32("stt.granite_nar.text.vocab_size", static_cast<int>(fx.vocab.pieces.size()));
  f32("stt.granite_nar.text.embedding_multiplier", s.embedding_multiplier);
  f32("stt.granite_nar.text.logits_scaling", s.logits_scaling);
  f32("stt.granite_nar.text.attention_multiplier", s.attention_multiplier);
  f32("stt.granite_nar.text.residual_multiplier", s.residual_multiplier);
  u32("stt.granite_nar.text.bos_id", fx.eos);
  u32("stt.granite_nar.text.eos_id", fx.eos);
  u32("stt.granite_nar.text.pad_id", fx.vocab.id("<|pad|>"));
  gguf_set_val_str(g, "stt.frontend.type", "mel");
  u32("stt.frontend.sample_rate", 16000);
  u32("stt.frontend.num_mels", s.num_mels);
  u32("stt.frontend.n_fft", 512);
  u32("stt.frontend.win_length", 400);
  u32("stt.frontend.hop_length", 160);
  gguf_set_val_str(g, "stt.frontend.window", "hann_periodic");
  gguf_set_val_str(g, "stt.frontend.normalize", "per_utterance");
  write_byte_vocab(g, fx.vocab, -1, fx.eos);
}

bool write_granite_nar_gguf(const GraniteNarFixture& fx, const std::string& path,
                            const std::function<void(gguf_context*)>& edit) {
  return write_fixture_gguf(fx.tensors, path, [&](gguf_context* g) {
    write_granite_nar_keys(g, fx);
    if (edit) edit(g);
  });
}

GraniteNarSpec granite_speech_nar_spec(ggml_type type) {
  GraniteNarSpec s;
  s.enc_layers = 16;
  s.hidden = 1024;
  s.heads = 8;
  s.head_dim = 128;
  s.num_mels = 80;
  s.ctc_classes = 348;
  s.ff_mult = 4;
  s.conv_kernel = 15;
  s.conv_expansion = 2;
  s.max_pos_emb = 512;
  s.context_size = 200;
  s.bpe_pool_window = 4;
  s.layer_indices = {4, 8, 12, -1};
  s.prj_layers = 2;
  s.prj_hidden = 1024;
  s.prj_mlp_ratio = 4;
  s.prj_heads = 16;
  s.block_size = 15;
  s.downsample_rate = 5;
  s.lm = {40, 2048, 8192, 32, 8, 64, false, 49160};
  s.matrix_type = type;
  return s;
}

}  // namespace bf::fixtures
