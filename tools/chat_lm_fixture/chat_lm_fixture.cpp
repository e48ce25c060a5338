#include "tools/chat_lm_fixture/chat_lm_fixture.hpp"

#include <cmath>

#include <gguf.h>

namespace bf::fixtures {

std::string byte_piece(unsigned char b) {
  // Printable bytes stand for themselves; the others are moved to U+0100 and up in order.
  auto printable = [](int c) { return (c >= 33 && c <= 126) || (c >= 161 && c <= 172) || (c >= 174 && c <= 255); };
  int cp = b;
  if (!printable(b)) {
    int n = 0;
    for (int c = 0; c < b; ++c)
      if (!printable(c)) ++n;
    cp = 256 + n;
  }
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

int ByteVocab::id(const std::string& piece) const {
  for (size_t i = 0; i < pieces.size(); ++i)
    if (pieces[i] == piece) return static_cast<int>(i);
  return -1;
}

ByteVocab byte_vocab(const std::vector<std::string>& controls, const std::vector<std::string>& words, int total) {
  ByteVocab v;
  for (int b = 0; b < 256; ++b) v.pieces.push_back(byte_piece(static_cast<unsigned char>(b)));
  for (const auto& c : controls) {
    v.control_ids.push_back(static_cast<int>(v.pieces.size()));
    v.pieces.push_back(c);
  }
  for (const auto& w : words) v.pieces.push_back(w);
  for (int i = 0; static_cast<int>(v.pieces.size()) < total; ++i) v.pieces.push_back(byte_piece(' ') + "w" + std::to_string(i));
  v.merges = {byte_piece(' ') + " t", "t h"};
  return v;
}

std::vector<std::string> sentence_words() {
  std::vector<std::string> out;
  for (const char* w : {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog"})
    out.push_back(byte_piece(' ') + w);
  return out;
}

void write_byte_vocab(gguf_context* g, const ByteVocab& v, int bos_id, int eos_id) {
  gguf_set_val_str(g, "tokenizer.ggml.model", "gpt2");
  gguf_set_val_str(g, "tokenizer.ggml.pre", "qwen2");
  std::vector<const char*> tokens;
  for (const auto& p : v.pieces) tokens.push_back(p.c_str());
  gguf_set_arr_str(g, "tokenizer.ggml.tokens", tokens.data(), static_cast<int>(tokens.size()));
  std::vector<int32_t> types(v.pieces.size(), 1);
  for (int c : v.control_ids) types[static_cast<size_t>(c)] = 3;
  gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
  std::vector<const char*> merges;
  for (const auto& m : v.merges) merges.push_back(m.c_str());
  gguf_set_arr_str(g, "tokenizer.ggml.merges", merges.data(), static_cast<int>(merges.size()));
  if (bos_id >= 0) gguf_set_val_u32(g, "tokenizer.ggml.bos_token_id", static_cast<uint32_t>(bos_id));
  if (eos_id >= 0) gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", static_cast<uint32_t>(eos_id));
}

void add_chat_lm_layers(TensorSet& fx, Rng& rng, const std::string& prefix, const ChatLmSpec& s,
                        ggml_type matrix_type) {
  const int64_t E = s.hidden, I = s.intermediate, Q = static_cast<int64_t>(s.heads) * s.head_dim,
                KV = static_cast<int64_t>(s.kv_heads) * s.head_dim;
  auto matrix = [&](const std::string& name, int64_t in, int64_t out) {
    const float a = 1.5f / std::sqrt(static_cast<float>(in));
    fx.add(rng, name, {in, out}, matrix_type, -a, a);
  };
  for (int l = 0; l < s.layers; ++l) {
    const std::string p = prefix + std::to_string(l) + ".";
    fx.add(rng, p + "norm_attn.weight", {E}, GGML_TYPE_F32, 0.8f, 1.2f);
    fx.add(rng, p + "norm_ffn.weight", {E}, GGML_TYPE_F32, 0.8f, 1.2f);
    matrix(p + "attn.q.weight", E, Q);
    matrix(p + "attn.k.weight", E, KV);
    matrix(p + "attn.v.weight", E, KV);
    matrix(p + "attn.o.weight", Q, E);
    if (s.qk_norm) {
      fx.add(rng, p + "attn.q_norm.weight", {s.head_dim}, GGML_TYPE_F32, 0.8f, 1.2f);
      fx.add(rng, p + "attn.k_norm.weight", {s.head_dim}, GGML_TYPE_F32, 0.8f, 1.2f);
    }
    matrix(p + "ffn.gate.weight", E, I);
    matrix(p + "ffn.up.weight", E, I);
    matrix(p + "ffn.down.weight", I, E);
  }
}

void rig_end_of_stream_first(TensorSet& fx, const std::string& prefix, const ChatLmSpec& s, int eos, int last) {
  for (int l = 0; l < s.layers; ++l)
    for (const char* n : {"attn.o.weight", "ffn.down.weight"}) fx.fill(prefix + std::to_string(l) + "." + n, 0.0f);
  const size_t E = static_cast<size_t>(s.hidden);
  auto emb = fx.find("dec.token_embd.weight")->values;
  const auto& w = fx.find("dec.output_norm.weight")->values;
  for (size_t i = 0; i < E; ++i)
    emb[static_cast<size_t>(eos) * E + i] = 20.0f * emb[static_cast<size_t>(last) * E + i] * w[i];
  fx.set("dec.token_embd.weight", emb);
}

}  // namespace bf::fixtures
