// Two graph steps: the activation columns quantised (each thread a share of the columns),
// then the product, whose tasks are strips of 8 rows over all the columns, so a thread
// unpacks a strip once for its task. The threads take tasks one at a time (SharedTasks): with
// a fixed share each, a thread taken off its CPU held the step back for its whole share.
#include "engine/native/blocks/kquant_product.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <ggml-backend.h>

#include "engine/native/blocks/float_product.hpp"
#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/blocks/simd_lanes.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace transcribe {
namespace {

constexpr int64_t kRows = 8;    // rows a strip, one 32-bit lane each
constexpr int64_t kChunk = 64;  // columns a tile run takes before the next
constexpr int64_t kTailParts = 4;  // column parts each of the last strips is cut into, at most
constexpr int kCols = 5;        // room for the most columns a tile holds in registers
constexpr int64_t kSuper = 256; // values a K-quant block
// Below this many columns a strip's unpacking costs more than ggml's products save.
constexpr int64_t kMinColumns = 8;
// Past ggml_custom_op_params, which ggml keeps at the front of op_params.
constexpr int kScaleParam = 11;

// The blocks as ggml writes them (sizes checked against ggml's in kquant_weight_fits).
constexpr size_t kQ4KBytes = 2 + 2 + 12 + 128;        // d, dmin, scales, qs
constexpr size_t kQ5KBytes = 2 + 2 + 12 + 32 + 128;   // d, dmin, scales, qh, qs
constexpr size_t kQ6KBytes = 128 + 64 + 16 + 2;       // ql, qh, scales, d

// A quantised column: K values, then K / 32 scales, then per block of 32 the integer sums of
// its two halves as two int16 in one int32 (for Q6_K's offset), then K / 32 sums of the
// values times their block's scale (for Q4_K's and Q5_K's minimums).
size_t record_bytes(int64_t k) { return static_cast<size_t>(k) + sizeof(float) * static_cast<size_t>(3 * (k / 32)); }


#if defined(__x86_64__)

#define BF_KQUANT_PRODUCT __attribute__((target("avx2,fma,f16c")))

float half_at(const uint8_t* p) {
  ggml_fp16_t h;
  std::memcpy(&h, p, sizeof h);
  return ggml_fp16_to_fp32(h);
}

// Q4_K's and Q5_K's packed 6-bit scale and minimum of sub-block j.
void scale_min(int j, const uint8_t* q, uint8_t* d, uint8_t* m) {
  if (j < 4) {
    *d = q[j] & 63;
    *m = q[j + 4] & 63;
  } else {
    *d = static_cast<uint8_t>((q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4));
    *m = static_cast<uint8_t>((q[j + 4] >> 4) | ((q[j - 0] >> 6) << 4));
  }
}

BF_KQUANT_PRODUCT inline __m256i load32(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
BF_KQUANT_PRODUCT inline void store32(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// Two int16 in one int32 lane, lo first.
inline int32_t pair16(int lo, int hi) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(lo)) |
                              (static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16));
}

