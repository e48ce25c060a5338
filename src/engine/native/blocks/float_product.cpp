// Tasks are blocks of 16 outputs by runs of column chunks, output-block first, so a thread
// widens a block's weights once for the tasks of that block it takes and reuses them over
// its columns. The threads take tasks one at a time (SharedTasks): with a fixed share each, a
// thread taken off its CPU held the step back for its whole share.
// A panel of K = 1024 or 4096 is past L1, so each tile reads it from L2. Cutting k into runs
// whose panel slice stays in L1, or walking a chunk's columns over four blocks' panels, was
// no faster here (Zen 5, 2 threads): the columns' shorter runs cost what the panel saved, and
// a panel held still bounds the gain at a few percent on the encoder's shapes.
#include "engine/native/blocks/float_product.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/blocks/kquant_product.hpp"
#include "engine/native/blocks/simd_exp.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

#include "engine/native/blocks/simd_lanes.hpp"
#endif

namespace transcribe {
namespace {

constexpr int64_t kRows = 16;   // outputs a panel
constexpr int64_t kChunk = 96;  // columns a task
constexpr int kCols = 6;        // columns in registers at once
// Past ggml_custom_op_params, which ggml keeps at the front of op_params.
constexpr int kScaleParam = 11, kSiluParam = 12, kGatedParam = 13, kReluParam = 14;

#if defined(__x86_64__)

#define BF_FLOAT_PRODUCT __attribute__((target("avx2,fma,f16c")))

// Row `o` of w as floats into `to`.
BF_FLOAT_PRODUCT void widen_row(const ggml_tensor* w, int64_t o, float* to) {
  const char* row = static_cast<const char*>(w->data) + o * w->nb[1];
  const int64_t K = w->ne[0];
  int64_t k = 0;
  switch (w->type) {
    case GGML_TYPE_F16: {
      const auto* h = reinterpret_cast<const ggml_fp16_t*>(row);
      for (; k + 8 <= K; k += 8)
        _mm256_storeu_ps(to + k, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + k))));
      for (; k < K; ++k) to[k] = ggml_fp16_to_fp32(h[k]);
      break;
    }
    case GGML_TYPE_BF16: {
      const auto* h = reinterpret_cast<const uint16_t*>(row);
      for (; k + 8 <= K; k += 8) {
        const __m256i v = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + k)));
        _mm256_storeu_ps(to + k, _mm256_castsi256_ps(_mm256_slli_epi32(v, 16)));
      }
      for (; k < K; ++k) {
        const uint32_t bits = static_cast<uint32_t>(h[k]) << 16;
        std::memcpy(to + k, &bits, sizeof(float));
      }
      break;
    }
    default:
      std::memcpy(to, row, static_cast<size_t>(K) * sizeof(float));
      break;
  }
}

// Values k .. k+7 of a weight row as floats.
BF_FLOAT_PRODUCT inline __m256 load8(ggml_type type, const char* row, int64_t k) {
  switch (type) {
    case GGML_TYPE_F16:
      return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(reinterpret_cast<const ggml_fp16_t*>(row) + k)));
    case GGML_TYPE_BF16: {
      const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(reinterpret_cast<const uint16_t*>(row) + k));
      return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
    }
    default:
      return _mm256_loadu_ps(reinterpret_cast<const float*>(row) + k);
  }
}

// The block's rows widened and laid out as [k][16]: eight rows by eight values at a time,
// turned in registers, so that each store writes a run of eight outputs (one value of k
// at a time took as long as a twentieth of the product).
BF_FLOAT_PRODUCT void fill_panel(const ggml_tensor* w, int64_t block, std::vector<float>* panel,
                                 std::vector<float>* row) {
  const int64_t K = w->ne[0];
  panel->resize(static_cast<size_t>(K * kRows));
  row->resize(static_cast<size_t>(K));
  float* p = panel->data();
  const int64_t full = K / 8 * 8;
  for (int64_t half = 0; half < kRows; half += 8) {
    const char* rows[8];
    for (int i = 0; i < 8; ++i) rows[i] = static_cast<const char*>(w->data) + (block * kRows + half + i) * w->nb[1];
    for (int64_t k = 0; k < full; k += 8) {
      __m256 r[8];
      #pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) r[i] = load8(w->type, rows[i], k);
      // 8x8 transpose: t[j] holds value k + j of the eight rows.
      __m256 t[8];
      simd::transpose8(r, t);
      #pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) _mm256_storeu_ps(p + (k + j) * kRows + half, t[j]);
    }
  }
  if (full == K) return;
  for (int64_t o = 0; o < kRows; ++o) {
    widen_row(w, block * kRows + o, row->data());
    for (int64_t k = full; k < K; ++k) p[k * kRows + o] = (*row)[static_cast<size_t>(k)];
  }
}

