#include "engine/native/blocks/argmax.hpp"

#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>

#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/blocks/simd_lanes.hpp"
#endif

namespace transcribe {

int32_t first_argmax_scan(const float* v, int64_t n) {
  int64_t best = 0;
  for (int64_t i = 1; i < n; ++i)
    if (v[i] > v[best]) best = i;
  return static_cast<int32_t>(best);
}

#if defined(__x86_64__)

#define BF_ARGMAX_AVX2 __attribute__((target("avx2,fma,f16c")))

BF_ARGMAX_AVX2 float largest_avx2(const float* v, int64_t n) {
  // maxps keeps its second operand where either is a NaN, so a NaN value never replaces the
  // lane's best; lanes past the end read as -inf.
  const __m256 lowest = _mm256_set1_ps(-INFINITY);
  __m256 mx = lowest;
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) mx = _mm256_max_ps(_mm256_loadu_ps(v + i), mx);
  if (i < n) {
    const __m256i m = simd::first_lanes(static_cast<int>(n - i));
    mx = _mm256_max_ps(_mm256_blendv_ps(lowest, _mm256_maskload_ps(v + i, m), _mm256_castsi256_ps(m)), mx);
  }
  return simd::hmax(mx);
}

namespace {

// The largest value first, in independent lanes, then the first place it stands: two passes
// without a chain between the loads, where the scan has one per value.
BF_ARGMAX_AVX2 int32_t first_argmax_avx2(const float* v, int64_t n) {
  if (!(v[0] == v[0])) return 0;  // a NaN first: nothing compares greater
  const float mx = largest_avx2(v, n);
  const __m256 m8 = _mm256_set1_ps(mx);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const int eq = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(v + i), m8, _CMP_EQ_OQ));
    if (eq != 0) return static_cast<int32_t>(i + __builtin_ctz(static_cast<unsigned>(eq)));
  }
  for (; i < n; ++i)
    if (v[i] == mx) return static_cast<int32_t>(i);
  return first_argmax_scan(v, n);
}

}  // namespace

#endif

int32_t first_argmax(const float* v, int64_t n) {
  if (n < 2) return 0;
#if defined(__x86_64__)
  static const bool avx2 = cpu_has_avx2_fma_f16c();
  if (avx2) return first_argmax_avx2(v, n);
#endif
  return first_argmax_scan(v, n);
}

}  // namespace transcribe