// One row: its K values as unsigned integers into q. Q4_K and Q5_K: per sub-block of 32 the
// scale a and minimum m, value = a · q - m, at a[s * kRows], m[s * kRows]. Q6_K, value =
// d · sc · (q - 32): per block of 256 its d at a[blk * kRows]; per sub-block of 16 its integer
// scale twice over (sc[s * kRows]), and per 32 values the two sub-blocks' -32 · sc side by side
// (off[j * kRows]), so that the offset is taken off in integers too.
BF_KQUANT_PRODUCT void unpack_row(ggml_type type, const uint8_t* row, int64_t K, uint8_t* q, float* a, float* m,
                                  int32_t* scs, int32_t* off) {
  const __m256i low4 = _mm256_set1_epi8(0x0F), bits45 = _mm256_set1_epi8(0x30), bit4 = _mm256_set1_epi8(0x10);
  for (int64_t blk = 0; blk < K / kSuper; ++blk) {
    uint8_t* qb = q + blk * kSuper;
    if (type == GGML_TYPE_Q6_K) {
      const uint8_t* b = row + blk * kQ6KBytes;
      const uint8_t* ql = b;
      const uint8_t* qh = b + 128;
      const auto* sc = reinterpret_cast<const int8_t*>(b + 192);
      const float d = half_at(b + 208);
      // Values l, l + 32, l + 64, l + 96 of each 128: the low and high nibbles of ql[l] and
      // ql[l + 32], with bit pairs 0-1, 2-3, 4-5, 6-7 of qh[l] above them.
      for (int n = 0; n < 2; ++n, ql += 64, qh += 32, qb += 128) {
        const __m256i lo = load32(ql), hi = load32(ql + 32), h = load32(qh);
        store32(qb, _mm256_or_si256(_mm256_and_si256(lo, low4), _mm256_and_si256(_mm256_slli_epi16(h, 4), bits45)));
        store32(qb + 32, _mm256_or_si256(_mm256_and_si256(hi, low4), _mm256_and_si256(_mm256_slli_epi16(h, 2), bits45)));
        store32(qb + 64, _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(lo, 4), low4), _mm256_and_si256(h, bits45)));
        store32(qb + 96, _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(hi, 4), low4),
                                         _mm256_and_si256(_mm256_srli_epi16(h, 2), bits45)));
      }
      a[blk * kRows] = d;
      for (int s = 0; s < 16; ++s) scs[(blk * 16 + s) * kRows] = pair16(sc[s], sc[s]);
      for (int j = 0; j < 8; ++j) off[(blk * 8 + j) * kRows] = pair16(-32 * sc[2 * j], -32 * sc[2 * j + 1]);
      continue;
    }
    const bool five = type == GGML_TYPE_Q5_K;
    const uint8_t* b = row + blk * (five ? kQ5KBytes : kQ4KBytes);
    const float d = half_at(b), dmin = half_at(b + 2);
    const uint8_t* scales = b + 4;
    const uint8_t* qh = b + 16;
    const uint8_t* qs = five ? b + 48 : b + 16;
    const __m256i h = five ? load32(qh) : _mm256_setzero_si256();
    for (int j = 0; j < 4; ++j, qs += 32) {
      const __m256i v = load32(qs);
      __m256i lo = _mm256_and_si256(v, low4), hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low4);
      if (five) {
        // Bit 2j of qh[l] above the low nibble, bit 2j + 1 above the high one.
        const __m256i lo_bit = _mm256_set1_epi8(static_cast<char>(1 << (2 * j)));
        const __m256i hi_bit = _mm256_set1_epi8(static_cast<char>(1 << (2 * j + 1)));
        lo = _mm256_or_si256(lo, _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(h, lo_bit), lo_bit), bit4));
        hi = _mm256_or_si256(hi, _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(h, hi_bit), hi_bit), bit4));
      }
      store32(qb + 64 * j, lo);
      store32(qb + 64 * j + 32, hi);
      for (int hf = 0; hf < 2; ++hf) {
        uint8_t sc = 0, mn = 0;
        scale_min(2 * j + hf, scales, &sc, &mn);
        a[(blk * 8 + 2 * j + hf) * kRows] = d * sc;
        m[(blk * 8 + 2 * j + hf) * kRows] = dmin * mn;
      }
    }
  }
}

struct Strip {
  std::vector<uint8_t> q;   // [K / 4][8 rows][4 values]
  std::vector<float> a, m;  // [sub-blocks][8 rows] (Q6_K: a [blocks of 256][8 rows])
  std::vector<int32_t> sc, off;  // Q6_K: [sub-blocks][8 rows], [blocks of 32][8 rows]
  std::vector<uint8_t> rows;  // [8 rows][K], before the interleave
};

int64_t sub_values(ggml_type type) { return type == GGML_TYPE_Q6_K ? 16 : 32; }

