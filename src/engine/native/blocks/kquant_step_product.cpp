// Tasks are strips of rows taken one at a time from a shared counter (SharedTasks). Each part
// norms (where asked) and quantises the columns into its own buffer when it takes its first
// strip, which costs less than the graph step and barrier a shared quantisation would. Within a
// strip, groups of rows are summed together against every column, each row-column pair in its
// own registers, so that the multiply-adds do not wait on one another.
#include "engine/native/blocks/kquant_step_product.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <ggml-backend.h>

#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/blocks/simd_lanes.hpp"
#include "engine/native/blocks/step_stores.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace transcribe {
namespace {


constexpr int64_t kSuper = 256;                     // values a K-quant block
constexpr size_t kQ4KBytes = 2 + 2 + 12 + 128;       // d, dmin, scales, qs
constexpr size_t kQ5KBytes = 2 + 2 + 12 + 32 + 128;  // d, dmin, scales, qh, qs

// A quantised column: K values, then K / 256 float scales, then K / 32 int16 sums.
size_t column_bytes(int64_t k) {
  return static_cast<size_t>(k) + sizeof(float) * static_cast<size_t>(k / kSuper) +
         sizeof(int16_t) * static_cast<size_t>(k / 32);
}

#if defined(__x86_64__)

#define BF_KQ_STEP __attribute__((target("avx2,fma,f16c")))

struct Column {
  const int8_t* q;
  const float* d;
  const int16_t* sums;
};

Column column_at(const uint8_t* rec, int64_t k) {
  const auto* d = reinterpret_cast<const float*>(rec + k);
  return {reinterpret_cast<const int8_t*>(rec), d, reinterpret_cast<const int16_t*>(d + k / kSuper)};
}

BF_KQ_STEP inline int hsum_i32(__m256i v) {
  __m128i h = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0x4E));
  h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0xB1));
  return _mm_cvtsi128_si32(h);
}

BF_KQ_STEP inline float hsum_ps(__m256 v) {
  const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(t, _mm_movehdup_ps(t)));
}

BF_KQ_STEP inline __m256i rounded(__m256 v, __m256 scale) {
  return _mm256_min_epi32(_mm256_max_epi32(_mm256_cvtps_epi32(_mm256_mul_ps(v, scale)), _mm256_set1_epi32(-127)),
                          _mm256_set1_epi32(127));
}

// Per block of 256: the largest magnitude, the values times 127 over it rounded to the nearest
// integer (ties to even), and the sum of each 32.
BF_KQ_STEP void quantise_column(const float* x, int64_t k, uint8_t* rec) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  auto* q = reinterpret_cast<int8_t*>(rec);
  auto* ds = reinterpret_cast<float*>(rec + k);
  auto* sums = reinterpret_cast<int16_t*>(ds + k / kSuper);
  for (int64_t b = 0; b < k / kSuper; ++b) {
    const float* v = x + b * kSuper;
    __m256 m = _mm256_setzero_ps();
    for (int i = 0; i < kSuper; i += 8) m = _mm256_max_ps(m, _mm256_andnot_ps(sign, _mm256_loadu_ps(v + i)));
    const float amax = simd::hmax(m);
    ds[b] = amax / 127.0f;
    const __m256 id = _mm256_set1_ps(amax > 0 ? 127.0f / amax : 0.0f);
    for (int j = 0; j < kSuper / 32; ++j) {
      const float* p = v + j * 32;
      const __m256i q0 = rounded(_mm256_loadu_ps(p), id), q1 = rounded(_mm256_loadu_ps(p + 8), id),
                    q2 = rounded(_mm256_loadu_ps(p + 16), id), q3 = rounded(_mm256_loadu_ps(p + 24), id);
      sums[b * 8 + j] = static_cast<int16_t>(hsum_i32(_mm256_add_epi32(_mm256_add_epi32(q0, q1), _mm256_add_epi32(q2, q3))));
      // The packs interleave the 128-bit lanes; the permute puts the 32 values back in order.
      const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(q0, q1), _mm256_packs_epi32(q2, q3));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + b * kSuper + j * 32), _mm256_permutevar8x32_epi32(bytes, order));
    }
  }
}

