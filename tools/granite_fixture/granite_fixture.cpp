#include "tools/granite_fixture/granite_fixture.hpp"

#include <cmath>

#include <gguf.h>

namespace bf::fixtures {

void add_granite_encoder_block(TensorSet& fx, Rng& rng, const std::string& p, char sep, const GraniteBlockDims& d) {
  const int64_t H = d.hidden, A = d.attn, F = d.ff, E = d.conv_width;
  const std::string n = std::string(1, sep);
  auto matrix = [&](const std::string& name, int64_t in, int64_t out) {
    const float a = 1.5f / std::sqrt(static_cast<float>(in));
    fx.add(rng, name, {in, out}, d.matrix_type, -a, a);
  };
  auto vec = [&](const std::string& name, int64_t k, float lo, float hi) { fx.add(rng, name, {k}, GGML_TYPE_F32, lo, hi); };
  auto norm = [&](const std::string& name, int64_t k) {
    vec(name + ".weight", k, 0.8f, 1.2f);
    vec(name + ".bias", k, -0.1f, 0.1f);
  };
  auto lin = [&](const std::string& name, int64_t in, int64_t out) {
    matrix(name + ".weight", in, out);
    vec(name + ".bias", out, -0.1f, 0.1f);
  };
  const ggml_type conv = conv_type_for(d.matrix_type);
  norm(p + "norm_ff1", H);
  lin(p + "ff1" + n + "up", H, F);
  lin(p + "ff1" + n + "down", F, H);
  norm(p + "norm_attn", H);
  matrix(p + "attn" + n + "q.weight", H, A);
  matrix(p + "attn" + n + "kv.weight", H, 2 * A);
  lin(p + "attn" + n + "out", A, H);
  fx.add(rng, p + "attn" + n + "rel_pos_emb.weight", {d.head_dim, 2LL * d.max_pos_emb + 1}, d.matrix_type, -0.5f, 0.5f);
  norm(p + "norm_conv", H);
  const float pa = 1.0f / std::sqrt(static_cast<float>(H));
  fx.add(rng, p + "conv" + n + "pointwise1.weight", {1, H, 2 * E}, conv, -pa, pa);
  vec(p + "conv" + n + "pointwise1.bias", 2 * E, -0.1f, 0.1f);
  fx.add(rng, p + "conv" + n + "depthwise.weight", {d.conv_kernel, 1, E}, conv, -0.4f, 0.4f);
  vec(p + "conv" + n + "bn.weight", E, 0.8f, 1.2f);
  vec(p + "conv" + n + "bn.bias", E, -0.1f, 0.1f);
  vec(p + "conv" + n + "bn.running_mean", E, -0.2f, 0.2f);
  vec(p + "conv" + n + "bn.running_var", E, 0.5f, 1.5f);
  const float pe = 1.0f / std::sqrt(static_cast<float>(E));
  fx.add(rng, p + "conv" + n + "pointwise2.weight", {1, E, H}, conv, -pe, pe);
  vec(p + "conv" + n + "pointwise2.bias", H, -0.1f, 0.1f);
  norm(p + "norm_ff2", H);
  lin(p + "ff2" + n + "up", H, F);
  lin(p + "ff2" + n + "down", F, H);
  norm(p + "norm_post", H);
}

GraniteFixture make_granite_fixture(const GraniteSpec& s) {
  GraniteFixture fx;
  fx.spec = s;
  std::vector<std::string> words = {"system", "user", "assistant"};
  for (const auto& w : sentence_words()) words.push_back(w);
  fx.vocab = byte_vocab({"<|end_of_text|>", "<|audio|>", "<|pad|>", "<|start_of_role|>", "<|end_of_role|>"}, words, s.lm.vocab);
  fx.eos = fx.vocab.id("<|end_of_text|>");
  Rng rng(s.seed);
  const int64_t H = s.hidden, A = static_cast<int64_t>(s.heads) * s.head_dim, F = H * s.ff_mult, E = H * s.conv_expansion;
  const int64_t P = s.prj_hidden, Q = H * (1 + static_cast<int64_t>(s.cat_hidden_layers.size())), I = s.prj_intermediate;
  const int64_t D = s.lm.hidden, V = static_cast<int64_t>(fx.vocab.pieces.size()), C = s.ctc_classes;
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
  const GraniteBlockDims block{H, A, F, E, s.head_dim, s.max_pos_emb, s.conv_kernel, s.matrix_type};
  for (int b = 0; b < s.enc_layers; ++b)
    add_granite_encoder_block(fx, rng, "enc.blocks." + std::to_string(b) + ".", '.', block);
  fx.add(rng, "proj.query", {P, 3, 1}, s.matrix_type, -1.0f, 1.0f);
  lin("proj.linear", P, D);
  norm("proj.qformer.final_norm", P);
  for (int b = 0; b < s.prj_layers; ++b) {
    const std::string p = "proj.qformer.blocks." + std::to_string(b) + ".";
    for (const char* n : {"self_attn.q", "self_attn.k", "self_attn.v", "self_attn.out"}) lin(p + n, P, P);
    norm(p + "norm_self_attn", P);
    lin(p + "cross_attn.q", P, P);
    lin(p + "cross_attn.k", Q, P);
    lin(p + "cross_attn.v", Q, P);
    lin(p + "cross_attn.out", P, P);
    norm(p + "norm_cross_attn", P);
    lin(p + "ffn.up", P, I);
    lin(p + "ffn.down", I, P);
    norm(p + "norm_ffn", P);
  }
  fx.add(rng, "dec.token_embd.weight", {D, V}, s.matrix_type, -1.0f, 1.0f);
  ChatLmSpec lm = s.lm;
  lm.qk_norm = false;
  add_chat_lm_layers(fx, rng, "dec.blocks.", lm, s.matrix_type);
  vec("dec.output_norm.weight", D, 0.8f, 1.2f);
  if (!s.tie_word_embeddings) fx.add(rng, "dec.output.weight", {D, V}, s.matrix_type, -1.0f, 1.0f);
  return fx;
}

void write_granite_keys(gguf_context* g, const GraniteFixture& fx) {
  const GraniteSpec& s = fx.spec;
  auto u32 = [&](const char* k, int v) { gguf_set_val_u32(g, k, static_cast<uint32_t>(v)); };
  auto f32 = [&](const char* k, float v) { gguf_set_val_f32(g, k, v); };
  gguf_set_val_str(g, "general.architecture", "granite_speech");
  if (!s.variant.empty()) gguf_set_val_str(g, "stt.variant", s.variant.c_str());
  gguf_set_val_bool(g, "stt.capability.word_timestamps", s.word_timestamps);
  gguf_set_val_bool(g, "stt.capability.speaker_diarization", s.speaker_diarization);
  u32("stt.granite.encoder.n_layers", s.enc_layers);
  u32("stt.granite.encoder.hidden", s.hidden);
  u32("stt.granite.encoder.n_heads", s.heads);
  u32("stt.granite.encoder.head_dim", s.head_dim);
  u32("stt.granite.encoder.input_dim", 2 * s.num_mels);
  u32("stt.granite.encoder.output_dim", s.ctc_classes);
  u32("stt.granite.encoder.feedforward_mult", s.ff_mult);
  u32("stt.granite.encoder.conv_kernel_size", s.conv_kernel);
  u32("stt.granite.encoder.conv_expansion", s.conv_expansion);
  u32("stt.granite.encoder.max_pos_emb", s.max_pos_emb);
  u32("stt.granite.encoder.context_size", s.context_size);
  if (!s.cat_hidden_layers.empty()) {
    std::vector<int32_t> v(s.cat_hidden_layers.begin(), s.cat_hidden_layers.end());
    gguf_set_arr_data(g, "stt.granite.encoder.cat_hidden_layers", GGUF_TYPE_INT32, v.data(), v.size());
  }
  u32("stt.granite.projector.n_layers", s.prj_layers);
  u32("stt.granite.projector.hidden", s.prj_hidden);
  u32("stt.granite.projector.intermediate", s.prj_intermediate);
  u32("stt.granite.projector.n_heads", s.prj_heads);
  u32("stt.granite.projector.encoder_hidden_size", s.hidden * (1 + static_cast<int>(s.cat_hidden_layers.size())));
  u32("stt.granite.projector.cross_attn_frequency", 1);
  gguf_set_val_str(g, "stt.granite.projector.hidden_act", "gelu");
  f32("stt.granite.projector.layer_norm_eps", 1e-12f);
  u32("stt.granite.projector.max_pos_emb", 2048);
  gguf_set_val_str(g, "stt.granite.projector.position_embedding_type", "absolute");
  u32("stt.granite.decoder.n_layers", s.lm.layers);
  u32("stt.granite.decoder.hidden_size", s.lm.hidden);
  u32("stt.granite.decoder.intermediate_size", s.lm.intermediate);
  u32("stt.granite.decoder.n_heads", s.lm.heads);
  u32("stt.granite.decoder.n_kv_heads", s.lm.kv_heads);
  u32("stt.granite.decoder.head_dim", s.lm.head_dim);
  gguf_set_val_str(g, "stt.granite.decoder.hidden_act", "silu");
  f32("stt.granite.decoder.rms_norm_eps", 1e-6f);
  f32("stt.granite.decoder.rope_theta", 10000.0f);
  u32("stt.granite.decoder.max_position_embeddings", s.max_position_embeddings);
  gguf_set_val_bool(g, "stt.granite.decoder.tie_word_embeddings", s.tie_word_embeddings);
  u32("stt.granite.decoder.vocab_size", static_cast<int>(fx.vocab.pieces.size()));
  f32("stt.granite.decoder.embedding_multiplier", s.embedding_multiplier);
  f32("stt.granite.decoder.logits_scaling", s.logits_scaling);
  f32("stt.granite.decoder.attention_multiplier", s.attention_multiplier);
  f32("stt.granite.decoder.residual_multiplier", s.residual_multiplier);
  u32("stt.granite.audio_token_id", fx.vocab.id("<|audio|>"));
  u32("stt.granite.downsample_rate", s.downsample_rate);
  u32("stt.granite.window_size", s.window_size);
  gguf_set_val_str(g, "stt.frontend.type", "mel");
  u32("stt.frontend.num_mels", s.num_mels);
  u32("stt.frontend.sample_rate", 16000);
  u32("stt.frontend.n_fft", 512);
  u32("stt.frontend.win_length", 400);
  u32("stt.frontend.hop_length", 160);
  gguf_set_val_str(g, "stt.frontend.window", "hann_periodic");
  gguf_set_val_str(g, "stt.frontend.normalize", "per_utterance");
  f32("stt.frontend.dither", 0.0f);
  f32("stt.frontend.pre_emphasis", 0.0f);
  f32("stt.frontend.f_min", 0.0f);
  f32("stt.frontend.f_max", 8000.0f);
  if (s.chat_template)
    gguf_set_val_str(g, "tokenizer.chat_template", "{%- for m in messages %}<|start_of_role|>{{ m.role }}<|end_of_role|>");
  write_byte_vocab(g, fx.vocab, -1, fx.eos);
}

bool write_granite_gguf(const GraniteFixture& fx, const std::string& path, const std::function<void(gguf_context*)>& edit) {
  return write_fixture_gguf(fx.tensors, path, [&](gguf_context* g) {
    write_granite_keys(g, fx);
    if (edit) edit(g);
  });
}

GraniteSpec granite_speech_2b_spec(ggml_type type) {
  GraniteSpec s;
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
  s.cat_hidden_layers = {};
  s.prj_layers = 2;
  s.prj_hidden = 1024;
  s.prj_intermediate = 4096;
  s.prj_heads = 16;
  s.window_size = 15;
  s.downsample_rate = 5;
  s.lm = {40, 2048, 8192, 32, 8, 64, false, 49160};
  s.matrix_type = type;
  return s;
}

}  // namespace bf::fixtures