BF_KQUANT_PRODUCT void fill_strip(const ggml_tensor* w, int64_t strip, Strip* s) {
  const int64_t K = w->ne[0], subs = K / sub_values(w->type);
  s->q.resize(static_cast<size_t>(K * kRows));
  s->a.resize(static_cast<size_t>(subs * kRows));
  s->m.resize(static_cast<size_t>(subs * kRows));
  s->sc.resize(static_cast<size_t>(subs * kRows));
  s->off.resize(static_cast<size_t>(K / 32 * kRows));
  s->rows.resize(static_cast<size_t>(K * kRows));
  for (int64_t r = 0; r < kRows; ++r) {
    const auto* row = static_cast<const uint8_t*>(w->data) + (strip * kRows + r) * w->nb[1];
    unpack_row(w->type, row, K, s->rows.data() + r * K, s->a.data() + r, s->m.data() + r, s->sc.data() + r,
               s->off.data() + r);
  }
  // Each 32 values of the 8 rows are an 8 x 8 matrix of 4-value groups, transposed so that a
  // group's 8 rows lie side by side.
  const uint8_t* rs = s->rows.data();
  for (int64_t k0 = 0; k0 < K; k0 += 32) {
    __m256i r[8];
    for (int i = 0; i < 8; ++i) r[i] = load32(rs + i * K + k0);
    const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    uint8_t* out = s->q.data() + k0 * kRows;
    store32(out + 0 * 32, _mm256_permute2x128_si256(u0, u4, 0x20));
    store32(out + 1 * 32, _mm256_permute2x128_si256(u1, u5, 0x20));
    store32(out + 2 * 32, _mm256_permute2x128_si256(u2, u6, 0x20));
    store32(out + 3 * 32, _mm256_permute2x128_si256(u3, u7, 0x20));
    store32(out + 4 * 32, _mm256_permute2x128_si256(u0, u4, 0x31));
    store32(out + 5 * 32, _mm256_permute2x128_si256(u1, u5, 0x31));
    store32(out + 6 * 32, _mm256_permute2x128_si256(u2, u6, 0x31));
    store32(out + 7 * 32, _mm256_permute2x128_si256(u3, u7, 0x31));
  }
}

BF_KQUANT_PRODUCT inline int sum8(__m256i v) {
  __m128i h = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0x4E));
  h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0xB1));
  return _mm_cvtsi128_si32(h);
}

BF_KQUANT_PRODUCT inline __m256i rounded(__m256 a, __m256 scale, __m256i lo, __m256i hi) {
  return _mm256_min_epi32(_mm256_max_epi32(_mm256_cvtps_epi32(_mm256_mul_ps(a, scale)), lo), hi);
}

// Each thread quantises its share of the columns, 32 values at a time: the largest magnitude,
// the values times 127 over it rounded to the nearest integer (ties to even, as nearbyint),
// and the sums of each 16.
BF_KQUANT_PRODUCT void quantise_op(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* x = dst->src[0];
  const int64_t K = x->ne[0], cols = dst->ne[1];
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256i lo = _mm256_set1_epi32(-127), hi = _mm256_set1_epi32(127);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (int64_t c = cols * ith / nth; c < cols * (ith + 1) / nth; ++c) {
    const auto* xc = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + c * x->nb[1]);
    auto* rec = static_cast<uint8_t*>(dst->data) + c * dst->nb[1];
    float* s = reinterpret_cast<float*>(rec + K);
    auto* halves = reinterpret_cast<int32_t*>(s + K / 32);
    float* sy32 = s + 2 * (K / 32);
    for (int64_t j = 0; j < K / 32; ++j) {
      const float* v = xc + j * 32;
      const __m256 v0 = _mm256_loadu_ps(v), v1 = _mm256_loadu_ps(v + 8), v2 = _mm256_loadu_ps(v + 16),
                   v3 = _mm256_loadu_ps(v + 24);
      const __m256 m = _mm256_max_ps(_mm256_max_ps(_mm256_andnot_ps(sign, v0), _mm256_andnot_ps(sign, v1)),
                                     _mm256_max_ps(_mm256_andnot_ps(sign, v2), _mm256_andnot_ps(sign, v3)));
      const float amax = simd::hmax(m);
      const float d = amax / 127.0f, id = amax > 0 ? 127.0f / amax : 0.0f;
      const __m256 idv = _mm256_set1_ps(id);
      const __m256i q0 = rounded(v0, idv, lo, hi), q1 = rounded(v1, idv, lo, hi), q2 = rounded(v2, idv, lo, hi),
                    q3 = rounded(v3, idv, lo, hi);
      const int first = sum8(_mm256_add_epi32(q0, q1)), second = sum8(_mm256_add_epi32(q2, q3));
      // The packs interleave the 128-bit lanes; the permute puts the 32 values back in order.
      const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(q0, q1), _mm256_packs_epi32(q2, q3));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(rec + j * 32), _mm256_permutevar8x32_epi32(bytes, order));
      s[j] = d;
      halves[j] = pair16(first, second);
      sy32[j] = d * static_cast<float>(first + second);
    }
  }
}

