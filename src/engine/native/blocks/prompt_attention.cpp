// A task is key head g and query rows i0 .. i0 + 32 of its query heads; the tasks of the last
// rows (the most keys under a causal mask) go first, one at a time to whichever thread asks
// (SharedTasks), so that the short ones fill in at the end.
#include "engine/native/blocks/prompt_attention.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/native/blocks/graph_util.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

#include "engine/native/blocks/simd_exp.hpp"
#include "engine/native/blocks/simd_lanes.hpp"
#endif

namespace transcribe {
namespace {

constexpr int kMostGroup = 8;    // query heads a key head
constexpr int kMostDim = 256;    // head width
constexpr int64_t kRows = 32;    // query rows a task
constexpr int64_t kKeys = 64;    // keys a block
constexpr int64_t kPanel = 16;   // keys or channels a register tile
constexpr int kCols = 6;         // queries a register tile
constexpr int kScaleParam = 10;  // op_params past the custom op's own record

#if defined(__x86_64__)
#define BF_AVX2 __attribute__((target("avx2,fma,f16c")))

using simd::load_half8;

// out[c][0..16) = sum over d of a[c][d] * panel[d][0..16), for C rows of a `stride` apart;
// started from the outputs times keep[c] when keep is given, else from zero.
template <int C>
BF_AVX2 void tile(const float* a, int64_t stride, const float* panel, int64_t panel_stride, int64_t n,
                  const float* keep, float* out, int64_t out_stride) {
  __m256 acc[C][2];
#pragma GCC unroll 6
  for (int c = 0; c < C; ++c) {
    if (keep != nullptr) {
      const __m256 f = _mm256_set1_ps(keep[c]);
      acc[c][0] = _mm256_mul_ps(f, _mm256_loadu_ps(out + c * out_stride));
      acc[c][1] = _mm256_mul_ps(f, _mm256_loadu_ps(out + c * out_stride + 8));
    } else {
      acc[c][0] = acc[c][1] = _mm256_setzero_ps();
    }
  }
  for (int64_t d = 0; d < n; ++d) {
    const __m256 w0 = _mm256_loadu_ps(panel + d * panel_stride), w1 = _mm256_loadu_ps(panel + d * panel_stride + 8);
#pragma GCC unroll 6
    for (int c = 0; c < C; ++c) {
      const __m256 x = _mm256_broadcast_ss(a + c * stride + d);
      acc[c][0] = _mm256_fmadd_ps(x, w0, acc[c][0]);
      acc[c][1] = _mm256_fmadd_ps(x, w1, acc[c][1]);
    }
  }
#pragma GCC unroll 6
  for (int c = 0; c < C; ++c) {
    _mm256_storeu_ps(out + c * out_stride, acc[c][0]);
    _mm256_storeu_ps(out + c * out_stride + 8, acc[c][1]);
  }
}

// The tiles of M rows of a, six at a time.
BF_AVX2 void tiles(const float* a, int64_t stride, int64_t M, const float* panel, int64_t panel_stride, int64_t n,
                   const float* keep, float* out, int64_t out_stride) {
  for (int64_t m = 0; m < M; m += kCols) {
    const float* am = a + m * stride;
    const float* km = keep != nullptr ? keep + m : nullptr;
    float* om = out + m * out_stride;
    switch (std::min<int64_t>(kCols, M - m)) {
      case 6: tile<6>(am, stride, panel, panel_stride, n, km, om, out_stride); break;
      case 5: tile<5>(am, stride, panel, panel_stride, n, km, om, out_stride); break;
      case 4: tile<4>(am, stride, panel, panel_stride, n, km, om, out_stride); break;
      case 3: tile<3>(am, stride, panel, panel_stride, n, km, om, out_stride); break;
      case 2: tile<2>(am, stride, panel, panel_stride, n, km, om, out_stride); break;
      default: tile<1>(am, stride, panel, panel_stride, n, km, om, out_stride); break;
    }
  }
}

// Keys j0 .. j0 + 16 of one head widened and turned into [hd][16] (keys past n_kv as zeros),
// eight keys by eight values at a time in registers.
BF_AVX2 void key_panel(const char* k, size_t row, int64_t j0, int64_t n_kv, int64_t hd, float* p) {
  for (int64_t half = 0; half < kPanel; half += 8) {
    const char* rows[8];
    bool whole = true;
    for (int i = 0; i < 8; ++i) {
      whole = whole && j0 + half + i < n_kv;
      rows[i] = j0 + half + i < n_kv ? k + static_cast<size_t>(j0 + half + i) * row : nullptr;
    }
    if (!whole) {
      for (int i = 0; i < 8; ++i)
        for (int64_t d = 0; d < hd; ++d)
          p[d * kPanel + half + i] =
              rows[i] != nullptr ? _cvtsh_ss(reinterpret_cast<const ggml_fp16_t*>(rows[i])[d]) : 0.0f;
      continue;
    }
    for (int64_t d = 0; d < hd; d += 8) {
      __m256 r[8];
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) r[i] = load_half8(rows[i] + d * 2);
      __m256 t[8];
      simd::transpose8(r, t);
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) _mm256_storeu_ps(p + (d + j) * kPanel + half, t[j]);
    }
  }
}

