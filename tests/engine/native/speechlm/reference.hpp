// Plain double-precision references of the speech language-model families, written from the
// model descriptions and independent of the ggml graphs: the Qwen-style decoder (one position
// at a time over its own key/value memory) and each family's audio encoder. Rows are
// time-major: frames[t][c].
#pragma once

#include <string>
#include <vector>

#include "tools/speechlm_fixture/speechlm_fixture.hpp"

namespace bf::reference::speechlm {

using Vec = std::vector<double>;
using Frames = std::vector<Vec>;

// A weight of ggml shape [in, out]: y[o] = sum_i w[o * in + i] x[i] (+ b[o]).
Vec linear(const std::vector<float>& w, const Vec& x, int in, int out, const std::vector<float>* b = nullptr);
Vec layer_norm(const Vec& x, const std::vector<float>& w, const std::vector<float>* b, double eps);
Vec rms_norm(const Vec& x, const std::vector<float>* w, double eps);
double gelu(double x);
double silu(double x);
int argmax(const Vec& v);

// Whisper-style pre-norm block "enc.blocks.<l>." over the whole sequence (no mask).
Frames encoder_block(const fixtures::TensorSet& ts, int layer, const Frames& x, int n_heads, bool k_bias);

class Decoder {
 public:
  Decoder(const fixtures::TensorSet& ts, const fixtures::LmSpec& lm, int vocab);
  Vec embed(int token) const;
  // Feeds the input row of the next position; returns the logits there.
  Vec feed(const Vec& x);
  // Per-layer feed-forward norm weights in place of norm_ffn (voxtral_realtime's delay scale).
  void set_ffn_norms(std::vector<std::vector<float>> norms) { ffn_norms_ = std::move(norms); }
  int position() const { return pos_; }

 private:
  const fixtures::TensorSet& ts_;
  fixtures::LmSpec lm_;
  int vocab_;
  int pos_ = 0;
  std::vector<Frames> keys_, values_;  // per layer, per position, n_kv_heads * head_dim
  std::vector<std::vector<float>> ffn_norms_;
};

// Greedy answer after a prompt of input rows: at most `budget` tokens, stopping after eos.
std::vector<int> greedy(Decoder& d, const Frames& prompt_rows, int eos, int budget);

// The qwen3_asr audio encoder and projector over a mel spectrogram.
Frames qwen3_asr_encode(const fixtures::Qwen3AsrFixture& fx, const Frames& mel);

// Joins the pieces of a byte-level vocabulary as text ("Ġ" a space, "Ċ" a newline).
std::string byte_level_text(const std::vector<std::string>& pieces, const std::vector<int>& ids);

}  // namespace bf::reference::speechlm