// Groups of 4 values whose vpmaddubsw results can be summed in 16 bits: each pair is at most
// 2 · qmax · 127, and 32767 bounds their sum (Q6_K: 2, as tile_q6 sums them).
constexpr int run_of(ggml_type type) { return type == GGML_TYPE_Q4_K ? 8 : type == GGML_TYPE_Q5_K ? 4 : 2; }

// Columns a tile holds in registers: each takes a float sum and a 16-bit sum, and where a
// block's sums are widened more than once a 32-bit sum too, beside the weights, the block's
// scales and the constants. Q6_K's 4 keep two of their float sums on the stack, touched once
// per 32 values, and still ran ahead of 3 here.
constexpr int cols_of(ggml_type type) { return type == GGML_TYPE_Q4_K ? 5 : type == GGML_TYPE_Q6_K ? 4 : 3; }

// Q4_K and Q5_K (Q6_K takes tile_q6).
template <ggml_type T, int C>
BF_KQUANT_PRODUCT void tile(const Strip& s, int64_t K, const uint8_t* const* recs, const float* bias,
                            const float* const* res, float scale, float* const* out) {
  static_assert(T != GGML_TYPE_Q6_K);
  constexpr int64_t kSub = 32;
  constexpr int kGroups = static_cast<int>(kSub / 4), kRun = run_of(T);
  const __m256i ones = _mm256_set1_epi16(1);
  const int8_t* ys[C];
  const float* ss[C];
  const float* sys[C];
  __m256 acc[C];
  #pragma GCC unroll 5
  for (int c = 0; c < C; ++c) {
    ys[c] = reinterpret_cast<const int8_t*>(recs[c]);
    ss[c] = reinterpret_cast<const float*>(recs[c] + K);
    sys[c] = ss[c] + 2 * (K / 32);
    acc[c] = _mm256_setzero_ps();
  }
  const uint8_t* qp = s.q.data();
  for (int64_t sb = 0; sb < K / kSub; ++sb) {
    __m256i isum[C];
    #pragma GCC unroll 8
    for (int g0 = 0; g0 < kGroups; g0 += kRun) {
      __m256i p[C];
      #pragma GCC unroll 8
      for (int g = g0; g < g0 + kRun; ++g) {
        const int64_t k = sb * kSub + g * 4;
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qp + k * kRows));
        #pragma GCC unroll 5
        for (int c = 0; c < C; ++c) {
          int32_t four;
          std::memcpy(&four, ys[c] + k, sizeof four);
          const __m256i t = _mm256_maddubs_epi16(w, _mm256_set1_epi32(four));
          p[c] = g == g0 ? t : _mm256_add_epi16(p[c], t);
          // One running sum a column: left alone, the compiler regroups the adds into a
          // tree whose partial sums no longer fit in registers.
          __asm__("" : "+x"(p[c]));
        }
      }
      #pragma GCC unroll 5
      for (int c = 0; c < C; ++c) {
        const __m256i wide = _mm256_madd_epi16(p[c], ones);
        isum[c] = g0 == 0 ? wide : _mm256_add_epi32(isum[c], wide);
      }
    }
    const __m256 av = _mm256_loadu_ps(s.a.data() + sb * kRows), mv = _mm256_loadu_ps(s.m.data() + sb * kRows);
    #pragma GCC unroll 5
    for (int c = 0; c < C; ++c) {
      const __m256 t = _mm256_mul_ps(_mm256_cvtepi32_ps(isum[c]), _mm256_set1_ps(ss[c][sb * kSub / 32]));
      acc[c] = _mm256_fmadd_ps(t, av, acc[c]);
      acc[c] = _mm256_fnmadd_ps(mv, _mm256_set1_ps(sys[c][sb]), acc[c]);
    }
  }
  const __m256 bv = bias != nullptr ? _mm256_loadu_ps(bias) : _mm256_setzero_ps();
  const __m256 sv = _mm256_set1_ps(scale);
  #pragma GCC unroll 5
  for (int c = 0; c < C; ++c) {
    __m256 v = _mm256_add_ps(acc[c], bv);
    if (res != nullptr) v = _mm256_add_ps(_mm256_loadu_ps(res[c]), scale == 1.0f ? v : _mm256_mul_ps(v, sv));
    _mm256_storeu_ps(out[c], v);
  }
}

