// A double-precision reference of the pre-norm transformer decoder of the canary and cohere_asr
// fixtures, over the parakeet reference's encoder frames; written from the model's definition.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/native/transducer/reference.hpp"
#include "tools/aed_fixture/aed_fixture.hpp"

namespace bf::reference::aed {

// Encoder frames [T, E] of mel features (128 x n, mel-major), projected to the decoder width
// when the model has a projection.
Frames encode(const bf::fixtures::AedFixture& fx, const std::vector<float>& mel, int n_frames);
// Greedy ids after `prompt` until the end id or `budget` ids.
std::vector<int32_t> greedy(const bf::fixtures::AedFixture& fx, const Frames& enc, const std::vector<int32_t>& prompt,
                            int budget);

}  // namespace bf::reference::aed