// With `gate`, the results are silu(gate) times the sums (gate[c]: 16 values for column c).
// `bias` starts the sums; `after`, added to the finished sums, rounds as a separate add would,
// and `relu` follows it.
template <int C>
BF_FLOAT_PRODUCT void tile(const float* const* xs, const float* panel, int64_t K, const float* bias,
                           const float* const* res, float scale, bool silu, const float* const* gate,
                           float* const* out, const float* after = nullptr, bool relu = false) {
  __m256 acc[C][2];
  const __m256 b0 = bias != nullptr ? _mm256_loadu_ps(bias) : _mm256_setzero_ps();
  const __m256 b1 = bias != nullptr ? _mm256_loadu_ps(bias + 8) : _mm256_setzero_ps();
  #pragma GCC unroll 6
  for (int c = 0; c < C; ++c) {
    acc[c][0] = b0;
    acc[c][1] = b1;
  }
  for (int64_t k = 0; k < K; ++k) {
    const __m256 w0 = _mm256_loadu_ps(panel + k * kRows), w1 = _mm256_loadu_ps(panel + k * kRows + 8);
    #pragma GCC unroll 6
    for (int c = 0; c < C; ++c) {
      const __m256 a = _mm256_broadcast_ss(xs[c] + k);
      acc[c][0] = _mm256_fmadd_ps(a, w0, acc[c][0]);
      acc[c][1] = _mm256_fmadd_ps(a, w1, acc[c][1]);
    }
  }
  const __m256 s = _mm256_set1_ps(scale);
  const __m256 a0 = after != nullptr ? _mm256_loadu_ps(after) : _mm256_setzero_ps();
  const __m256 a1 = after != nullptr ? _mm256_loadu_ps(after + 8) : _mm256_setzero_ps();
  #pragma GCC unroll 6
  for (int c = 0; c < C; ++c) {
    if (after != nullptr) {
      acc[c][0] = _mm256_add_ps(acc[c][0], a0);
      acc[c][1] = _mm256_add_ps(acc[c][1], a1);
    }
    if (relu) {
      acc[c][0] = _mm256_max_ps(acc[c][0], _mm256_setzero_ps());
      acc[c][1] = _mm256_max_ps(acc[c][1], _mm256_setzero_ps());
    }
    if (silu) {
      acc[c][0] = simd::silu8(acc[c][0]);
      acc[c][1] = simd::silu8(acc[c][1]);
    }
    if (gate != nullptr) {
      acc[c][0] = _mm256_mul_ps(simd::silu8(_mm256_loadu_ps(gate[c])), acc[c][0]);
      acc[c][1] = _mm256_mul_ps(simd::silu8(_mm256_loadu_ps(gate[c] + 8)), acc[c][1]);
    }
    if (res != nullptr) {
      acc[c][0] = _mm256_add_ps(_mm256_loadu_ps(res[c]), scale == 1.0f ? acc[c][0] : _mm256_mul_ps(acc[c][0], s));
      acc[c][1] = _mm256_add_ps(_mm256_loadu_ps(res[c] + 8), scale == 1.0f ? acc[c][1] : _mm256_mul_ps(acc[c][1], s));
    }
    _mm256_storeu_ps(out[c], acc[c][0]);
    _mm256_storeu_ps(out[c] + 8, acc[c][1]);
  }
}

BF_FLOAT_PRODUCT void run_tile(int n, const float* const* xs, const float* panel, int64_t K, const float* bias,
                               const float* const* res, float scale, bool silu, const float* const* gate,
                               float* const* out, const float* after = nullptr, bool relu = false) {
  switch (n) {
    case 6: tile<6>(xs, panel, K, bias, res, scale, silu, gate, out, after, relu); break;
    case 5: tile<5>(xs, panel, K, bias, res, scale, silu, gate, out, after, relu); break;
    case 4: tile<4>(xs, panel, K, bias, res, scale, silu, gate, out, after, relu); break;
    case 3: tile<3>(xs, panel, K, bias, res, scale, silu, gate, out, after, relu); break;
    case 2: tile<2>(xs, panel, K, bias, res, scale, silu, gate, out, after, relu); break;
    default: tile<1>(xs, panel, K, bias, res, scale, silu, gate, out, after, relu); break;
  }
}