// Q6_K: each 16-bit sum is widened times its rows' integer scales, a block of 32 takes off its
// offset in integers (the two halves' sums times -32 · their scales) and goes to float once,
// times the rows' d and the column's scale: one float step per 32 values, not two per 16.
template <int C>
BF_KQUANT_PRODUCT void tile_q6(const Strip& s, int64_t K, const uint8_t* const* recs, const float* bias,
                               const float* const* res, float scale, float* const* out) {
  const int8_t* ys[C];
  const float* ss[C];
  const int32_t* hs[C];
  __m256 acc[C];
  #pragma GCC unroll 5
  for (int c = 0; c < C; ++c) {
    ys[c] = reinterpret_cast<const int8_t*>(recs[c]);
    ss[c] = reinterpret_cast<const float*>(recs[c] + K);
    hs[c] = reinterpret_cast<const int32_t*>(ss[c] + K / 32);
    acc[c] = _mm256_setzero_ps();
  }
  const uint8_t* qp = s.q.data();
  for (int64_t j = 0; j < K / 32; ++j) {
    __m256i isum[C];
    #pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) {  // runs of 8 values, two a sub-block of 16
      const __m256i scv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.sc.data() + (2 * j + r / 2) * kRows));
      __m256i p[C];
      #pragma GCC unroll 2
      for (int g = 0; g < 2; ++g) {
        const int64_t k = j * 32 + r * 8 + g * 4;
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qp + k * kRows));
        #pragma GCC unroll 5
        for (int c = 0; c < C; ++c) {
          int32_t four;
          std::memcpy(&four, ys[c] + k, sizeof four);
          const __m256i t = _mm256_maddubs_epi16(w, _mm256_set1_epi32(four));
          p[c] = g == 0 ? t : _mm256_add_epi16(p[c], t);
          __asm__("" : "+x"(p[c]));
        }
      }
      #pragma GCC unroll 5
      for (int c = 0; c < C; ++c) {
        const __m256i wide = _mm256_madd_epi16(p[c], scv);
        isum[c] = r == 0 ? wide : _mm256_add_epi32(isum[c], wide);
      }
    }
    const __m256i offv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.off.data() + j * kRows));
    const __m256 dv = _mm256_loadu_ps(s.a.data() + j / 8 * kRows);
    #pragma GCC unroll 5
    for (int c = 0; c < C; ++c) {
      const __m256i whole = _mm256_add_epi32(isum[c], _mm256_madd_epi16(offv, _mm256_set1_epi32(hs[c][j])));
      acc[c] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(whole), _mm256_mul_ps(dv, _mm256_set1_ps(ss[c][j])), acc[c]);
    }
  }
  const __m256 bv = bias != nullptr ? _mm256_loadu_ps(bias) : _mm256_setzero_ps();
  const __m256 sv = _mm256_set1_ps(scale);
  #pragma GCC unroll 5
  for (int c = 0; c < C; ++c) {
    __m256 v = _mm256_add_ps(acc[c], bv);
    if (res != nullptr) v = _mm256_add_ps(_mm256_loadu_ps(res[c]), scale == 1.0f ? v : _mm256_mul_ps(v, sv));
    _mm256_storeu_ps(out[c], v);
  }
}

