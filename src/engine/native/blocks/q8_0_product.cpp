// The AVX2 Q8_0 product. Without VNNI the int8 steps at hand are vpmaddubsw (unsigned by
// signed bytes, pairs into 16 bits) and vpmaddwd (16-bit pairs into 32 bits). Signed bytes
// by signed bytes through vpmaddubsw need a vpsignb per product to move x's sign onto the
// weight, and on this kind of core that sign step runs on the multipliers' ports; so the
// values go as 16 bits instead: the activations are quantised straight to int16, the
// weights widened by vpmovsxbw as they are loaded (the widening rides on the load, not on a
// multiplier), and each vpmaddwd multiplies 8 rows by 2 consecutive k and adds the pair
// into 32 bits, exactly (2 * 127 * 127 fits with room). One register holds 8 weight rows by
// 2 k, so a broadcast of 2 activation values feeds 8 rows at once, and each 32-value block
// ends with one float step per 8 rows and column (not one per row-column pair as in ggml's
// Q8_0 path).
//
// With AVX-512 VNNI, vpdpbusd multiplies unsigned by signed bytes and sums each 4 into 32
// bits in one step, 16 rows a register. A sign step per product would cost as much as the
// product itself, so the weights go unsigned (w + 128) and each block's sum loses 128 times
// the block's activation sum, which the quantisation stores beside the block: the integer
// result is exact. The 4 activation bytes are the broadcast side, so they are read straight
// from memory.
//
// The weights are ggml's plain Q8_0 rows; each thread regroups a strip of rows into its
// kernel's layout in its own scratch once and reuses it over a chunk of columns. On AVX2 a
// product of one or two columns reads the rows as they lie instead (row_product).
#include "engine/native/blocks/q8_0_product.hpp"

#include "engine/native/blocks/avx512_warnings.hpp"
#include "engine/native/blocks/float_product.hpp"

#include <ggml-backend.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "engine/native/blocks/fused_layer_norm.hpp"
#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/blocks/kquant_step_product.hpp"
#include "engine/native/blocks/simd_exp.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace transcribe {
namespace {

constexpr int64_t kBlock = kQ8_0Block;
// A tile of 2 groups of 8 rows by 6 columns keeps its 12 sums, 2 weight registers, the
// broadcast and the product in the 16 registers over a block; its accumulators wait in memory.
// The unsigned form's tile stays at 3 columns: it widens nothing, and at 5 (its ones for
// vpmaddwd take the last register) or 6 (the ones read from memory) it ran 5-8 % behind.
constexpr int kGroups = 2;
constexpr int64_t kTileRows = 8 * kGroups;
constexpr int64_t kTileCols = 6;
constexpr int64_t kUnsignedTileCols = 3;
// A strip's block in the kernel's layout: each group's 256 bytes, then the strip's 16 row
// scales as F16. That is as many bytes as its 16 plain rows' block, so a weight can be held so
// in place.
constexpr size_t kStripBlockBytes = kGroups * 256 + kTileRows * sizeof(ggml_fp16_t);
static_assert(kStripBlockBytes == kTileRows * kQ8_0BlockBytes);
// Strips a thread regroups and keeps at once, and the bytes of quantised columns it works
// them over before the next columns: together they fit in a core's L2 (512 KB here).
constexpr int64_t kBandStrips = 4;
constexpr size_t kChunkBytes = 192 * 1024;

// Columns of cb bytes a band is worked over at a time: whole tiles of `tile` columns, from
// about 12 to about 96.
int64_t band_chunk_cols(size_t cb, int64_t tile) {
  const int64_t fit = static_cast<int64_t>(kChunkBytes / cb);
  return std::clamp<int64_t>(fit, 12, 96) / tile * tile;
}

// Column parts each of the last strips splits into, at most, when threads claim strips.
constexpr int64_t kTailParts = 4;

// Runs body(task, next) for this thread's tasks, task = strip * chunks + chunk, where next is
// the task this thread runs after it (-1 if none), so that a body can fetch its strip early.
// Without a counter, a fixed share; with one, strips claimed from it as each thread gets to
// them, so that a thread the system holds back delays only the strip it holds, not the
// product's end. The last strips, one a thread, are claimed in column parts: threads that
// claim whole strips to the end finish up to a strip's time apart (an eighth of a product's
// time at 8 threads, on the products with 32 strips), and wait that long at the barrier after
// it. A part costs its thread the strip's regroup again, a few percent of the part's time.
// With `claim_ahead` (one chunk of columns, a strip over in a few tiles, too soon for the
// memory to keep up with its first), each thread claims its next strip one ahead, so that it
// can be fetched while this one is worked.
template <typename Body>
void run_tasks(int64_t strips, int64_t chunks, int ith, int nth, std::atomic<int64_t>* next, bool claim_ahead,
               Body&& body) {
  if (next == nullptr) {
    const int64_t tasks = strips * chunks;
    for (int64_t t = tasks * ith / nth, t1 = tasks * (ith + 1) / nth; t < t1; ++t) body(t, t + 1 < t1 ? t + 1 : -1);
    return;
  }
  if (claim_ahead && chunks == 1) {
    auto claim = [&] {
      const int64_t u = next->fetch_add(1, std::memory_order_relaxed);
      return u < strips ? u : -1;
    };
    for (int64_t u = claim(); u >= 0;) {
      const int64_t v = claim();
      body(u, v);
      u = v;
    }
    return;
  }
  const int64_t parts = std::min(chunks, kTailParts);
  const int64_t tail = parts > 1 ? std::min<int64_t>(strips, nth) : 0;
  const int64_t head = strips - tail, claims = head + tail * parts;
  for (int64_t u; (u = next->fetch_add(1, std::memory_order_relaxed)) < claims;) {
    const int64_t si = u < head ? u : head + (u - head) / parts;
    const int64_t part = u < head ? 0 : (u - head) % parts, of = u < head ? 1 : parts;
    const int64_t c0 = chunks * part / of, c1 = chunks * (part + 1) / of;
    for (int64_t ci = c0; ci < c1; ++ci) body(si * chunks + ci, ci + 1 < c1 ? si * chunks + ci + 1 : -1);
  }
}

// One quantised column: per block 32 values as int16, then one float scale per block.
size_t column_bytes(int64_t k) {
  const size_t nb = static_cast<size_t>(k / kBlock);
  return (nb * 64 + nb * 4 + 63) / 64 * 64;
}

// A strip in the kernel's layout: per block, per group of 8 rows, 16 steps of [row 0..7][2 k]
// (256 bytes; for unsigned activations 8 steps of [row 0..7][4 k]), then the block's 16 row
// scales as F16 (kStripBlockBytes a block); the rows' biases, zero past the last row, so that
// a partial strip's loads stay inside; for offset activations, the offset times each row's sum,
// zero past the last row. The blocks lie in the thread's scratch, or where a weight held in the
// layout keeps them.
struct Strip {
  const int8_t* q = nullptr;  // nb * kStripBlockBytes
  std::vector<int8_t> scratch;
  alignas(32) float bias[kTileRows];
  alignas(32) float offset[kTileRows];
  float own_offset = 0.0f;  // set: the offset terms are made by the tile itself
  const int8_t* ahead = nullptr;  // the held strip the thread works next, fetched over this one
};

// The offset form's row terms of each weight held in the unsigned layout, made once when it is
// regrouped (weights do not change after load), keyed by where its rows lie: a strip then
// reads its 16 terms instead of making them over its blocks at every product. A later regroup
// at the same place makes them again; a product whose rows are not found makes its own.
struct HeldTerms {
  int64_t rows = 0, k = 0;
  std::vector<float> terms;  // kQ8_0SiluOffset times each row's sum, as held_strip makes it
};

std::shared_mutex& held_terms_mutex() {
  static std::shared_mutex m;
  return m;
}

std::unordered_map<const void*, HeldTerms>& held_terms_map() {
  static std::unordered_map<const void*, HeldTerms> map;
  return map;
}

// The terms made for rows of k values at w; null when none were.
const float* held_terms_of(const void* w, int64_t rows, int64_t k) {
  std::shared_lock lock(held_terms_mutex());
  const auto& map = held_terms_map();
  const auto it = map.find(w);
  return it != map.end() && it->second.rows == rows && it->second.k == k ? it->second.terms.data() : nullptr;
}

#if defined(__x86_64__)

#define BF_AVX2 __attribute__((target("avx2,fma,f16c")))

// One column for unsigned activations: per block its 32 values as bytes, then one float
// scale per block.
size_t unsigned_column_bytes(int64_t k) {
  const size_t nb = static_cast<size_t>(k / kBlock);
  return (nb * 32 + nb * 4 + 63) / 64 * 64;
}

// dst = residual + scale * dst for rows [row0, row0 + live) of columns [c0, c0 + n), while
// the tile's results are still in cache. Eight rows a step; without FMA in the target, so that
// the multiply and the add round apart, as the separate steps would.
__attribute__((target("avx2"))) void add_residual(const ProductResidual* r, float* dst, size_t dst_stride,
                                                  int64_t row0, int64_t live, int64_t c0, int n) {
  if (r == nullptr) return;
  const float scale = r->scale;
  const __m256 s = _mm256_set1_ps(scale);
  for (int c = 0; c < n; ++c) {
    float* o = reinterpret_cast<float*>(reinterpret_cast<char*>(dst) + static_cast<size_t>(c0 + c) * dst_stride) + row0;
    const float* x =
        reinterpret_cast<const float*>(reinterpret_cast<const char*>(r->values) + static_cast<size_t>(c0 + c) * r->stride) +
        row0;
    int64_t i = 0;
    for (; i + 8 <= live; i += 8)
      _mm256_storeu_ps(o + i, _mm256_add_ps(_mm256_loadu_ps(x + i), _mm256_mul_ps(_mm256_loadu_ps(o + i), s)));
    for (; i < live; ++i) o[i] = x[i] + o[i] * scale;
  }
}

BF_AVX2 float half_to_float(uint16_t h) { return _cvtsh_ss(h); }
BF_AVX2 uint16_t float_to_half(float f) { return _cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT); }

// The offset form's row terms, eight rows a register, as the strip's regroup and the row
// product both make them: over the blocks in order, the block's scale times the sum of its
// values, added up in float.
BF_AVX2 __attribute__((always_inline)) inline __m256 add_block_sums(__m256 sum, __m256 scale, __m256i values) {
  return _mm256_fmadd_ps(scale, _mm256_cvtepi32_ps(values), sum);
}

// One block of 32 values as ggml quantises a Q8_0 block: the scale max/127 kept as FP16,
// values x * 127/max rounded to nearest, as 32-bit integers. With an offset, the block of
// max(x + offset, 0) instead.
BF_AVX2 float quantize_block(const float* xb, __m256i (&iv)[4], float offset = 0.0f) {
  const __m256 sign_bit = _mm256_set1_ps(-0.0f);
  __m256 v[4];
  __m256 amax = _mm256_setzero_ps();
  for (int i = 0; i < 4; ++i) {
    v[i] = _mm256_loadu_ps(xb + 8 * i);
    if (offset != 0.0f) v[i] = _mm256_max_ps(_mm256_add_ps(v[i], _mm256_set1_ps(offset)), _mm256_setzero_ps());
    amax = _mm256_max_ps(amax, _mm256_andnot_ps(sign_bit, v[i]));
  }
  __m128 m = _mm_max_ps(_mm256_extractf128_ps(amax, 1), _mm256_castps256_ps128(amax));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  m = _mm_max_ss(m, _mm_movehdup_ps(m));
  const float max_abs = _mm_cvtss_f32(m);
  const __m256 mul = _mm256_set1_ps(max_abs != 0.0f ? 127.0f / max_abs : 0.0f);
  for (int i = 0; i < 4; ++i)
    iv[i] = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(v[i], mul), _MM_ROUND_NEAREST | _MM_FROUND_NO_EXC));
  return half_to_float(float_to_half(max_abs / 127.0f));
}

// Block b of a column of nb blocks (its values at b * 64, its scale after all of them) from the
// 32 values at xb.
BF_AVX2 void quantize_column_block(const float* xb, int64_t b, int64_t nb, uint8_t* out) {
  __m256i iv[4];
  reinterpret_cast<float*>(out + nb * 64)[b] = quantize_block(xb, iv);
  // Pack 32 int32 into 32 int16 in order (the packs work per 128-bit lane; the permute
  // puts the lanes back).
  const __m256i lo = _mm256_permute4x64_epi64(_mm256_packs_epi32(iv[0], iv[1]), 0xd8);
  const __m256i hi = _mm256_permute4x64_epi64(_mm256_packs_epi32(iv[2], iv[3]), 0xd8);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + b * 64), lo);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + b * 64 + 32), hi);
}

// As quantize_column_block, the values as bytes: a negative value is quantised as zero (the
// unsigned pack's saturation), the scale still of the block's largest magnitude, as ggml's.
// With an offset, the values x + offset (a value that still falls below zero as zero).
BF_AVX2 void quantize_column_unsigned_block(const float* xb, int64_t b, int64_t nb, uint8_t* out, float offset) {
  __m256i iv[4];
  reinterpret_cast<float*>(out + nb * 32)[b] = quantize_block(xb, iv, offset);
  // 32 int32 into 32 bytes in order: the packs work per 128-bit lane, the permute puts the
  // four-byte pieces back.
  const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(iv[0], iv[1]), _mm256_packs_epi32(iv[2], iv[3]));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + b * 32),
                      _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}

// Blocks [b0, b1) of columns [c0, c0 + n) of x (nb blocks a column, column c at x + c * stride
// bytes) quantised into q in the layout of `form`, one of the AVX2 forms: whole columns for a
// quantisation step, or a product's results a few blocks at a time while they are in cache.
BF_AVX2 void quantize_blocks(const float* x, size_t stride, int64_t nb, int64_t b0, int64_t b1, int64_t c0, int64_t n,
                             Q8_0Kernel form, uint8_t* q) {
  const bool unsigned_form = form == Q8_0Kernel::avx2_unsigned || form == Q8_0Kernel::avx2_offset;
  const float offset = form == Q8_0Kernel::avx2_offset ? kQ8_0SiluOffset : 0.0f;
  const size_t qcb = q8_0_activation_bytes(nb * kBlock, 1, form);
  for (int64_t c = c0; c < c0 + n; ++c) {
    const float* col = reinterpret_cast<const float*>(reinterpret_cast<const char*>(x) + static_cast<size_t>(c) * stride);
    uint8_t* qc = q + static_cast<size_t>(c) * qcb;
    for (int64_t b = b0; b < b1; ++b) {
      if (unsigned_form)
        quantize_column_unsigned_block(col + b * kBlock, b, nb, qc, offset);
      else
        quantize_column_block(col + b * kBlock, b, nb, qc);
    }
  }
}

