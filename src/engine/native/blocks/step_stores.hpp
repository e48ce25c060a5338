// The last step the token-step products share: their sums stored with the residual added.
#pragma once

#include <cstdint>

namespace transcribe {

// Stores the sums of n rows from row r (C columns a row, row by row) into each column c of
// outs: residual + scale · sum, as separate scale and add steps would round it, or the sum
// alone without a residual.
template <int C>
inline void store_step_sums(const float* sums, int n, int64_t r, float* const* outs, const float* const* res,
                            float scale) {
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < C; ++c) {
      const float s = sums[i * C + c];
      outs[c][r + i] = res != nullptr ? res[c][r + i] + (scale == 1.0f ? s : scale * s) : s;
    }
}

}  // namespace transcribe
