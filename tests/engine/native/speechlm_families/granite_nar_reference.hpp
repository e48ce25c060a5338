// An independent double-precision reference of the granite_speech_nar family from a fixture's
// stored weights: the conformer encoder with its middle CTC head (self-conditioning, blank
// probabilities) and top BPE head, the pooled first transcript, the block projector, the
// bidirectional Granite text model over audio and slots, and the slot collapse.
#pragma once

#include <vector>

#include "engine/native/speechlm_families/chat_lm_reference.hpp"
#include "tools/granite_nar_fixture/granite_nar_fixture.hpp"

namespace bf::reference::granite_nar {

struct Result {
  chat_lm::Seq captures;             // [T][hidden * captures]
  chat_lm::Seq audio;                // projector output [NB * K][llm_dim]
  int n_audio = 0;                   // audio positions the text model reads
  std::vector<int> first, slots, final_tokens;
  double min_gap = 1e300;            // smallest lead of any arg-max decision over the runner-up
};

// Stacked features [T][2 * num_mels] to the final tokens.
Result transcribe(const bf::fixtures::GraniteNarFixture& fx, const chat_lm::Seq& feats);

}  // namespace bf::reference::granite_nar
