// An independent double-precision reference of the granite_speech encoder (conformer blocks
// with Shaw block attention, batch norm from its statistics, CTC self-conditioning, captured
// layers) and its windowed query-transformer projector, from a fixture's stored weights.
#pragma once

#include <vector>

#include "engine/native/speechlm_families/chat_lm_reference.hpp"
#include "tools/granite_fixture/granite_fixture.hpp"

namespace bf::reference::granite {

// Stacked features [T][2 * num_mels] to the projector's audio embeddings [n_audio][D].
chat_lm::Seq audio_embeddings(const bf::fixtures::GraniteFixture& fx, const chat_lm::Seq& feats);

chat_lm::Config decoder_config(const bf::fixtures::GraniteFixture& fx);

}  // namespace bf::reference::granite