// A block's 6-bit scales (low 8 lanes) and minimums (high 8 lanes) as int16.
BF_KQ_STEP inline __m256i scales_and_mins(const uint8_t* packed) {
  uint32_t a[3];
  std::memcpy(a, packed, sizeof a);
  const uint32_t sc_lo = a[0] & 0x3f3f3f3fu, mn_lo = a[1] & 0x3f3f3f3fu;
  const uint32_t sc_hi = (a[2] & 0x0f0f0f0fu) | (((a[0] >> 6) & 0x03030303u) << 4);
  const uint32_t mn_hi = ((a[2] >> 4) & 0x0f0f0f0fu) | (((a[1] >> 6) & 0x03030303u) << 4);
  return _mm256_cvtepu8_epi16(_mm_setr_epi32(static_cast<int>(sc_lo), static_cast<int>(sc_hi),
                                             static_cast<int>(mn_lo), static_cast<int>(mn_hi)));
}

// out[r * C + c] = row r (at w + r * stride bytes, nb blocks) · column c, for R rows and C
// columns. With `next`, the next group's R rows (right after these) are fetched into the cache
// meanwhile, a little at each block: a short group ends before the CPU's own prefetcher gets
// going.
template <bool Five, int R, int C>
BF_KQ_STEP void rows_by_columns(const uint8_t* w, size_t stride, int64_t nb, const Column* cols, float* out,
                                const uint8_t* next = nullptr) {
  constexpr size_t kBytes = Five ? kQ5KBytes : kQ4KBytes;
  const __m256i low4 = _mm256_set1_epi8(0x0F), bit4 = _mm256_set1_epi8(0x10);
  __m256 acc[R][C];
  __m128 mins[R][C];
  #pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
    #pragma GCC unroll 4
    for (int c = 0; c < C; ++c) acc[r][c] = _mm256_setzero_ps(), mins[r][c] = _mm_setzero_ps();
  size_t fetched = 0;
  for (int64_t b = 0; b < nb; ++b) {
    if (next != nullptr)
      for (const size_t end = static_cast<size_t>(b + 1) * R * kBytes; fetched < end; fetched += 64)
        _mm_prefetch(reinterpret_cast<const char*>(next) + fetched, _MM_HINT_T0);
    #pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const uint8_t* blk = w + r * stride + b * kBytes;
      const float d = _cvtsh_ss(static_cast<unsigned short>(blk[0] | (blk[1] << 8)));
      const float dmin = _cvtsh_ss(static_cast<unsigned short>(blk[2] | (blk[3] << 8)));
      const __m256i sm = scales_and_mins(blk + 4);
      const __m128i mn = _mm256_extracti128_si256(sm, 1);
      const __m256i sc = _mm256_permute2x128_si256(sm, sm, 0x00);  // the scales in both halves
      #pragma GCC unroll 4
      for (int c = 0; c < C; ++c) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cols[c].sums + b * 8));
        mins[r][c] = _mm_fmadd_ps(_mm_cvtepi32_ps(_mm_madd_epi16(mn, s)), _mm_set1_ps(dmin * cols[c].d[b]), mins[r][c]);
      }
      const uint8_t* qs = blk + (Five ? 48 : 16);
      __m256i h = Five ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 16)) : _mm256_setzero_si256();
      __m256i sumi[C];
      #pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qs + 32 * j));
        __m256i lo = _mm256_and_si256(v, low4), hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low4);
        if constexpr (Five) {
          // Bit 2j of qh above the low nibble, bit 2j + 1 above the high one; h moves down two
          // bits a round (the bits a 16-bit shift carries across bytes are masked off).
          lo = _mm256_or_si256(lo, _mm256_and_si256(_mm256_slli_epi16(h, 4), bit4));
          hi = _mm256_or_si256(hi, _mm256_and_si256(_mm256_slli_epi16(h, 3), bit4));
          h = _mm256_srli_epi16(h, 2);
        }
        const __m256i s0 = _mm256_shuffle_epi8(sc, _mm256_set1_epi16(static_cast<short>((4 * j + 1) << 8 | 4 * j)));
        const __m256i s1 = _mm256_shuffle_epi8(sc, _mm256_set1_epi16(static_cast<short>((4 * j + 3) << 8 | (4 * j + 2))));
        #pragma GCC unroll 4
        for (int c = 0; c < C; ++c) {
          const int8_t* y = cols[c].q + b * kSuper + 64 * j;
          const __m256i p0 = _mm256_madd_epi16(s0, _mm256_maddubs_epi16(lo, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y))));
          const __m256i p1 =
              _mm256_madd_epi16(s1, _mm256_maddubs_epi16(hi, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + 32))));
          const __m256i p = _mm256_add_epi32(p0, p1);
          sumi[c] = j == 0 ? p : _mm256_add_epi32(sumi[c], p);
        }
      }
      #pragma GCC unroll 4
      for (int c = 0; c < C; ++c)
        acc[r][c] = _mm256_fmadd_ps(_mm256_set1_ps(d * cols[c].d[b]), _mm256_cvtepi32_ps(sumi[c]), acc[r][c]);
    }
  }
  #pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
    #pragma GCC unroll 4
    for (int c = 0; c < C; ++c) {
      const __m128 m = mins[r][c];
      const __m128 t = _mm_add_ps(m, _mm_movehl_ps(m, m));
      out[r * C + c] = hsum_ps(acc[r][c]) - _mm_cvtss_f32(_mm_add_ss(t, _mm_movehdup_ps(t)));
    }
}