template <ggml_type T>
BF_KQUANT_PRODUCT void product_task(ggml_tensor* dst, int64_t strip, int64_t c0, int64_t c1, const Strip& s) {
  const ggml_tensor* w = dst->src[0];
  const ggml_tensor* xq = dst->src[1];
  const ggml_tensor* b = dst->src[2];
  const ggml_tensor* r = dst->src[3];
  float scale = 1.0f;
  std::memcpy(&scale, &dst->op_params[kScaleParam], sizeof(float));
  const int64_t K = w->ne[0];
  const float* bias = b != nullptr ? static_cast<const float*>(b->data) + strip * kRows : nullptr;
  constexpr int kTile = cols_of(T);
  for (int64_t c = c0; c < c1; c += kTile) {
    const int n = static_cast<int>(std::min<int64_t>(kTile, c1 - c));
    const uint8_t* recs[kCols];
    const float* res[kCols];
    float* out[kCols];
    for (int i = 0; i < n; ++i) {
      recs[i] = static_cast<const uint8_t*>(xq->data) + (c + i) * xq->nb[1];
      out[i] = reinterpret_cast<float*>(static_cast<char*>(dst->data) + (c + i) * dst->nb[1]) + strip * kRows;
      if (r != nullptr)
        res[i] = reinterpret_cast<const float*>(static_cast<const char*>(r->data) + (c + i) * r->nb[1]) + strip * kRows;
    }
    const float* const* rp = r != nullptr ? res : nullptr;
    if constexpr (T == GGML_TYPE_Q6_K) {
      switch (n) {
        case 4: if constexpr (kTile >= 4) tile_q6<4>(s, K, recs, bias, rp, scale, out); break;
        case 3: tile_q6<3>(s, K, recs, bias, rp, scale, out); break;
        case 2: tile_q6<2>(s, K, recs, bias, rp, scale, out); break;
        default: tile_q6<1>(s, K, recs, bias, rp, scale, out); break;
      }
    } else {
      switch (n) {
        case 5: if constexpr (kTile >= 5) tile<T, 5>(s, K, recs, bias, rp, scale, out); break;
        case 4: if constexpr (kTile >= 4) tile<T, 4>(s, K, recs, bias, rp, scale, out); break;
        case 3: tile<T, 3>(s, K, recs, bias, rp, scale, out); break;
        case 2: tile<T, 2>(s, K, recs, bias, rp, scale, out); break;
        default: tile<T, 1>(s, K, recs, bias, rp, scale, out); break;
      }
    }
  }
}

#else

void quantise_op(ggml_tensor* dst, int ith, int nth, void*) { (void)dst, (void)ith, (void)nth; }

#endif

