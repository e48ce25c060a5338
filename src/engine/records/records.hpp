// The records of a transcription result: tokens, words, segments and speaker segments. One
// form serves the native engine, its binding (which copies them out of the C interface), the
// ONNX engines and the transcription manager. Times are milliseconds from the start of the
// audio; indices point into the vectors of the same result.
#pragma once

#include <cstdint>
#include <string>

namespace transcribe {

struct Token {
  int32_t id = 0;
  std::string text;
  float probability = 0.0f;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  int32_t segment = 0;
  int32_t word = 0;
  bool operator==(const Token&) const = default;
};

struct Word {
  std::string text;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  int32_t segment = 0;
  int32_t first_token = 0;
  int32_t n_tokens = 0;
  bool operator==(const Word&) const = default;
};

struct Segment {
  std::string text;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  int32_t first_word = 0;
  int32_t n_words = 0;
  int32_t first_token = 0;
  int32_t n_tokens = 0;
  int32_t speaker = 0;  // 1-based; 0 when the result has no speakers
  bool operator==(const Segment&) const = default;
};

struct SpeakerSegment {
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  int32_t speaker = 0;
  float score = 0.0f;  // NaN when the producer has none
  bool operator==(const SpeakerSegment&) const = default;
};

}  // namespace transcribe