// The eight rows' sums of p[0..7] (8 lanes each), in one register, row i in lane i.
BF_AVX2 __attribute__((always_inline)) inline __m256i row_sums(const __m256i (&p)[8]) {
  const __m256i a01 = _mm256_hadd_epi32(p[0], p[1]), a23 = _mm256_hadd_epi32(p[2], p[3]);
  const __m256i a45 = _mm256_hadd_epi32(p[4], p[5]), a67 = _mm256_hadd_epi32(p[6], p[7]);
  const __m256i b0 = _mm256_hadd_epi32(a01, a23), b1 = _mm256_hadd_epi32(a45, a67);
  return _mm256_add_epi32(_mm256_permute2x128_si256(b0, b1, 0x20), _mm256_permute2x128_si256(b0, b1, 0x31));
}

// Each group's block is a transpose of 8 rows by 16 two-byte pieces: each row's 32 values go
// in one register (pieces 0-7 in the low lane, 8-15 in the high one), and three rounds of
// unpacks, which work per lane, transpose both halves at once, so that register j ends
// holding piece j (low lane) and piece j + 8 (high lane) of rows 0..7 in order. For unsigned
// activations, a transpose of 8 rows by 8 four-byte pieces: two rounds of unpacks within the
// lanes, then a lane swap, so that register j holds piece j of rows 0..7 in order.
// With an offset, each row's sum (over its blocks, the scale times the sum of the block's
// values, in float) times the offset as well: a row a lane, so the rows' chains of additions
// run side by side (one after another, they cost more than the regroup itself).
template <bool Unsigned>
BF_AVX2 __m256 regroup_group(const uint8_t* const* row, const size_t* step, int64_t nb, int g, bool sums, int8_t* out) {
  // The group's rows' sums for the offset, a row a lane.
  __m256 wsum = _mm256_setzero_ps();
  for (int64_t b = 0; b < nb; ++b) {
    __m256i v[8];
    uint16_t hs[8];
    for (int r = 0; r < 8; ++r) {
      const uint8_t* blk = row[r] + static_cast<size_t>(b) * step[r];
      std::memcpy(&hs[r], blk, 2);
      v[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 2));
    }
    int8_t* block = out + static_cast<size_t>(b) * kStripBlockBytes;
    std::memcpy(block + kGroups * 256 + g * 16, hs, sizeof hs);
    if (sums) {
      const __m256 wd = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(hs)));
      const __m256i ones16 = _mm256_set1_epi16(1), ones8 = _mm256_set1_epi8(1);
      __m256i q[8];
      for (int r = 0; r < 8; ++r) q[r] = _mm256_madd_epi16(_mm256_maddubs_epi16(ones8, v[r]), ones16);
      wsum = add_block_sums(wsum, wd, row_sums(q));
    }
    int8_t* dst = block + g * 256;
    if constexpr (Unsigned) {
      __m256i t[8], u[8];
      for (int i = 0; i < 4; ++i) {
        t[2 * i] = _mm256_unpacklo_epi32(v[2 * i], v[2 * i + 1]);
        t[2 * i + 1] = _mm256_unpackhi_epi32(v[2 * i], v[2 * i + 1]);
      }
      // u[4h + j]: piece j (low lane) and j + 4 (high lane) of rows 4h..4h+3.
      for (int h = 0; h < 2; ++h)
        for (int j = 0; j < 2; ++j) {
          u[4 * h + 2 * j] = _mm256_unpacklo_epi64(t[4 * h + j], t[4 * h + j + 2]);
          u[4 * h + 2 * j + 1] = _mm256_unpackhi_epi64(t[4 * h + j], t[4 * h + j + 2]);
        }
      for (int j = 0; j < 4; ++j) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + j * 32), _mm256_permute2x128_si256(u[j], u[j + 4], 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + (j + 4) * 32),
                            _mm256_permute2x128_si256(u[j], u[j + 4], 0x31));
      }
    } else {
      __m256i t[8], u[8];
      for (int i = 0; i < 4; ++i) {
        t[2 * i] = _mm256_unpacklo_epi16(v[2 * i], v[2 * i + 1]);
        t[2 * i + 1] = _mm256_unpackhi_epi16(v[2 * i], v[2 * i + 1]);
      }
      for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) {
          u[4 * i + 2 * j] = _mm256_unpacklo_epi32(t[4 * i + j], t[4 * i + j + 2]);
          u[4 * i + 2 * j + 1] = _mm256_unpackhi_epi32(t[4 * i + j], t[4 * i + j + 2]);
        }
      for (int j = 0; j < 4; ++j) {
        const __m256i lo = _mm256_unpacklo_epi64(u[j], u[j + 4]), hi = _mm256_unpackhi_epi64(u[j], u[j + 4]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (2 * j) * 16), _mm256_castsi256_si128(lo));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (2 * j + 1) * 16), _mm256_castsi256_si128(hi));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (2 * j + 8) * 16), _mm256_extracti128_si256(lo, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (2 * j + 9) * 16), _mm256_extracti128_si256(hi, 1));
      }
    }
  }
  return wsum;
}

// The strip's biases from row `first` on, `live` of them, zero past them.
void strip_bias(const float* bias, int64_t live, Strip* s) {
  for (int64_t r = 0; r < kTileRows; ++r) s->bias[r] = bias != nullptr && r < live ? bias[r] : 0.0f;
}

// The strip of `live` rows from `first` (rows w_stride bytes apart; bias, when set, at its first
// row's) into the thread's scratch, rows past them as zeros.
template <bool Unsigned>
BF_AVX2 void regroup(const uint8_t* first, size_t w_stride, int64_t live, int64_t nb, const float* bias, float offset,
                     Strip* s) {
  s->scratch.resize(static_cast<size_t>(nb) * kStripBlockBytes);
  s->q = s->scratch.data();
  strip_bias(bias, live, s);
  // A row past the matrix reads a block of zeros: a zero scale and zero values.
  alignas(32) static const uint8_t kZeroBlock[kQ8_0BlockBytes] = {};
  for (int g = 0; g < kGroups; ++g) {
    const uint8_t* row[8];
    size_t step[8];
    for (int r = 0; r < 8; ++r) {
      const int64_t at = g * 8 + r;
      row[r] = at < live ? first + static_cast<size_t>(at) * w_stride : kZeroBlock;
      step[r] = at < live ? kQ8_0BlockBytes : 0;
    }
    const __m256 wsum = regroup_group<Unsigned>(row, step, nb, g, offset != 0.0f, s->scratch.data());
    _mm256_store_ps(s->offset + g * 8, _mm256_mul_ps(_mm256_set1_ps(offset), wsum));
  }
}

// Group g's 8 row scales of a strip block in the kernel's layout, as floats.
BF_AVX2 __attribute__((always_inline)) inline __m256 group_scales(const int8_t* block, int g) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + kGroups * 256 + g * 16)));
}

// A whole strip of a weight held in the kernel's layout, read where it lies; its biases and,
// for offset activations (the unsigned layout), its rows' terms as regroup makes them: the
// same integer sums of each row's block, each row in its own lane already.
BF_AVX2 void held_strip(const uint8_t* first, int64_t nb, const float* bias, float offset, Strip* s) {
  s->q = reinterpret_cast<const int8_t*>(first);
  strip_bias(bias, kTileRows, s);
  const __m256i ones16 = _mm256_set1_epi16(1), ones8 = _mm256_set1_epi8(1);
  // Both groups' terms in one pass over the blocks, each group's added up in block order.
  __m256 wsum[kGroups] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
  if (offset != 0.0f)
    for (int64_t b = 0; b < nb; ++b) {
      const int8_t* block = s->q + static_cast<size_t>(b) * kStripBlockBytes;
      for (int g = 0; g < kGroups; ++g) {
        __m256i sum = _mm256_setzero_si256();
        for (int st = 0; st < 8; ++st)
          sum = _mm256_add_epi32(
              sum, _mm256_madd_epi16(_mm256_maddubs_epi16(ones8, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(
                                                                     block + g * 256 + st * 32))),
                                     ones16));
        wsum[g] = add_block_sums(wsum[g], group_scales(block, g), sum);
      }
    }
  for (int g = 0; g < kGroups; ++g) _mm256_store_ps(s->offset + g * 8, _mm256_mul_ps(_mm256_set1_ps(offset), wsum[g]));
}

// Makes and keeps the terms of rows held in the unsigned layout, strip by strip as held_strip
// makes them for a product.
void keep_held_terms(const void* w, int64_t rows, int64_t k) {
  const int64_t nb = k / kBlock;
  HeldTerms h{rows, k, std::vector<float>(static_cast<size_t>(rows))};
  Strip s;
  for (int64_t row0 = 0; row0 < rows; row0 += kTileRows) {
    held_strip(static_cast<const uint8_t*>(w) + static_cast<size_t>(row0 * nb) * kQ8_0BlockBytes, nb, nullptr,
               kQ8_0SiluOffset, &s);
    std::copy(s.offset, s.offset + kTileRows, h.terms.begin() + row0);
  }
  std::unique_lock lock(held_terms_mutex());
  held_terms_map()[w] = std::move(h);
}

// Where row r's value k of block b lies in a strip block of the kernel's layout (its scale at
// kGroups * 256 + 2 r): each step holds 2 k (signed form) or 4 k (unsigned form) of the
// group's 8 rows.
size_t held_value_at(bool unsigned_layout, int r, int k) {
  const int g = r / 8, i = r % 8;
  return static_cast<size_t>(g * 256 + (unsigned_layout ? (k / 4) * 32 + i * 4 + k % 4 : (k / 2) * 16 + i * 2 + k % 2));
}

// The strip's 16 plain rows (nb blocks each, one after another in `rows`) back from a strip
// held in the other form's layout, for a product whose activations are of the other form.
void plain_rows_of(const int8_t* held, bool unsigned_layout, int64_t nb, uint8_t* rows) {
  const size_t row_bytes = static_cast<size_t>(nb) * kQ8_0BlockBytes;
  for (int64_t b = 0; b < nb; ++b) {
    const int8_t* block = held + static_cast<size_t>(b) * kStripBlockBytes;
    for (int r = 0; r < kTileRows; ++r) {
      uint8_t* out = rows + static_cast<size_t>(r) * row_bytes + static_cast<size_t>(b) * kQ8_0BlockBytes;
      std::memcpy(out, block + kGroups * 256 + 2 * r, 2);
      for (int k = 0; k < kBlock; ++k) out[2 + k] = static_cast<uint8_t>(block[held_value_at(unsigned_layout, r, k)]);
    }
  }
}

// Each strip of 16 rows (w_stride the rows' own bytes), copied aside, written back over itself
// in the layout of the form.
template <bool Unsigned>
BF_AVX2 void avx2_regroup_in_place(uint8_t* w, size_t w_stride, int64_t rows, int64_t nb) {
  std::vector<uint8_t> copy(kTileRows * w_stride);
  for (int64_t s0 = 0; s0 < rows; s0 += kTileRows) {
    uint8_t* strip = w + static_cast<size_t>(s0) * w_stride;
    std::memcpy(copy.data(), strip, copy.size());
    for (int g = 0; g < kGroups; ++g) {
      const uint8_t* row[8];
      size_t step[8];
      for (int r = 0; r < 8; ++r) {
        row[r] = copy.data() + static_cast<size_t>(g * 8 + r) * w_stride;
        step[r] = kQ8_0BlockBytes;
      }
      regroup_group<Unsigned>(row, step, nb, g, false, reinterpret_cast<int8_t*>(strip));
    }
  }
}

// Block b of the strip a thread works next (blocks kStripBlockBytes apart) into L1, a block
// of this strip's at a time, for products that do too little with each block for the memory
// to keep up.
BF_AVX2 __attribute__((always_inline)) inline void fetch_block(const int8_t* ahead, int64_t b) {
  const char* at = reinterpret_cast<const char*>(ahead + static_cast<size_t>(b) * kStripBlockBytes);
  for (size_t i = 0; i < kStripBlockBytes; i += 64) _mm_prefetch(at + i, _MM_HINT_T0);
  _mm_prefetch(at + kStripBlockBytes - 1, _MM_HINT_T0);
}

// Block b's integer sums into acc, each scaled by its rows' (F16, after the block's groups) and
// its column's block scales; a column's scales follow its values (`scales_at` bytes in). Both
// accumulate forms end each block so.
template <int G, int C>
BF_AVX2 __attribute__((always_inline)) inline void scale_block(const int8_t* wb, int64_t b, int64_t scales_at,
                                                               const uint8_t* const* cols, const __m256i (&sum)[G][C],
                                                               __m256 (&acc)[G][C]) {
  #pragma GCC unroll 8
  for (int g = 0; g < G; ++g) {
    const __m256 wd = group_scales(wb, g);
    #pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
      const float* xd = reinterpret_cast<const float*>(cols[c] + scales_at);
      const __m256 d = _mm256_mul_ps(wd, _mm256_broadcast_ss(xd + b));
      acc[g][c] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sum[g][c]), d, acc[g][c]);
    }
  }
}

// The sums of G groups of 8 rows by C columns over the whole of k into acc.
template <int G, int C>
BF_AVX2 void accumulate(const int8_t* wq, int64_t nb, const uint8_t* const* cols,
                        __m256 (&acc)[G][C], const int8_t* ahead = nullptr) {
  #pragma GCC unroll 8
  for (int g = 0; g < G; ++g)
    #pragma GCC unroll 8
    for (int c = 0; c < C; ++c) acc[g][c] = _mm256_setzero_ps();
  for (int64_t b = 0; b < nb; ++b) {
    const int8_t* wb = wq + static_cast<size_t>(b) * kStripBlockBytes;
    if (ahead != nullptr) fetch_block(ahead, b);
    __m256i sum[G][C];
    #pragma GCC unroll 8
    for (int g = 0; g < G; ++g)
      #pragma GCC unroll 8
      for (int c = 0; c < C; ++c) sum[g][c] = _mm256_setzero_si256();
    #pragma GCC unroll 2
    for (int st = 0; st < 16; ++st) {
      __m256i wv[G];
      #pragma GCC unroll 8
      for (int g = 0; g < G; ++g)
        wv[g] = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wb + g * 256 + st * 16)));
      #pragma GCC unroll 8
      for (int c = 0; c < C; ++c) {
        int32_t xs;
        std::memcpy(&xs, cols[c] + b * 64 + st * 4, 4);
        const __m256i vs = _mm256_set1_epi32(xs);
        #pragma GCC unroll 8
        for (int g = 0; g < G; ++g) sum[g][c] = _mm256_add_epi32(sum[g][c], _mm256_madd_epi16(wv[g], vs));
      }
    }
    scale_block<G, C>(wb, b, nb * 64, cols, sum, acc);
  }
}

