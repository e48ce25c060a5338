// Synthetic whisper models for tests and benchmarks, written as GGUF files and as legacy ".bin"
// files from one set of tensors. Two vocabulary layouts: the real multilingual one (51,865 ids,
// 99 languages, timestamps from 50364), which both formats can carry, and a compact one
// (a few hundred ids) for quick GGUF-only tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/model_fixture/model_fixture.hpp"

namespace bf::fixtures {

struct WhisperSpec {
  bool real_vocab = true;          // false: the compact layout below
  int enc_layers = 1, dec_layers = 1, d_model = 32, n_heads = 2, ffn = 0;  // ffn 0: 4 x d_model, as legacy files have it
  int num_mels = 80;
  int n_audio_ctx = 1500, n_text_ctx = 448;
  int n_samples = 480000, nb_max_frames = 3000;  // one window
  ggml_type matrix_type = GGML_TYPE_F32;
  std::uint64_t seed = 1;
  float weight_scale = 1.0f;
  std::string variant;
};

// Special ids of a layout.
struct WhisperIds {
  int32_t vocab = 0, eot = 0, sot = 0, first_language = 0, n_languages = 0, translate = 0, transcribe = 0,
          prev_sot = 0, no_speech = 0, no_timestamps = 0, ts_begin = 0;
  int32_t ts(double seconds) const { return ts_begin + static_cast<int32_t>(seconds / 0.02 + 0.5); }
};

struct WhisperFixture : TensorSet {
  WhisperSpec spec;
  WhisperIds ids;
  std::vector<std::string> pieces;     // raw bytes of each id
  std::vector<std::string> languages;  // codes in token order
  // Ids of the word pieces " the", " quick", " brown", " fox", " jump", "s", " over", " lazy",
  // " dog", " Hello", " world" (in that order).
  std::vector<int32_t> words;
};

WhisperIds whisper_ids(bool real_vocab);
WhisperFixture make_whisper_fixture(const WhisperSpec& spec);
bool write_whisper_gguf(const WhisperFixture& fx, const std::string& path,
                        const std::function<void(gguf_context*)>& edit = {});
// The legacy format needs the real layout; `extra` records are appended after the canonical ones.
bool write_whisper_bin(const WhisperFixture& fx, const std::string& path);

// A rigged model: its decoder ignores the audio and emits `script[i]` as the i-th id after a
// prompt of `prompt_len` ids; `first` is the id it predicts at position 0 (language detection
// reads it there). Real layout.
WhisperFixture rigged_whisper(const std::vector<int32_t>& script, int prompt_len, int32_t first);

// The legacy name of every canonical tensor, in file order.
std::vector<std::pair<std::string, std::string>> whisper_legacy_names(int enc_layers, int dec_layers);

}  // namespace bf::fixtures
