// Parakeet transducer models exported to ONNX as a preprocessor, an encoder and a combined
// prediction-and-joint graph stepped once per symbol; greedy decoding with at most ten
// symbols per encoder frame, 80 ms per frame.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "engine/onnx/core/error.hpp"
#include "engine/onnx/core/result.hpp"
#include "engine/onnx/core/session.hpp"

namespace bf::onnx {

struct ParakeetResult {
  std::string text;
  std::vector<float> timestamps;
  std::vector<std::string> tokens;
};

struct TimedToken {
  std::string text;
  float start = 0.0f, end = 0.0f;
  bool blank = false;
};
struct TimedWord {
  std::string text;
  std::vector<TimedToken> tokens;
  float start = 0.0f, end = 0.0f;
};

// The text rule: pieces joined, then "\A\s|\s\B" removed and "(\s)\b" made one space, with
// white space and word characters taken from Unicode (letters of every script are letters).
std::string parakeet_join(std::string_view raw);
std::vector<TimedWord> merge_word_tokens(const std::vector<TimedToken>& tokens);
std::vector<transcribe::Segment> sentence_segments(const std::vector<TimedWord>& words);

class ParakeetEngine {
 public:
  static Res<ParakeetEngine> load(const std::filesystem::path& dir);
  // waveforms [batch, samples] row-major, lengths [batch].
  Res<std::vector<ParakeetResult>> transcribe(std::span<const float> waveforms, std::span<const std::int64_t> lengths,
                                              std::size_t samples_per_row);
  // 0.25 s of silence, the samples, and sentence segments shifted back to the recording.
  Res<TranscriptionResult> transcribe_samples(std::span<const float> samples);

 private:
  Session encoder_, decoder_, preprocessor_;
  std::vector<std::string> vocab_;
  std::size_t vocab_size_ = 0;
  std::int32_t blank_idx_ = 0;
  std::vector<std::int64_t> state1_shape_, state2_shape_;
};

}  // namespace bf::onnx
