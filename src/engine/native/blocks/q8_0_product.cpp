// The AVX2 Q8_0 product. Without VNNI the widest exact int8 step is vpmaddubsw (unsigned by
// signed bytes, pairs summed into 16 bits) followed by vpmaddwd against ones. The unsigned
// side is |x| and the signed side the weight carrying x's sign, so no pair sum can saturate
// (2 * 127 * 127 < 32767). One register holds 8 weight rows by 4 consecutive k, so a
// broadcast of 4 activation bytes feeds 8 rows at once and each 32-value block ends with one
// float step per 8 rows (not one per row-column pair as in ggml's Q8_0 path).
//
// The weights are ggml's plain Q8_0 rows; each thread regroups a strip of 16 rows into that
// layout in its own scratch once and reuses it over a chunk of columns.
#include "engine/native/blocks/q8_0_product.hpp"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/native/blocks/graph_util.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace transcribe {
namespace {

constexpr int64_t kBlock = 32;
// A tile of 2 groups of 8 rows by 2 columns keeps its 4 sums and 4 accumulators in registers
// (wider tiles measured no faster here).
constexpr int kGroups = 2;
constexpr int64_t kTileRows = 8 * kGroups;
constexpr int64_t kTileCols = 2;
constexpr int64_t kChunkCols = 96;  // columns a regrouped strip is used for before the next

// One quantised column: per block 32 signed values then their 32 magnitudes, then one float
// scale per block.
size_t column_bytes(int64_t k) {
  const size_t nb = static_cast<size_t>(k / kBlock);
  return (nb * 64 + nb * 4 + 63) / 64 * 64;
}

// A regrouped strip: per block, per group of 8 rows, 8 steps of [row 0..7][4 k] (256 bytes),
// and the block's 16 row scales as floats.
struct Strip {
  std::vector<int8_t> q;   // nb * kGroups * 256
  std::vector<float> d;    // nb * kTileRows
};

#if defined(__x86_64__)

#define BF_AVX2 __attribute__((target("avx2,fma,f16c")))

BF_AVX2 float half_to_float(uint16_t h) { return _cvtsh_ss(h); }
BF_AVX2 uint16_t float_to_half(float f) { return _cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT); }

BF_AVX2 void quantize_column(const float* x, int64_t k, uint8_t* out) {
  const int64_t nb = k / kBlock;
  float* scales = reinterpret_cast<float*>(out + nb * 64);
  const __m256 sign_bit = _mm256_set1_ps(-0.0f);
  for (int64_t b = 0; b < nb; ++b) {
    const float* xb = x + b * kBlock;
    __m256 v[4];
    __m256 amax = _mm256_setzero_ps();
    for (int i = 0; i < 4; ++i) {
      v[i] = _mm256_loadu_ps(xb + 8 * i);
      amax = _mm256_max_ps(amax, _mm256_andnot_ps(sign_bit, v[i]));
    }
    __m128 m = _mm_max_ps(_mm256_extractf128_ps(amax, 1), _mm256_castps256_ps128(amax));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_movehdup_ps(m));
    const float max_abs = _mm_cvtss_f32(m);
    // As ggml quantises a Q8_0 block: scale max/127 kept as FP16, values x * 127/max rounded
    // to nearest.
    scales[b] = half_to_float(float_to_half(max_abs / 127.0f));
    const __m256 mul = _mm256_set1_ps(max_abs != 0.0f ? 127.0f / max_abs : 0.0f);
    __m256i iv[4];
    for (int i = 0; i < 4; ++i)
      iv[i] = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(v[i], mul), _MM_ROUND_NEAREST | _MM_FROUND_NO_EXC));
    // Pack 32 int32 into 32 int8 in order (the packs work per 128-bit lane; the permute
    // puts the lanes back).
    __m256i lo = _mm256_packs_epi32(iv[0], iv[1]);
    __m256i hi = _mm256_packs_epi32(iv[2], iv[3]);
    __m256i q = _mm256_packs_epi16(lo, hi);
    q = _mm256_permutevar8x32_epi32(q, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + b * 64), q);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + b * 64 + 32), _mm256_abs_epi8(q));
  }
}

