// The best-scoring index of a row of scores (a greedy decoder's next token, a CTC frame's
// class): the heads' rows run to tens of thousands of values, and the plain scan waits on each
// comparison before it can load the next best, several cycles a value.
#pragma once

#include <cstdint>

namespace transcribe {

// The index where the scan "best = i wherever v[i] > v[best]" over v[0, n) ends: the first of the
// largest values, NaNs passed over, a NaN first never displaced; 0 for n < 2. Vector lanes where
// the CPU has AVX2, the scan itself otherwise.
int32_t first_argmax(const float* v, int64_t n);

// The scan itself, on any CPU.
int32_t first_argmax_scan(const float* v, int64_t n);

#if defined(__x86_64__)
// The largest of v[0, n), NaNs passed over (-inf if every value is one); AVX2 CPUs only.
float largest_avx2(const float* v, int64_t n);
#endif

}  // namespace transcribe
