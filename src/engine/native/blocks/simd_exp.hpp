// e^x eight (AVX2) or sixteen (AVX-512) floats at a time, for our own ops that take a sigmoid
// (the convolution gate, the products' SiLU), as Cephes' expf computes it: x = n ln2 + r with
// |r| <= ln2 / 2 (ln2 in two parts for an exact r), e^r by a polynomial, times 2^n. Within
// about a float rounding of the C library's expf.
//
// The clamp keeps 2^n's exponent field in range: below -80, e^x only ever meets 1 + e^x, which
// is 1 either way; at the top 2^n goes in as 2^(n-1) · 2, so that e^x overflows to inf where
// expf does. The clamp's operand order lets a NaN through.
#pragma once

#if defined(__x86_64__)
#include <immintrin.h>

#include "engine/native/blocks/avx512_warnings.hpp"

namespace transcribe::simd {

__attribute__((target("avx2,fma"))) inline __m256 exp8(__m256 x) {
  x = _mm256_min_ps(_mm256_set1_ps(89.0f), _mm256_max_ps(_mm256_set1_ps(-80.0f), x));
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  const __m256i half_scale = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(126)), 23);
  return _mm256_mul_ps(_mm256_mul_ps(p, _mm256_castsi256_ps(half_scale)), _mm256_set1_ps(2.0f));
}

// e^x for x <= 0, as a softmax takes its scores less their maximum, in about half of exp8's
// multiply-adds: x log2(e) = n + f with |f| <= 1/2 (log2(e) in two parts, by FMAs), 2^f by a
// polynomial fitted over that range (within 2e-7 of it), and n added to the result's
// exponent field. Below -80 it returns e^-80, which a sum holding e^0 = 1 does not see; the
// clamp keeps n's exponent in range and lets a NaN through.
__attribute__((target("avx2,fma"))) inline __m256 exp8_nonpositive(__m256 x) {
  const __m256 log2e = _mm256_set1_ps(1.44269502162933349609375f);  // and 1.9259630e-8 more
  x = _mm256_max_ps(_mm256_set1_ps(-80.0f), x);
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, log2e), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m256 f = _mm256_fmadd_ps(x, _mm256_set1_ps(1.925963033500011e-8f), _mm256_fmsub_ps(x, log2e, n));
  __m256 p = _mm256_set1_ps(1.326472731307149e-3f);
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(9.671512991189957e-3f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(5.550733581185341e-2f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(2.4022242426872253e-1f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(6.931470036506653e-1f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.0f));
  const __m256i shift = _mm256_slli_epi32(_mm256_cvtps_epi32(n), 23);
  return _mm256_castsi256_ps(_mm256_add_epi32(_mm256_castps_si256(p), shift));
}

__attribute__((target("avx2,fma"))) inline __m256 silu8(__m256 x) {
  return _mm256_div_ps(x, _mm256_add_ps(_mm256_set1_ps(1.0f), exp8(_mm256_xor_ps(x, _mm256_set1_ps(-0.0f)))));
}

BF_AVX512_WARNINGS_OFF

__attribute__((target("avx512f"))) inline __m512 exp16(__m512 x) {
  x = _mm512_min_ps(_mm512_set1_ps(89.0f), _mm512_max_ps(_mm512_set1_ps(-80.0f), x));
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
  __m512 p = _mm512_set1_ps(1.9875691500e-4f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
  p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
  const __m512i half_scale = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(126)), 23);
  return _mm512_mul_ps(_mm512_mul_ps(p, _mm512_castsi512_ps(half_scale)), _mm512_set1_ps(2.0f));
}

// x * sigmoid(x) = x / (1 + e^-x), as ggml's SiLU (a true division, as there).
__attribute__((target("avx512f"))) inline __m512 silu16(__m512 x) {
  return _mm512_div_ps(x, _mm512_add_ps(_mm512_set1_ps(1.0f), exp16(_mm512_sub_ps(_mm512_setzero_ps(), x))));
}

BF_AVX512_WARNINGS_ON

}  // namespace transcribe::simd

#endif