// The same sums for unsigned activations: per block, per group of 8 rows, 8 steps of
// [row 0..7][4 k] as the weights' bytes (256 bytes); the columns hold 32 bytes a block. Each
// vpmaddubsw multiplies the 4 activation bytes (unsigned, at most 127) by 8 rows' 4 weights
// and sums pairs into 16 bits (2 * 127 * 128 fits: nothing saturates), vpmaddwd the pairs
// into 32 bits.
// With `wsum`, also each row's term for offset activations (in the lane of its row), as
// held_strip makes them: read in the same pass, for products of too few columns to share a
// pass of their own.
template <int G, int C>
BF_AVX2 void accumulate_unsigned(const int8_t* wq, int64_t nb, const uint8_t* const* cols,
                                 __m256 (&acc)[G][C], __m256 (*wsum)[G] = nullptr, const int8_t* ahead = nullptr) {
  #pragma GCC unroll 8
  for (int g = 0; g < G; ++g)
    #pragma GCC unroll 8
    for (int c = 0; c < C; ++c) acc[g][c] = _mm256_setzero_ps();
  const __m256i ones = _mm256_set1_epi16(1), ones8 = _mm256_set1_epi8(1);
  if (wsum != nullptr)
    for (int g = 0; g < G; ++g) (*wsum)[g] = _mm256_setzero_ps();
  for (int64_t b = 0; b < nb; ++b) {
    const int8_t* wb = wq + static_cast<size_t>(b) * kStripBlockBytes;
    if (ahead != nullptr) fetch_block(ahead, b);
    __m256i sum[G][C], rows[G];
    #pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      rows[g] = _mm256_setzero_si256();
      #pragma GCC unroll 8
      for (int c = 0; c < C; ++c) sum[g][c] = _mm256_setzero_si256();
    }
    #pragma GCC unroll 2
    for (int st = 0; st < 8; ++st) {
      __m256i wv[G];
      #pragma GCC unroll 8
      for (int g = 0; g < G; ++g) wv[g] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wb + g * 256 + st * 32));
      if (wsum != nullptr)
        #pragma GCC unroll 8
        for (int g = 0; g < G; ++g)
          rows[g] = _mm256_add_epi32(rows[g], _mm256_madd_epi16(_mm256_maddubs_epi16(ones8, wv[g]), ones));
      #pragma GCC unroll 8
      for (int c = 0; c < C; ++c) {
        int32_t xs;
        std::memcpy(&xs, cols[c] + b * 32 + st * 4, 4);
        const __m256i vs = _mm256_set1_epi32(xs);
        #pragma GCC unroll 8
        for (int g = 0; g < G; ++g)
          sum[g][c] = _mm256_add_epi32(sum[g][c], _mm256_madd_epi16(_mm256_maddubs_epi16(vs, wv[g]), ones));
      }
    }
    scale_block<G, C>(wb, b, nb * 32, cols, sum, acc);
    if (wsum != nullptr)
      #pragma GCC unroll 8
      for (int g = 0; g < G; ++g)
        (*wsum)[g] = add_block_sums((*wsum)[g], group_scales(wb, g), rows[g]);
  }
}

// A tile's block (2 groups by 3 or 6 columns) as written instructions. GCC's allocation of
// the loops above copies each sum between registers every step: with them a product ran at
// about 0.6 of the rate of these instructions on data in L1 (int8_products' peak row), written
// out at about 0.8. The sums are exact integers either way, so the results are the same bit for
// bit. Registers 12-15 hold the two groups' weights, the broadcast and the product; the sums
// take the other twelve, so the float accumulators live in memory, touched once a block. Six
// columns widen each weight register once for six products where three did it for three.
#define BF_SIGNED_COL(c, g0, g1, st)                                                                      \
  "vpbroadcastd " #st "*4(%[c" #c "]), %%ymm14\n vpmaddwd %%ymm14, %%ymm12, %%ymm15\n"                      \
  " vpaddd %%ymm15, %[s" #g0 "], %[s" #g0 "]\n vpmaddwd %%ymm14, %%ymm13, %%ymm15\n"                        \
  " vpaddd %%ymm15, %[s" #g1 "], %[s" #g1 "]\n"
#define BF_SIGNED_WEIGHTS(st) "vpmovsxbw " #st "*16(%[w]), %%ymm12\n vpmovsxbw 256+" #st "*16(%[w]), %%ymm13\n"
#define BF_SIGNED_STEP3(st) \
  BF_SIGNED_WEIGHTS(st) BF_SIGNED_COL(0, 0, 3, st) BF_SIGNED_COL(1, 1, 4, st) BF_SIGNED_COL(2, 2, 5, st)
#define BF_SIGNED_STEP6(st)                                                                                 \
  BF_SIGNED_WEIGHTS(st) BF_SIGNED_COL(0, 0, 6, st) BF_SIGNED_COL(1, 1, 7, st) BF_SIGNED_COL(2, 2, 8, st)    \
      BF_SIGNED_COL(3, 3, 9, st) BF_SIGNED_COL(4, 4, 10, st) BF_SIGNED_COL(5, 5, 11, st)
// The unsigned form's step: 4 k, vpmaddubsw (the columns' bytes unsigned, the weights signed)
// then vpmaddwd by ones.
#define BF_UNSIGNED_COL(c, g0, g1, st)                                                                    \
  "vpbroadcastd " #st "*4(%[c" #c "]), %%ymm14\n vpmaddubsw %%ymm12, %%ymm14, %%ymm15\n"                    \
  " vpmaddwd %[ones], %%ymm15, %%ymm15\n vpaddd %%ymm15, %[s" #g0 "], %[s" #g0 "]\n"                        \
  " vpmaddubsw %%ymm13, %%ymm14, %%ymm15\n vpmaddwd %[ones], %%ymm15, %%ymm15\n"                            \
  " vpaddd %%ymm15, %[s" #g1 "], %[s" #g1 "]\n"
#define BF_UNSIGNED_WEIGHTS(st) "vmovdqu " #st "*32(%[w]), %%ymm12\n vmovdqu 256+" #st "*32(%[w]), %%ymm13\n"
#define BF_UNSIGNED_STEP3(st) \
  BF_UNSIGNED_WEIGHTS(st) BF_UNSIGNED_COL(0, 0, 3, st) BF_UNSIGNED_COL(1, 1, 4, st) BF_UNSIGNED_COL(2, 2, 5, st)
#define BF_STEPS8(STEP) STEP(0) STEP(1) STEP(2) STEP(3) STEP(4) STEP(5) STEP(6) STEP(7)
#define BF_STEPS16(STEP) BF_STEPS8(STEP) STEP(8) STEP(9) STEP(10) STEP(11) STEP(12) STEP(13) STEP(14) STEP(15)
#define BF_CLEAR(s) "vpxor %[s" #s "], %[s" #s "], %[s" #s "]\n"
#define BF_CLEAR_SUMS3 BF_CLEAR(0) BF_CLEAR(1) BF_CLEAR(2) BF_CLEAR(3) BF_CLEAR(4) BF_CLEAR(5)
#define BF_CLEAR_SUMS6 BF_CLEAR_SUMS3 BF_CLEAR(6) BF_CLEAR(7) BF_CLEAR(8) BF_CLEAR(9) BF_CLEAR(10) BF_CLEAR(11)
#define BF_SUMS3 [s0] "=&x"(s0), [s1] "=&x"(s1), [s2] "=&x"(s2), [s3] "=&x"(s3), [s4] "=&x"(s4), [s5] "=&x"(s5)
#define BF_SUMS6 \
  BF_SUMS3, [s6] "=&x"(s6), [s7] "=&x"(s7), [s8] "=&x"(s8), [s9] "=&x"(s9), [s10] "=&x"(s10), [s11] "=&x"(s11)
#define BF_COLS3 [w] "r"(wb), [c0] "r"(c0), [c1] "r"(c1), [c2] "r"(c2)
#define BF_COLS6 BF_COLS3, [c3] "r"(c3), [c4] "r"(c4), [c5] "r"(c5)

template <bool Unsigned, int C>
BF_AVX2 void accumulate_full_tile(const int8_t* wq, int64_t nb, const uint8_t* const* cols,
                                  __m256 (&acc)[kGroups][C]) {
  static_assert(kGroups == 2 && (C == 3 || (C == kTileCols && !Unsigned)) && kUnsignedTileCols == 3);
  constexpr int64_t kColBlock = Unsigned ? 32 : 64;
  // The wide tile's accumulators live in memory: zeros the compiler cannot see through, or it
  // clears them with a slow string store (rep stos) at every tile.
  __m256 zero = _mm256_setzero_ps();
  if constexpr (C == kTileCols) __asm__("" : "+x"(zero));
  for (auto& g : acc)
    for (auto& a : g) a = zero;
  for (int64_t b = 0; b < nb; ++b) {
    const int8_t* wb = wq + static_cast<size_t>(b) * kStripBlockBytes;
    const uint8_t *c0 = cols[0] + b * kColBlock, *c1 = cols[1] + b * kColBlock, *c2 = cols[2] + b * kColBlock;
    __m256i s0, s1, s2, s3, s4, s5;
    if constexpr (C == kTileCols) {
      const uint8_t *c3 = cols[3] + b * kColBlock, *c4 = cols[4] + b * kColBlock, *c5 = cols[5] + b * kColBlock;
      __m256i s6, s7, s8, s9, s10, s11;
      __asm__(BF_CLEAR_SUMS6 BF_STEPS16(BF_SIGNED_STEP6)
              : BF_SUMS6
              : BF_COLS6
              : "xmm12", "xmm13", "xmm14", "xmm15", "memory");
      const __m256i sum[kGroups][C] = {{s0, s1, s2, s3, s4, s5}, {s6, s7, s8, s9, s10, s11}};
      scale_block<kGroups, C>(wb, b, nb * kColBlock, cols, sum, acc);
    } else {
      if constexpr (Unsigned)
        __asm__(BF_CLEAR_SUMS3 BF_STEPS8(BF_UNSIGNED_STEP3)
                : BF_SUMS3
                : BF_COLS3, [ones] "x"(_mm256_set1_epi16(1))
                : "xmm12", "xmm13", "xmm14", "xmm15", "memory");
      else
        __asm__(BF_CLEAR_SUMS3 BF_STEPS16(BF_SIGNED_STEP3)
                : BF_SUMS3
                : BF_COLS3
                : "xmm12", "xmm13", "xmm14", "xmm15", "memory");
      const __m256i sum[kGroups][C] = {{s0, s1, s2}, {s3, s4, s5}};
      scale_block<kGroups, C>(wb, b, nb * kColBlock, cols, sum, acc);
    }
  }
}
#undef BF_SIGNED_COL
#undef BF_SIGNED_WEIGHTS
#undef BF_SIGNED_STEP3
#undef BF_SIGNED_STEP6
#undef BF_UNSIGNED_COL
#undef BF_UNSIGNED_WEIGHTS
#undef BF_UNSIGNED_STEP3
#undef BF_STEPS8
#undef BF_STEPS16
#undef BF_CLEAR
#undef BF_CLEAR_SUMS3
#undef BF_CLEAR_SUMS6
#undef BF_SUMS3
#undef BF_SUMS6
#undef BF_COLS3
#undef BF_COLS6

// dst[c][g*8 + i] for G groups of 8 rows by C columns over the whole of k, less offset[g*8 + i]
// when there is one, plus bias[g*8 + i] when there is one, then SiLU when asked.
template <int G, int C>
BF_AVX2 void tile(bool unsigned_form, const int8_t* wq, int64_t nb, const float* offset,
                  const float* bias, bool silu, bool relu, const uint8_t* const* cols, float* const* out,
                  float own_offset = 0.0f, const int8_t* ahead = nullptr) {
  __m256 acc[G][C];
  // The strip's offset terms made here, with a strip of the unsigned form read once.
  alignas(32) float made[G * 8];
  // The lines of the tile's results fetched now, while it works, not when its stores wait on
  // them at the end (a product's results rarely fit the caches).
  for (int c = 0; c < C; ++c) {
    _mm_prefetch(reinterpret_cast<const char*>(out[c]), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(out[c] + G * 8 - 1), _MM_HINT_T0);
  }
  if constexpr (G == kGroups && C == 3) {
    if (unsigned_form)
      accumulate_full_tile<true, 3>(wq, nb, cols, acc);
    else
      accumulate_full_tile<false, 3>(wq, nb, cols, acc);
  } else if constexpr (G == kGroups && C == kTileCols) {
    accumulate_full_tile<false, C>(wq, nb, cols, acc);
  } else if (unsigned_form && own_offset != 0.0f) {
    __m256 wsum[G];
    accumulate_unsigned<G, C>(wq, nb, cols, acc, &wsum, ahead);
    for (int g = 0; g < G; ++g) _mm256_store_ps(made + g * 8, _mm256_mul_ps(_mm256_set1_ps(own_offset), wsum[g]));
    offset = made;
  } else if (unsigned_form) {
    accumulate_unsigned<G, C>(wq, nb, cols, acc, nullptr, ahead);
  } else {
    accumulate<G, C>(wq, nb, cols, acc, ahead);
  }
  if (offset != nullptr) {
    #pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      const __m256 ov = _mm256_load_ps(offset + g * 8);
      #pragma GCC unroll 8
      for (int c = 0; c < C; ++c) acc[g][c] = _mm256_sub_ps(acc[g][c], ov);
    }
  }
  if (bias != nullptr) {
    #pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      const __m256 bv = _mm256_load_ps(bias + g * 8);
      #pragma GCC unroll 8
      for (int c = 0; c < C; ++c) acc[g][c] = _mm256_add_ps(acc[g][c], bv);
    }
  }
  if (silu) {
    #pragma GCC unroll 8
    for (int g = 0; g < G; ++g)
      #pragma GCC unroll 8
      for (int c = 0; c < C; ++c) acc[g][c] = simd::silu8(acc[g][c]);
  }
  if (relu) {
    #pragma GCC unroll 8
    for (int g = 0; g < G; ++g)
      #pragma GCC unroll 8
      for (int c = 0; c < C; ++c) acc[g][c] = _mm256_max_ps(acc[g][c], _mm256_setzero_ps());
  }
  #pragma GCC unroll 8
  for (int g = 0; g < G; ++g)
    #pragma GCC unroll 8
    for (int c = 0; c < C; ++c) _mm256_storeu_ps(out[c] + g * 8, acc[g][c]);
}

template <int G>
BF_AVX2 void tile_cols(bool unsigned_form, int n, const Strip& s, bool offset_form, bool biased, bool silu, bool relu,
                       int64_t nb, const uint8_t* const* cols, float* const* out) {
  // Plain pointers: the strip is thread-local, and its address must not be looked up per block.
  const int8_t* wq = s.q;
  const float own = offset_form ? s.own_offset : 0.0f;
  const float* offset = offset_form && own == 0.0f ? s.offset : nullptr;
  const float* bias = biased ? s.bias : nullptr;
  switch (n) {
    case kTileCols:  // only the signed form's tiles are this wide
      if constexpr (G == kGroups) {
        tile<G, kTileCols>(false, wq, nb, offset, bias, silu, relu, cols, out);
      } else {
        tile<G, 3>(false, wq, nb, offset, bias, silu, relu, cols, out);
        tile<G, 3>(false, wq, nb, offset, bias, silu, relu, cols + 3, out + 3);
      }
      break;
    case 3: tile<G, 3>(unsigned_form, wq, nb, offset, bias, silu, relu, cols, out); break;
    case 2: tile<G, 2>(unsigned_form, wq, nb, offset, bias, silu, relu, cols, out, own, s.ahead); break;
    default: tile<G, 1>(unsigned_form, wq, nb, offset, bias, silu, relu, cols, out, own, s.ahead); break;
  }
}


// ---- one or two columns -----------------------------------------------------------------