struct Scratch {
  std::vector<float> buffer;
  float* q = nullptr;     // [M][hd] the scaled queries, row r of head j at r * group + j
  float* keys = nullptr;  // [kKeys / 16][hd][16]
  float* values = nullptr;  // [kKeys][hd]
  float* s = nullptr;     // [M][kKeys] scores, then weights
  float* o = nullptr;     // [M][hd] running sums
  float* mx = nullptr;    // [M] running maxima
  float* sum = nullptr;   // [M] running sums of the weights
  float* keep = nullptr;  // [M] what the running sums keep of the blocks before

  void fit(int64_t M, int64_t hd) {
    const size_t need = static_cast<size_t>(M * hd * 2 + kKeys * hd * 2 + M * kKeys + 3 * M + 8 * 8);
    if (buffer.size() < need) buffer.resize(need);
    float* p = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(buffer.data()) + 31) & ~uintptr_t{31});
    auto take = [&](int64_t n) {
      float* at = p;
      p += (n + 7) / 8 * 8;
      return at;
    };
    q = take(M * hd), keys = take(kKeys * hd), values = take(kKeys * hd), s = take(M * kKeys), o = take(M * hd);
    mx = take(M), sum = take(M), keep = take(M);
  }
};

BF_AVX2 void attend_rows(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v, const ggml_tensor* mask,
                         ggml_tensor* dst, int64_t g, int64_t i0, float scale, Scratch& w) {
  const int64_t hd = k->ne[0], n_kv = k->ne[1], group = q->ne[2] / k->ne[2];
  const int64_t nr = std::min(kRows, q->ne[1] - i0), M = nr * group;
  w.fit(M, hd);
  for (int64_t r = 0; r < nr; ++r)
    for (int64_t j = 0; j < group; ++j) {
      const float* src =
          reinterpret_cast<const float*>(static_cast<const char*>(q->data) + (i0 + r) * q->nb[1] + (g * group + j) * q->nb[2]);
      float* to = w.q + (r * group + j) * hd;
      for (int64_t d = 0; d < hd; d += 8) _mm256_storeu_ps(to + d, _mm256_mul_ps(_mm256_set1_ps(scale), _mm256_loadu_ps(src + d)));
    }
  std::fill(w.o, w.o + M * hd, 0.0f);
  std::fill(w.mx, w.mx + M, -INFINITY);
  std::fill(w.sum, w.sum + M, 0.0f);
  const char* kh = static_cast<const char*>(k->data) + g * k->nb[2];
  const char* vh = static_cast<const char*>(v->data) + g * v->nb[2];
  auto mask_row = [&](int64_t r) {
    return reinterpret_cast<const ggml_fp16_t*>(static_cast<const char*>(mask->data) + (i0 + r) * mask->nb[1]);
  };
  const __m256 closed = _mm256_set1_ps(-INFINITY);
  for (int64_t j0 = 0; j0 < n_kv; j0 += kKeys) {
    const int64_t nk = std::min(kKeys, n_kv - j0);
    // The panels of 16 keys any row of the block reads; past the last of them nothing.
    bool open[kKeys / kPanel] = {};
    for (int64_t r = 0; r < nr; ++r) {
      const ggml_fp16_t* m = mask_row(r) + j0;
      int64_t j = 0;
      for (; j + 8 <= nk; j += 8)
        if (_mm256_movemask_ps(_mm256_cmp_ps(load_half8(m + j), closed, _CMP_NEQ_OQ)) != 0) open[j / kPanel] = true;
      for (; j < nk; ++j)
        if (_cvtsh_ss(m[j]) != -INFINITY) open[j / kPanel] = true;
    }
    int64_t panels = 0;
    for (int64_t p = 0; p < kKeys / kPanel; ++p)
      if (open[p]) panels = p + 1;
    if (panels == 0) continue;
    const int64_t L = panels * kPanel;
    // Scores.
    for (int64_t p = 0; p < panels; ++p) {
      if (!open[p]) {
        for (int64_t m = 0; m < M; ++m) std::fill(w.s + m * kKeys + p * kPanel, w.s + m * kKeys + (p + 1) * kPanel, -INFINITY);
        continue;
      }
      float* panel = w.keys + p * hd * kPanel;
      key_panel(kh, k->nb[1], j0 + p * kPanel, n_kv, hd, panel);
      tiles(w.q, hd, M, panel, kPanel, hd, nullptr, w.s + p * kPanel, kKeys);
    }
    // The mask, the block's maxima, weights and sums, per query.
    for (int64_t r = 0; r < nr; ++r) {
      const ggml_fp16_t* m = mask_row(r) + j0;
      for (int64_t j = 0; j < group; ++j) {
        const int64_t row = r * group + j;
        float* s = w.s + row * kKeys;
        int64_t c = 0;
        for (; c + 8 <= std::min(L, nk); c += 8)
          _mm256_storeu_ps(s + c, _mm256_add_ps(_mm256_loadu_ps(s + c), load_half8(m + c)));
        for (; c < L; ++c) s[c] = c < nk ? s[c] + _cvtsh_ss(m[c]) : -INFINITY;
        __m256 bm8 = closed;
        for (c = 0; c < L; c += 8) bm8 = _mm256_max_ps(bm8, _mm256_loadu_ps(s + c));
        alignas(32) float lanes[8];
        _mm256_store_ps(lanes, bm8);
        const float bm = *std::max_element(lanes, lanes + 8);
        if (bm == -INFINITY) {
          std::fill(s, s + L, 0.0f);
          w.keep[row] = 1.0f;
          continue;
        }
        const float mnew = std::max(w.mx[row], bm);
        w.keep[row] = w.mx[row] == -INFINITY ? 0.0f : std::exp(w.mx[row] - mnew);
        w.mx[row] = mnew;
        const __m256 m8 = _mm256_set1_ps(mnew);
        __m256 z = _mm256_setzero_ps();
        for (c = 0; c < L; c += 8) {
          const __m256 x = _mm256_loadu_ps(s + c);
          // A closed position weighs nothing (exp8 stops at e^-80).
          const __m256 e = _mm256_and_ps(simd::exp8(_mm256_sub_ps(x, m8)), _mm256_cmp_ps(x, closed, _CMP_NEQ_OQ));
          _mm256_storeu_ps(s + c, e);
          z = _mm256_add_ps(z, e);
        }
        _mm256_store_ps(lanes, z);
        float block_sum = 0.0f;
        for (const float l : lanes) block_sum += l;
        w.sum[row] = w.sum[row] * w.keep[row] + block_sum;
      }
    }
    // Values: widened once for the block, then sixteen channels by six queries at a time.
    for (int64_t j = 0; j < L; ++j) {
      float* to = w.values + j * hd;
      if (j0 + j >= n_kv) {
        std::fill(to, to + hd, 0.0f);
        continue;
      }
      const char* from = vh + static_cast<size_t>(j0 + j) * v->nb[1];
      for (int64_t d = 0; d < hd; d += 8) _mm256_storeu_ps(to + d, load_half8(from + d * 2));
    }
    for (int64_t d = 0; d < hd; d += kPanel) tiles(w.s, kKeys, M, w.values + d, hd, L, w.keep, w.o + d, hd);
  }
  for (int64_t r = 0; r < nr; ++r)
    for (int64_t j = 0; j < group; ++j) {
      const int64_t row = r * group + j;
      const float inv = w.sum[row] > 0.0f ? 1.0f / w.sum[row] : 0.0f;
      float* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + (i0 + r) * dst->nb[2] + (g * group + j) * dst->nb[1]);
      const float* o = w.o + row * hd;
      for (int64_t d = 0; d < hd; d += 8) _mm256_storeu_ps(out + d, _mm256_mul_ps(_mm256_set1_ps(inv), _mm256_loadu_ps(o + d)));
    }
}

