#include "engine/native/blocks/f16_to_q8_0.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstring>

#include "engine/native/blocks/avx512_warnings.hpp"

namespace transcribe {

namespace {

#if defined(__x86_64__)

void reference_block(const ggml_fp16_t* src, unsigned char* dst) {
  float wide[kQ8_0Block];
  ggml_fp16_to_fp32_row(src, wide, kQ8_0Block);
  ggml_quantize_chunk(GGML_TYPE_Q8_0, wide, dst, 0, 1, kQ8_0Block, nullptr);
}

BF_AVX512_WARNINGS_OFF

#define BF_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx2")))

// Per block, as the reference: amax = max |x|, d = amax / 127, id = d ? 1 / d : 0, the scale
// stored as F16 by ggml's own rounding, each value roundf(x * id). The maximum of finite
// values does not depend on the order it is taken in, and roundf (half away from zero) is
// trunc(q) plus the sign of q where |q - trunc(q)| >= 0.5, both exact.
BF_AVX512 void vector_blocks(const ggml_fp16_t* src, unsigned char* dst, int64_t blocks) {
  const __m256i exp_mask = _mm256_set1_epi16(0x7C00);
  const __m512 half = _mm512_set1_ps(0.5f), one = _mm512_set1_ps(1.0f);
  for (int64_t b = 0; b < blocks; ++b, src += kQ8_0Block, dst += kQ8_0BlockBytes) {
    const __m256i h0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    const __m256i h1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 16));
    // An all-ones exponent is an infinity or a NaN.
    if (_mm256_cmpeq_epi16_mask(_mm256_and_si256(h0, exp_mask), exp_mask) |
        _mm256_cmpeq_epi16_mask(_mm256_and_si256(h1, exp_mask), exp_mask)) {
      reference_block(src, dst);
      continue;
    }
    const __m512 x0 = _mm512_cvtph_ps(h0), x1 = _mm512_cvtph_ps(h1);
    const float amax = _mm512_reduce_max_ps(_mm512_max_ps(_mm512_abs_ps(x0), _mm512_abs_ps(x1)));
    const float d = amax / 127.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    const ggml_fp16_t dh = ggml_fp32_to_fp16(d);
    std::memcpy(dst, &dh, sizeof dh);
    const __m512 vid = _mm512_set1_ps(id);
    for (int part = 0; part < 2; ++part) {
      const __m512 q = _mm512_mul_ps(part == 0 ? x0 : x1, vid);
      __m512 r = _mm512_roundscale_ps(q, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
      const __m512 frac = _mm512_sub_ps(q, r);
      r = _mm512_mask_add_ps(r, _mm512_cmp_ps_mask(frac, half, _CMP_GE_OQ), r, one);
      r = _mm512_mask_sub_ps(r, _mm512_cmp_ps_mask(frac, _mm512_sub_ps(_mm512_setzero_ps(), half), _CMP_LE_OQ), r, one);
      const __m128i bytes = _mm512_cvtsepi32_epi8(_mm512_cvttps_epi32(r));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + sizeof(ggml_fp16_t) + 16 * part), bytes);
    }
  }
}

BF_AVX512_WARNINGS_ON

#endif

}  // namespace

bool f16_to_q8_0(const ggml_fp16_t* src, void* dst, int64_t n) {
#if defined(__x86_64__)
  static const bool vector = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx2");
  if (!vector) return false;
  vector_blocks(src, static_cast<unsigned char*>(dst), n / kQ8_0Block);
  return true;
#else
  (void)src;
  (void)dst;
  (void)n;
  return false;
#endif
}

}  // namespace transcribe