// A product of one or two columns (a streamed chunk's last frames) reads each weight once and
// does little else with it, so a strip's regroup would cost more than the product: such
// products read ggml's rows as they lie, eight rows a step. Each block's eight row sums are
// brought together into one register and take the very float steps the tile's take, so the
// results are the tile's, bit for bit.
constexpr int kRowCols = 2;
// Groups of 8 rows a thread claims at a time.
constexpr int64_t kRowGroupsPerClaim = 4;

// Rows [row0, row0 + 8) by C columns, then the tile's epilogue (offset, bias, SiLU or ReLU) and
// its stores. `ahead`: the next group this thread works, fetched over this one's blocks.
template <int C, bool Unsigned, bool Offset>
BF_AVX2 void row_group(const uint8_t* w, size_t w_stride, int64_t row0, int64_t nb, const uint8_t* ahead,
                       const uint8_t* const* cols, float offset, const float* bias, bool silu, bool relu,
                       float* const* out) {
  constexpr int64_t kColBlock = Unsigned ? 32 : 64;
  const uint8_t* r0 = w + static_cast<size_t>(row0) * w_stride;
  // The group's eight rows lie within eight strides: one run of memory, fetched a part a block.
  const size_t group_bytes = 8 * w_stride, per_block = (group_bytes + static_cast<size_t>(nb) - 1) / static_cast<size_t>(nb);
  __m256 acc[C];
  #pragma GCC unroll 2
  for (int c = 0; c < C; ++c) acc[c] = _mm256_setzero_ps();
  __m256 wsum = _mm256_setzero_ps();
  const __m256i ones16 = _mm256_set1_epi16(1);
  const __m256i ones8 = _mm256_set1_epi8(1);
  for (int64_t b = 0; b < nb; ++b) {
    if (ahead != nullptr)
      for (size_t at = static_cast<size_t>(b) * per_block, end = std::min(group_bytes, at + per_block); at < end; at += 64)
        _mm_prefetch(reinterpret_cast<const char*>(ahead + at), _MM_HINT_T0);
    const uint8_t* rb = r0 + static_cast<size_t>(b) * kQ8_0BlockBytes;
    __m256i x0[C], x1[C];
    #pragma GCC unroll 2
    for (int c = 0; c < C; ++c) {
      x0[c] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cols[c] + b * kColBlock));
      if constexpr (!Unsigned) x1[c] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cols[c] + b * kColBlock + 32));
    }
    __m256i p[C][8], q[8];
    uint16_t hs[8];
    #pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) std::memcpy(&hs[i], rb + static_cast<size_t>(i) * w_stride, 2);
    const __m128i h = _mm_set_epi16(static_cast<short>(hs[7]), static_cast<short>(hs[6]), static_cast<short>(hs[5]),
                                    static_cast<short>(hs[4]), static_cast<short>(hs[3]), static_cast<short>(hs[2]),
                                    static_cast<short>(hs[1]), static_cast<short>(hs[0]));
    #pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      const uint8_t* blk = rb + static_cast<size_t>(i) * w_stride;
      if constexpr (Unsigned) {
        const __m256i wv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 2));
        #pragma GCC unroll 2
        for (int c = 0; c < C; ++c) p[c][i] = _mm256_madd_epi16(_mm256_maddubs_epi16(x0[c], wv), ones16);
        if constexpr (Offset) q[i] = _mm256_madd_epi16(_mm256_maddubs_epi16(ones8, wv), ones16);
      } else {
        const __m256i w0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 2)));
        const __m256i w1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 18)));
        #pragma GCC unroll 2
        for (int c = 0; c < C; ++c)
          p[c][i] = _mm256_add_epi32(_mm256_madd_epi16(w0, x0[c]), _mm256_madd_epi16(w1, x1[c]));
      }
    }
    const __m256 wd = _mm256_cvtph_ps(h);
    if constexpr (Offset) wsum = add_block_sums(wsum, wd, row_sums(q));
    #pragma GCC unroll 2
    for (int c = 0; c < C; ++c) {
      const float* xd = reinterpret_cast<const float*>(cols[c] + nb * kColBlock);
      const __m256 d = _mm256_mul_ps(wd, _mm256_broadcast_ss(xd + b));
      acc[c] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(row_sums(p[c])), d, acc[c]);
    }
  }
  __m256 ov = _mm256_mul_ps(_mm256_set1_ps(offset), wsum);
  // Rounded on its own, as the strip's stored term is: not fused into the subtraction below.
  __asm__("" : "+x"(ov));
  const __m256 bv = bias != nullptr ? _mm256_loadu_ps(bias + row0) : _mm256_setzero_ps();
  #pragma GCC unroll 2
  for (int c = 0; c < C; ++c) {
    __m256 v = acc[c];
    if constexpr (Offset) v = _mm256_sub_ps(v, ov);
    if (bias != nullptr) v = _mm256_add_ps(v, bv);
    if (silu) v = simd::silu8(v);
    if (relu) v = _mm256_max_ps(v, _mm256_setzero_ps());
    _mm256_storeu_ps(out[c] + row0, v);
  }
}

template <int C>
BF_AVX2 void row_group_form(Q8_0Kernel kernel, const uint8_t* w, size_t w_stride, int64_t row0, int64_t nb,
                            const uint8_t* ahead, const uint8_t* const* cols, const float* bias, bool silu, bool relu,
                            float* const* out) {
  if (kernel == Q8_0Kernel::avx2_offset)
    row_group<C, true, true>(w, w_stride, row0, nb, ahead, cols, kQ8_0SiluOffset, bias, silu, relu, out);
  else if (kernel == Q8_0Kernel::avx2_unsigned)
    row_group<C, true, false>(w, w_stride, row0, nb, ahead, cols, 0.0f, bias, silu, relu, out);
  else
    row_group<C, false, false>(w, w_stride, row0, nb, ahead, cols, 0.0f, bias, silu, relu, out);
}

// The product of `cols` (at most kRowCols) columns over the rows, eight at a time. Rows past the
// last whole group (a vocabulary of 51865) go as a copy of theirs padded with zero rows, as the
// tile's strip pads them: the same bits as the tile would give, without its regroup of every
// strip.
void row_product(const uint8_t* w, size_t w_stride, int64_t rows, int64_t k, const uint8_t* q, int64_t cols,
                 const float* bias, float* dst, size_t dst_stride, int ith, int nth, Q8_0Kernel kernel, bool silu,
                 bool relu, std::atomic<int64_t>* next, const ProductResidual* residual, uint8_t* quantised,
                 Q8_0Kernel quantised_form) {
  static_assert(kRowGroupsPerClaim * 8 == kBlock, "a claim's results are one block of their quantised columns");
  const int64_t nb = k / kBlock, whole = rows / 8, groups = (rows + 7) / 8;
  const size_t cb = q8_0_activation_bytes(k, 1, kernel);
  const uint8_t* cp[kRowCols];
  float* op[kRowCols];
  for (int64_t c = 0; c < cols; ++c) {
    cp[c] = q + static_cast<size_t>(c) * cb;
    op[c] = reinterpret_cast<float*>(reinterpret_cast<char*>(dst) + static_cast<size_t>(c) * dst_stride);
  }
  auto group = [&](const uint8_t* gw, size_t stride, int64_t row0, const uint8_t* ahead, const float* gb,
                   float* const* out) {
    if (cols == 1)
      row_group_form<1>(kernel, gw, stride, row0, nb, ahead, cp, gb, silu, relu, out);
    else
      row_group_form<2>(kernel, gw, stride, row0, nb, ahead, cp, gb, silu, relu, out);
  };
  const int64_t claims = (groups + kRowGroupsPerClaim - 1) / kRowGroupsPerClaim;
  // Each claim a task of one chunk, claimed ahead so that its first group can be fetched.
  run_tasks(claims, 1, ith, nth, next, true, [&](int64_t u, int64_t v) {
    const int64_t g0 = u * kRowGroupsPerClaim, g1 = std::min(groups, g0 + kRowGroupsPerClaim);
    for (int64_t g = g0; g < g1; ++g) {
      if (g == whole) {
        const int64_t live = rows - whole * 8;
        const size_t row_bytes = static_cast<size_t>(nb) * kQ8_0BlockBytes;
        thread_local std::vector<uint8_t> padded;
        padded.assign(8 * row_bytes, 0);
        for (int64_t r = 0; r < live; ++r)
          std::memcpy(padded.data() + static_cast<size_t>(r) * row_bytes,
                      w + static_cast<size_t>(whole * 8 + r) * w_stride, row_bytes);
        alignas(32) float padded_bias[8] = {};
        if (bias != nullptr) std::copy(bias + whole * 8, bias + rows, padded_bias);
        alignas(32) float spill[kRowCols][8];
        float* sp[kRowCols] = {spill[0], spill[1]};
        group(padded.data(), row_bytes, 0, nullptr, bias != nullptr ? padded_bias : nullptr, sp);
        for (int64_t c = 0; c < cols; ++c)
          std::memcpy(op[c] + whole * 8, spill[c], static_cast<size_t>(live) * sizeof(float));
        add_residual(residual, dst, dst_stride, whole * 8, live, 0, static_cast<int>(cols));
        continue;
      }
      const int64_t after = g + 1 < g1 ? g + 1 : v >= 0 ? v * kRowGroupsPerClaim : -1;
      const uint8_t* ahead = after >= 0 && after < whole ? w + static_cast<size_t>(after) * 8 * w_stride : nullptr;
      group(w, w_stride, g * 8, ahead, bias, op);
      add_residual(residual, dst, dst_stride, g * 8, 8, 0, static_cast<int>(cols));
    }
    if (quantised != nullptr)
      quantize_blocks(dst, dst_stride, rows / kBlock, u, u + 1, 0, cols, quantised_form, quantised);
  });
}

// ---- AVX-512 VNNI -----------------------------------------------------------------------

// A tile of kVGroups groups of 16 rows by kVTileCols columns: its sums, accumulators, weights
// and broadcast take 27 of the 32 vector registers. Measured here (1024 x 4096 by 750, 8
// threads): 2 x 6 ran 1.8x as fast as 4 x 3, where GCC spills and reloads the weights; 2 x 4,
// 2 x 5, 2 x 7, 3 x 4 and 1 x 8 ran 5-25 % slower.
constexpr int kVGroups = 2;
constexpr int64_t kVTileRows = 16 * kVGroups;
static_assert(kVTileRows == kBlock, "a strip's results are one block of their quantised columns");
constexpr int64_t kVTileCols = 6;
constexpr int64_t kVChunkCols = 96;

// One quantised column: per block 32 signed values; then per block its float scale; then per
// block minus 128 times the sum of its values.
size_t vnni_column_bytes(int64_t k) {
  const size_t nb = static_cast<size_t>(k / kBlock);
  return (nb * 32 + nb * 8 + 63) / 64 * 64;
}

// The kernel's layout of a group of 16 rows: per block, 8 steps of [row 0..15][4 k] as w + 128
// (512 bytes), then the 16 rows' scales as F16: 544 bytes, as many as the 16 plain rows' block.
// A weight regrouped at load holds its rows so (each group where its 16 plain rows were); else
// each thread regroups a strip into its scratch.
constexpr size_t kVGroupBlockBytes = 512 + 16 * sizeof(ggml_fp16_t);
static_assert(kVGroupBlockBytes == 16 * kQ8_0BlockBytes);

// A strip's source: where each of its groups starts (blocks kVGroupBlockBytes apart), and its
// rows' biases, zero past the last row, so that a partial strip's loads stay inside.
struct VnniStrip {
  const uint8_t* group[kVGroups] = {};
  std::vector<uint8_t> scratch;  // kVGroups * nb * kVGroupBlockBytes when regrouped here
  alignas(64) float bias[kVTileRows];
};

BF_AVX512_WARNINGS_OFF

#define BF_VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,avx2,fma,f16c")))

// Block b of a quantised column of nb blocks (the layout vnni_column_bytes sizes) from the 32
// values at x.
BF_VNNI inline void vnni_quantize_block(const float* x, int64_t nb, int64_t b, uint8_t* out) {
  const __m512 v0 = _mm512_loadu_ps(x), v1 = _mm512_loadu_ps(x + 16);
  const float max_abs = _mm512_reduce_max_ps(_mm512_max_ps(_mm512_abs_ps(v0), _mm512_abs_ps(v1)));
  // As ggml quantises a Q8_0 block: scale max/127 kept as FP16, values x * 127/max rounded
  // to nearest (even).
  reinterpret_cast<float*>(out + nb * 32)[b] = _cvtsh_ss(_cvtss_sh(max_abs / 127.0f, _MM_FROUND_TO_NEAREST_INT));
  const __m512 mul = _mm512_set1_ps(max_abs != 0.0f ? 127.0f / max_abs : 0.0f);
  constexpr int kRound = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
  const __m512i i0 = _mm512_cvt_roundps_epi32(_mm512_mul_ps(v0, mul), kRound);
  const __m512i i1 = _mm512_cvt_roundps_epi32(_mm512_mul_ps(v1, mul), kRound);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + b * 32), _mm512_cvtsepi32_epi8(i0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + b * 32 + 16), _mm512_cvtsepi32_epi8(i1));
  reinterpret_cast<int32_t*>(out + nb * 36)[b] = -128 * _mm512_reduce_add_epi32(_mm512_add_epi32(i0, i1));
}

BF_VNNI void vnni_quantize_column(const float* x, int64_t k, uint8_t* out) {
  const int64_t nb = k / kBlock;
  for (int64_t b = 0; b < nb; ++b) vnni_quantize_block(x + b * kBlock, nb, b, out);
}

// The regroup is a transpose of 16 rows by 8 dwords per block: the rows go into 8 registers
// two at a time, and three rounds of two-register permutes each trade one bit of the register
// index (a row bit) for one bit of the dword index, so that register `st` ends holding dword
// `st` of rows 0..15 in order. The permute tables come from following each element's place.
struct TransposeTables {
  alignas(64) int32_t idx[3][4][2][16];  // round, pair, which output, lane
  TransposeTables() {
    struct At { int row, dw; };
    At v[8][16];
    for (int j = 0; j < 8; ++j)
      for (int l = 0; l < 16; ++l) v[j][l] = {2 * j + l / 8, l % 8};
    for (int t = 0; t < 3; ++t) {
      At next[8][16];
      int pair = 0;
      for (int j = 0; j < 8; ++j) {
        if ((j >> t) & 1) continue;
        const int a = j, b = j | (1 << t);
        for (int out = 0; out < 2; ++out) {
          // Output `out` takes the elements whose dword bit t is `out`, by (dword, row).
          int n = 0;
          for (int dw = 0; dw < 8; ++dw)
            for (int row = 0; row < 16; ++row) {
              if (((dw >> t) & 1) != out) continue;
              for (int src = 0; src < 2; ++src)
                for (int l = 0; l < 16; ++l) {
                  const At e = v[src == 0 ? a : b][l];
                  if (e.row == row && e.dw == dw) {
                    idx[t][pair][out][n] = l + 16 * src;
                    next[out == 0 ? a : b][n++] = e;
                  }
                }
            }
        }
        ++pair;
      }
      for (int j = 0; j < 8; ++j)
        for (int l = 0; l < 16; ++l) v[j][l] = next[j][l];
    }
  }
};

