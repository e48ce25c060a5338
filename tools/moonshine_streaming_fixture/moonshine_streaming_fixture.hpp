// Synthetic moonshine_streaming models for tests and benchmarks: the stt.moonshine_streaming.*
// keys, the vocabulary of the moonshine writer, and every tensor with seeded random values,
// kept as stored. The decoder comes from the moonshine writer, with its own output head.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/moonshine_fixture/moonshine_fixture.hpp"

namespace bf::fixtures {

struct MoonshineStreamingSpec {
  int enc_layers = 2, enc_d_model = 32, enc_heads = 4, enc_head_dim = 8, enc_ffn = 64;
  int frame_len = 40;                          // 160 samples (10 ms) per encoder frame
  std::vector<int> windows = {4, 2, 3, 1};     // left, right per encoder layer
  int dec_layers = 2, dec_d_model = 32, dec_heads = 4, dec_ffn = 48;
  int max_positions = 128;                     // rows of the adapter's position table
  float rotary_factor = 0.8f, rope_theta = 10000.0f;
  int pad_head_to = 0;
  bool adapter_proj = false;
  std::vector<std::string> pieces;  // empty: moonshine_pieces()
  ggml_type matrix_type = GGML_TYPE_F32;
  std::uint64_t seed = 1;
  float weight_scale = 1.0f;
  std::string variant;
};

struct MoonshineStreamingFixture : TensorSet {
  MoonshineStreamingSpec spec;
  std::vector<std::string> pieces;
};

void write_moonshine_streaming_keys(gguf_context* g, const MoonshineStreamingSpec& spec, int vocab_size);
MoonshineStreamingFixture make_moonshine_streaming_fixture(const MoonshineStreamingSpec& spec);
bool write_moonshine_streaming_gguf(const MoonshineStreamingFixture& fx, const std::string& path,
                                    const std::function<void(gguf_context*)>& edit = {});

// The decoder spells rigged_moonshine_sequence() ("the quick brown fox jumps over a lazy dog")
// whatever the audio.
MoonshineStreamingFixture rigged_moonshine_streaming(MoonshineStreamingSpec spec = {});

// A real-size shape: 80-sample frames, 20 ms encoder frames, a 448-row position table.
MoonshineStreamingSpec moonshine_streaming_real_spec(ggml_type type);

}  // namespace bf::fixtures