// Rows grouped so that the group's sums stay in registers beside a block's values and scales.
template <int C>
constexpr int kGroup = C == 1 ? 4 : C == 2 ? 2 : 1;

// Groups of at most this many bytes have the next one fetched ahead: four Q5_K rows of 6144
// (17 KiB, the larger decoders' feed-forward) went without at 16 KiB, and their token step ran
// up to a quarter slower for it.
constexpr size_t kFetchAheadBytes = 64 * 1024;

template <bool Five, int C>
BF_KQ_STEP void strip(const ggml_tensor* w, int64_t r0, int64_t r1, const Column* cols, float* const* outs,
                      const float* const* res, float scale) {
  const int64_t nb = w->ne[0] / kSuper;
  const size_t stride = w->nb[1];
  constexpr int G = kGroup<C>;
  const size_t block = G * stride;
  const bool ahead = stride == static_cast<size_t>(nb) * (Five ? kQ5KBytes : kQ4KBytes) && block <= kFetchAheadBytes;
  float sums[G * C];
  for (int64_t r = r0; r < r1;) {
    const int n = static_cast<int>(std::min<int64_t>(G, r1 - r));
    const uint8_t* rows = static_cast<const uint8_t*>(w->data) + r * stride;
    if (n == G)
      rows_by_columns<Five, G, C>(rows, stride, nb, cols, sums, ahead && r + 2 * G <= r1 ? rows + block : nullptr);
    else
      for (int i = 0; i < n; ++i) rows_by_columns<Five, 1, C>(rows + i * stride, stride, nb, cols, sums + i * C);
    store_step_sums<C>(sums, n, r, outs, res, scale);
    r += n;
  }
}

template <int C>
void typed_strip(const ggml_tensor* w, int64_t r0, int64_t r1, const Column* cols, float* const* outs,
                 const float* const* res, float scale) {
  if (w->type == GGML_TYPE_Q5_K)
    strip<true, C>(w, r0, r1, cols, outs, res, scale);
  else
    strip<false, C>(w, r0, r1, cols, outs, res, scale);
}

