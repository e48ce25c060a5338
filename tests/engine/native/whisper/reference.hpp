// A plain double-precision whisper network, written apart from the engine's graphs: the
// convolution stem, pre-norm encoder blocks, and a decoder recomputed in full for every step.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/whisper_fixture/whisper_fixture.hpp"

namespace bf::reference::whisper {

using Matrix = std::vector<std::vector<double>>;  // rows of channels

// mel: frames rows of num_mels values (frame-major).
Matrix encode(const bf::fixtures::WhisperFixture& fx, const std::vector<float>& mel, int frames);
// Raw logits after the last id of `ids`.
std::vector<double> next_logits(const bf::fixtures::WhisperFixture& fx, const Matrix& enc, const std::vector<int32_t>& ids);
// Greedy ids after `prompt` without timestamps: the suppression lists applied (the begin list
// on the first pick only), stopping at the end of text or when `max_positions` are used.
std::vector<int32_t> greedy(const bf::fixtures::WhisperFixture& fx, const Matrix& enc, std::vector<int32_t> prompt,
                            const std::vector<int32_t>& suppress, const std::vector<int32_t>& begin_suppress,
                            int max_positions);

}  // namespace bf::reference::whisper