// up_panel: the gated form, the panel of the up rows that block's gate rows go with.
BF_FLOAT_PRODUCT void product_task(ggml_tensor* dst, int64_t block, int64_t c0, int64_t c1, const float* panel,
                                   const float* up_panel) {
  const ggml_tensor* w = dst->src[0];
  const ggml_tensor* x = dst->src[1];
  const ggml_tensor* b = dst->src[2];
  const ggml_tensor* r = dst->src[3];
  float scale = 1.0f;
  std::memcpy(&scale, &dst->op_params[kScaleParam], sizeof(float));
  const bool silu = dst->op_params[kSiluParam] != 0;
  const bool relu = dst->op_params[kReluParam] != 0;
  const int64_t K = w->ne[0];
  const float* rows_bias = b != nullptr ? static_cast<const float*>(b->data) + block * kRows : nullptr;
  // The ReLU form adds its bias to the finished sums, as the add it stands for would.
  const float* bias = relu ? nullptr : rows_bias;
  const float* after = relu ? rows_bias : nullptr;
  for (int64_t c = c0; c < c1; c += kCols) {
    const int n = static_cast<int>(std::min<int64_t>(kCols, c1 - c));
    const float* xs[kCols];
    const float* res[kCols];
    float* out[kCols];
    for (int i = 0; i < n; ++i) {
      xs[i] = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + (c + i) * x->nb[1]);
      out[i] = reinterpret_cast<float*>(static_cast<char*>(dst->data) + (c + i) * dst->nb[1]) + block * kRows;
      if (r != nullptr)
        res[i] = reinterpret_cast<const float*>(static_cast<const char*>(r->data) + (c + i) * r->nb[1]) + block * kRows;
    }
    const float* const* rp = r != nullptr ? res : nullptr;
    if (up_panel == nullptr) {
      run_tile(n, xs, panel, K, bias, rp, scale, silu, nullptr, out, after, relu);
      continue;
    }
    // The gate's sums first, then the up rows' with silu(gate) in their stores.
    alignas(32) float gate_sums[kCols][kRows];
    float* gs[kCols];
    for (int i = 0; i < kCols; ++i) gs[i] = gate_sums[i];
    run_tile(n, xs, panel, K, nullptr, nullptr, 1.0f, false, nullptr, gs);
    run_tile(n, xs, up_panel, K, nullptr, nullptr, 1.0f, false, gs, out);
  }
}

#endif

void product_op(ggml_tensor* dst, int, int nth, void*) {
#if defined(__x86_64__)
  const ggml_tensor* w = dst->src[0];
  const int64_t R = dst->ne[0], N = dst->ne[1] * dst->ne[2] * dst->ne[3];
  const int64_t blocks = R / kRows, chunks = (N + kChunk - 1) / kChunk;
  // Few blocks (a narrow weight) are cut along their columns too, so that every thread has
  // work: at least two tasks a part where the chunks allow.
  const int64_t runs = std::clamp<int64_t>((2 * nth + blocks - 1) / blocks, 1, std::max<int64_t>(1, chunks));
  // The last blocks, one a thread, go in parts of up to a quarter of a run, so that the
  // threads finish together (on a weight of few blocks a whole task was an eighth of a
  // thread's share).
  const int64_t whole = blocks > nth ? blocks - nth : 0;
  const int64_t fine = runs * std::clamp<int64_t>(chunks / runs, 1, 4);
  const int64_t tasks = whole * runs + (blocks - whole) * fine;
  // The gated form's up rows are the second half of w's, `blocks` blocks on.
  const bool gated = dst->op_params[kGatedParam] != 0;
  thread_local std::vector<float> panel, up_panel, row;
  int64_t held = -1;
  SharedTasks shared(dst, nth);
  for (int64_t t; (t = shared.next()) < tasks;) {
    int64_t block, part, parts;
    if (t < whole * runs) {
      block = t / runs, part = t % runs, parts = runs;
    } else {
      block = whole + (t - whole * runs) / fine, part = (t - whole * runs) % fine, parts = fine;
    }
    if (block != held) {
      fill_panel(w, block, &panel, &row);
      if (gated) fill_panel(w, blocks + block, &up_panel, &row);
      held = block;
    }
    for (int64_t ch = chunks * part / parts; ch < chunks * (part + 1) / parts; ++ch)
      product_task(dst, block, ch * kChunk, std::min(N, (ch + 1) * kChunk), panel.data(),
                   gated ? up_panel.data() : nullptr);
  }
#else
  (void)dst, (void)nth;
#endif
}

}  // namespace