BF_AVX2 void regroup(const uint8_t* w, size_t w_stride, int64_t row0, int64_t rows, int64_t nb, Strip* s) {
  s->q.resize(static_cast<size_t>(nb) * kGroups * 256);
  s->d.resize(static_cast<size_t>(nb) * kTileRows);
  constexpr size_t kBlockBytes = 2 + kBlock;  // ggml's block_q8_0: FP16 scale, 32 values
  for (int64_t r = 0; r < kTileRows; ++r) {
    const int64_t row = row0 + r;
    const int g = static_cast<int>(r / 8), lane = static_cast<int>(r % 8);
    for (int64_t b = 0; b < nb; ++b) {
      int8_t* dst = s->q.data() + (b * kGroups + g) * 256 + lane * 4;
      if (row >= rows) {
        for (int st = 0; st < 8; ++st) std::memset(dst + st * 32, 0, 4);
        s->d[static_cast<size_t>(b * kTileRows + r)] = 0.0f;
        continue;
      }
      const uint8_t* blk = w + static_cast<size_t>(row) * w_stride + static_cast<size_t>(b) * kBlockBytes;
      uint16_t h;
      std::memcpy(&h, blk, 2);
      s->d[static_cast<size_t>(b * kTileRows + r)] = half_to_float(h);
      for (int st = 0; st < 8; ++st) std::memcpy(dst + st * 32, blk + 2 + st * 4, 4);
    }
  }
}

// dst[c][g*8 + i] for G groups of 8 rows by C columns over the whole of k.
template <int G, int C>
BF_AVX2 void tile(const int8_t* wq, const float* wsc, int64_t nb, const uint8_t* const* cols, float* const* out) {
  const __m256i ones = _mm256_set1_epi16(1);
  __m256 acc[G][C];
  #pragma GCC unroll 8
  for (int g = 0; g < G; ++g)
    #pragma GCC unroll 8
    for (int c = 0; c < C; ++c) acc[g][c] = _mm256_setzero_ps();
  for (int64_t b = 0; b < nb; ++b) {
    const int8_t* wb = wq + b * kGroups * 256;
    __m256i sum[G][C];
    #pragma GCC unroll 8
    for (int g = 0; g < G; ++g)
      #pragma GCC unroll 8
      for (int c = 0; c < C; ++c) sum[g][c] = _mm256_setzero_si256();
    for (int st = 0; st < 8; ++st) {
      __m256i wv[G];
      #pragma GCC unroll 8
      for (int g = 0; g < G; ++g) wv[g] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wb + g * 256 + st * 32));
      #pragma GCC unroll 8
      for (int c = 0; c < C; ++c) {
        int32_t xs, xa;
        std::memcpy(&xs, cols[c] + b * 64 + st * 4, 4);
        std::memcpy(&xa, cols[c] + b * 64 + 32 + st * 4, 4);
        const __m256i vs = _mm256_set1_epi32(xs), va = _mm256_set1_epi32(xa);
        #pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
          const __m256i p = _mm256_maddubs_epi16(va, _mm256_sign_epi8(wv[g], vs));
          sum[g][c] = _mm256_add_epi32(sum[g][c], _mm256_madd_epi16(p, ones));
        }
      }
    }
    #pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      const __m256 wd = _mm256_loadu_ps(wsc + b * kTileRows + g * 8);
      #pragma GCC unroll 8
      for (int c = 0; c < C; ++c) {
        const float* xd = reinterpret_cast<const float*>(cols[c] + nb * 64);
        const __m256 d = _mm256_mul_ps(wd, _mm256_broadcast_ss(xd + b));
        acc[g][c] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sum[g][c]), d, acc[g][c]);
      }
    }
  }
  #pragma GCC unroll 8
  for (int g = 0; g < G; ++g)
    #pragma GCC unroll 8
    for (int c = 0; c < C; ++c) _mm256_storeu_ps(out[c] + g * 8, acc[g][c]);
}

template <int G>
BF_AVX2 void tile_cols(int n, const Strip& s, int64_t nb, const uint8_t* const* cols, float* const* out) {
  // Plain pointers: the strip is thread-local, and its address must not be looked up per block.
  const int8_t* wq = s.q.data();
  const float* wsc = s.d.data();
  if (n == kTileCols)
    tile<G, kTileCols>(wq, wsc, nb, cols, out);
  else
    tile<G, 1>(wq, wsc, nb, cols, out);
}

#endif

}  // namespace

bool q8_0_product_available() {
#if defined(__x86_64__)
  // clang has no "f16c" for __builtin_cpu_supports: F16C is read from CPUID leaf 1 (ECX bit 29).
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  const bool f16c = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C) != 0;
  return f16c && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

size_t q8_0_activation_bytes(int64_t k, int64_t cols) { return column_bytes(k) * static_cast<size_t>(cols); }

void q8_0_quantize_columns(const float* x, size_t x_stride, int64_t k, int64_t cols, void* q, int ith, int nth) {
#if defined(__x86_64__)
  const size_t cb = column_bytes(k);
  for (int64_t c = ith; c < cols; c += nth)
    quantize_column(reinterpret_cast<const float*>(reinterpret_cast<const char*>(x) + static_cast<size_t>(c) * x_stride),
                    k, static_cast<uint8_t*>(q) + static_cast<size_t>(c) * cb);
#else
  (void)x, (void)x_stride, (void)k, (void)cols, (void)q, (void)ith, (void)nth;
#endif
}

