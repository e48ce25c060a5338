// Tiny synthetic parakeet models for tests and benchmarks: the stt.parakeet.* keys, a
// sentencepiece-style vocabulary and every tensor with seeded random (or rigged) values,
// written as a GGUF file. The float values each tensor holds after storage (dequantised for
// F16 and Q8_0) are kept, so an independent reference can compute with exactly them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <ggml.h>

#include "tools/model_fixture/model_fixture.hpp"

struct gguf_context;

namespace bf::fixtures {

struct ParakeetSpec {
  std::string head = "ctc";          // "tdt", "rnnt", "ctc"
  std::string style = "regular";     // att_context_style
  int n_layers = 2, d_model = 32, n_heads = 4, d_ff = 64, conv_kernel = 5;
  int sub_channels = 8, num_mels = 80;
  int att_left = -1, att_right = -1;
  std::vector<int> att_choices;      // flat pairs; empty: key absent
  std::vector<int> chunk_left, chunk_chunk, chunk_right;
  bool use_bias = true, xscaling = false;
  std::string conv_norm = "batch_norm";
  int conv_context_left = -1, conv_context_right = -1;
  int pre_encode_cache_size = 0, drop_extra_pre_encoded = 0, sampling_frames_first = 0;
  int pred_hidden = 16, pred_layers = 1, joint_hidden = 16;
  std::string joint_activation = "relu";
  std::vector<int> durations = {0, 1, 2, 3, 4};
  int max_symbols = -1;              // -1: key absent
  std::vector<std::string> pieces;   // vocabulary without the blank; empty: a default list
  std::vector<int> control_ids = {0};  // token type 3
  int num_prompts = 0, prompt_hidden = 16;
  std::vector<std::string> prompt_locales = {"en-US", "de-DE"};
  std::vector<int> prompt_indices = {0, 1};
  std::vector<int> spk_layers;       // speaker kernels; empty: key absent
  bool add_bg_spk = false;
  ggml_type matrix_type = GGML_TYPE_F32;
  std::uint64_t seed = 1;
  float weight_scale = 1.0f;         // multiplies the random matrix ranges
  std::string variant;               // stt.variant; empty: absent
  std::string normalize = "per_feature";
  int n_fft = 512;
};

struct ParakeetFixture : TensorSet {
  ParakeetSpec spec;
  std::vector<std::string> pieces;  // the vocabulary written
};

std::vector<std::string> default_pieces();

// Every key the ParakeetSpec describes, written into `g`.
void write_parakeet_keys(gguf_context* g, const ParakeetSpec& spec, const std::vector<std::string>& pieces);

// The tensors the ParakeetSpec describes, with random values.
ParakeetFixture make_parakeet_fixture(const ParakeetSpec& spec);

// Writes the model; `edit` may change the keys before writing.
bool write_parakeet_gguf(const ParakeetFixture& fx, const std::string& path,
                         const std::function<void(gguf_context*)>& edit = {});

// The real 0.6B TDT shape (d_model 1024, 1024 pieces) with matrices of `type`, for benchmarks.
ParakeetSpec parakeet_0_6b_spec(ggml_type type, int n_layers = 24);

}  // namespace bf::fixtures
