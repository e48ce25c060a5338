// Synthetic canary and cohere_asr models for tests and benchmarks: the FastConformer encoder
// tensors of the parakeet fixture (the same names and layout), a pre-norm transformer decoder
// in each family's naming, a sentencepiece vocabulary with the prompt's special pieces, and
// each family's keys. Values are seeded and kept as stored, for the references.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/model_fixture/model_fixture.hpp"
#include "tools/parakeet_fixture/parakeet_fixture.hpp"

namespace bf::fixtures {

struct AedSpec {
  std::string family = "canary";  // or "cohere_asr"
  int enc_layers = 1, enc_d_model = 32, enc_heads = 4, enc_d_ff = 64, conv_kernel = 5, sub_channels = 4;
  int dec_layers = 1, dec_d_model = 32, dec_heads = 4, dec_d_ff = 64, max_position = 64;
  bool projection = false;  // canary: enc.proj (cohere always has one)
  std::string activation = "relu";
  std::string prompt_format = "canary2";
  int pos_emb_max_len = 5000;
  ggml_type matrix_type = GGML_TYPE_F32;
  std::uint64_t seed = 1;
  float weight_scale = 1.0f;
  std::string variant;
};

struct AedFixture : TensorSet {
  AedSpec spec;
  ParakeetFixture encoder;  // the encoder's tensors, as the parakeet reference reads them
  std::vector<std::string> pieces;
  int32_t id(const std::string& piece) const;
  int32_t eos() const { return id("<|endoftext|>"); }
};

AedFixture make_aed_fixture(const AedSpec& spec);
bool write_aed_gguf(const AedFixture& fx, const std::string& path, const std::function<void(gguf_context*)>& edit = {});

// Canary 1B at its real size (24 + 24 layers, width 1024) and cohere-transcribe shaped, for benchmarks.
AedSpec canary_1b_spec(ggml_type type);

}  // namespace bf::fixtures