void q8_0_product(const void* w, size_t w_stride, int64_t rows, int64_t k, const void* q, int64_t cols, float* dst,
                  size_t dst_stride, int ith, int nth) {
#if defined(__x86_64__)
  const int64_t nb = k / kBlock;
  const size_t cb = column_bytes(k);
  const int64_t strips = (rows + kTileRows - 1) / kTileRows;
  const int64_t chunks = (cols + kChunkCols - 1) / kChunkCols;
  const int64_t tasks = strips * chunks;
  const int64_t t0 = tasks * ith / nth, t1 = tasks * (ith + 1) / nth;
  thread_local Strip strip;
  int64_t held = -1;
  for (int64_t t = t0; t < t1; ++t) {
    const int64_t si = t / chunks, ci = t % chunks;
    const int64_t row0 = si * kTileRows;
    if (held != si) {
      regroup(static_cast<const uint8_t*>(w), w_stride, row0, rows, nb, &strip);
      held = si;
    }
    const int64_t live = std::min<int64_t>(kTileRows, rows - row0);
    const int groups = static_cast<int>((live + 7) / 8);
    const int64_t c_end = std::min(cols, (ci + 1) * kChunkCols);
    for (int64_t c0 = ci * kChunkCols; c0 < c_end; c0 += kTileCols) {
      const int n = static_cast<int>(std::min<int64_t>(kTileCols, c_end - c0));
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
      if (groups == kGroups)
        tile_cols<kGroups>(n, strip, nb, cp, op);
      else
        tile_cols<1>(n, strip, nb, cp, op);
      if (live != groups * 8)
        for (int c = 0; c < n; ++c)
          std::memcpy(reinterpret_cast<float*>(reinterpret_cast<char*>(dst) + static_cast<size_t>(c0 + c) * dst_stride) +
                          row0,
                      spill[c], static_cast<size_t>(live) * sizeof(float));
    }
  }
#else
  (void)w, (void)w_stride, (void)rows, (void)k, (void)q, (void)cols, (void)dst, (void)dst_stride, (void)ith, (void)nth;
#endif
}

namespace {

// The two graph steps. The columns of x are equally spaced (checked where the op is built).
void quantize_op(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* x = dst->src[0];
  const int64_t cols = x->ne[1] * x->ne[2] * x->ne[3];
  q8_0_quantize_columns(static_cast<const float*>(x->data), x->nb[1], x->ne[0], cols, dst->data, ith, nth);
}

void product_op(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* w = dst->src[0];
  const int64_t cols = dst->ne[1] * dst->ne[2] * dst->ne[3];
  q8_0_product(w->data, w->nb[1], w->ne[1], w->ne[0], dst->src[1]->data, cols, static_cast<float*>(dst->data), dst->nb[1],
               ith, nth);
}

bool in_plain_cpu_buffer(const ggml_tensor* w) {
  const ggml_tensor* base = w->view_src != nullptr ? w->view_src : w;
  if (base->buffer == nullptr || !ggml_backend_buffer_is_host(base->buffer)) return false;
  ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  return cpu != nullptr && ggml_backend_buffer_get_type(base->buffer) == ggml_backend_dev_buffer_type(cpu);
}

}  // namespace

ggml_tensor* weight_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
  const bool fits = w->type == GGML_TYPE_Q8_0 && w->ne[2] == 1 && w->ne[3] == 1 && w->nb[0] == ggml_type_size(w->type) &&
                    x->type == GGML_TYPE_F32 && x->ne[0] == w->ne[0] && x->nb[0] == sizeof(float) &&
                    x->nb[2] == x->nb[1] * static_cast<size_t>(x->ne[1]) &&
                    x->nb[3] == x->nb[2] * static_cast<size_t>(x->ne[2]);
  if (!fits || !q8_0_product_available() || !in_plain_cpu_buffer(w)) return mul_mat_acc(ctx, w, x);
  const int64_t cols = x->ne[1] * x->ne[2] * x->ne[3];
  ggml_tensor* qargs[] = {x};
  ggml_tensor* xq = ggml_custom_4d(ctx, GGML_TYPE_I8, static_cast<int64_t>(q8_0_activation_bytes(x->ne[0], cols)), 1, 1,
                                   1, qargs, 1, quantize_op, GGML_N_TASKS_MAX, nullptr);
  ggml_tensor* pargs[] = {w, xq};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], pargs, 2, product_op,
                        GGML_N_TASKS_MAX, nullptr);
}

}  // namespace transcribe
