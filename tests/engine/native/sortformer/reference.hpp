// An independent double-precision reference of the sortformer network over a whole buffer:
// the FastConformer encoder of the parakeet reference, then the projection, post-LN
// Transformer and sigmoid heads written from the model's definition.
#pragma once

#include <vector>

#include "tools/sortformer_fixture/sortformer_fixture.hpp"

namespace bf::reference::sortformer {

// Mel features (num_mels x frames, mel-major) to speaker probabilities [T][S].
std::vector<std::vector<double>> probabilities(const bf::fixtures::SortformerFixture& fx, const std::vector<float>& mel,
                                               int frames);

struct Turn {
  long long start_ms, end_ms;
  int speaker;
  bool operator==(const Turn&) const = default;
};
// Runs above 0.5 per slot, slot by slot, with 80 ms frames.
std::vector<Turn> turns(const std::vector<std::vector<double>>& probs);

}  // namespace bf::reference::sortformer
