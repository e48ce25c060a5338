// What the CTC and transducer engines return: the text and, where the engine times its
// tokens, one segment per piece or sentence.
#pragma once

#include <string>
#include <vector>

namespace bf::onnx {

struct TranscriptionSegment {
  std::string text;
  float start = 0.0f;
  float end = 0.0f;
};

struct TranscriptionResult {
  std::string text;
  std::vector<TranscriptionSegment> segments;
  bool has_segments = false;
};

}  // namespace bf::onnx
