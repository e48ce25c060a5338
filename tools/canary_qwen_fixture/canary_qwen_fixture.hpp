// Synthetic canary_qwen models for tests and benchmarks: the stt.canary_qwen.* and
// stt.frontend.* keys, a byte-level vocabulary with the chat pieces and the audio locator, the
// FastConformer encoder tensors (those of a parakeet fixture of the same shape), the projection
// and a small Qwen-style decoder, all with seeded values kept as stored.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tools/parakeet_fixture/parakeet_fixture.hpp"
#include "tools/chat_lm_fixture/chat_lm_fixture.hpp"

namespace bf::fixtures {

struct CanaryQwenSpec {
  int enc_layers = 2, d_model = 32, n_heads = 4, d_ff = 64, conv_kernel = 5, sub_channels = 8;
  ChatLmSpec lm{2, 32, 48, 4, 2, 8, true};  // heads x head_dim must equal hidden
  int max_position_embeddings = 2048;
  ggml_type matrix_type = GGML_TYPE_F32;
  std::uint64_t seed = 1;
};

struct CanaryQwenFixture : TensorSet {
  CanaryQwenSpec spec;
  ParakeetFixture encoder;  // the same encoder tensors, for the encoder's reference
  ByteVocab vocab;
  int eos = 0, locator = 0;
};

CanaryQwenFixture make_canary_qwen_fixture(const CanaryQwenSpec& spec);
void write_canary_qwen_keys(gguf_context* g, const CanaryQwenFixture& fx);
bool write_canary_qwen_gguf(const CanaryQwenFixture& fx, const std::string& path,
                            const std::function<void(gguf_context*)>& edit = {});

// Canary-Qwen-2.5B: 32 conformer layers of 1024, a Qwen3-1.7B decoder.
CanaryQwenSpec canary_qwen_2_5b_spec(ggml_type type);

}  // namespace bf::fixtures