// One group of 16 rows (row r's block b at row[r] + b * step[r]) into the kernel's layout at
// out (nb * kVGroupBlockBytes bytes).
BF_VNNI void vnni_regroup_group(const uint8_t* const* row, const size_t* step, int64_t nb, uint8_t* out) {
  static const TransposeTables tables;
  constexpr int64_t kAhead = 4;  // blocks ahead (136 bytes): measured here against 2, 6, 8, 16 and 32
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  __m512i perm[3][4][2];
  for (int t = 0; t < 3; ++t)
    for (int p = 0; p < 4; ++p)
      for (int o = 0; o < 2; ++o) perm[t][p][o] = _mm512_load_si512(tables.idx[t][p][o]);
  for (int64_t b = 0; b < nb; ++b) {
    // The 16 rows are 16 streams through memory, more than the hardware follows: each row's
    // blocks are fetched a few cache lines ahead.
    if (b + kAhead < nb)
      for (int r = 0; r < 16; ++r)
        _mm_prefetch(reinterpret_cast<const char*>(row[r] + static_cast<size_t>(b + kAhead) * step[r]), _MM_HINT_T0);
    alignas(32) uint16_t h[16];
    __m512i z[8];
    for (int j = 0; j < 8; ++j) {
      const uint8_t* a = row[2 * j] + static_cast<size_t>(b) * step[2 * j];
      const uint8_t* c = row[2 * j + 1] + static_cast<size_t>(b) * step[2 * j + 1];
      std::memcpy(&h[2 * j], a, 2);
      std::memcpy(&h[2 * j + 1], c, 2);
      z[j] = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 2))),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 2)), 1);
    }
    for (int t = 0; t < 3; ++t) {
      __m512i nz[8];
      int p = 0;
      for (int j = 0; j < 8; ++j) {
        if ((j >> t) & 1) continue;
        const int k = j | (1 << t);
        nz[j] = _mm512_permutex2var_epi32(z[j], perm[t][p][0], z[k]);
        nz[k] = _mm512_permutex2var_epi32(z[j], perm[t][p][1], z[k]);
        ++p;
      }
      for (int j = 0; j < 8; ++j) z[j] = nz[j];
    }
    uint8_t* dst = out + static_cast<size_t>(b) * kVGroupBlockBytes;
    for (int st = 0; st < 8; ++st) _mm512_storeu_si512(dst + st * 64, _mm512_xor_si512(z[st], flip));
    std::memcpy(dst + 512, h, sizeof h);
  }
}

// The strip of rows [row0, row0 + kVTileRows): read in place from a weight regrouped at load,
// else regrouped from the plain rows into this thread's scratch.
// For a gate (`half` rows a half), the strip's first group is rows [row0, row0 + 16) and its
// second the same rows of the second half.
BF_VNNI void vnni_strip(const uint8_t* w, size_t w_stride, int64_t row0, int64_t rows, int64_t nb, const float* bias,
                        bool regrouped, VnniStrip* s, int64_t half = 0) {
  const int64_t second = half > 0 ? row0 + half : row0 + 16;
  for (int64_t r = 0; r < kVTileRows; ++r) {
    const int64_t row = r < 16 ? row0 + r : second + r - 16;
    s->bias[r] = bias != nullptr && row < rows ? bias[row] : 0.0f;
  }
  if (regrouped) {
    // Such a weight's rows come in whole groups; a group past them is not read (the tile
    // takes only the live groups).
    s->group[0] = w + static_cast<size_t>(row0) * w_stride;
    s->group[1] = w + static_cast<size_t>(second < rows ? second : row0) * w_stride;
    return;
  }
  const size_t group_bytes = static_cast<size_t>(nb) * kVGroupBlockBytes;
  s->scratch.resize(kVGroups * group_bytes);
  // A row past the matrix reads zeros: w + 128 == 128 is a zero weight, and its scale is zero.
  alignas(64) static const uint8_t kZeroRow[kQ8_0BlockBytes] = {};
  for (int g = 0; g < kVGroups; ++g) {
    const uint8_t* row[16];
    size_t step[16];
    for (int r = 0; r < 16; ++r) {
      const int64_t at = (g == 0 ? row0 : second) + r;
      const bool live = at < rows;
      row[r] = live ? w + static_cast<size_t>(at) * w_stride : kZeroRow;
      step[r] = live ? kQ8_0BlockBytes : 0;
    }
    s->group[g] = s->scratch.data() + g * group_bytes;
    vnni_regroup_group(row, step, nb, s->scratch.data() + g * group_bytes);
  }
}

// Each group of 16 rows, copied aside, written back over itself in the kernel's layout.
BF_VNNI void vnni_regroup_in_place(uint8_t* w, size_t w_stride, int64_t rows, int64_t nb) {
  const size_t row_bytes = static_cast<size_t>(nb) * kQ8_0BlockBytes;
  std::vector<uint8_t> copy(16 * row_bytes);
  for (int64_t g0 = 0; g0 < rows; g0 += 16) {
    const uint8_t* row[16];
    size_t step[16];
    for (int r = 0; r < 16; ++r) {
      std::memcpy(copy.data() + r * row_bytes, w + static_cast<size_t>(g0 + r) * w_stride, row_bytes);
      row[r] = copy.data() + r * row_bytes;
      step[r] = kQ8_0BlockBytes;
    }
    vnni_regroup_group(row, step, nb, w + static_cast<size_t>(g0) * w_stride);
  }
}

constexpr int64_t kVFetchAhead = 4;  // blocks; 2 and 8 measured the same here
constexpr int64_t kAheadCols = 4 * kVTileCols;  // columns up to which strips are claimed ahead

// dst[c][g*16 + i] for G groups of 16 rows by C columns over the whole of k, plus bias[g*16 + i]
// when there is one, then SiLU when asked.
// With `gate` (two groups), the first group's results times the sigmoid of the second's go to
// out[c][0..15], as the gate step would make them (1 / (1 + e^-x), then the product).
// `ahead`, when set, holds the groups of the strip this thread works next (null where it has
// none), which the tile fetches into L2 block by block beside its own.
template <int G, int C>
BF_VNNI void vnni_tile(const uint8_t* const* wg, int64_t nb, const float* bias, bool silu, bool gate, bool fetch,
                       const uint8_t* const* ahead, const uint8_t* const* cols, float* const* out) {
  __m512 acc[G][C];
  #pragma GCC unroll 8
  for (int g = 0; g < G; ++g)
    #pragma GCC unroll 8
    for (int c = 0; c < C; ++c) acc[g][c] = _mm512_setzero_ps();
  const float* xd[C];
  const int32_t* xc[C];
  #pragma GCC unroll 8
  for (int c = 0; c < C; ++c) {
    xd[c] = reinterpret_cast<const float*>(cols[c] + nb * 32);
    xc[c] = reinterpret_cast<const int32_t*>(cols[c] + nb * 36);
  }
  for (int64_t b = 0; b < nb; ++b) {
    const uint8_t* wb[G];
    #pragma GCC unroll 8
    for (int g = 0; g < G; ++g) wb[g] = wg[g] + static_cast<size_t>(b) * kVGroupBlockBytes;
    // The first tile over a strip read in place from its weight fetches the blocks ahead, as
    // the regroup does for a strip it makes; the tiles after it find them in cache.
    if (fetch && b + kVFetchAhead < nb)
      for (int g = 0; g < G; ++g)
        for (size_t at = 0; at < kVGroupBlockBytes; at += 64)
          _mm_prefetch(reinterpret_cast<const char*>(wb[g] + kVFetchAhead * kVGroupBlockBytes + at), _MM_HINT_T0);
    if (ahead != nullptr)
      for (int g = 0; g < kVGroups; ++g)
        if (ahead[g] != nullptr) {
          const char* a = reinterpret_cast<const char*>(ahead[g] + static_cast<size_t>(b) * kVGroupBlockBytes);
          for (size_t at = 0; at < kVGroupBlockBytes; at += 64) _mm_prefetch(a + at, _MM_HINT_T1);
          _mm_prefetch(a + kVGroupBlockBytes - 1, _MM_HINT_T1);
        }
    // Each sum starts at the block's correction, so it ends as the exact signed sum.
    __m512i sum[G][C];
    #pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
      const __m512i start = _mm512_set1_epi32(xc[c][b]);
      #pragma GCC unroll 8
      for (int g = 0; g < G; ++g) sum[g][c] = start;
    }
    #pragma GCC unroll 8
    for (int st = 0; st < 8; ++st) {
      __m512i wv[G];
      #pragma GCC unroll 8
      for (int g = 0; g < G; ++g) wv[g] = _mm512_loadu_si512(wb[g] + st * 64);
      #pragma GCC unroll 8
      for (int c = 0; c < C; ++c) {
        int32_t xs;
        std::memcpy(&xs, cols[c] + b * 32 + st * 4, 4);
        const __m512i vs = _mm512_set1_epi32(xs);
        #pragma GCC unroll 8
        for (int g = 0; g < G; ++g) sum[g][c] = _mm512_dpbusd_epi32(sum[g][c], wv[g], vs);
      }
    }
    #pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      const __m512 wd = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(wb[g] + 512)));
      #pragma GCC unroll 8
      for (int c = 0; c < C; ++c) {
        const __m512 d = _mm512_mul_ps(wd, _mm512_set1_ps(xd[c][b]));
        acc[g][c] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(sum[g][c]), d, acc[g][c]);
      }
    }
  }
  if (bias != nullptr) {
    #pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      const __m512 bv = _mm512_load_ps(bias + g * 16);
      #pragma GCC unroll 8
      for (int c = 0; c < C; ++c) acc[g][c] = _mm512_add_ps(acc[g][c], bv);
    }
  }
  if (silu) {
    #pragma GCC unroll 8
    for (int g = 0; g < G; ++g)
      #pragma GCC unroll 8
      for (int c = 0; c < C; ++c) acc[g][c] = simd::silu16(acc[g][c]);
  }
  if constexpr (G == 2) {
    if (gate) {
      const __m512 one = _mm512_set1_ps(1.0f);
      const __m512i sign = _mm512_set1_epi32(static_cast<int>(0x80000000u));
      #pragma GCC unroll 8
      for (int c = 0; c < C; ++c) {
        const __m512 e = simd::exp16(_mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(acc[1][c]), sign)));
        _mm512_storeu_ps(out[c], _mm512_mul_ps(acc[0][c], _mm512_div_ps(one, _mm512_add_ps(one, e))));
      }
      return;
    }
  }
  #pragma GCC unroll 8
  for (int g = 0; g < G; ++g)
    #pragma GCC unroll 8
    for (int c = 0; c < C; ++c) _mm512_storeu_ps(out[c] + g * 16, acc[g][c]);
}

template <int G>
BF_VNNI void vnni_tile_cols(int n, const VnniStrip& s, bool biased, bool silu, bool gate, bool fetch,
                            const uint8_t* const* ahead, int64_t nb, const uint8_t* const* cols, float* const* out) {
  const uint8_t* const* wg = s.group;
  const float* b = biased ? s.bias : nullptr;
  switch (n) {
    case 6: vnni_tile<G, 6>(wg, nb, b, silu, gate, fetch, ahead, cols, out); break;
    case 5: vnni_tile<G, 5>(wg, nb, b, silu, gate, fetch, ahead, cols, out); break;
    case 4: vnni_tile<G, 4>(wg, nb, b, silu, gate, fetch, ahead, cols, out); break;
    case 3: vnni_tile<G, 3>(wg, nb, b, silu, gate, fetch, ahead, cols, out); break;
    case 2: vnni_tile<G, 2>(wg, nb, b, silu, gate, fetch, ahead, cols, out); break;
    default: vnni_tile<G, 1>(wg, nb, b, silu, gate, fetch, ahead, cols, out); break;
  }
}

// With `gate`, rows / 2 results (a multiple of 16), each strip 16 of them from both halves.
void vnni_product(const void* w, size_t w_stride, int64_t rows, int64_t k, const void* q, int64_t cols,
                  const float* bias, bool silu, bool gate, float* dst, size_t dst_stride, int ith, int nth,
                  std::atomic<int64_t>* next, const ProductResidual* residual, bool regrouped,
                  uint8_t* quantised) {
  const int64_t nb = k / kBlock;
  const size_t cb = vnni_column_bytes(k);
  // The results' own quantised columns (k = rows): each strip of 32 rows is one block of them.
  const int64_t qnb = rows / kBlock;
  const size_t qcb = vnni_column_bytes(rows);
  const int64_t half = gate ? rows / 2 : 0, strip_rows = gate ? 16 : kVTileRows;
  const int64_t strips = gate ? half / 16 : (rows + kVTileRows - 1) / kVTileRows;
  const int64_t chunks = (cols + kVChunkCols - 1) / kVChunkCols;
  thread_local VnniStrip strip;
  int64_t held = -1;
  // Beyond a few tiles a strip, the strip's own fetch has the later tiles' time to catch up,
  // and a strip claimed ahead can leave the threads a strip further apart at the end: only
  // products of a few columns (a streamed chunk's) claim ahead, where it measured faster.
  const bool fetch_next = regrouped && cols <= kAheadCols;
  run_tasks(strips, chunks, ith, nth, next, fetch_next, [&](int64_t t, int64_t t_next) {
    const int64_t si = t / chunks, ci = t % chunks;
    const int64_t row0 = si * strip_rows;
    bool fetch = false;  // the strip's first tile, reading it in place
    if (held != si) {
      vnni_strip(static_cast<const uint8_t*>(w), w_stride, row0, rows, nb, bias, regrouped, &strip, half);
      held = si;
      fetch = regrouped;
    }
    // The next strip of a weight read in place, when this thread goes on to another one.
    const uint8_t* next_groups[kVGroups] = {};
    const int64_t next_si = t_next >= 0 ? t_next / chunks : si;
    if (fetch_next && next_si != si) {
      const int64_t n0 = next_si * strip_rows, second = half > 0 ? n0 + half : n0 + 16;
      next_groups[0] = static_cast<const uint8_t*>(w) + static_cast<size_t>(n0) * w_stride;
      if (second < rows) next_groups[1] = static_cast<const uint8_t*>(w) + static_cast<size_t>(second) * w_stride;
    }
    const int64_t live = gate ? 16 : std::min<int64_t>(kVTileRows, rows - row0);
    const int groups = gate ? kVGroups : static_cast<int>((live + 15) / 16);
    const int64_t c_begin = ci * kVChunkCols, c_end = std::min(cols, (ci + 1) * kVChunkCols);
    // The tile that fetches the next strip: the second, which reads its own from cache, or
    // the only one.
    const int64_t ahead_c0 = c_end - c_begin > kVTileCols ? c_begin + kVTileCols : c_begin;
    for (int64_t c0 = c_begin; c0 < c_end; c0 += kVTileCols) {
      const uint8_t* const* ahead = next_groups[0] != nullptr && c0 == ahead_c0 ? next_groups : nullptr;
      const int n = static_cast<int>(std::min<int64_t>(kVTileCols, c_end - c0));
      const uint8_t* cp[kVTileCols];
      float* op[kVTileCols];
      alignas(64) float spill[kVTileCols][kVTileRows];
      for (int c = 0; c < n; ++c) {
        float* col = reinterpret_cast<float*>(reinterpret_cast<char*>(dst) + static_cast<size_t>(c0 + c) * dst_stride);
        op[c] = gate || live == groups * 16 ? col + row0 : spill[c];
      }
      for (int c = 0; c < n; ++c) cp[c] = static_cast<const uint8_t*>(q) + static_cast<size_t>(c0 + c) * cb;
      if (groups == kVGroups)
        vnni_tile_cols<kVGroups>(n, strip, bias != nullptr, silu, gate, fetch, ahead, nb, cp, op);
      else
        vnni_tile_cols<1>(n, strip, bias != nullptr, silu, false, fetch, ahead, nb, cp, op);
      fetch = false;
      if (!gate && live != groups * 16)
        for (int c = 0; c < n; ++c)
          std::memcpy(reinterpret_cast<float*>(reinterpret_cast<char*>(dst) + static_cast<size_t>(c0 + c) * dst_stride) +
                          row0,
                      spill[c], static_cast<size_t>(live) * sizeof(float));
      add_residual(residual, dst, dst_stride, row0, live, c0, n);
      // Quantised while the strip's results are still in cache, as quantising the result
      // column by column would make them.
      if (quantised != nullptr)
        for (int c = 0; c < n; ++c)
          vnni_quantize_block(
              reinterpret_cast<const float*>(reinterpret_cast<const char*>(dst) + static_cast<size_t>(c0 + c) * dst_stride) +
                  row0,
              qnb, row0 / kBlock, quantised + static_cast<size_t>(c0 + c) * qcb);
    }
  });
}

