// What the CTC and transducer engines return: the text and, where the engine times its
// tokens, one segment per piece or sentence.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/records/records.hpp"

namespace bf::onnx {

struct TranscriptionResult {
  std::string text;
  std::vector<transcribe::Segment> segments;
  bool has_segments = false;
};

// The models time their frames in seconds; the records hold whole milliseconds.
inline std::int64_t to_ms(float seconds) { return std::llround(static_cast<double>(seconds) * 1000.0); }

}  // namespace bf::onnx
