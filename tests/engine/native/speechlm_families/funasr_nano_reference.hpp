// An independent double-precision reference of the funasr_nano encoder and adaptor, computed
// from a fixture's stored weights, for LFR features taken from the engine's filter bank.
#pragma once

#include <vector>

#include "engine/native/speechlm_families/chat_lm_reference.hpp"
#include "tools/funasr_nano_fixture/funasr_nano_fixture.hpp"

namespace bf::reference::funasr_nano {

// T LFR frames of d_input values (frame-major) to the adaptor output [T][llm_dim].
chat_lm::Seq audio_embeddings(const bf::fixtures::FunAsrNanoFixture& fx, const std::vector<float>& feats, int T);

chat_lm::Config decoder_config(const bf::fixtures::FunAsrNanoFixture& fx);

}  // namespace bf::reference::funasr_nano