BF_AVX512_WARNINGS_ON

#endif

}  // namespace

bool q8_0_product_available() { return q8_0_best_kernel() != Q8_0Kernel::none; }

bool q8_0_kernel_available(Q8_0Kernel kernel) {
#if defined(__x86_64__)
  const bool avx2 = cpu_has_avx2_fma_f16c();
  switch (kernel) {
    case Q8_0Kernel::none: return true;
    case Q8_0Kernel::avx2:
    case Q8_0Kernel::avx2_unsigned:
    case Q8_0Kernel::avx2_offset: return avx2;
    case Q8_0Kernel::avx512_vnni:
      return avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
  }
  return false;
#else
  return kernel == Q8_0Kernel::none;
#endif
}

Q8_0Kernel q8_0_best_kernel() {
  static const Q8_0Kernel best = q8_0_kernel_available(Q8_0Kernel::avx512_vnni) ? Q8_0Kernel::avx512_vnni
                                 : q8_0_kernel_available(Q8_0Kernel::avx2)      ? Q8_0Kernel::avx2
                                                                               : Q8_0Kernel::none;
  return best;
}

size_t q8_0_activation_bytes(int64_t k, int64_t cols, Q8_0Kernel kernel) {
#if defined(__x86_64__)
  const size_t cb = kernel == Q8_0Kernel::avx512_vnni     ? vnni_column_bytes(k)
                    : kernel == Q8_0Kernel::avx2_unsigned || kernel == Q8_0Kernel::avx2_offset ? unsigned_column_bytes(k)
                                                          : column_bytes(k);
  return cb * static_cast<size_t>(cols);
#else
  (void)kernel;
  return column_bytes(k) * static_cast<size_t>(cols);
#endif
}

void q8_0_quantize_columns(const float* x, size_t x_stride, int64_t k, int64_t cols, void* q, int ith, int nth,
                           Q8_0Kernel kernel) {
#if defined(__x86_64__)
  const size_t cb = q8_0_activation_bytes(k, 1, kernel);
  for (int64_t c = ith; c < cols; c += nth) {
    if (kernel == Q8_0Kernel::avx512_vnni)
      vnni_quantize_column(reinterpret_cast<const float*>(reinterpret_cast<const char*>(x) + static_cast<size_t>(c) * x_stride),
                           k, static_cast<uint8_t*>(q) + static_cast<size_t>(c) * cb);
    else
      quantize_blocks(x, x_stride, k / kBlock, 0, k / kBlock, c, 1, kernel, static_cast<uint8_t*>(q));
  }
#else
  (void)x, (void)x_stride, (void)k, (void)cols, (void)q, (void)ith, (void)nth, (void)kernel;
#endif
}

void q8_0_product(const void* w, size_t w_stride, int64_t rows, int64_t k, const void* q, int64_t cols,
                  const float* bias, float* dst, size_t dst_stride, int ith, int nth, Q8_0Kernel kernel,
                  ProductActivation activation, std::atomic<int64_t>* next_strip, const ProductResidual* residual,
                  Q8_0Layout layout, void* quantised, Q8_0Kernel quantised_form) {
#if defined(__x86_64__)
  const bool silu = activation == ProductActivation::silu;
  const bool gate = activation == ProductActivation::gate;
  const bool relu = activation == ProductActivation::relu;
  const bool regrouped = layout == Q8_0Layout::regrouped;
  if (regrouped && (kernel != Q8_0Kernel::avx512_vnni || !q8_0_regroupable_rows(rows, k, w_stride)))
    GGML_ABORT("a regrouped Q8_0 weight can only be read by the VNNI kernel, in whole groups of 16 rows");
  // The AVX2 layouts: read in place by the kernel of their form, made plain again strip by
  // strip for the other.
  const bool held = layout == Q8_0Layout::regrouped_avx2 || layout == Q8_0Layout::regrouped_avx2_unsigned;
  const bool held_unsigned = layout == Q8_0Layout::regrouped_avx2_unsigned;
  if (held && (kernel == Q8_0Kernel::avx512_vnni || !q8_0_regroupable_rows(rows, k, w_stride)))
    GGML_ABORT("a Q8_0 weight in the AVX2 kernel's layout can only be read by that kernel, in whole groups of 16 rows");
  if (gate && (kernel != Q8_0Kernel::avx512_vnni || rows % 32 != 0 || residual != nullptr))
    GGML_ABORT("a gated Q8_0 product needs the VNNI kernel, halves of whole groups of 16 rows and no residual");
  const bool vnni = kernel == Q8_0Kernel::avx512_vnni;
  if (quantised != nullptr && (gate || rows % kBlock != 0 ||
                               vnni != (quantised_form == Q8_0Kernel::avx512_vnni) || quantised_form == Q8_0Kernel::none))
    GGML_ABORT("a Q8_0 product quantises its results in whole blocks of 32 rows, ungated, for its own kernel family");
  if (relu && kernel == Q8_0Kernel::avx512_vnni) GGML_ABORT("a Q8_0 product applies ReLU only on the AVX2 kernels");
  if (kernel == Q8_0Kernel::avx512_vnni) {
    vnni_product(w, w_stride, rows, k, q, cols, bias, silu, gate, dst, dst_stride, ith, nth, next_strip, residual,
                 regrouped, static_cast<uint8_t*>(quantised));
    return;
  }
  if (!held && cols <= kRowCols && k >= kBlock) {
    row_product(static_cast<const uint8_t*>(w), w_stride, rows, k, static_cast<const uint8_t*>(q), cols, bias, dst,
                dst_stride, ith, nth, kernel, silu, relu, next_strip, residual, static_cast<uint8_t*>(quantised),
                quantised_form);
    return;
  }
  const int64_t nb = k / kBlock;
  const bool offset_form = kernel == Q8_0Kernel::avx2_offset;
  const bool unsigned_form = kernel == Q8_0Kernel::avx2_unsigned || offset_form;
  const float offset = offset_form ? kQ8_0SiluOffset : 0.0f;
  const size_t cb = q8_0_activation_bytes(k, 1, kernel);
  const int64_t strips = (rows + kTileRows - 1) / kTileRows;
  // A thread takes a band of strips at a time and works the band a chunk of columns after
  // another, each chunk over every strip of the band while it is in L2: the columns are read
  // from the shared cache once a band, not once a strip. A band's strips stay in L2 beside
  // the chunk; bands are narrower where there would be too few of them to share out.
  // A band that quantises its results holds whole blocks of them: an even count of strips.
  int64_t band = std::clamp<int64_t>(strips / (4 * static_cast<int64_t>(nth)), 1, kBandStrips);
  if (quantised != nullptr) band = std::max<int64_t>(2, band / 2 * 2);
  static_assert(2 * kTileRows == kBlock && kBandStrips % 2 == 0);
  const int64_t bands = (strips + band - 1) / band;
  const int64_t tile_width = unsigned_form ? kUnsignedTileCols : kTileCols;
  const int64_t chunk_cols = band_chunk_cols(cb, tile_width);
  const int64_t chunks = (cols + chunk_cols - 1) / chunk_cols;
  const bool in_place = held && held_unsigned == unsigned_form;
  const size_t row_bytes = static_cast<size_t>(nb) * kQ8_0BlockBytes;
  thread_local Strip held_strips[kBandStrips];
  thread_local std::vector<uint8_t> plain_rows;
  int64_t held_band = -1;
  // A product of one or two columns reads each held strip once and does little with it: where
  // the offset terms were not kept, the tile makes them as it goes (a pass of their own would
  // read the strip twice); and it fetches the strip the thread works next, claimed ahead.
  const bool few = in_place && cols <= kRowCols;
  // Offset terms made when the weight was regrouped, where they were.
  const float* kept_terms = in_place && offset_form ? held_terms_of(w, rows, k) : nullptr;
  run_tasks(bands, chunks, ith, nth, next_strip, few, [&](int64_t t, int64_t t_next) {
    const int64_t bi = t / chunks, ci = t % chunks;
    const int64_t s0 = bi * band, s1 = std::min(strips, s0 + band);
    if (held_band != bi) {
      for (int64_t si = s0; si < s1; ++si) {
        Strip* strip = &held_strips[si - s0];
        const int64_t row0 = si * kTileRows;
        const uint8_t* first = static_cast<const uint8_t*>(w) + static_cast<size_t>(row0) * w_stride;
        const float* row_bias = bias != nullptr ? bias + row0 : nullptr;
        strip->ahead = nullptr;
        if (in_place) {
          held_strip(first, nb, row_bias, few || kept_terms != nullptr ? 0.0f : offset, strip);
          strip->own_offset = few && kept_terms == nullptr ? offset : 0.0f;
          if (kept_terms != nullptr) std::copy(kept_terms + row0, kept_terms + row0 + kTileRows, strip->offset);
          const int64_t after = si + 1 < s1 ? si + 1 : t_next >= 0 ? t_next / chunks * band : -1;
          if (few && after >= 0)
            strip->ahead = reinterpret_cast<const int8_t*>(static_cast<const uint8_t*>(w) +
                                                           static_cast<size_t>(after * kTileRows) * w_stride);
          continue;
        }
        size_t stride = w_stride;
        if (held) {
          plain_rows.resize(kTileRows * row_bytes);
          plain_rows_of(reinterpret_cast<const int8_t*>(first), held_unsigned, nb, plain_rows.data());
          first = plain_rows.data();
          stride = row_bytes;
        }
        const int64_t live = std::min<int64_t>(kTileRows, rows - row0);
        strip->own_offset = 0.0f;
        if (unsigned_form)
          regroup<true>(first, stride, live, nb, row_bias, offset, strip);
        else
          regroup<false>(first, stride, live, nb, row_bias, 0.0f, strip);
      }
      held_band = bi;
    }
    const int64_t c_end = std::min(cols, (ci + 1) * chunk_cols);
    for (int64_t si = s0; si < s1; ++si) {
      const Strip& strip = held_strips[si - s0];
      const int64_t row0 = si * kTileRows;
      const int64_t live = std::min<int64_t>(kTileRows, rows - row0);
      const int groups = static_cast<int>((live + 7) / 8);
      int n = 0;
      for (int64_t c0 = ci * chunk_cols; c0 < c_end; c0 += n) {
        // Whole tiles, then what is left in tiles of at most 3.
        n = static_cast<int>(std::min<int64_t>(tile_width, c_end - c0));
        if (n < tile_width) n = std::min(n, 3);
        const uint8_t* cp[kTileCols];
        float* op[kTileCols];
        alignas(32) float spill[kTileCols][kTileRows];
        for (int c = 0; c < n; ++c) {
          cp[c] = static_cast<const uint8_t*>(q) + static_cast<size_t>(c0 + c) * cb;
          op[c] = live == groups * 8 ? reinterpret_cast<float*>(reinterpret_cast<char*>(dst) +
                                                                static_cast<size_t>(c0 + c) * dst_stride) +
                                           row0
                                     : spill[c];
        }
        // The residual's lines fetched now: its values were last touched a layer's steps ago
        // and have left the core's caches; read only once the tile's results are in, each
        // column's line stalled the add.
        if (residual != nullptr)
          for (int c = 0; c < n; ++c) {
            const char* r = reinterpret_cast<const char*>(residual->values) +
                            static_cast<size_t>(c0 + c) * residual->stride + static_cast<size_t>(row0) * sizeof(float);
            _mm_prefetch(r, _MM_HINT_T0);
            _mm_prefetch(r + static_cast<size_t>(live) * sizeof(float) - 1, _MM_HINT_T0);
          }
        if (groups == kGroups)
          tile_cols<kGroups>(unsigned_form, n, strip, offset_form, bias != nullptr, silu, relu, nb, cp, op);
        else
          tile_cols<1>(unsigned_form, n, strip, offset_form, bias != nullptr, silu, relu, nb, cp, op);
        if (live != groups * 8)
          for (int c = 0; c < n; ++c)
            std::memcpy(reinterpret_cast<float*>(reinterpret_cast<char*>(dst) + static_cast<size_t>(c0 + c) * dst_stride) +
                            row0,
                        spill[c], static_cast<size_t>(live) * sizeof(float));
        add_residual(residual, dst, dst_stride, row0, live, c0, n);
        // A pair of strips is a block of the quantised columns: quantised while it is in cache.
        if (quantised != nullptr && (si - s0) % 2 == 1)
          quantize_blocks(dst, dst_stride, rows / kBlock, row0 / kBlock, row0 / kBlock + 1, c0, n, quantised_form,
                          static_cast<uint8_t*>(quantised));
      }
    }
  });
#else
  (void)w, (void)w_stride, (void)rows, (void)k, (void)q, (void)cols, (void)bias, (void)dst, (void)dst_stride, (void)ith,
      (void)nth, (void)kernel, (void)activation, (void)next_strip, (void)residual, (void)layout, (void)quantised,
      (void)quantised_form;
#endif
}

bool q8_0_regroupable_rows(int64_t rows, int64_t k, size_t w_stride) {
  return rows > 0 && rows % 16 == 0 && k > 0 && k % kBlock == 0 &&
         w_stride == static_cast<size_t>(k / kBlock) * kQ8_0BlockBytes;
}

