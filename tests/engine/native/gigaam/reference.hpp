// An independent double-precision reference of the gigaam model: its log-mel front end, the
// rotary conformer encoder and the two greedy decoders, written from the model's definition
// and computed straight from a fixture's stored weight values.
#pragma once

#include <vector>

#include "tools/gigaam_fixture/gigaam_fixture.hpp"

namespace bf::reference::gigaam {

using Frames = std::vector<std::vector<double>>;  // [time][channel]

// Log-mel features [frame][mel] of 16 kHz samples.
Frames log_mel(const bf::fixtures::GigaamFixture& fx, const std::vector<float>& pcm);
// Encoder output [T'][d_model].
Frames encode(const bf::fixtures::GigaamFixture& fx, const Frames& mel);

struct Emission {
  int id, frame;
};
// The head's greedy decoder (transducer: at most 10 symbols per frame).
std::vector<Emission> decode(const bf::fixtures::GigaamFixture& fx, const Frames& enc);

}  // namespace bf::reference::gigaam
