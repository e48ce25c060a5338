#include "tools/llm_fixture/llm_fixture.hpp"

#include <fmt/format.h>

#include <random>
#include <string>
#include <vector>

#include "tools/gguf_fixture/gguf_fixture.hpp"

namespace bf::llm_fixture {

namespace {
const char* const kWords[] = {"hallo", "welt",  "guten", "morgen", "tag",    "und",    "der",   "die",
                              "das",   "ich",   "bin",   "spät",   "zum",    "treffen", "fünf", "minuten",
                              "heute", "noch",  "gern",  "sehr",   "gut",    "ja",     "nein",  "bitte",
                              "danke", "haus",  "baum",  "wasser", "licht",  "stadt",  "weg",   "zeit"};
}

bf::Result<void> write_tiny_llm(const std::filesystem::path& path, const TinyLlm& s) {
  using gguf_fixture::GgufBuilder;
  std::vector<std::string> tokens = {"<unk>", "<s>", "</s>"};
  std::vector<int32_t> types = {2, 3, 3};
  for (int b = 0; b < 256; ++b) {
    tokens.push_back(fmt::format("<0x{:02X}>", b));
    types.push_back(6);
  }
  const std::size_t first_word = tokens.size();
  tokens.push_back("\xE2\x96\x81");  // the word-start mark alone
  types.push_back(1);
  for (const char* w : kWords) {
    tokens.push_back(std::string("\xE2\x96\x81") + w);
    types.push_back(1);
  }
  for (char c = 'a'; c <= 'z'; ++c) {
    tokens.push_back(std::string(1, c));
    types.push_back(1);
  }
  const auto n_vocab = static_cast<int64_t>(tokens.size());

  GgufBuilder g("llama");
  g.set_str("general.name", "tiny-llm")
      .set_u32("llama.context_length", s.context)
      .set_u32("llama.embedding_length", s.n_embd)
      .set_u32("llama.block_count", s.n_layer)
      .set_u32("llama.feed_forward_length", s.n_ff)
      .set_u32("llama.attention.head_count", s.n_head)
      .set_u32("llama.attention.head_count_kv", s.n_head)
      .set_u32("llama.rope.dimension_count", s.n_embd / s.n_head)
      .set_f32("llama.attention.layer_norm_rms_epsilon", 1e-5f)
      .set_f32("llama.rope.freq_base", 10000.0f)
      .set_u32("general.file_type", 0)
      .set_str("tokenizer.ggml.model", "llama")
      .set_str_array("tokenizer.ggml.tokens", tokens)
      .set_i32_array("tokenizer.ggml.token_type", types)
      .set_u32("tokenizer.ggml.unknown_token_id", 0)
      .set_u32("tokenizer.ggml.bos_token_id", 1)
      .set_u32("tokenizer.ggml.eos_token_id", 2)
      .set_bool("tokenizer.ggml.add_bos_token", true)
      .set_bool("tokenizer.ggml.add_eos_token", false)
      .set_str("tokenizer.chat_template",
               "{{ bos_token }}{% for message in messages %}{{ message['role'] }}: {{ message['content'] }}\n"
               "{% endfor %}{% if add_generation_prompt %}assistant:{% endif %}");

  std::mt19937 rng(s.seed);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  auto random = [&](std::size_t n, float scale) {
    std::vector<float> v(n);
    for (auto& x : v) x = nd(rng) * scale;
    return v;
  };
  const int64_t d = s.n_embd, ff = s.n_ff;
  g.add_f32("token_embd.weight", {d, n_vocab}, random(static_cast<std::size_t>(d * n_vocab), 1.0f));
  g.add_f32("output_norm.weight", {d}, std::vector<float>(static_cast<std::size_t>(d), 1.0f));
  auto out = random(static_cast<std::size_t>(d * n_vocab), 1.0f);
  for (std::size_t t = 0; t < first_word; ++t)
    for (int64_t i = 0; i < d; ++i) out[t * static_cast<std::size_t>(d) + static_cast<std::size_t>(i)] = 0.0f;
  g.add_f32("output.weight", {d, n_vocab}, out);
  const float w = 1.0f / static_cast<float>(d);
  for (std::uint32_t l = 0; l < s.n_layer; ++l) {
    auto b = fmt::format("blk.{}.", l);
    g.add_f32(b + "attn_norm.weight", {d}, std::vector<float>(static_cast<std::size_t>(d), 1.0f));
    g.add_f32(b + "attn_q.weight", {d, d}, random(static_cast<std::size_t>(d * d), w));
    g.add_f32(b + "attn_k.weight", {d, d}, random(static_cast<std::size_t>(d * d), w));
    g.add_f32(b + "attn_v.weight", {d, d}, random(static_cast<std::size_t>(d * d), w));
    g.add_f32(b + "attn_output.weight", {d, d}, random(static_cast<std::size_t>(d * d), w));
    g.add_f32(b + "ffn_norm.weight", {d}, std::vector<float>(static_cast<std::size_t>(d), 1.0f));
    g.add_f32(b + "ffn_gate.weight", {d, ff}, random(static_cast<std::size_t>(d * ff), w));
    g.add_f32(b + "ffn_up.weight", {d, ff}, random(static_cast<std::size_t>(d * ff), w));
    g.add_f32(b + "ffn_down.weight", {ff, d}, random(static_cast<std::size_t>(d * ff), 1.0f / static_cast<float>(ff)));
  }
  return g.write(path);
}

}  // namespace bf::llm_fixture