void q8_0_regroup_rows(void* w, size_t w_stride, int64_t rows, int64_t k, Q8_0Layout layout) {
  const Q8_0Kernel needs = layout == Q8_0Layout::regrouped ? Q8_0Kernel::avx512_vnni : Q8_0Kernel::avx2;
  if (layout == Q8_0Layout::plain || !q8_0_regroupable_rows(rows, k, w_stride) || !q8_0_kernel_available(needs))
    GGML_ABORT("these Q8_0 rows cannot be regrouped");
#if defined(__x86_64__)
  if (layout == Q8_0Layout::regrouped)
    vnni_regroup_in_place(static_cast<uint8_t*>(w), w_stride, rows, k / kBlock);
  else if (layout == Q8_0Layout::regrouped_avx2_unsigned)
    avx2_regroup_in_place<true>(static_cast<uint8_t*>(w), w_stride, rows, k / kBlock);
  else
    avx2_regroup_in_place<false>(static_cast<uint8_t*>(w), w_stride, rows, k / kBlock);
  if (layout == Q8_0Layout::regrouped_avx2_unsigned)
    keep_held_terms(w, rows, k);
  else
    q8_0_forget_held_rows(w);
#endif
}

void q8_0_forget_held_rows(const void* w) {
  std::unique_lock lock(held_terms_mutex());
  held_terms_map().erase(w);
}

namespace {

// The two graph steps. The columns of x are equally spaced (checked where the op is built).
// The quantised columns are followed by one strip counter for each product that reads them
// (kReaders, or as many as the readers it was made for), which the quantisation sets to zero:
// the graph's barrier between the steps orders it before the first claim, and the products run
// one after another.
constexpr int kReaders = 4;
constexpr size_t kCounterBytes = 64;
// op_params past the custom op's own record (function, task count, user data).
constexpr int kReadersParam = 10;   // quantisation: counters handed out so far
constexpr int kCountersParam = 11;  // quantisation: counters it holds
constexpr int kCounterParam = 10;   // product: which counter it claims strips from
constexpr int kScaleParam = 11;     // product: the scale of its result before the residual
constexpr int kPartsParam = 12;     // stacked product: its weights
constexpr int kQuantisedParam = 13;  // product: its columns when it also quantises its results
constexpr int kQuantisedCountersParam = 14;  // such a product: the strip counters after them
constexpr int kInputFormParam = 12;  // quantisation: an InputForm, how its columns are held
constexpr int kResultsParam = 15;   // product: a ResultsBound, what its results stay above
constexpr int kNormEpsParam = 13;   // normalising quantisation: the norm's eps, as float bits
constexpr int kMostParts = 4;

// How a quantisation holds its columns: signed, unsigned bytes, or unsigned bytes of the
// values plus kQ8_0SiluOffset.
enum InputForm : int32_t { kSignedInput = 0, kUnsignedInput = 1, kOffsetInput = 2 };

// What a product's results are known to stay above: nothing, zero (a ReLU in its stores), or
// SiLU's least value (a SiLU in its stores).
enum ResultsBound : int32_t { kUnbounded = 0, kNonNegative = 1, kAboveSiluMin = 2 };

std::atomic<int64_t>* strip_counter(const ggml_tensor* xq, int which) {
  return reinterpret_cast<std::atomic<int64_t>*>(static_cast<char*>(xq->data) + ggml_nbytes(xq) -
                                                 (xq->op_params[kCountersParam] - which) * kCounterBytes);
}

// Sets n strip counters, one after another from `first`, to zero.
void reset_counters(void* first, int n) {
  for (int i = 0; i < n; ++i) new (static_cast<char*>(first) + static_cast<size_t>(i) * kCounterBytes) std::atomic<int64_t>(0);
}

// What `activation` in a product's stores keeps its results above.
ResultsBound bound_after(ProductActivation activation) {
  return activation == ProductActivation::relu ? kNonNegative
         : activation == ProductActivation::silu ? kAboveSiluMin
                                                 : kUnbounded;
}

// The form values above `bound` are quantised in: unsigned bytes where the best kernel is AVX2's
// and they are never negative, or offset to be so; else signed.
InputForm form_above(ResultsBound bound) {
  if (q8_0_best_kernel() != Q8_0Kernel::avx2) return kSignedInput;
  return bound == kNonNegative ? kUnsignedInput : bound == kAboveSiluMin ? kOffsetInput : kSignedInput;
}

Q8_0Kernel input_form_kernel(int32_t form) {
  return form == kUnsignedInput ? Q8_0Kernel::avx2_unsigned
         : form == kOffsetInput ? Q8_0Kernel::avx2_offset
                                : q8_0_best_kernel();
}

// The eps of a normalising quantisation's norm.
float norm_eps(const ggml_tensor* xq) {
  float eps = 0;
  std::memcpy(&eps, &xq->op_params[kNormEpsParam], sizeof(float));
  return eps;
}

// With a norm's weight (and bias) as further sources, each column is layer-normed first.
void quantize_op(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* x = dst->src[0];
  const int64_t k = x->ne[0], cols = x->ne[1] * x->ne[2] * x->ne[3];
  if (const ggml_tensor* nw = dst->src[1]) {
    const float* b = dst->src[2] != nullptr ? static_cast<const float*>(dst->src[2]->data) : nullptr;
    const size_t cb = q8_0_activation_bytes(k, 1);
    const float eps = norm_eps(dst);
    thread_local std::vector<float> row;
    row.resize(static_cast<size_t>(k));
    for (int64_t c = ith; c < cols; c += nth) {
      fused_layer_norm_row(reinterpret_cast<const float*>(static_cast<const char*>(x->data) + c * x->nb[1]), k,
                           static_cast<const float*>(nw->data), b, row.data(), eps);
      q8_0_quantize_columns(row.data(), 0, k, 1, static_cast<uint8_t*>(dst->data) + static_cast<size_t>(c) * cb, 0, 1);
    }
  } else {
    q8_0_quantize_columns(static_cast<const float*>(x->data), x->nb[1], k, cols, dst->data, ith, nth,
                          input_form_kernel(dst->op_params[kInputFormParam]));
  }
  if (ith == 0) reset_counters(strip_counter(dst, 0), dst->op_params[kCountersParam]);
}

// The mark of a weight regrouped at load, in the tensor's own flags (bits ggml does not use), so
// that it lives and dies with the tensor; views read it from the tensor they view. Beside it,
// which of the AVX2 layouts it is in, if one.
constexpr int32_t kRegroupedFlag = 1 << 30;
constexpr int32_t kAvx2LayoutFlag = 1 << 29;
constexpr int32_t kUnsignedLayoutFlag = 1 << 28;

Q8_0Layout layout_of(const ggml_tensor* w) {
  const int32_t flags = (w->view_src != nullptr ? w->view_src : w)->flags;
  if ((flags & kRegroupedFlag) == 0) return Q8_0Layout::plain;
  if ((flags & kAvx2LayoutFlag) == 0) return Q8_0Layout::regrouped;
  return (flags & kUnsignedLayoutFlag) != 0 ? Q8_0Layout::regrouped_avx2_unsigned : Q8_0Layout::regrouped_avx2;
}

void product_op(ggml_tensor* dst, int ith, int nth, void* activation);

ggml_custom_op_t custom_fun(const ggml_tensor* t) {
  if (t == nullptr || t->op != GGML_OP_CUSTOM) return nullptr;
  ggml_custom_op_t fun = nullptr;
  std::memcpy(&fun, t->op_params, sizeof fun);  // the custom op's record starts with its function
  return fun;
}

// A product that quantises its results as well holds, past its columns of results, their
// quantised columns: a view of those (its fourth source the view of the results) stands for
// the quantisation of the results.
bool is_product_quantisation(const ggml_tensor* t) {
  return t->op == GGML_OP_VIEW && t->src[3] != nullptr && custom_fun(t->view_src) == product_op &&
         t->view_src->op_params[kQuantisedParam] > 0;
}

bool is_quantised_input(const ggml_tensor* t) { return custom_fun(t) == quantize_op || is_product_quantisation(t); }

// The F32 values a quantised input was made of.
ggml_tensor* quantised_values(ggml_tensor* xq) { return is_product_quantisation(xq) ? xq->src[3] : xq->src[0]; }

// The kernel the products of a quantised input run: the unsigned form where its quantisation
// says so, else the best this CPU has.
Q8_0Kernel input_kernel(const ggml_tensor* xq) { return input_form_kernel(xq->op_params[kInputFormParam]); }

// What x's values are known to stay above, through the steps that only move values.
ResultsBound lower_bound(const ggml_tensor* x) {
  while (x->op == GGML_OP_CONT || x->op == GGML_OP_RESHAPE || x->op == GGML_OP_VIEW || x->op == GGML_OP_PERMUTE ||
         x->op == GGML_OP_TRANSPOSE)
    x = x->src[0];
  if (x->op == GGML_OP_UNARY && ggml_get_unary_op(x) == GGML_UNARY_OP_RELU) return kNonNegative;
  if (x->op == GGML_OP_UNARY) {
    // GELU's least value, about -0.170 (-0.164 for the quick form), lies above SiLU's: the
    // SiLU offset keeps its results non-negative too.
    switch (ggml_get_unary_op(x)) {
      case GGML_UNARY_OP_SILU:
      case GGML_UNARY_OP_GELU:
      case GGML_UNARY_OP_GELU_ERF:
      case GGML_UNARY_OP_GELU_QUICK: return kAboveSiluMin;
      default: break;
    }
  }
  if (custom_fun(x) == product_op) return static_cast<ResultsBound>(x->op_params[kResultsParam]);
  return kUnbounded;
}

// x quantised, or with norm_w its layer norm (as fused_layer_norm makes it, with `eps`) quantised,
// for up to `readers` products. A ReLU's results (its own node's, or a product's that applies it in
// its stores), never negative, go as unsigned bytes where the best kernel is AVX2's: their
// product takes a third fewer steps. A SiLU's or a GELU's results go the same way, offset to be
// never negative. With `signed_only`, any values as signed ones.
ggml_tensor* quantise(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w = nullptr, ggml_tensor* norm_b = nullptr,
                      int readers = kReaders, bool signed_only = false, float eps = 1e-5f) {
  const int64_t cols = x->ne[1] * x->ne[2] * x->ne[3];
  const InputForm form = !signed_only && norm_w == nullptr ? form_above(lower_bound(x)) : kSignedInput;
  const Q8_0Kernel kernel = input_form_kernel(form);
  ggml_tensor* qargs[] = {x, norm_w, norm_b};
  ggml_tensor* xq = ggml_custom_4d(
      ctx, GGML_TYPE_I8, static_cast<int64_t>(q8_0_activation_bytes(x->ne[0], cols, kernel) + readers * kCounterBytes),
      1, 1, 1, qargs, norm_w == nullptr ? 1 : norm_b == nullptr ? 2 : 3, quantize_op, GGML_N_TASKS_MAX, nullptr);
  xq->op_params[kReadersParam] = 0;
  xq->op_params[kCountersParam] = readers;
  xq->op_params[kInputFormParam] = form;
  std::memcpy(&xq->op_params[kNormEpsParam], &eps, sizeof(float));
  return xq;
}

// A fresh quantisation of what xq (or nothing) quantised, its norm included, for products past
// the readers xq was made for.
ggml_tensor* requantise(ggml_context* ctx, ggml_tensor* xq, ggml_tensor* values) {
  const bool normed = xq != nullptr && !is_product_quantisation(xq);
  return quantise(ctx, values, normed ? xq->src[1] : nullptr, normed ? xq->src[2] : nullptr, kReaders, false,
                  normed ? norm_eps(xq) : 1e-5f);
}

// The bias, when there is one, is the third source and the residual the fourth; the
// activation comes as the op's user data (an enum value, not a pointer).
void product_op(ggml_tensor* dst, int ith, int nth, void* activation) {
  const ggml_tensor* w = dst->src[0];
  const int64_t quantised_cols = dst->op_params[kQuantisedParam];
  const int64_t cols = quantised_cols > 0 ? quantised_cols : dst->ne[1] * dst->ne[2] * dst->ne[3];
  // The quantised columns, and their strip counters after them, past the results.
  uint8_t* quantised = quantised_cols > 0 ? static_cast<uint8_t*>(dst->data) + dst->nb[1] * static_cast<size_t>(cols) : nullptr;
  const Q8_0Kernel quantised_form = input_form_kernel(form_above(static_cast<ResultsBound>(dst->op_params[kResultsParam])));
  if (quantised != nullptr && ith == 0)
    reset_counters(quantised + q8_0_activation_bytes(w->ne[1], cols, quantised_form),
                   dst->op_params[kQuantisedCountersParam]);
  const float* bias = dst->src[2] != nullptr ? static_cast<const float*>(dst->src[2]->data) : nullptr;
  ProductResidual residual;
  if (const ggml_tensor* r = dst->src[3]) {
    residual.values = static_cast<const float*>(r->data);
    residual.stride = r->nb[1];
    std::memcpy(&residual.scale, &dst->op_params[kScaleParam], sizeof(float));
  }
  q8_0_product(w->data, w->nb[1], w->ne[1], w->ne[0], dst->src[1]->data, cols, bias, static_cast<float*>(dst->data),
               dst->nb[1], ith, nth, input_kernel(dst->src[1]),
               static_cast<ProductActivation>(reinterpret_cast<uintptr_t>(activation)),
               strip_counter(dst->src[1], dst->op_params[kCounterParam]), dst->src[3] != nullptr ? &residual : nullptr,
               layout_of(w), quantised, quantised_form);
}

// The products of one input by a few weights, their rows stacked in one result: each thread
// goes on to the next weight's strips as soon as the last strip of the one before is claimed,
// so one barrier follows them all and no thread waits at the end of the first ones. Sources:
// the quantised input, then each weight and its bias (or null).
void stacked_product_op(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* xq = dst->src[0];
  const int64_t cols = dst->ne[1] * dst->ne[2] * dst->ne[3];
  int64_t row0 = 0;
  for (int i = 0; i < dst->op_params[kPartsParam]; ++i) {
    const ggml_tensor* w = dst->src[1 + 2 * i];
    const ggml_tensor* b = dst->src[2 + 2 * i];
    q8_0_product(w->data, w->nb[1], w->ne[1], w->ne[0], xq->data, cols,
                 b != nullptr ? static_cast<const float*>(b->data) : nullptr, static_cast<float*>(dst->data) + row0,
                 dst->nb[1], ith, nth, input_kernel(xq), ProductActivation::none,
                 strip_counter(xq, dst->op_params[kCounterParam] + i), nullptr,
                 layout_of(w));
    row0 += w->ne[1];
  }
}

bool product_fits(const ggml_tensor* w, const ggml_tensor* x) {
  return w->type == GGML_TYPE_Q8_0 && w->ne[2] == 1 && w->ne[3] == 1 && w->nb[0] == ggml_type_size(w->type) &&
         x->type == GGML_TYPE_F32 && x->ne[0] == w->ne[0] && x->nb[0] == sizeof(float) &&
         x->nb[2] == x->nb[1] * static_cast<size_t>(x->ne[1]) && x->nb[3] == x->nb[2] * static_cast<size_t>(x->ne[2]) &&
         q8_0_product_available() && in_plain_cpu_buffer(w);
}

// The kernel reads a regrouped weight's rows as they lie: a view of one must keep them all in
// place.
bool moves_regrouped_rows(const ggml_tensor* w) {
  if (!q8_0_is_regrouped(w)) return false;
  const ggml_tensor* base = w->view_src != nullptr ? w->view_src : w;
  return w->view_offs != 0 || w->ne[0] != base->ne[0] || w->nb[1] != base->nb[1] || ggml_nrows(w) != ggml_nrows(base);
}

// A residual the stores can take: F32, the product's shape, columns equally spaced.
bool residual_fits(const ggml_tensor* r, const ggml_tensor* w, const ggml_tensor* x) {
  return r->type == GGML_TYPE_F32 && r->nb[0] == sizeof(float) && r->ne[0] == w->ne[1] && r->ne[1] == x->ne[1] &&
         r->ne[2] == x->ne[2] && r->ne[3] == x->ne[3] && r->nb[2] == r->nb[1] * static_cast<size_t>(r->ne[1]) &&
         r->nb[3] == r->nb[2] * static_cast<size_t>(r->ne[2]);
}

ggml_tensor* product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b, ProductActivation activation,
                     ggml_tensor* residual, float scale) {
  ggml_tensor* xq = nullptr;
  if (is_quantised_input(x)) {
    xq = x;
    x = quantised_values(x);
  }
  // A normalising quantisation stands for the norm of its source.
  ggml_tensor* norm_w = xq != nullptr && !is_product_quantisation(xq) ? xq->src[1] : nullptr;
  ggml_tensor* norm_b = xq != nullptr && !is_product_quantisation(xq) ? xq->src[2] : nullptr;
  const float eps = norm_w != nullptr ? norm_eps(xq) : 1e-5f;
  auto finish = [&](ggml_tensor* y) {
    if (activation == ProductActivation::silu) y = ggml_silu(ctx, y);
    if (activation == ProductActivation::relu) y = ggml_relu(ctx, y);
    if (residual == nullptr) return y;
    return ggml_add(ctx, residual, scale == 1.0f ? y : ggml_scale(ctx, y, scale));
  };
  const bool regrouped = q8_0_is_regrouped(w);
  if (moves_regrouped_rows(w)) GGML_ABORT("%s: a view of a regrouped Q8_0 weight that moves its rows", ggml_get_name(w));
  // Only this product reads a regrouped weight, so an input of another form is made plain F32
  // for it instead of going to ggml's. (Where the weight itself does not fit, mul_mat_acc
  // refuses it.)
  if (xq == nullptr && regrouped && !product_fits(w, x))
    x = ggml_cont(ctx, x->type == GGML_TYPE_F32 ? x : ggml_cast(ctx, x, GGML_TYPE_F32));
  if (!product_fits(w, x)) {
    if (norm_w != nullptr) x = fused_layer_norm(ctx, x, norm_w, norm_b, eps);
    // Float weights take our own product where it runs, the residual in its stores when
    // nothing comes between.
    if (!regrouped && float_product_available() && in_plain_cpu_buffer(w)) {
      ggml_tensor* r = activation == ProductActivation::none ? residual : nullptr;
      if (ggml_tensor* y = r != nullptr ? float_weight_product(ctx, w, x, b, r, scale) : nullptr) return y;
      if (activation == ProductActivation::silu)
        if (ggml_tensor* y = float_weight_product(ctx, w, x, b, nullptr, 1.0f, true)) {
          activation = ProductActivation::none;  // applied in the product's stores
          return finish(y);
        }
      if (ggml_tensor* y = float_weight_product(ctx, w, x, b)) return finish(y);
    }
    // A token step's few columns of a Q4_K or Q5_K weight, which the K-quant product leaves to
    // ggml, take their step product: each weight read once as it lies.
    if (!regrouped) {
      if (b == nullptr && activation == ProductActivation::none)
        if (ggml_tensor* y = kquant_step_product(ctx, w, x, residual, scale)) return y;
      if (ggml_tensor* y = kquant_step_product(ctx, w, x)) return finish(add_opt(ctx, y, b));
    }
    return finish(add_opt(ctx, mul_mat_acc(ctx, w, x), b));
  }
  if (xq == nullptr || xq->op_params[kReadersParam] >= xq->op_params[kCountersParam])
    xq = quantise(ctx, x, norm_w, norm_b, kReaders, false, eps);
  // A weight held in the AVX2 layout of signed activations takes its input so, whatever the
  // input's form could be: in place it is read only by that form.
  if (layout_of(w) == Q8_0Layout::regrouped_avx2 && input_kernel(xq) != Q8_0Kernel::avx2)
    xq = quantise(ctx, x, norm_w, norm_b, kReaders, true, eps);
  const int counter = xq->op_params[kReadersParam]++;
  // A bias of another form is added after, and the activation and the residual after it.
  const bool fused_bias = b == nullptr || f32_vector_of(b, w->ne[1]);
  // ReLU only in AVX2's stores.
  const bool fused_activation =
      fused_bias && (activation != ProductActivation::relu || input_kernel(xq) != Q8_0Kernel::avx512_vnni);
  const bool fused_residual = fused_activation && residual != nullptr && residual_fits(residual, w, x);
  const ProductActivation fused = fused_activation ? activation : ProductActivation::none;
  ggml_tensor* pargs[] = {w, xq, fused_bias ? b : nullptr, fused_residual ? residual : nullptr};
  ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], pargs,
                                  fused_residual ? 4 : b != nullptr && fused_bias ? 3 : 2, product_op, GGML_N_TASKS_MAX,
                                  reinterpret_cast<void*>(static_cast<uintptr_t>(fused)));
  y->op_params[kCounterParam] = counter;
  std::memcpy(&y->op_params[kScaleParam], &scale, sizeof(float));
  // The residual comes after the activation, so results with one in are not bounded.
  y->op_params[kResultsParam] = fused_residual ? kUnbounded : bound_after(fused);
  if (fused_residual) return y;
  if (!fused_bias) y = add_opt(ctx, y, b);
  if (!fused_activation) {
    if (activation == ProductActivation::silu) y = ggml_silu(ctx, y);
    if (activation == ProductActivation::relu) y = ggml_relu(ctx, y);
  }
  if (residual == nullptr) return y;
  return ggml_add(ctx, residual, scale == 1.0f ? y : ggml_scale(ctx, y, scale));
}

}  // namespace

