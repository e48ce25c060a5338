// An independent double-precision reference of the medasr network (subsampling, conformer
// blocks with rotary attention, weighted residuals and batch-normalised convolutions, CTC
// projection) and its greedy decoder, written from the model's definition.
#pragma once

#include <vector>

#include "tools/medasr_fixture/medasr_fixture.hpp"

namespace bf::reference::medasr {

using Frames = std::vector<std::vector<double>>;  // [time][channel]

// Mel features [frame][mel] to CTC logits [T''][vocab].
Frames logits(const bf::fixtures::MedAsrFixture& fx, const Frames& mel);

struct Emission {
  int id, frame;
};
std::vector<Emission> decode(const bf::fixtures::MedAsrFixture& fx, const Frames& logits);

}  // namespace bf::reference::medasr