// Sources: q, k, v, mask.
void prompt_attention_op(ggml_tensor* dst, int, int nth, void*) {
  const ggml_tensor* q = dst->src[0];
  const ggml_tensor* k = dst->src[1];
  const ggml_tensor* v = dst->src[2];
  const ggml_tensor* mask = dst->src[3];
  float scale = 1.0f;
  std::memcpy(&scale, &dst->op_params[kScaleParam], sizeof scale);
  const int64_t heads_kv = k->ne[2], blocks = (q->ne[1] + kRows - 1) / kRows, tasks = heads_kv * blocks;
  thread_local Scratch scratch;
  SharedTasks shared(dst, nth);
  for (int64_t t; (t = shared.next()) < tasks;) {
    const int64_t block = blocks - 1 - t / heads_kv, g = t % heads_kv;
    attend_rows(q, k, v, mask, dst, g, block * kRows, scale, scratch);
  }
}
#endif

}  // namespace

bool prompt_attention_available() { return cpu_has_avx2_fma_f16c(); }

ggml_tensor* prompt_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                              float scale) {
#if defined(__x86_64__)
  if (!prompt_attention_available() || q == nullptr || k == nullptr || v == nullptr || mask == nullptr) return nullptr;
  const int64_t hd = k->ne[0], n_kv = k->ne[1], heads_kv = k->ne[2], heads = q->ne[2], T = q->ne[1];
  const bool fits = q->type == GGML_TYPE_F32 && q->nb[0] == sizeof(float) && q->ne[0] == hd && q->ne[3] == 1 && T > 0 &&
                    k->type == GGML_TYPE_F16 && v->type == GGML_TYPE_F16 && k->nb[0] == sizeof(ggml_fp16_t) &&
                    v->nb[0] == sizeof(ggml_fp16_t) && v->ne[0] == hd && v->ne[1] == n_kv && v->ne[2] == heads_kv &&
                    k->ne[3] == 1 && v->ne[3] == 1 && n_kv > 0 && hd % kPanel == 0 && hd <= kMostDim && heads_kv > 0 &&
                    heads % heads_kv == 0 && heads / heads_kv <= kMostGroup && mask->type == GGML_TYPE_F16 &&
                    mask->nb[0] == sizeof(ggml_fp16_t) && mask->ne[0] >= n_kv && mask->ne[1] >= T && mask->ne[2] == 1 &&
                    mask->ne[3] == 1;
  if (!fits) return nullptr;
  ggml_tensor* args[] = {q, k, v, mask};
  ggml_tensor* out = ggml_custom_4d(ctx, GGML_TYPE_F32, hd, heads, T, 1, args, 4, prompt_attention_op, GGML_N_TASKS_MAX,
                                    nullptr);
  std::memcpy(&out->op_params[kScaleParam], &scale, sizeof scale);
  ggml_set_name(out, "prompt_attention");
  return out;
#else
  (void)ctx, (void)q, (void)k, (void)v, (void)mask, (void)scale;
  return nullptr;
#endif
}

}  // namespace transcribe