// Sources and results as a stacked step lays them out (step_stores.hpp).
void product_op(ggml_tensor* dst, int, int nth, void*) {
  const StepSources src = step_sources(dst);
  const int n = src.parts;
  const ggml_tensor *x = src.x, *r = src.residual, *norm = src.norm, *rescale = src.rescale;
  const float scale = src.scale, eps = src.eps;
  const int64_t K = x->ne[0];
  const int cols = static_cast<int>(x->ne[1] * x->ne[2] * x->ne[3]);
  const size_t column = column_bytes(K);
  int64_t total = 0;
  for (int i = 0; i < n; ++i) total += dst->src[i]->ne[1];
  // About four strips a thread, so that a late thread's share can be taken up by the others,
  // in whole groups of rows and no longer than a few hundred of the head's rows; each weight's
  // rows in strips of their own.
  const int64_t rows = std::clamp<int64_t>((total + 4 * nth - 1) / (4 * nth) + 7, 8, 256) / 8 * 8;
  int64_t first_task[kKQuantStepParts + 1] = {0};
  for (int i = 0; i < n; ++i) first_task[i + 1] = first_task[i] + (dst->src[i]->ne[1] + rows - 1) / rows;
  const float* res[kKQuantStepColumns];
  Column cs[kKQuantStepColumns];
  if (r != nullptr)
    for (int c = 0; c < cols; ++c) res[c] = reinterpret_cast<const float*>(static_cast<const char*>(r->data) + c * r->nb[1]);
  const float* const* rp = r != nullptr ? res : nullptr;
  thread_local std::vector<uint8_t> quantised;
  thread_local std::vector<float> normed;
  bool ready = false;
  SharedTasks shared(dst, nth);
  for (int64_t t; (t = shared.next()) < first_task[n];) {
    if (!ready) {
      quantised.resize(column * static_cast<size_t>(cols));
      for (int c = 0; c < cols; ++c) {
        const float* values = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + c * x->nb[1]);
        if (norm != nullptr) {
          normed.resize(static_cast<size_t>(K));
          rms_norm_column(values, K, eps, static_cast<const float*>(norm->data),
                          rescale != nullptr ? static_cast<const float*>(rescale->data) : nullptr, normed.data());
          values = normed.data();
        }
        uint8_t* rec = quantised.data() + static_cast<size_t>(c) * column;
        quantise_column(values, K, rec);
        cs[c] = column_at(rec, K);
      }
      ready = true;
    }
    int i = 0;
    while (t >= first_task[i + 1]) ++i;
    const ggml_tensor* w = dst->src[i];
    const int64_t R = w->ne[1];
    float* outs[kKQuantStepColumns];
    float* base = static_cast<float*>(dst->data);
    for (int j = 0; j < i; ++j) base += dst->src[j]->ne[1] * cols;
    for (int c = 0; c < cols; ++c) outs[c] = base + c * R;
    const int64_t r0 = (t - first_task[i]) * rows, r1 = std::min(R, r0 + rows);
    switch (cols) {
      case 4: typed_strip<4>(w, r0, r1, cs, outs, rp, scale); break;
      case 3: typed_strip<3>(w, r0, r1, cs, outs, rp, scale); break;
      case 2: typed_strip<2>(w, r0, r1, cs, outs, rp, scale); break;
      default: typed_strip<1>(w, r0, r1, cs, outs, rp, scale); break;
    }
  }
}

#else

void product_op(ggml_tensor*, int, int, void*) {}

#endif

bool weight_fits(const ggml_tensor* w, int64_t k) {
  if (w == nullptr || (w->type != GGML_TYPE_Q4_K && w->type != GGML_TYPE_Q5_K)) return false;
  const size_t bytes = w->type == GGML_TYPE_Q5_K ? kQ5KBytes : kQ4KBytes;
  return ggml_type_size(w->type) == bytes && ggml_blck_size(w->type) == kSuper && w->ne[0] == k && k % kSuper == 0 &&
         w->ne[1] > 0 && w->ne[2] == 1 && w->ne[3] == 1 && w->nb[0] == bytes &&
         w->nb[1] == ggml_row_size(w->type, w->ne[0]) && in_plain_cpu_buffer(w);
}

ggml_tensor* build(ggml_context* ctx, std::initializer_list<ggml_tensor*> weights, ggml_tensor* x,
                   ggml_tensor* residual, float scale, ggml_tensor* norm, float eps, ggml_tensor* rescale) {
  if (!kquant_step_product_available()) return nullptr;
  return build_stacked_step(ctx, {kKQuantStepParts, kKQuantStepColumns, weight_fits}, weights, x, residual, scale, norm, eps, rescale,
                            product_op);
}

}  // namespace

bool kquant_step_product_available() { return cpu_has_avx2_fma_f16c(); }

ggml_tensor* kquant_step_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* residual,
                                 float scale) {
  if (residual != nullptr && !residual_fits(residual, w, x)) return nullptr;
  return build(ctx, {w}, x, residual, scale, nullptr, 0.0f, nullptr);
}

ggml_tensor* kquant_step_products(ggml_context* ctx, std::initializer_list<ggml_tensor*> weights, ggml_tensor* x,
                                  ggml_tensor* norm, float eps, ggml_tensor* rescale) {
  return build(ctx, weights, x, nullptr, 1.0f, norm, eps, rescale);
}

ggml_tensor* kquant_step_part(ggml_context* ctx, ggml_tensor* products, int i) {
  return stacked_step_part(ctx, products, i);
}

}  // namespace transcribe
