// Synthetic sortformer diarizers for tests and benchmarks: the stt.sortformer.* and
// stt.frontend.* keys, the FastConformer encoder tensors of the parakeet fixture (with input
// scaling and folded-batch-norm statistics), and the projection, post-LN Transformer and
// speaker heads with seeded random values, kept as stored.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/parakeet_fixture/parakeet_fixture.hpp"

namespace bf::fixtures {

struct SortformerSpec {
  int speakers = 4;
  int n_layers = 2, d_model = 32, n_heads = 4, d_ff = 64, conv_kernel = 5, sub_channels = 8, num_mels = 80;
  int tf_layers = 1, tf_d_model = 32, tf_heads = 4, tf_d_ff = 64;
  int chunk_len = 0, spkcache_len = 0, fifo_len = 0, update_period = 0;  // 0: the defaults (188, as stored)
  bool spk_head = true;
  std::string normalize = "per_feature";
  ggml_type matrix_type = GGML_TYPE_F32;
  std::uint64_t seed = 1;
  std::string variant;
};

struct SortformerFixture : TensorSet {
  SortformerSpec spec;
  // The encoder as the parakeet reference reads it (same tensors, same values).
  ParakeetFixture encoder() const;
};

void write_sortformer_keys(gguf_context* g, const SortformerSpec& spec);
SortformerFixture make_sortformer_fixture(const SortformerSpec& spec);
bool write_sortformer_gguf(const SortformerFixture& fx, const std::string& path,
                           const std::function<void(gguf_context*)>& edit = {});

// A diarizer whose weights follow two tone "voices": speaker 1 is a tone at the centre of mel
// band 8, speaker 2 one at band 24; every frame is judged alone.
SortformerFixture rigged_sortformer();
double rigged_voice_hz(int speaker);  // 1 or 2

// The streaming 4-speaker Sortformer at its real size: 17 layers of width 512, 18 Transformer
// layers of width 192.
SortformerSpec sortformer_4spk_spec(ggml_type type);

}  // namespace bf::fixtures
