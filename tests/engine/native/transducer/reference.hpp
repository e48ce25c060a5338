// An independent double-precision reference of the parakeet network and its greedy decoders,
// written from the model's definition (not from the engine's code) and computed straight from
// a fixture's stored weight values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/parakeet_fixture/parakeet_fixture.hpp"

namespace bf::reference {

struct Emission {
  int token = 0;
  double confidence = 0;
  int frame = 0;
  int duration = 1;
};

// Row-major matrix of frames: data[t * width + c].
struct Frames {
  int T = 0, width = 0;
  std::vector<double> data;
  double at(int t, int c) const { return data[static_cast<size_t>(t) * width + c]; }
};

// One speaker's conditioning of the encoder: the subsampled frames kept (all when empty) and,
// per kept frame, the speaker's and the other speakers' activity for the speaker kernels.
struct SpeakerInputs {
  std::vector<int> kept;
  std::vector<double> speaker, background;
};

// Encoder: mel features (num_mels x n, mel-major) to encoder frames [T, d_model]; with
// `prompt` >= 0 the prompt network is applied with that one-hot id.
Frames encode(const bf::fixtures::ParakeetFixture& fx, const std::vector<float>& mel, int n_frames, int prompt = -1,
              const SpeakerInputs* speaker = nullptr);

// Greedy decoders over encoder frames [T, d].
std::vector<Emission> decode(const bf::fixtures::ParakeetFixture& fx, const Frames& enc);

// The streaming RNN-T decoder over consecutive chunks with carried state.
struct RnntState {
  std::vector<std::vector<double>> h, c;
  int last = -1;
};
std::vector<Emission> decode_rnnt_chunk(const bf::fixtures::ParakeetFixture& fx, const Frames& enc, RnntState& st,
                                        int frame_offset);

}  // namespace bf::reference
