// The work of a parakeet encoder's pass over T frames, counted from its shape, for benches that
// put a measured rate beside a measured time.
#pragma once

#include <cmath>

#include "tools/parakeet_fixture/parakeet_fixture.hpp"

namespace bf::bench {

// The encoder's work for `mel` feature frames, in FLOP (two a multiply-accumulate): its weight
// products, and all of it (with the subsampling's convolutions, the attention scores and the
// depthwise convolutions). `positions`: the part of the products that projects the attention's
// positions, which a session that keeps them for short runs does not repeat.
struct EncoderWork {
  double products = 0, total = 0, positions = 0;
};

inline EncoderWork encoder_flops(const bf::fixtures::ParakeetSpec& s, double mel) {
  const double d = s.d_model, f = s.d_ff, K = s.conv_kernel, C = s.sub_channels;
  const double t1 = std::floor((mel - 1) / 2) + 1, t2 = std::floor((t1 - 1) / 2) + 1, T = std::floor((t2 - 1) / 2) + 1;
  const double f1 = 64, f2 = 32, f3 = 16;
  const double pre = t1 * f1 * C * 9 + t2 * f2 * (C * 9 + C * C) + T * f3 * (C * 9 + C * C);
  const double positions = s.n_layers * (2 * T - 1) * d * d;
  const double weights = T * f3 * C * d + s.n_layers * (4 * T * d * f + 4 * T * d * d + 3 * T * d * d) + positions;
  const double rest = s.n_layers * (4 * T * T * d + T * d * K);
  return {2.0 * weights, 2.0 * (pre + weights + rest), 2.0 * positions};
}

// Feature frames of `seconds` of 16 kHz audio (10 ms hops, centred).
inline int mel_frames(int seconds) { return 16000 * seconds / 160 + 1; }

}  // namespace bf::bench
