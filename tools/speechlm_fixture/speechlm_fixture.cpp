#include "tools/speechlm_fixture/speechlm_fixture.hpp"

#include <algorithm>
#include <cmath>

#include <gguf.h>

namespace bf::fixtures {

std::vector<std::string> byte_level_pieces(const std::vector<std::string>& head, int extra) {
  std::vector<std::string> p = head;
  for (int b = 33; b <= 126; ++b) p.emplace_back(1, static_cast<char>(b));
  p.emplace_back("\xC4\xA0");  // U+0120, the byte-level space
  p.emplace_back("\xC4\x8A");  // U+010A, the byte-level newline
  for (int i = 0; i < extra; ++i) p.push_back("<filler_" + std::to_string(i) + ">");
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
  rig_decoder_chains(ts, lm, vocab, {chain});
}

void rig_decoder_chains(TensorSet& ts, const LmSpec& lm, int vocab, const std::vector<std::vector<int>>& chains) {
  const int64_t H = lm.hidden, I = lm.intermediate;
  std::vector<float> emb(static_cast<size_t>(H * vocab), 0.0f);
  std::vector<float> gate(static_cast<size_t>(H * I), 0.0f), down(static_cast<size_t>(I * H), 0.0f);
  // Unit u fires only for the token of that unit (its normalised input is sqrt(H) there) and
  // writes 4 x the next token's direction into the residual.
  const double fire = std::sqrt(static_cast<double>(H));
  const double act = fire * fire / (1.0 + std::exp(-fire));
  size_t u = 0;
  for (const auto& chain : chains) {
    for (size_t k = 0; k < chain.size(); ++k) {
      emb[static_cast<size_t>(chain[k]) * H + u + k] = 1.0f;
      if (k + 1 < chain.size()) {
        gate[(u + k) * H + u + k] = 1.0f;
        down[(u + k + 1) * I + u + k] = static_cast<float>(4.0 / act);
      }
    }
    u += chain.size();
  }
  ts.set("dec.token_embd.weight", emb);
  if (lm.output_head) ts.set("dec.output.weight", emb);
  ts.fill("dec.output_norm.weight", 1.0f);
  for (int l = 0; l < lm.n_layers; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    ts.fill(p + "attn.o.weight", 0.0f);
    ts.fill(p + "norm_ffn.weight", 1.0f);
    ts.set(p + "ffn.gate.weight", l == 0 ? gate : std::vector<float>(gate.size(), 0.0f));
    ts.set(p + "ffn.up.weight", l == 0 ? gate : std::vector<float>(gate.size(), 0.0f));
    ts.set(p + "ffn.down.weight", l == 0 ? down : std::vector<float>(down.size(), 0.0f));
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
  fx.pieces = byte_level_pieces(qwen3_head(), spec.lm.extra_vocab);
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

// ---- voxtral ------------------------------------------------------------------------------

namespace {

std::vector<std::string> voxtral_head() {
  return {"<s>",   "</s>",           "[INST]",          "[BEGIN_AUDIO]", "[/INST]",       "[TRANSCRIBE]",
          "[AUDIO]", "the",          "\xC4\xA0quick",   "\xC4\xA0" "brown", "\xC4\xA0" "fox", "\xC4\xA0jumps",
          "\xC4\xA0over", "\xC4\xA0" "a", "\xC4\xA0lazy", "\xC4\xA0" "dog", "hallo",         "\xC4\xA0welt"};
}

// Whisper-style encoder blocks without a key bias.
void add_encoder_blocks(TensorSet& ts, Rng& rng, int layers, int64_t D, int64_t F, ggml_type t, float s, bool k_bias) {
  auto lin = [&](int64_t in) { return s / std::sqrt(static_cast<float>(in)); };
  for (int l = 0; l < layers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    ts.add(rng, p + "norm_attn.weight", {D}, GGML_TYPE_F32, 0.8f, 1.2f);
    ts.add(rng, p + "norm_attn.bias", {D}, GGML_TYPE_F32, -0.1f, 0.1f);
    for (const char* n : {"q", "k", "v", "out"}) {
      ts.add(rng, p + "attn." + n + ".weight", {D, D}, t, -lin(D), lin(D));
      if (std::string(n) != "k" || k_bias) ts.add(rng, p + "attn." + n + ".bias", {D}, GGML_TYPE_F32, -0.1f, 0.1f);
    }
    ts.add(rng, p + "norm_ffn.weight", {D}, GGML_TYPE_F32, 0.8f, 1.2f);
    ts.add(rng, p + "norm_ffn.bias", {D}, GGML_TYPE_F32, -0.1f, 0.1f);
    ts.add(rng, p + "ffn.fc1.weight", {D, F}, t, -lin(D), lin(D));
    ts.add(rng, p + "ffn.fc1.bias", {F}, GGML_TYPE_F32, -0.1f, 0.1f);
    ts.add(rng, p + "ffn.fc2.weight", {F, D}, t, -lin(F), lin(F));
    ts.add(rng, p + "ffn.fc2.bias", {D}, GGML_TYPE_F32, -0.1f, 0.1f);
  }
}

void set_frontend_keys(gguf_context* g, int num_mels, int n_fft, int win, int hop) {
  auto u = [&](const char* k, int v) { gguf_set_val_u32(g, k, static_cast<uint32_t>(v)); };
  gguf_set_val_str(g, "stt.frontend.type", "mel");
  u("stt.frontend.num_mels", num_mels);
  u("stt.frontend.sample_rate", 16000);
  u("stt.frontend.n_fft", n_fft);
  u("stt.frontend.win_length", win);
  u("stt.frontend.hop_length", hop);
  gguf_set_val_str(g, "stt.frontend.window", "hann_periodic");
  gguf_set_val_str(g, "stt.frontend.normalize", "per_utterance");
  gguf_set_val_f32(g, "stt.frontend.dither", 0.0f);
  gguf_set_val_f32(g, "stt.frontend.pre_emphasis", 0.0f);
  gguf_set_val_f32(g, "stt.frontend.f_min", 0.0f);
  gguf_set_val_f32(g, "stt.frontend.f_max", 8000.0f);
}

}  // namespace

VoxtralFixture make_voxtral_fixture(const VoxtralSpec& spec) {
  VoxtralFixture fx;
  fx.spec = spec;
  fx.pieces = byte_level_pieces(voxtral_head(), spec.lm.extra_vocab);
  Rng rng(spec.seed);
  const ggml_type t = spec.matrix_type, ct = conv_type_for(t);
  const int64_t D = spec.d_model, M = spec.num_mels, P = spec.max_source_positions, h = spec.lm.hidden;
  const float s = spec.weight_scale;
  auto lin = [&](int64_t in) { return s / std::sqrt(static_cast<float>(in)); };
  fx.add(rng, "enc.conv.0.weight", {3, M, D}, ct, -lin(3 * M), lin(3 * M));
  fx.add(rng, "enc.conv.0.bias", {D}, GGML_TYPE_F32, -0.1f, 0.1f);
  fx.add(rng, "enc.conv.1.weight", {3, D, D}, ct, -lin(3 * D), lin(3 * D));
  fx.add(rng, "enc.conv.1.bias", {D}, GGML_TYPE_F32, -0.1f, 0.1f);
  fx.add(rng, "enc.pos_emb.weight", {D, P}, GGML_TYPE_F32, -0.5f, 0.5f);
  add_encoder_blocks(fx, rng, spec.enc_layers, D, spec.ffn_dim, t, s, false);
  fx.add(rng, "enc.ln_post.weight", {D}, GGML_TYPE_F32, 0.8f, 1.2f);
  fx.add(rng, "enc.ln_post.bias", {D}, GGML_TYPE_F32, -0.1f, 0.1f);
  fx.add(rng, "proj.linear_1.weight", {D * spec.downsample, h}, t, -lin(D * spec.downsample), lin(D * spec.downsample));
  fx.add(rng, "proj.linear_2.weight", {h, h}, t, -lin(h), lin(h));
  add_decoder(fx, rng, spec.lm, static_cast<int>(fx.pieces.size()), t, 2.0f);
  return fx;
}

bool write_voxtral_gguf(const VoxtralFixture& fx, const std::string& path, const std::function<void(gguf_context*)>& edit) {
  const VoxtralSpec& s = fx.spec;
  return write_fixture_gguf(fx.tensors, path, [&](gguf_context* g) {
    gguf_set_val_str(g, "general.architecture", "voxtral");
    auto u = [&](const char* k, int v) { gguf_set_val_u32(g, k, static_cast<uint32_t>(v)); };
    u("stt.voxtral.encoder.n_layers", s.enc_layers);
    u("stt.voxtral.encoder.d_model", s.d_model);
    u("stt.voxtral.encoder.n_heads", s.enc_heads);
    u("stt.voxtral.encoder.head_dim", s.d_model / s.enc_heads);
    u("stt.voxtral.encoder.ffn_dim", s.ffn_dim);
    u("stt.voxtral.encoder.num_mel_bins", s.num_mels);
    u("stt.voxtral.encoder.max_source_positions", s.max_source_positions);
    gguf_set_val_str(g, "stt.voxtral.encoder.activation", "gelu");
    u("stt.voxtral.projector.downsample_factor", s.downsample);
    u("stt.voxtral.projector.input_dim", s.d_model * s.downsample);
    gguf_set_val_str(g, "stt.voxtral.projector.hidden_act", "gelu");
    u("stt.voxtral.decoder.n_layers", s.lm.n_layers);
    u("stt.voxtral.decoder.hidden_size", s.lm.hidden);
    u("stt.voxtral.decoder.intermediate_size", s.lm.intermediate);
    u("stt.voxtral.decoder.n_heads", s.lm.n_heads);
    u("stt.voxtral.decoder.n_kv_heads", s.lm.n_kv_heads);
    u("stt.voxtral.decoder.head_dim", s.lm.head_dim);
    gguf_set_val_str(g, "stt.voxtral.decoder.hidden_act", "silu");
    gguf_set_val_f32(g, "stt.voxtral.decoder.rms_norm_eps", s.lm.rms_eps);
    gguf_set_val_f32(g, "stt.voxtral.decoder.rope_theta", s.lm.rope_theta);
    u("stt.voxtral.decoder.max_position_embeddings", s.lm.max_pos);
    u("stt.voxtral.decoder.vocab_size", static_cast<int>(fx.pieces.size()));
    u("stt.voxtral.audio_token_id", fx.audio);
    set_frontend_keys(g, s.num_mels, s.n_fft, s.win_length, s.hop_length);
    u("stt.frontend.n_samples", s.window_samples);
    u("stt.frontend.nb_max_frames", s.window_samples / s.hop_length);
    write_byte_level_vocab(g, fx.pieces, {0, 1, 2, 3, 4, 5, 6}, fx.bos, fx.eos);
    if (edit) edit(g);
  });
}

VoxtralFixture rigged_voxtral() {
  VoxtralFixture fx = make_voxtral_fixture(VoxtralSpec{});
  std::vector<int> transcribe = {5};
  for (int id = 7; id <= 15; ++id) transcribe.push_back(id);
  transcribe.push_back(fx.eos);
  rig_decoder_chains(fx, fx.spec.lm, static_cast<int>(fx.pieces.size()), {transcribe, {4, 16, 17, fx.eos}});
  return fx;
}

// ---- moss ---------------------------------------------------------------------------------

MossFixture make_moss_fixture(const MossSpec& spec) {
  MossFixture fx;
  fx.spec = spec;
  fx.pieces = byte_level_pieces({"<|endoftext|>", "<|im_start|>", "<|audio_pad|>", "<|im_end|>", "user", "assistant",
                                 "[0.00]", "[S1]", "\xC4\xA0hello", "[1.5]", "[2.0]", "[S2]", "\xC4\xA0world", "[3.25]"}, spec.lm.extra_vocab);
  const int nl = piece_id(fx.pieces, "\xC4\x8A");
  fx.prefix = {1, 4, nl};
  fx.suffix = {3, nl, 1, 5, nl};
  for (char c = '0'; c <= '9'; ++c) fx.digits.push_back(piece_id(fx.pieces, std::string(1, c)));
  Rng rng(spec.seed);
  const ggml_type t = spec.matrix_type, ct = conv_type_for(t);
  const int64_t D = spec.d_model, M = spec.num_mels, S = spec.max_source_positions, H = spec.lm.hidden;
  const float s = spec.weight_scale;
  auto lin = [&](int64_t in) { return s / std::sqrt(static_cast<float>(in)); };
  fx.add(rng, "enc.conv.0.weight", {3, M, D}, ct, -lin(3 * M), lin(3 * M));
  fx.add(rng, "enc.conv.0.bias", {D}, GGML_TYPE_F32, -0.1f, 0.1f);
  fx.add(rng, "enc.conv.1.weight", {3, D, D}, ct, -lin(3 * D), lin(3 * D));
  fx.add(rng, "enc.conv.1.bias", {D}, GGML_TYPE_F32, -0.1f, 0.1f);
  fx.add(rng, "enc.pos_emb.weight", {D, S}, GGML_TYPE_F32, -0.5f, 0.5f);
  fx.add(rng, "enc.final_norm.weight", {D}, GGML_TYPE_F32, 0.8f, 1.2f);
  fx.add(rng, "enc.final_norm.bias", {D}, GGML_TYPE_F32, -0.1f, 0.1f);
  add_encoder_blocks(fx, rng, spec.enc_layers, D, spec.ffn_dim, t, s, false);
  const int64_t A = H * spec.merge;
  fx.add(rng, "adaptor.fc1.weight", {A, H}, t, -lin(A), lin(A));
  fx.add(rng, "adaptor.fc1.bias", {H}, GGML_TYPE_F32, -0.1f, 0.1f);
  fx.add(rng, "adaptor.fc2.weight", {H, H}, t, -lin(H), lin(H));
  fx.add(rng, "adaptor.fc2.bias", {H}, GGML_TYPE_F32, -0.1f, 0.1f);
  fx.add(rng, "adaptor.norm_out.weight", {H}, GGML_TYPE_F32, 0.8f, 1.2f);
  fx.add(rng, "adaptor.norm_out.bias", {H}, GGML_TYPE_F32, -0.1f, 0.1f);
  add_decoder(fx, rng, spec.lm, static_cast<int>(fx.pieces.size()), t, 2.0f);
  return fx;
}

bool write_moss_gguf(const MossFixture& fx, const std::string& path, const std::function<void(gguf_context*)>& edit) {
  const MossSpec& s = fx.spec;
  return write_fixture_gguf(fx.tensors, path, [&](gguf_context* g) {
    gguf_set_val_str(g, "general.architecture", "moss");
    auto u = [&](const char* k, int v) { gguf_set_val_u32(g, k, static_cast<uint32_t>(v)); };
    auto ints = [&](const char* k, const std::vector<int>& v) {
      std::vector<std::int32_t> x(v.begin(), v.end());
      gguf_set_arr_data(g, k, GGUF_TYPE_INT32, x.data(), x.size());
    };
    u("stt.moss.encoder.n_layers", s.enc_layers);
    u("stt.moss.encoder.d_model", s.d_model);
    u("stt.moss.encoder.n_heads", s.enc_heads);
    u("stt.moss.encoder.ffn_dim", s.ffn_dim);
    u("stt.moss.encoder.num_mel_bins", s.num_mels);
    u("stt.moss.encoder.max_source_positions", s.max_source_positions);
    gguf_set_val_str(g, "stt.moss.encoder.activation", "gelu");
    u("stt.moss.adaptor.input_dim", s.lm.hidden * s.merge);
    u("stt.moss.audio_merge_size", s.merge);
    u("stt.moss.decoder.n_layers", s.lm.n_layers);
    u("stt.moss.decoder.hidden_size", s.lm.hidden);
    u("stt.moss.decoder.intermediate_size", s.lm.intermediate);
    u("stt.moss.decoder.n_heads", s.lm.n_heads);
    u("stt.moss.decoder.n_kv_heads", s.lm.n_kv_heads);
    u("stt.moss.decoder.head_dim", s.lm.head_dim);
    gguf_set_val_str(g, "stt.moss.decoder.hidden_act", "silu");
    gguf_set_val_f32(g, "stt.moss.decoder.rms_norm_eps", s.lm.rms_eps);
    gguf_set_val_f32(g, "stt.moss.decoder.rope_theta", s.lm.rope_theta);
    u("stt.moss.decoder.max_position_embeddings", s.lm.max_pos);
    u("stt.moss.decoder.vocab_size", static_cast<int>(fx.pieces.size()));
    u("stt.moss.audio_token_id", fx.audio);
    gguf_set_val_f32(g, "stt.moss.audio_tokens_per_second", s.tokens_per_second);
    u("stt.moss.time_marker_every_seconds", s.marker_every);
    ints("stt.moss.prompt_prefix_tokens", fx.prefix);
    ints("stt.moss.prompt_suffix_tokens", fx.suffix);
    ints("stt.moss.digit_tokens", fx.digits);
    set_frontend_keys(g, s.num_mels, s.n_fft, s.win_length, s.hop_length);
    u("stt.frontend.n_samples", s.window_samples);
    write_byte_level_vocab(g, fx.pieces, {0, 1, 2, 3}, -1, fx.eos);
    if (edit) edit(g);
  });
}

MossFixture rigged_moss() {
  MossFixture fx = make_moss_fixture(MossSpec{});
  const int nl = piece_id(fx.pieces, "\xC4\x8A");
  rig_decoder_chain(fx, fx.spec.lm, static_cast<int>(fx.pieces.size()), {nl, 6, 7, 8, 9, 10, 11, 12, 13, fx.eos});
  return fx;
}

// ---- voxtral_realtime -----------------------------------------------------------------------

VoxtralRealtimeFixture make_voxtral_realtime_fixture(const VoxtralRealtimeSpec& spec) {
  VoxtralRealtimeFixture fx;
  fx.spec = spec;
  fx.pieces = byte_level_pieces({"<s>", "</s>", "[STREAMING_PAD]", "the", "\xC4\xA0quick", "\xC4\xA0" "brown",
                                 "\xC4\xA0" "fox", "\xC4\xA0jumps", "\xC4\xA0over", "\xC4\xA0" "a", "\xC4\xA0lazy",
                                 "\xC4\xA0" "dog"}, spec.lm.extra_vocab);
  Rng rng(spec.seed);
  const ggml_type t = spec.matrix_type, ct = conv_type_for(t);
  const int64_t d = spec.d_model, M = spec.num_mels, Q = int64_t{spec.enc_heads} * spec.enc_head_dim,
                F = spec.ffn_dim, h = spec.lm.hidden, A = spec.ada_hidden, k = spec.downsample;
  const float s = spec.weight_scale;
  auto lin = [&](int64_t in) { return s / std::sqrt(static_cast<float>(in)); };
  fx.add(rng, "enc.conv.0.weight", {3, M, d}, ct, -lin(3 * M), lin(3 * M));
  fx.add(rng, "enc.conv.0.bias", {d}, GGML_TYPE_F32, -0.1f, 0.1f);
  fx.add(rng, "enc.conv.1.weight", {3, d, d}, ct, -lin(3 * d), lin(3 * d));
  fx.add(rng, "enc.conv.1.bias", {d}, GGML_TYPE_F32, -0.1f, 0.1f);
  fx.add(rng, "enc.final_norm.weight", {d}, GGML_TYPE_F32, 0.8f, 1.2f);
  for (int l = 0; l < spec.enc_layers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    fx.add(rng, p + "norm_attn.weight", {d}, GGML_TYPE_F32, 0.8f, 1.2f);
    fx.add(rng, p + "attn.q.weight", {d, Q}, t, -lin(d), lin(d));
    fx.add(rng, p + "attn.q.bias", {Q}, GGML_TYPE_F32, -0.1f, 0.1f);
    fx.add(rng, p + "attn.k.weight", {d, Q}, t, -lin(d), lin(d));
    fx.add(rng, p + "attn.v.weight", {d, Q}, t, -lin(d), lin(d));
    fx.add(rng, p + "attn.v.bias", {Q}, GGML_TYPE_F32, -0.1f, 0.1f);
    fx.add(rng, p + "attn.out.weight", {Q, d}, t, -lin(Q), lin(Q));
    fx.add(rng, p + "attn.out.bias", {d}, GGML_TYPE_F32, -0.1f, 0.1f);
    fx.add(rng, p + "norm_ffn.weight", {d}, GGML_TYPE_F32, 0.8f, 1.2f);
    fx.add(rng, p + "ffn.gate.weight", {d, F}, t, -lin(d), lin(d));
    fx.add(rng, p + "ffn.up.weight", {d, F}, t, -lin(d), lin(d));
    fx.add(rng, p + "ffn.down.weight", {F, d}, t, -lin(F), lin(F));
    fx.add(rng, p + "ffn.down.bias", {d}, GGML_TYPE_F32, -0.1f, 0.1f);
  }
  fx.add(rng, "proj.linear_1.weight", {d * k, h}, t, -lin(d * k), lin(d * k));
  fx.add(rng, "proj.linear_2.weight", {h, h}, t, -lin(h), lin(h));
  add_decoder(fx, rng, spec.lm, static_cast<int>(fx.pieces.size()), t, 2.0f);
  // The file orders each layer's ada weights after its other tensors; order is free in GGUF.
  for (int l = 0; l < spec.lm.n_layers; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    fx.add(rng, p + "ada.linear_1.weight", {h, A}, t, -lin(h), lin(h));
    fx.add(rng, p + "ada.linear_2.weight", {A, h}, t, -lin(A) * 0.5f, lin(A) * 0.5f);
  }
  std::vector<float> inv(static_cast<size_t>(h / 2));
  for (size_t j = 0; j < inv.size(); ++j) inv[j] = static_cast<float>(std::exp(-std::log(1e5) * j / inv.size()));
  fx.add(rng, "dec.time_embed.inv_freq", {h / 2}, GGML_TYPE_F32, 0.0f, 1.0f);
  fx.set("dec.time_embed.inv_freq", inv);
  return fx;
}

bool write_voxtral_realtime_gguf(const VoxtralRealtimeFixture& fx, const std::string& path,
                                 const std::function<void(gguf_context*)>& edit) {
  const VoxtralRealtimeSpec& s = fx.spec;
  return write_fixture_gguf(fx.tensors, path, [&](gguf_context* g) {
    gguf_set_val_str(g, "general.architecture", "voxtral_realtime");
    auto u = [&](const char* k, int v) { gguf_set_val_u32(g, k, static_cast<uint32_t>(v)); };
    auto f = [&](const char* k, float v) { gguf_set_val_f32(g, k, v); };
    u("stt.voxtral_realtime.encoder.n_layers", s.enc_layers);
    u("stt.voxtral_realtime.encoder.d_model", s.d_model);
    u("stt.voxtral_realtime.encoder.n_heads", s.enc_heads);
    u("stt.voxtral_realtime.encoder.n_kv_heads", s.enc_heads);
    u("stt.voxtral_realtime.encoder.head_dim", s.enc_head_dim);
    u("stt.voxtral_realtime.encoder.ffn_dim", s.ffn_dim);
    u("stt.voxtral_realtime.encoder.num_mel_bins", s.num_mels);
    u("stt.voxtral_realtime.encoder.max_position_embeddings", 8192);
    u("stt.voxtral_realtime.encoder.sliding_window", s.enc_sliding_window);
    f("stt.voxtral_realtime.encoder.rope_theta", 1e6f);
    f("stt.voxtral_realtime.encoder.rms_norm_eps", 1e-5f);
    gguf_set_val_str(g, "stt.voxtral_realtime.encoder.hidden_act", "silu");
    u("stt.voxtral_realtime.projector.downsample_factor", s.downsample);
    u("stt.voxtral_realtime.projector.input_dim", s.d_model * s.downsample);
    gguf_set_val_str(g, "stt.voxtral_realtime.projector.hidden_act", "gelu");
    u("stt.voxtral_realtime.projector.audio_length_per_tok", s.frames_per_token);
    u("stt.voxtral_realtime.decoder.n_layers", s.lm.n_layers);
    u("stt.voxtral_realtime.decoder.hidden_size", s.lm.hidden);
    u("stt.voxtral_realtime.decoder.intermediate_size", s.lm.intermediate);
    u("stt.voxtral_realtime.decoder.n_heads", s.lm.n_heads);
    u("stt.voxtral_realtime.decoder.n_kv_heads", s.lm.n_kv_heads);
    u("stt.voxtral_realtime.decoder.head_dim", s.lm.head_dim);
    gguf_set_val_str(g, "stt.voxtral_realtime.decoder.hidden_act", "silu");
    f("stt.voxtral_realtime.decoder.rms_norm_eps", s.lm.rms_eps);
    f("stt.voxtral_realtime.decoder.rope_theta", s.lm.rope_theta);
    u("stt.voxtral_realtime.decoder.sliding_window", s.dec_sliding_window);
    u("stt.voxtral_realtime.decoder.max_position_embeddings", s.lm.max_pos);
    u("stt.voxtral_realtime.decoder.vocab_size", static_cast<int>(fx.pieces.size()));
    u("stt.voxtral_realtime.time.default_num_delay_tokens", s.delay);
    f("stt.voxtral_realtime.time.embed_theta", 1e5f);
    u("stt.voxtral_realtime.time.embed_dim", s.lm.hidden);
    u("stt.voxtral_realtime.time.ada_hidden", s.ada_hidden);
    u("stt.voxtral_realtime.streaming_pad_token_id", fx.pad);
    gguf_set_val_str(g, "stt.frontend.type", "mel");
    u("stt.frontend.num_mels", s.num_mels);
    u("stt.frontend.sample_rate", 16000);
    u("stt.frontend.n_fft", s.n_fft);
    u("stt.frontend.win_length", s.win_length);
    u("stt.frontend.hop_length", s.hop_length);
    gguf_set_val_str(g, "stt.frontend.window", "hann_periodic");
    gguf_set_val_str(g, "stt.frontend.normalize", "global");
    f("stt.frontend.global_log_mel_max", 1.5f);
    f("stt.frontend.dither", 0.0f);
    f("stt.frontend.pre_emphasis", 0.0f);
    f("stt.frontend.f_min", 0.0f);
    f("stt.frontend.f_max", 8000.0f);
    write_byte_level_vocab(g, fx.pieces, {0, 1, 2}, fx.bos, fx.eos);
    if (edit) edit(g);
  });
}

VoxtralRealtimeFixture rigged_voxtral_realtime() {
  VoxtralRealtimeFixture fx = make_voxtral_realtime_fixture(VoxtralRealtimeSpec{});
  std::vector<int> chain = {fx.pad};
  for (int id = 3; id <= 11; ++id) chain.push_back(id);
  chain.push_back(fx.eos);
  rig_decoder_chain(fx, fx.spec.lm, static_cast<int>(fx.pieces.size()), chain);
  fx.fill("proj.linear_2.weight", 0.0f);  // no audio in the decoder's input
  for (int l = 0; l < fx.spec.lm.n_layers; ++l) fx.fill("dec.blocks." + std::to_string(l) + ".ada.linear_2.weight", 0.0f);
  return fx;
}

}  // namespace bf::fixtures
