// Synthetic sensevoice models for tests and benchmarks: the stt.sensevoice.* and
// stt.frontend.* keys, a vocabulary with the control tags, and every tensor with seeded
// random values (kept as stored, so a reference can compute with exactly them).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/model_fixture/model_fixture.hpp"

namespace bf::fixtures {

struct SenseVoiceSpec {
  int n_blocks = 3, tp_blocks = 2, d_model = 32, n_heads = 4, d_ff = 64, kernel_size = 5;
  int num_mels = 16, lfr_m = 4, lfr_n = 3;
  int win_length = 400, hop_length = 160, n_fft = 512;
  // Query rows: lang_auto, zh, en, yue, ja, ko, nospeech, withitn, woitn.
  std::vector<int> special = {0, 3, 4, 7, 11, 12, 13, 14, 15};
  std::vector<std::string> pieces;  // empty: sensevoice_pieces()
  std::vector<int> control_ids = {0, 1, 2, 3, 4, 5};
  ggml_type matrix_type = GGML_TYPE_F32;
  std::uint64_t seed = 1;
  std::string variant;  // empty: absent
};

struct SenseVoiceFixture : TensorSet {
  SenseVoiceSpec spec;
  std::vector<std::string> pieces;
};

// Blank, five control tags, then nine word pieces.
std::vector<std::string> sensevoice_pieces();

void write_sensevoice_keys(gguf_context* g, const SenseVoiceSpec& spec, const std::vector<std::string>& pieces);
SenseVoiceFixture make_sensevoice_fixture(const SenseVoiceSpec& spec);
bool write_sensevoice_gguf(const SenseVoiceFixture& fx, const std::string& path,
                           const std::function<void(gguf_context*)>& edit = {});

// A model whose weights spell words: a tone at the centre of mel band 70 + k reads as word
// piece 6 + k ("the" ... "dog"), and the automatic language row reads as "<|en|>".
SenseVoiceFixture rigged_sensevoice();
// Tones of 0.3 s with 0.2 s gaps, one per piece id (6..14), after 0.1 s of silence.
std::vector<float> rigged_sensevoice_clip(const std::vector<int>& ids);

// SenseVoice-Small: 50 + 20 layers of width 512, 25055 pieces.
SenseVoiceSpec sensevoice_small_spec(ggml_type type);

}  // namespace bf::fixtures
