// Synthetic moonshine models for tests and benchmarks: the stt.moonshine.* keys, a small
// sentencepiece vocabulary with "<s>" and "</s>", and every tensor with seeded random values,
// kept as stored. The decoder part is shared with the moonshine_streaming writer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/model_fixture/model_fixture.hpp"

namespace bf::fixtures {

struct MoonshineSpec {
  int enc_layers = 2, dec_layers = 2, d_model = 32, n_heads = 4, enc_ffn = 64, dec_ffn = 48;
  std::vector<int> channels = {32, 48, 32}, kernels = {16, 5, 3}, strides = {8, 3, 2};
  int max_positions = 32;
  float rotary_factor = 0.9f, rope_theta = 10000.0f;
  int pad_head_to = 0;
  std::vector<std::string> pieces;  // empty: moonshine_pieces()
  ggml_type matrix_type = GGML_TYPE_F32;
  std::uint64_t seed = 1;
  float weight_scale = 1.0f;
  std::string variant;
};

struct MoonshineFixture : TensorSet {
  MoonshineSpec spec;
  std::vector<std::string> pieces;
};

// "<unk>", "<s>" (1, start and begin), "</s>" (2, end), then the pieces of "the quick brown fox
// jump s over lazy dog" (3..11) and "a" (12).
std::vector<std::string> moonshine_pieces();
inline constexpr int kMoonshineStart = 1, kMoonshineEnd = 2;

void write_moonshine_keys(gguf_context* g, const MoonshineSpec& spec, int vocab_size);
MoonshineFixture make_moonshine_fixture(const MoonshineSpec& spec);
bool write_moonshine_gguf(const MoonshineFixture& fx, const std::string& path,
                          const std::function<void(gguf_context*)>& edit = {});

// The decoder tensors ("dec.*") of both moonshine families; `lm_head` adds "dec.lm_head.weight".
void add_moonshine_decoder(TensorSet& fx, Rng& rng, int layers, int D, int G, int V, ggml_type matrix_type,
                           float weight_scale, bool lm_head);

// Decoder weights that spell a fixed token sequence whatever the audio: attention outputs are
// zero and the first layer's feed-forward moves each token's embedding to the next token of
// `sequence` (which must not repeat a token); the last token leads to "</s>". `head` names the
// output projection ("dec.token_embd.weight" when tied). Needs d_model > 2 x the largest token of
// the sequence and `ffn` (the feed-forward width, 0 for d_model) at least d_model.
void rig_moonshine_decoder(TensorSet& fx, int layers, int D, const std::vector<int>& sequence, int start, int end,
                           int V, const std::string& head, int ffn = 0);
// "the quick brown fox jumps over a lazy dog".
std::vector<int> rigged_moonshine_sequence();
MoonshineFixture rigged_moonshine();

// Moonshine tiny and base at their real sizes (random weights).
MoonshineSpec moonshine_tiny_spec(ggml_type type);
MoonshineSpec moonshine_base_spec(ggml_type type);

}  // namespace bf::fixtures
