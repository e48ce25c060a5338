// An independent double-precision reference of the Qwen-style chat decoder, computed from a
// fixture's stored weight values: RMS norms, per-head query/key norms, NeoX rotary positions,
// grouped-query causal attention, SwiGLU, the output head tied to the token embedding, and
// greedy decoding with a key/value memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/model_fixture/model_fixture.hpp"

namespace bf::reference::chat_lm {

using Vec = std::vector<double>;
using Seq = std::vector<Vec>;  // [position][channel]

struct Config {
  std::string prefix;  // "dec.layers." or "dec.blocks."
  int layers = 0, hidden = 0, intermediate = 0, heads = 0, kv_heads = 0, head_dim = 0, vocab = 0;
  double rms_eps = 1e-6, rope_theta = 10000.0;
  bool qk_norm = true;
  // Granite's multipliers: inputs, attention scores (0: 1 / sqrt(head_dim)), sub-layer outputs
  // before their residual adds, and logits; the head's tensor.
  double embed_scale = 1.0, attn_scale = 0.0, residual_scale = 1.0, logit_scale = 1.0;
  std::string head = "dec.token_embd.weight";
};

const bf::fixtures::FixtureTensor& tensor(const bf::fixtures::TensorSet& fx, const std::string& name);
// Row `id` of the token embedding.
Vec embedding(const bf::fixtures::TensorSet& fx, int id);

struct Decoded {
  std::vector<int> tokens;  // eos included when reached
  Vec first_logits;
  double min_gap = 1e300;  // the smallest lead of a chosen token over the runner-up
};

// Runs the prompt embeddings, then decodes greedily until eos or max_new tokens.
Decoded greedy(const bf::fixtures::TensorSet& fx, const Config& c, const Seq& prompt, int eos, int max_new);

// y[t] = W x[t] + b, W stored [in, out]; b may be empty.
Seq linear(const bf::fixtures::TensorSet& fx, const std::string& w, const std::string& b, const Seq& x);
Seq layer_norm(const Seq& x, const Vec& w, const Vec& b, double eps);
Vec values(const bf::fixtures::TensorSet& fx, const std::string& name);

}  // namespace bf::reference::chat_lm
