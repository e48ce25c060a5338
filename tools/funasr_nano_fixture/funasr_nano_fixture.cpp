#include "tools/funasr_nano_fixture/funasr_nano_fixture.hpp"

#include <cmath>

#include <gguf.h>

namespace bf::fixtures {

FunAsrNanoFixture make_funasr_nano_fixture(const FunAsrNanoSpec& s) {
  FunAsrNanoFixture fx;
  fx.spec = s;
  std::vector<std::string> words = {"system", "user", "assistant"};
  for (const auto& w : sentence_words()) words.push_back(w);
  fx.vocab = byte_vocab({"<|endoftext|>", "<|im_start|>", "<|im_end|>"}, words, s.lm.vocab);
  fx.eos = fx.vocab.id("<|endoftext|>");
  Rng rng(s.seed);
  const int64_t D = s.d_model, Fe = s.d_ff, Din = static_cast<int64_t>(s.num_mels) * s.lfr_m, K = s.kernel_size;
  const int64_t A = s.lm.hidden, V = static_cast<int64_t>(fx.vocab.pieces.size());
  auto matrix = [&](const std::string& name, int64_t in, int64_t out) {
    const float a = 1.5f / std::sqrt(static_cast<float>(in));
    fx.add(rng, name, {in, out}, s.matrix_type, -a, a);
  };
  auto vec = [&](const std::string& name, int64_t n, float lo, float hi) { fx.add(rng, name, {n}, GGML_TYPE_F32, lo, hi); };
  auto sanm = [&](const std::string& p, int64_t W) {
    vec(p + ".norm_attn.weight", W, 0.8f, 1.2f);
    vec(p + ".norm_attn.bias", W, -0.1f, 0.1f);
    matrix(p + ".attn.qkv.weight", W, 3 * D);
    vec(p + ".attn.qkv.bias", 3 * D, -0.1f, 0.1f);
    matrix(p + ".attn.out.weight", D, D);
    vec(p + ".attn.out.bias", D, -0.1f, 0.1f);
    fx.add(rng, p + ".attn.fsmn.weight", {K, 1, D}, conv_type_for(s.matrix_type), -0.3f, 0.3f);
    vec(p + ".norm_ffn.weight", D, 0.8f, 1.2f);
    vec(p + ".norm_ffn.bias", D, -0.1f, 0.1f);
    matrix(p + ".ffn.fc1.weight", D, Fe);
    vec(p + ".ffn.fc1.bias", Fe, -0.1f, 0.1f);
    matrix(p + ".ffn.fc2.weight", Fe, D);
    vec(p + ".ffn.fc2.bias", D, -0.1f, 0.1f);
  };
  sanm("enc.encoders0.0", Din);
  for (int i = 0; i + 1 < s.n_blocks; ++i) sanm("enc.encoders." + std::to_string(i), D);
  vec("enc.after_norm.weight", D, 0.8f, 1.2f);
  vec("enc.after_norm.bias", D, -0.1f, 0.1f);
  for (int i = 0; i < s.tp_blocks; ++i) sanm("enc.tp_encoders." + std::to_string(i), D);
  vec("enc.tp_norm.weight", D, 0.8f, 1.2f);
  vec("enc.tp_norm.bias", D, -0.1f, 0.1f);
  matrix("adaptor.linear1.weight", D, s.ad_pre_ffn);
  vec("adaptor.linear1.bias", s.ad_pre_ffn, -0.1f, 0.1f);
  matrix("adaptor.linear2.weight", s.ad_pre_ffn, A);
  vec("adaptor.linear2.bias", A, -0.1f, 0.1f);
  for (int i = 0; i < s.ad_blocks; ++i) {
    const std::string p = "adaptor.blocks." + std::to_string(i);
    vec(p + ".norm_attn.weight", A, 0.8f, 1.2f);
    vec(p + ".norm_attn.bias", A, -0.1f, 0.1f);
    for (const char* n : {".attn.q", ".attn.k", ".attn.v"}) {
      matrix(p + n + ".weight", A, A);
      vec(p + n + ".bias", A, -0.1f, 0.1f);
    }
    matrix(p + ".attn.out.weight", A, A);
    vec(p + ".attn.out.bias", A, -0.1f, 0.1f);
    vec(p + ".norm_ffn.weight", A, 0.8f, 1.2f);
    vec(p + ".norm_ffn.bias", A, -0.1f, 0.1f);
    matrix(p + ".ffn.fc1.weight", A, s.ad_block_ffn);
    vec(p + ".ffn.fc1.bias", s.ad_block_ffn, -0.1f, 0.1f);
    matrix(p + ".ffn.fc2.weight", s.ad_block_ffn, A);
    vec(p + ".ffn.fc2.bias", A, -0.1f, 0.1f);
  }
  fx.add(rng, "dec.token_embd.weight", {A, V}, s.matrix_type, -1.0f, 1.0f);
  add_chat_lm_layers(fx, rng, "dec.layers.", s.lm, s.matrix_type);
  vec("dec.output_norm.weight", A, 0.8f, 1.2f);
  return fx;
}

void write_funasr_nano_keys(gguf_context* g, const FunAsrNanoFixture& fx) {
  const FunAsrNanoSpec& s = fx.spec;
  auto u32 = [&](const char* k, int v) { gguf_set_val_u32(g, k, static_cast<uint32_t>(v)); };
  gguf_set_val_str(g, "general.architecture", "funasr_nano");
  if (!s.languages.empty()) {
    std::vector<const char*> l;
    for (const auto& x : s.languages) l.push_back(x.c_str());
    gguf_set_arr_str(g, "general.languages", l.data(), l.size());
  }
  u32("stt.funasr_nano.encoder.n_blocks", s.n_blocks);
  u32("stt.funasr_nano.encoder.tp_blocks", s.tp_blocks);
  u32("stt.funasr_nano.encoder.d_model", s.d_model);
  u32("stt.funasr_nano.encoder.d_input", s.num_mels * s.lfr_m);
  u32("stt.funasr_nano.encoder.n_heads", s.n_heads);
  u32("stt.funasr_nano.encoder.d_ff", s.d_ff);
  u32("stt.funasr_nano.encoder.kernel_size", s.kernel_size);
  u32("stt.funasr_nano.encoder.sanm_shift", 0);
  gguf_set_val_str(g, "stt.funasr_nano.encoder.attention_type", "sanm");
  gguf_set_val_bool(g, "stt.funasr_nano.encoder.normalize_before", true);
  u32("stt.funasr_nano.adaptor.n_blocks", s.ad_blocks);
  u32("stt.funasr_nano.adaptor.encoder_dim", s.d_model);
  u32("stt.funasr_nano.adaptor.llm_dim", s.lm.hidden);
  u32("stt.funasr_nano.adaptor.pre_ffn_dim", s.ad_pre_ffn);
  u32("stt.funasr_nano.adaptor.block_ffn_dim", s.ad_block_ffn);
  u32("stt.funasr_nano.adaptor.n_heads", s.ad_heads);
  u32("stt.funasr_nano.adaptor.d_head", s.lm.hidden / s.ad_heads);
  gguf_set_val_f32(g, "stt.funasr_nano.adaptor.layer_norm_eps", 1e-5f);
  gguf_set_val_str(g, "stt.funasr_nano.adaptor.activation", "relu");
  u32("stt.funasr_nano.adaptor.downsample_rate", 1);
  gguf_set_val_bool(g, "stt.funasr_nano.adaptor.use_low_frame_rate", s.use_low_frame_rate);
  u32("stt.funasr_nano.decoder.n_layers", s.lm.layers);
  u32("stt.funasr_nano.decoder.hidden_size", s.lm.hidden);
  u32("stt.funasr_nano.decoder.intermediate_size", s.lm.intermediate);
  u32("stt.funasr_nano.decoder.n_heads", s.lm.heads);
  u32("stt.funasr_nano.decoder.n_kv_heads", s.lm.kv_heads);
  u32("stt.funasr_nano.decoder.head_dim", s.lm.head_dim);
  u32("stt.funasr_nano.decoder.vocab_size", static_cast<int>(fx.vocab.pieces.size()));
  u32("stt.funasr_nano.decoder.max_position_embeddings", s.max_position_embeddings);
  gguf_set_val_f32(g, "stt.funasr_nano.decoder.rms_norm_eps", 1e-6f);
  gguf_set_val_f32(g, "stt.funasr_nano.decoder.rope_theta", 10000.0f);
  gguf_set_val_bool(g, "stt.funasr_nano.decoder.tie_word_embeddings", true);
  gguf_set_val_str(g, "stt.funasr_nano.decoder.activation", "silu");
  gguf_set_val_str(g, "stt.frontend.type", "kaldi_fbank_lfr");
  u32("stt.frontend.num_mels", s.num_mels);
  u32("stt.frontend.sample_rate", 16000);
  u32("stt.frontend.n_fft", 512);
  u32("stt.frontend.win_length", 400);
  u32("stt.frontend.hop_length", 160);
  gguf_set_val_str(g, "stt.frontend.window", "hamming");
  gguf_set_val_str(g, "stt.frontend.normalize", "none");
  gguf_set_val_str(g, "stt.frontend.fbank_style", "kaldi_htk");
  gguf_set_val_f32(g, "stt.frontend.dither", 0.0f);
  gguf_set_val_bool(g, "stt.frontend.upscale_samples", true);
  gguf_set_val_bool(g, "stt.frontend.snip_edges", true);
  u32("stt.frontend.lfr_m", s.lfr_m);
  u32("stt.frontend.lfr_n", s.lfr_n);
  write_byte_vocab(g, fx.vocab, -1, fx.eos);
}

bool write_funasr_nano_gguf(const FunAsrNanoFixture& fx, const std::string& path,
                            const std::function<void(gguf_context*)>& edit) {
  return write_fixture_gguf(fx.tensors, path, [&](gguf_context* g) {
    write_funasr_nano_keys(g, fx);
    if (edit) edit(g);
  });
}

void rig_end_of_stream_first(FunAsrNanoFixture& fx) {
  rig_end_of_stream_first(fx, "dec.layers.", fx.spec.lm, fx.eos, fx.vocab.id(byte_piece('\n')));
}

FunAsrNanoSpec fun_asr_nano_spec(ggml_type type) {
  FunAsrNanoSpec s;
  s.n_blocks = 50;
  s.tp_blocks = 20;
  s.d_model = 512;
  s.n_heads = 4;
  s.d_ff = 2048;
  s.kernel_size = 11;
  s.num_mels = 80;
  s.lfr_m = 7;
  s.lfr_n = 6;
  s.ad_blocks = 2;
  s.ad_pre_ffn = 2048;
  s.ad_block_ffn = 4096;
  s.ad_heads = 8;
  s.lm = {28, 1024, 3072, 16, 8, 128, true, 151936};
  s.matrix_type = type;
  return s;
}

}  // namespace bf::fixtures