void product_op(ggml_tensor* dst, int, int nth, void*) {
#if defined(__x86_64__)
  const ggml_tensor* w = dst->src[0];
  const int64_t R = dst->ne[0], N = dst->ne[1] * dst->ne[2] * dst->ne[3];
  const int64_t strips = R / kRows, chunks = (N + kChunk - 1) / kChunk;
  // A task is a whole strip, but the last strips, one a thread, are cut into column parts:
  // threads that take whole strips to the end finish up to a strip's time apart and wait that
  // long at the step's end.
  const int64_t parts = std::min(chunks, kTailParts);
  const int64_t tail = parts > 1 ? std::min<int64_t>(strips, nth) : 0, head = strips - tail;
  const int64_t tasks = head + tail * parts;
  thread_local Strip strip;
  int64_t held = -1;
  SharedTasks shared(dst, nth);
  for (int64_t t; (t = shared.next()) < tasks;) {
    const int64_t st = t < head ? t : head + (t - head) / parts;
    const int64_t part = t < head ? 0 : (t - head) % parts, of = t < head ? 1 : parts;
    if (st != held) {
      fill_strip(w, st, &strip);
      held = st;
    }
    const int64_t c0 = chunks * part / of * kChunk, c1 = std::min(N, chunks * (part + 1) / of * kChunk);
    for (int64_t c = c0; c < c1; c += kChunk) {
      const int64_t e = std::min(c1, c + kChunk);
      switch (w->type) {
        case GGML_TYPE_Q4_K: product_task<GGML_TYPE_Q4_K>(dst, st, c, e, strip); break;
        case GGML_TYPE_Q5_K: product_task<GGML_TYPE_Q5_K>(dst, st, c, e, strip); break;
        default: product_task<GGML_TYPE_Q6_K>(dst, st, c, e, strip); break;
      }
    }
  }
#else
  (void)dst, (void)nth;
#endif
}

size_t block_bytes(ggml_type type) {
  switch (type) {
    case GGML_TYPE_Q4_K: return kQ4KBytes;
    case GGML_TYPE_Q5_K: return kQ5KBytes;
    case GGML_TYPE_Q6_K: return kQ6KBytes;
    default: return 0;
  }
}

}  // namespace

bool kquant_product_available() { return float_product_available(); }

bool kquant_weight_fits(const ggml_tensor* w) {
  // An extra buffer type (a repacking one) holds its own layout, which only ggml reads.
  const ggml_tensor* base = w->view_src != nullptr ? w->view_src : w;
  if (base->buffer != nullptr) {
    ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (cpu == nullptr || ggml_backend_buffer_get_type(base->buffer) != ggml_backend_dev_buffer_type(cpu)) return false;
  }
  const size_t bytes = block_bytes(w->type);
  return bytes != 0 && bytes == ggml_type_size(w->type) && ggml_blck_size(w->type) == kSuper && w->ne[0] > 0 &&
         w->ne[0] % kSuper == 0 && w->ne[1] > 0 && w->ne[1] % kRows == 0 && w->ne[2] == 1 && w->ne[3] == 1 &&
         w->nb[0] == bytes && w->nb[1] == ggml_row_size(w->type, w->ne[0]);
}

ggml_tensor* kquant_weight_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b,
                                   ggml_tensor* residual, float scale) {
  if (!kquant_product_available() || !kquant_weight_fits(w)) return nullptr;
  if (x->type != GGML_TYPE_F32 || x->ne[0] != w->ne[0] || !equally_spaced_columns(x)) return nullptr;
  if (b != nullptr && !f32_vector_of(b, w->ne[1])) return nullptr;
  if (residual != nullptr && !residual_fits(residual, w, x)) return nullptr;
  const int64_t cols = x->ne[1] * x->ne[2] * x->ne[3];
  if (cols < kMinColumns) return nullptr;
  ggml_tensor* xargs[] = {x};
  ggml_tensor* xq = ggml_custom_4d(ctx, GGML_TYPE_I8, static_cast<int64_t>(record_bytes(w->ne[0])), cols, 1, 1, xargs,
                                   1, quantise_op, GGML_N_TASKS_MAX, nullptr);
  ggml_tensor* args[] = {w, xq, b, residual};
  const int n_args = residual != nullptr ? 4 : b != nullptr ? 3 : 2;
  ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args, n_args,
                                  product_op, GGML_N_TASKS_MAX, nullptr);
  std::memcpy(&y->op_params[kScaleParam], &scale, sizeof(float));
  return y;
}

}  // namespace transcribe
