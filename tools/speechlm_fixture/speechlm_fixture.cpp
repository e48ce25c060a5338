#include "tools/speechlm_fixture/speechlm_fixture.hpp"

#include <algorithm>
#include <cmath>

#include <gguf.h>

namespace bf::fixtures {

std::vector<std::string> byte_level_pieces(const std::vector<std::string>& head) {
  std::vector<std::string> p = head;
  for (int b = 33; b <= 126; ++b) p.emplace_back(1, static_cast<char>(b));
  p.emplace_back("\xC4\xA0");  // U+0120, the byte-level space
  p.emplace_back("\xC4\x8A");  // U+010A, the byte-level newline
  return p;
}

int piece_id(const std::vector<std::string>& pieces, const std::string& piece) {
  for (size_t i = 0; i < pieces.size(); ++i)
    if (pieces[i] == piece) return static_cast<int>(i);
  return -1;
}

void write_byte_level_vocab(gguf_context* g, const std::vector<std::string>& pieces, const std::vector<int>& control,
                            int bos, int eos) {
  gguf_set_val_str(g, "tokenizer.ggml.model", "gpt2");
  gguf_set_val_str(g, "tokenizer.ggml.pre", "qwen2");
  std::vector<const char*> toks;
  for (const auto& p : pieces) toks.push_back(p.c_str());
  gguf_set_arr_str(g, "tokenizer.ggml.tokens", toks.data(), toks.size());
  std::vector<std::int32_t> types(pieces.size(), 1);
  for (int id : control)
    if (id >= 0 && static_cast<size_t>(id) < types.size()) types[static_cast<size_t>(id)] = 3;
  gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
  const char* merges[] = {"l a"};
  gguf_set_arr_str(g, "tokenizer.ggml.merges", merges, 1);
  if (bos >= 0) gguf_set_val_u32(g, "tokenizer.ggml.bos_token_id", static_cast<uint32_t>(bos));
  if (eos >= 0) gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", static_cast<uint32_t>(eos));
}

void add_decoder(TensorSet& ts, Rng& rng, const LmSpec& lm, int vocab, ggml_type type, float scale) {
  const int64_t H = lm.hidden, I = lm.intermediate, hd = lm.head_dim;
  const float a = scale / std::sqrt(static_cast<float>(H));
  ts.add(rng, "dec.token_embd.weight", {H, vocab}, type, -1.0f, 1.0f);
  for (int l = 0; l < lm.n_layers; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    ts.add(rng, p + "norm_attn.weight", {H}, GGML_TYPE_F32, 0.8f, 1.2f);
    ts.add(rng, p + "norm_ffn.weight", {H}, GGML_TYPE_F32, 0.8f, 1.2f);
    ts.add(rng, p + "attn.q.weight", {H, hd * lm.n_heads}, type, -a, a);
    ts.add(rng, p + "attn.k.weight", {H, hd * lm.n_kv_heads}, type, -a, a);
    ts.add(rng, p + "attn.v.weight", {H, hd * lm.n_kv_heads}, type, -a, a);
    ts.add(rng, p + "attn.o.weight", {hd * lm.n_heads, H}, type, -a, a);
    if (lm.qk_norm) {
      ts.add(rng, p + "attn.q_norm.weight", {hd}, GGML_TYPE_F32, 0.8f, 1.2f);
      ts.add(rng, p + "attn.k_norm.weight", {hd}, GGML_TYPE_F32, 0.8f, 1.2f);
    }
    ts.add(rng, p + "ffn.gate.weight", {H, I}, type, -a, a);
    ts.add(rng, p + "ffn.up.weight", {H, I}, type, -a, a);
    ts.add(rng, p + "ffn.down.weight", {I, H}, type, -a, a);
  }
  ts.add(rng, "dec.output_norm.weight", {H}, GGML_TYPE_F32, 0.8f, 1.2f);
  if (lm.output_head) ts.add(rng, "dec.output.weight", {H, vocab}, type, -1.0f, 1.0f);
}

void rig_decoder_chain(TensorSet& ts, const LmSpec& lm, int vocab, const std::vector<int>& chain) {
  const int64_t H = lm.hidden, I = lm.intermediate;
  std::vector<float> emb(static_cast<size_t>(H * vocab), 0.0f);
  for (size_t k = 0; k < chain.size(); ++k) emb[static_cast<size_t>(chain[k]) * H + k] = 1.0f;
  ts.set("dec.token_embd.weight", emb);
  if (lm.output_head) ts.set("dec.output.weight", emb);
  ts.fill("dec.output_norm.weight", 1.0f);
  for (int l = 0; l < lm.n_layers; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    ts.fill(p + "attn.o.weight", 0.0f);
    ts.fill(p + "norm_ffn.weight", 1.0f);
    std::vector<float> gate(static_cast<size_t>(H * I), 0.0f), down(static_cast<size_t>(I * H), 0.0f);
    if (l == 0) {
      // Unit k fires only for chain[k] (its normalised input is sqrt(H) there) and writes
      // 4 x chain[k + 1]'s direction into the residual.
      const double fire = std::sqrt(static_cast<double>(H));
      const double act = fire * fire / (1.0 + std::exp(-fire));
      for (size_t k = 0; k + 1 < chain.size(); ++k) {
        gate[k * H + k] = 1.0f;
        down[(k + 1) * I + k] = static_cast<float>(4.0 / act);
      }
    }
    ts.set(p + "ffn.gate.weight", gate);
    ts.set(p + "ffn.up.weight", gate);
    ts.set(p + "ffn.down.weight", down);
  }
}

// ---- qwen3_asr ----------------------------------------------------------------------------

namespace {

std::vector<std::string> qwen3_head() {
  return {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_pad|>", "<|audio_end|>",
          "<asr_text>",    "system",       "user",       "assistant",       "language",      "\xC4\xA0" "English",
          "the",           "\xC4\xA0quick", "\xC4\xA0" "brown", "\xC4\xA0" "fox", "\xC4\xA0jumps", "\xC4\xA0over",
          "\xC4\xA0" "a",  "\xC4\xA0lazy", "\xC4\xA0" "dog"};
}

int halve(int x) { return (x + 1) / 2; }

}  // namespace

Qwen3AsrFixture make_qwen3_asr_fixture(const Qwen3AsrSpec& spec) {
  Qwen3AsrFixture fx;
  fx.spec = spec;
  fx.pieces = byte_level_pieces(qwen3_head());
  Rng rng(spec.seed);
  const ggml_type t = spec.matrix_type, ct = conv_type_for(t);
  const int64_t C = spec.downsample_hidden, D = spec.d_model, F = spec.ffn_dim;
  const int64_t M3 = halve(halve(halve(spec.num_mels))), O = spec.lm.hidden;
  const float s = spec.weight_scale;
  auto lin = [&](int64_t in) { return s / std::sqrt(static_cast<float>(in)); };
  fx.add(rng, "enc.conv.0.weight", {3, 3, 1, C}, ct, -lin(9), lin(9));
  fx.add(rng, "enc.conv.1.weight", {3, 3, C, C}, ct, -lin(9 * C), lin(9 * C));
  fx.add(rng, "enc.conv.2.weight", {3, 3, C, C}, ct, -lin(9 * C), lin(9 * C));
  for (int i = 0; i < 3; ++i) fx.add(rng, "enc.conv." + std::to_string(i) + ".bias", {C}, GGML_TYPE_F32, -0.1f, 0.1f);
  fx.add(rng, "enc.conv_out.weight", {C * M3, D}, t, -lin(C * M3), lin(C * M3));
  for (int l = 0; l < spec.enc_layers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    fx.add(rng, p + "norm_attn.weight", {D}, GGML_TYPE_F32, 0.8f, 1.2f);
    fx.add(rng, p + "norm_attn.bias", {D}, GGML_TYPE_F32, -0.1f, 0.1f);
    for (const char* n : {"q", "k", "v", "out"}) {
      fx.add(rng, p + "attn." + n + ".weight", {D, D}, t, -lin(D), lin(D));
      fx.add(rng, p + "attn." + n + ".bias", {D}, GGML_TYPE_F32, -0.1f, 0.1f);
    }
    fx.add(rng, p + "norm_ffn.weight", {D}, GGML_TYPE_F32, 0.8f, 1.2f);
    fx.add(rng, p + "norm_ffn.bias", {D}, GGML_TYPE_F32, -0.1f, 0.1f);
    fx.add(rng, p + "ffn.fc1.weight", {D, F}, t, -lin(D), lin(D));
    fx.add(rng, p + "ffn.fc1.bias", {F}, GGML_TYPE_F32, -0.1f, 0.1f);
    fx.add(rng, p + "ffn.fc2.weight", {F, D}, t, -lin(F), lin(F));
    fx.add(rng, p + "ffn.fc2.bias", {D}, GGML_TYPE_F32, -0.1f, 0.1f);
  }
  fx.add(rng, "enc.ln_post.weight", {D}, GGML_TYPE_F32, 0.8f, 1.2f);
  fx.add(rng, "enc.ln_post.bias", {D}, GGML_TYPE_F32, -0.1f, 0.1f);
  fx.add(rng, "enc.proj1.weight", {D, D}, t, -lin(D), lin(D));
  fx.add(rng, "enc.proj1.bias", {D}, GGML_TYPE_F32, -0.1f, 0.1f);
  fx.add(rng, "enc.proj2.weight", {D, O}, t, -lin(D), lin(D));
  fx.add(rng, "enc.proj2.bias", {O}, GGML_TYPE_F32, -0.1f, 0.1f);
  add_decoder(fx, rng, spec.lm, static_cast<int>(fx.pieces.size()), t, 2.0f);
  return fx;
}

bool write_qwen3_asr_gguf(const Qwen3AsrFixture& fx, const std::string& path,
                          const std::function<void(gguf_context*)>& edit) {
  const Qwen3AsrSpec& s = fx.spec;
  return write_fixture_gguf(fx.tensors, path, [&](gguf_context* g) {
    gguf_set_val_str(g, "general.architecture", "qwen3_asr");
    if (!s.variant.empty()) gguf_set_val_str(g, "stt.variant", s.variant.c_str());
    auto u = [&](const char* k, int v) { gguf_set_val_u32(g, k, static_cast<uint32_t>(v)); };
    u("stt.qwen3_asr.encoder.n_layers", s.enc_layers);
    u("stt.qwen3_asr.encoder.d_model", s.d_model);
    u("stt.qwen3_asr.encoder.n_heads", s.enc_heads);
    u("stt.qwen3_asr.encoder.ffn_dim", s.ffn_dim);
    u("stt.qwen3_asr.encoder.num_mel_bins", s.num_mels);
    u("stt.qwen3_asr.encoder.downsample_hidden", s.downsample_hidden);
    u("stt.qwen3_asr.encoder.output_dim", s.lm.hidden);
    u("stt.qwen3_asr.encoder.max_source_positions", 1500);
    u("stt.qwen3_asr.encoder.n_window", s.n_window);
    u("stt.qwen3_asr.encoder.n_window_infer", 4 * s.n_window);
    u("stt.qwen3_asr.encoder.conv_chunksize", 500);
    gguf_set_val_str(g, "stt.qwen3_asr.encoder.activation", "gelu");
    u("stt.qwen3_asr.decoder.n_layers", s.lm.n_layers);
    u("stt.qwen3_asr.decoder.hidden_size", s.lm.hidden);
    u("stt.qwen3_asr.decoder.intermediate_size", s.lm.intermediate);
    u("stt.qwen3_asr.decoder.n_heads", s.lm.n_heads);
    u("stt.qwen3_asr.decoder.n_kv_heads", s.lm.n_kv_heads);
    u("stt.qwen3_asr.decoder.head_dim", s.lm.head_dim);
    gguf_set_val_str(g, "stt.qwen3_asr.decoder.hidden_act", "silu");
    gguf_set_val_f32(g, "stt.qwen3_asr.decoder.rms_norm_eps", s.lm.rms_eps);
    gguf_set_val_f32(g, "stt.qwen3_asr.decoder.rope_theta", s.lm.rope_theta);
    const int half = s.lm.head_dim / 2;
    u("stt.qwen3_asr.decoder.rope_mrope_section_t", half - 2 * (half / 4));
    u("stt.qwen3_asr.decoder.rope_mrope_section_h", half / 4);
    u("stt.qwen3_asr.decoder.rope_mrope_section_w", half / 4);
    gguf_set_val_bool(g, "stt.qwen3_asr.decoder.rope_mrope_interleaved", true);
    u("stt.qwen3_asr.decoder.max_position_embeddings", s.lm.max_pos);
    u("stt.qwen3_asr.decoder.vocab_size", static_cast<int>(fx.pieces.size()));
    u("stt.qwen3_asr.audio_token_id", fx.audio);
    u("stt.qwen3_asr.audio_start_token_id", fx.audio_start);
    u("stt.qwen3_asr.audio_end_token_id", fx.audio_end);
    gguf_set_val_str(g, "stt.frontend.type", "mel");
    u("stt.frontend.num_mels", s.num_mels);
    u("stt.frontend.sample_rate", 16000);
    u("stt.frontend.n_fft", s.n_fft);
    u("stt.frontend.win_length", s.win_length);
    u("stt.frontend.hop_length", s.hop_length);
    gguf_set_val_str(g, "stt.frontend.window", "hann_periodic");
    gguf_set_val_str(g, "stt.frontend.normalize", "per_utterance");
    gguf_set_val_f32(g, "stt.frontend.dither", 0.0f);
    gguf_set_val_f32(g, "stt.frontend.pre_emphasis", 0.0f);
    gguf_set_val_f32(g, "stt.frontend.f_min", 0.0f);
    gguf_set_val_f32(g, "stt.frontend.f_max", 8000.0f);
    write_byte_level_vocab(g, fx.pieces, {0, 1, 2, 3, 4, 5}, -1, fx.eos);
    if (edit) edit(g);
  });
}

Qwen3AsrFixture rigged_qwen3_asr() {
  Qwen3AsrFixture fx = make_qwen3_asr_fixture(Qwen3AsrSpec{});
  std::vector<int> chain = {piece_id(fx.pieces, "\xC4\x8A")};
  for (int id = 10; id <= 20; ++id) {
    chain.push_back(id);
    if (id == 11) chain.push_back(6);  // <asr_text> after the language name
  }
  chain.push_back(fx.eos);
  rig_decoder_chain(fx, fx.spec.lm, static_cast<int>(fx.pieces.size()), chain);
  return fx;
}

}  // namespace bf::fixtures
