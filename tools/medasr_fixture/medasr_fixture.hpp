// Synthetic medasr models for tests and benchmarks: the stt.medasr.* and stt.frontend.* keys,
// a vocabulary whose classes 1..3 are the never-emitted specials, an HTK filter bank (stored
// bin-major) and Hann window, and every tensor with seeded random values, kept as stored.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/model_fixture/model_fixture.hpp"

namespace bf::fixtures {

struct MedAsrSpec {
  int n_layers = 2, hidden = 32, n_heads = 4, intermediate = 64, conv_kernel = 4;
  int sub_kernel = 3, sub_channels = 16;
  int num_mels = 32, n_fft = 512, win_length = 400, hop_length = 160;
  int max_pos_emb = 3000;
  float conv_w0 = 1.0f, conv_w1 = 1.0f, ff_w0 = 1.0f, ff_w1 = 0.5f, rope_theta = 10000.0f;
  float log_clamp_min = 1e-5f;
  int blank_id = 0;
  std::vector<std::string> pieces;  // empty: medasr_pieces()
  ggml_type matrix_type = GGML_TYPE_F32;
  std::uint64_t seed = 1;
  float weight_scale = 1.0f;
  std::string variant;
};

struct MedAsrFixture : TensorSet {
  MedAsrSpec spec;
  std::vector<std::string> pieces;
};

// "<epsilon>" (the blank), "<s>", "</s>", "<unk>", then the nine word pieces from id 4.
std::vector<std::string> medasr_pieces();

void write_medasr_keys(gguf_context* g, const MedAsrSpec& spec, int vocab_size);
MedAsrFixture make_medasr_fixture(const MedAsrSpec& spec);
bool write_medasr_gguf(const MedAsrFixture& fx, const std::string& path,
                       const std::function<void(gguf_context*)>& edit = {});

// A model whose weights spell words: a tone at the centre of mel band 3k (k = 1..9) reads as
// word piece 3 + k, silence as the blank.
MedAsrFixture rigged_medasr();
std::vector<float> rigged_medasr_clip(const std::vector<int>& ids);

// MedASR at its real size: 17 conformer layers of width 512, 512 classes.
MedAsrSpec medasr_spec(ggml_type type);

}  // namespace bf::fixtures
