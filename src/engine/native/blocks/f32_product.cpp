// Tasks are blocks of 64 outputs by chunks of columns, output-block first, so a thread lays
// out a block's weights as [k][64] (once per block it meets) and reuses them over its
// columns.
#include "engine/native/blocks/f32_product.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/native/blocks/avx512_warnings.hpp"
#include "engine/native/blocks/graph_util.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace transcribe {
namespace {

constexpr int64_t kOut = 64;     // outputs a block
constexpr int64_t kChunk = 192;  // columns a task

#if defined(__x86_64__)

BF_AVX512_WARNINGS_OFF

#define BF_AVX512 __attribute__((target("avx512f,avx2,fma")))

template <int R>
BF_AVX512 void tile(const float* const* xs, const float* wt, int64_t K, const float* bias, bool relu,
                    float* const* out) {
  __m512 acc[R][4];
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
    #pragma GCC unroll 4
    for (int z = 0; z < 4; ++z) acc[r][z] = bias != nullptr ? _mm512_loadu_ps(bias + 16 * z) : _mm512_setzero_ps();
  for (int64_t k = 0; k < K; ++k) {
    const float* wk = wt + k * kOut;
    const __m512 w0 = _mm512_loadu_ps(wk), w1 = _mm512_loadu_ps(wk + 16), w2 = _mm512_loadu_ps(wk + 32),
                 w3 = _mm512_loadu_ps(wk + 48);
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m512 a = _mm512_set1_ps(xs[r][k]);
      acc[r][0] = _mm512_fmadd_ps(a, w0, acc[r][0]);
      acc[r][1] = _mm512_fmadd_ps(a, w1, acc[r][1]);
      acc[r][2] = _mm512_fmadd_ps(a, w2, acc[r][2]);
      acc[r][3] = _mm512_fmadd_ps(a, w3, acc[r][3]);
    }
  }
  const __m512 zero = _mm512_setzero_ps();
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
    #pragma GCC unroll 4
    for (int z = 0; z < 4; ++z) _mm512_storeu_ps(out[r] + 16 * z, relu ? _mm512_max_ps(acc[r][z], zero) : acc[r][z]);
}

BF_AVX512 void product_task(const ggml_tensor* dst, bool relu, int64_t ob, int64_t c0, int64_t c1,
                            std::vector<float>* wt, int64_t* held) {
  const ggml_tensor* w = dst->src[0];
  const ggml_tensor* x = dst->src[1];
  const ggml_tensor* b = dst->src[2];
  const int64_t K = w->ne[0];
  if (*held != ob) {
    wt->resize(static_cast<size_t>(K * kOut));
    for (int64_t o = 0; o < kOut; ++o) {
      const float* row = reinterpret_cast<const float*>(static_cast<const char*>(w->data) + (ob * kOut + o) * w->nb[1]);
      for (int64_t k = 0; k < K; ++k) (*wt)[static_cast<size_t>(k * kOut + o)] = row[k];
    }
    *held = ob;
  }
  const float* bias = b != nullptr ? static_cast<const float*>(b->data) + ob * kOut : nullptr;
  for (int64_t c = c0; c < c1; c += 6) {
    const int n = static_cast<int>(std::min<int64_t>(6, c1 - c));
    const float* xs[6];
    float* out[6];
    for (int r = 0; r < n; ++r) {
      xs[r] = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + (c + r) * x->nb[1]);
      out[r] = reinterpret_cast<float*>(static_cast<char*>(dst->data) + (c + r) * dst->nb[1]) + ob * kOut;
    }
    switch (n) {
      case 6: tile<6>(xs, wt->data(), K, bias, relu, out); break;
      case 5: tile<5>(xs, wt->data(), K, bias, relu, out); break;
      case 4: tile<4>(xs, wt->data(), K, bias, relu, out); break;
      case 3: tile<3>(xs, wt->data(), K, bias, relu, out); break;
      case 2: tile<2>(xs, wt->data(), K, bias, relu, out); break;
      default: tile<1>(xs, wt->data(), K, bias, relu, out); break;
    }
  }
}

BF_AVX512_WARNINGS_ON

#endif

// The op's user data: non-null asks for the ReLU.
int relu_tag = 1;

void product_op(ggml_tensor* dst, int ith, int nth, void* relu) {
#if defined(__x86_64__)
  const int64_t C = dst->ne[0], N = dst->ne[1] * dst->ne[2] * dst->ne[3];
  const int64_t blocks = C / kOut, chunks = (N + kChunk - 1) / kChunk, tasks = blocks * chunks;
  const int64_t t0 = tasks * ith / nth, t1 = tasks * (ith + 1) / nth;
  thread_local std::vector<float> wt;
  int64_t held = -1;
  for (int64_t t = t0; t < t1; ++t) {
    const int64_t ob = t / chunks, ch = t % chunks;
    product_task(dst, relu != nullptr, ob, ch * kChunk, std::min(N, (ch + 1) * kChunk), &wt, &held);
  }
#else
  (void)dst, (void)ith, (void)nth, (void)relu;
#endif
}

}  // namespace

ggml_tensor* f32_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b, bool relu) {
#if defined(__x86_64__)
  if (!__builtin_cpu_supports("avx512f")) return nullptr;
#else
  return nullptr;
#endif
  const bool fits = w->type == GGML_TYPE_F32 && x->type == GGML_TYPE_F32 && w->ne[2] == 1 && w->ne[3] == 1 &&
                    w->nb[0] == sizeof(float) && w->ne[1] % kOut == 0 && x->ne[0] == w->ne[0] &&
                    x->nb[0] == sizeof(float) && x->nb[2] == x->nb[1] * static_cast<size_t>(x->ne[1]) &&
                    x->nb[3] == x->nb[2] * static_cast<size_t>(x->ne[2]) &&
                    (b == nullptr || f32_vector_of(b, w->ne[1]));
  if (!fits) return nullptr;
  ggml_tensor* args[] = {w, x, b};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args, b != nullptr ? 3 : 2,
                        product_op, GGML_N_TASKS_MAX, relu ? &relu_tag : nullptr);
}

}  // namespace transcribe
