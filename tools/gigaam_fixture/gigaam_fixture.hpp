// Synthetic gigaam models for tests and benchmarks: the stt.gigaam.* and stt.frontend.* keys,
// a word-piece vocabulary, an HTK filter bank and Hann window as tensors, and every encoder
// and head tensor (transducer or CTC) with seeded random values, kept as stored.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/model_fixture/model_fixture.hpp"

namespace bf::fixtures {

struct GigaamSpec {
  std::string head = "ctc";  // "rnnt" or "ctc"
  int n_layers = 2, d_model = 32, n_heads = 4, d_ff = 64, conv_kernel = 5, subs_kernel = 5;
  int num_mels = 32, n_fft = 400, win_length = 400, hop_length = 160;
  int pred_hidden = 16, pred_layers = 1, joint_hidden = 16;
  std::vector<std::string> pieces;  // empty: word_pieces(); the blank is the class after them
  ggml_type matrix_type = GGML_TYPE_F32;
  std::uint64_t seed = 1;
  float weight_scale = 1.0f;
  std::string variant;
};

struct GigaamFixture : TensorSet {
  GigaamSpec spec;
  std::vector<std::string> pieces;
  int classes() const { return static_cast<int>(pieces.size()) + 1; }
};

void write_gigaam_keys(gguf_context* g, const GigaamSpec& spec, int classes);
GigaamFixture make_gigaam_fixture(const GigaamSpec& spec);
bool write_gigaam_gguf(const GigaamFixture& fx, const std::string& path,
                       const std::function<void(gguf_context*)>& edit = {});

// A CTC model whose weights spell words: a tone at the centre of mel band 3k (k = 1..9) reads
// as word piece k, silence as the blank.
GigaamFixture rigged_gigaam();
std::vector<float> rigged_gigaam_clip(const std::vector<int>& ids);

// GigaAM v3 at its real size: 16 layers of width 768, a transducer head, 1024 pieces.
GigaamSpec gigaam_v3_spec(ggml_type type);

}  // namespace bf::fixtures
