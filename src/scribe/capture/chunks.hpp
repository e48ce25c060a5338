// The speech chunk plan: a stream's per-30-ms speech probabilities become padded chunks of at
// most about 27 s, cut where the speech is quietest, with statistics over each chunk.
#pragma once

#include <vector>

namespace bf::scribe {

struct SpeechChunk {
  double speech_secs = 0;
  float peak = 0;
  float mean = 0;
  double start = 0;
  double end = 0;
};

std::vector<SpeechChunk> plan_chunks(const std::vector<float>& probabilities, double duration_secs);

}  // namespace bf::scribe