bool float_product_available() {
#if defined(__x86_64__)
  // CPUs with AVX-512 take ggml's wider product.
  static const bool ok = cpu_has_avx2_fma_f16c() && !__builtin_cpu_supports("avx512f");
  return ok;
#else
  return false;
#endif
}

ggml_tensor* float_weight_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b,
                                  ggml_tensor* residual, float scale, bool silu) {
  if (!float_product_available() || (silu && residual != nullptr)) return nullptr;
  // The weight products hand every weight that is not Q8_0 to this one; the K-quants have
  // their own.
  if (w->type == GGML_TYPE_Q4_K || w->type == GGML_TYPE_Q5_K || w->type == GGML_TYPE_Q6_K) {
    ggml_tensor* y = kquant_weight_product(ctx, w, x, b, residual, scale);
    return silu && y != nullptr ? ggml_silu(ctx, y) : y;
  }
  const bool weight_fits = (w->type == GGML_TYPE_F16 || w->type == GGML_TYPE_BF16 || w->type == GGML_TYPE_F32) &&
                           w->ne[2] == 1 && w->ne[3] == 1 && w->nb[0] == ggml_type_size(w->type) &&
                           w->ne[1] % kRows == 0 && w->ne[1] > 0 && w->ne[0] > 0;
  const bool input_fits = x->type == GGML_TYPE_F32 && x->ne[0] == w->ne[0] && equally_spaced_columns(x);
  if (!weight_fits || !input_fits || (b != nullptr && !f32_vector_of(b, w->ne[1]))) return nullptr;
  if (residual != nullptr && !residual_fits(residual, w, x)) return nullptr;
  ggml_tensor* args[] = {w, x, b, residual};
  const int n_args = residual != nullptr ? 4 : b != nullptr ? 3 : 2;
  ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args, n_args,
                                  product_op, GGML_N_TASKS_MAX, nullptr);
  std::memcpy(&y->op_params[kScaleParam], &scale, sizeof(float));
  y->op_params[kSiluParam] = silu ? 1 : 0;
  y->op_params[kGatedParam] = 0;
  y->op_params[kReluParam] = 0;
  return y;
}

ggml_tensor* float_relu_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b) {
  if (w->type != GGML_TYPE_F16 && w->type != GGML_TYPE_BF16 && w->type != GGML_TYPE_F32) return nullptr;
  ggml_tensor* y = float_weight_product(ctx, w, x, b);
  if (y != nullptr) y->op_params[kReluParam] = 1;
  return y;
}

ggml_tensor* float_gated_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
  if (!float_product_available()) return nullptr;
  const bool weight_fits = (w->type == GGML_TYPE_F16 || w->type == GGML_TYPE_BF16 || w->type == GGML_TYPE_F32) &&
                           w->ne[2] == 1 && w->ne[3] == 1 && w->nb[0] == ggml_type_size(w->type) &&
                           w->ne[1] % (2 * kRows) == 0 && w->ne[1] > 0 && w->ne[0] > 0;
  const bool input_fits = x->type == GGML_TYPE_F32 && x->ne[0] == w->ne[0] && equally_spaced_columns(x);
  if (!weight_fits || !input_fits) return nullptr;
  ggml_tensor* args[] = {w, x};
  ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1] / 2, x->ne[1], x->ne[2], x->ne[3], args, 2, product_op,
                                  GGML_N_TASKS_MAX, nullptr);
  const float one = 1.0f;
  std::memcpy(&y->op_params[kScaleParam], &one, sizeof(float));
  y->op_params[kSiluParam] = 0;
  y->op_params[kGatedParam] = 1;
  y->op_params[kReluParam] = 0;
  return y;
}

}  // namespace transcribe