ggml_tensor* quantised_input(ggml_context* ctx, ggml_tensor* x, std::initializer_list<const ggml_tensor*> readers) {
  int n = 0;
  for (const ggml_tensor* w : readers) {
    if (w == nullptr) continue;
    if (!product_fits(w, x)) return x;
    ++n;
  }
  return n >= 2 && n <= kReaders ? quantise(ctx, x) : x;
}

ggml_tensor* quantised_weight_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b,
                                      ProductActivation activation, std::initializer_list<const ggml_tensor*> readers) {
  ggml_tensor* xq = is_quantised_input(x) ? x : nullptr;
  ggml_tensor* values = xq != nullptr ? quantised_values(x) : x;
  const int64_t rows = w->ne[1], cols = values->ne[1];
  int n = 0;
  for (const ggml_tensor* r : readers) {
    if (r == nullptr) continue;
    if (r->type != GGML_TYPE_Q8_0 || r->ne[0] != rows || r->ne[2] != 1 || r->ne[3] != 1 ||
        r->nb[0] != ggml_type_size(r->type) || !in_plain_cpu_buffer(r))
      return nullptr;
    ++n;
  }
  // ReLU only in AVX2's stores.
  const bool vnni = q8_0_best_kernel() == Q8_0Kernel::avx512_vnni;
  if (n < 1 || n > kReaders || activation == ProductActivation::gate || (vnni && activation == ProductActivation::relu) ||
      rows % kBlock != 0 || values->ne[2] != 1 || values->ne[3] != 1 || !product_fits(w, values) ||
      (b != nullptr && !f32_vector_of(b, rows)))
    return nullptr;
  if (moves_regrouped_rows(w)) return nullptr;  // weight_product refuses it
  if (xq == nullptr || xq->op_params[kReadersParam] >= xq->op_params[kCountersParam]) xq = requantise(ctx, xq, values);
  const int counter = xq->op_params[kReadersParam]++;
  // Quantised as a quantisation of their own would take them, from what the activation bounds
  // them to.
  const ResultsBound bound = bound_after(activation);
  const InputForm form = form_above(bound);
  // The results, then their quantised columns and counters in columns of their own past them.
  const size_t qbytes = q8_0_activation_bytes(rows, cols, input_form_kernel(form)) + static_cast<size_t>(n) * kCounterBytes;
  const size_t col_bytes = static_cast<size_t>(rows) * sizeof(float);
  const int64_t extra = static_cast<int64_t>((qbytes + col_bytes - 1) / col_bytes);
  ggml_tensor* pargs[] = {w, xq, b};
  ggml_tensor* all = ggml_custom_4d(ctx, GGML_TYPE_F32, rows, cols + extra, 1, 1, pargs, b != nullptr ? 3 : 2, product_op,
                                    GGML_N_TASKS_MAX, reinterpret_cast<void*>(static_cast<uintptr_t>(activation)));
  all->op_params[kCounterParam] = counter;
  const float one = 1.0f;
  std::memcpy(&all->op_params[kScaleParam], &one, sizeof(float));
  all->op_params[kQuantisedParam] = static_cast<int32_t>(cols);
  all->op_params[kQuantisedCountersParam] = n;
  all->op_params[kResultsParam] = bound;
  ggml_tensor* y = ggml_view_2d(ctx, all, rows, cols, all->nb[1], 0);
  ggml_tensor* q = ggml_view_1d(ctx, all, static_cast<int64_t>(qbytes / sizeof(float)), all->nb[1] * static_cast<size_t>(cols));
  q->src[3] = y;
  q->op_params[kReadersParam] = 0;
  q->op_params[kCountersParam] = n;
  q->op_params[kInputFormParam] = form;
  return q;
}

ggml_tensor* gated_weight_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b) {
  ggml_tensor* xq = is_quantised_input(x) ? x : nullptr;
  ggml_tensor* values = xq != nullptr ? quantised_values(x) : x;
  if (q8_0_best_kernel() != Q8_0Kernel::avx512_vnni || w->ne[1] % 32 != 0 || !product_fits(w, values) ||
      (b != nullptr && !f32_vector_of(b, w->ne[1])))
    return nullptr;
  if (xq == nullptr || xq->op_params[kReadersParam] >= xq->op_params[kCountersParam])
    xq = requantise(ctx, xq, values);
  ggml_tensor* args[] = {w, xq, b};
  ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1] / 2, values->ne[1], values->ne[2], values->ne[3], args,
                                  b != nullptr ? 3 : 2, product_op,
                                  GGML_N_TASKS_MAX, reinterpret_cast<void*>(static_cast<uintptr_t>(ProductActivation::gate)));
  y->op_params[kCounterParam] = xq->op_params[kReadersParam]++;
  const float one = 1.0f;
  std::memcpy(&y->op_params[kScaleParam], &one, sizeof(float));
  return y;
}

ggml_tensor* stacked_weight_product(ggml_context* ctx, std::initializer_list<ggml_tensor*> weights,
                                    std::initializer_list<ggml_tensor*> biases, ggml_tensor* x) {
  const int parts = static_cast<int>(weights.size());
  if (parts < 1 || parts > kMostParts || biases.size() != weights.size()) return nullptr;
  ggml_tensor* xq = is_quantised_input(x) ? x : nullptr;
  ggml_tensor* values = xq != nullptr ? quantised_values(x) : x;
  int64_t rows = 0;
  auto b = biases.begin();
  for (ggml_tensor* w : weights) {
    if (!product_fits(w, values) || (*b != nullptr && !f32_vector_of(*b, w->ne[1]))) return nullptr;
    rows += w->ne[1];
    ++b;
  }
  if (xq == nullptr || xq->op_params[kReadersParam] + parts > xq->op_params[kCountersParam])
    xq = requantise(ctx, xq, values);
  ggml_tensor* args[1 + 2 * kMostParts] = {xq};
  int n = 1;
  b = biases.begin();
  for (ggml_tensor* w : weights) {
    args[n++] = w;
    args[n++] = *b++;
  }
  ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, rows, values->ne[1], values->ne[2], values->ne[3], args, n,
                                  stacked_product_op, GGML_N_TASKS_MAX, nullptr);
  y->op_params[kCounterParam] = xq->op_params[kReadersParam];
  y->op_params[kPartsParam] = parts;
  xq->op_params[kReadersParam] += parts;
  return y;
}

ggml_tensor* shared_quantised_input(ggml_context* ctx, ggml_tensor* x, const std::vector<const ggml_tensor*>& readers) {
  for (const ggml_tensor* w : readers)
    if (w == nullptr || !product_fits(w, x)) return x;
  return readers.size() >= 2 ? quantise(ctx, x, nullptr, nullptr, static_cast<int>(readers.size())) : x;
}

ggml_tensor* normalised_input(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                              std::initializer_list<const ggml_tensor*> readers, float eps) {
  if (!fused_layer_norm_fits(x, w, b)) return nullptr;
  int n = 0;
  for (const ggml_tensor* r : readers) {
    if (r == nullptr) continue;
    if (!product_fits(r, x)) return nullptr;
    ++n;
  }
  return n >= 1 && n <= kReaders ? quantise(ctx, x, w, b, kReaders, false, eps) : nullptr;
}

Q8_0Layout q8_0_layout(const ggml_tensor* w) { return layout_of(w); }

bool q8_0_is_regrouped(const ggml_tensor* w) { return layout_of(w) != Q8_0Layout::plain; }

bool q8_0_regroup_weight(ggml_tensor* w, bool unsigned_input) {
  if (q8_0_is_regrouped(w)) return true;
  const Q8_0Kernel kernel = q8_0_best_kernel();
  if (w->view_src != nullptr || w->type != GGML_TYPE_Q8_0 || w->ne[2] != 1 || w->ne[3] != 1 ||
      kernel == Q8_0Kernel::none || !in_plain_cpu_buffer(w) || w->data == nullptr ||
      !q8_0_regroupable_rows(w->ne[1], w->ne[0], w->nb[1]))
    return false;
  const Q8_0Layout layout = kernel == Q8_0Kernel::avx512_vnni ? Q8_0Layout::regrouped
                            : unsigned_input                  ? Q8_0Layout::regrouped_avx2_unsigned
                                                              : Q8_0Layout::regrouped_avx2;
  q8_0_regroup_rows(w->data, w->nb[1], w->ne[1], w->ne[0], layout);
  w->flags |= kRegroupedFlag | (layout == Q8_0Layout::regrouped ? 0 : kAvx2LayoutFlag) |
              (layout == Q8_0Layout::regrouped_avx2_unsigned ? kUnsignedLayoutFlag : 0);
  return true;
}

ggml_tensor* product_input_values(ggml_tensor* x) { return is_quantised_input(x) ? quantised_values(x) : x; }

ggml_tensor* weight_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b,
                            ProductActivation activation) {
  return product(ctx, w, x, b, activation, nullptr, 1.0f);
}

ggml_tensor* residual_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b, ggml_tensor* residual,
                              float scale) {
  return product(ctx, w, x, b, ProductActivation::none, residual, scale);
}

}  // namespace transcribe
