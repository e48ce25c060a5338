// What the stacked token-step products (Q8_0, Q4_K/Q5_K) share: the layout of their graph
// step, and their last step, the sums stored with the residual added.
#pragma once

#include <cstdint>
#include <initializer_list>

#include <ggml.h>

namespace transcribe {

// A stacked step's sources: the weights, x, then the residual, the norm's weight and its
// further scale where present; its scale and the norm's eps ride in op_params. Weight i's
// results follow those of the weights before it, as [R_i, N, ...] each.
struct StepSources {
  int parts = 0;
  const ggml_tensor* x = nullptr;
  const ggml_tensor* residual = nullptr;
  const ggml_tensor* norm = nullptr;
  const ggml_tensor* rescale = nullptr;
  float scale = 1.0f, eps = 0.0f;
};
StepSources step_sources(const ggml_tensor* dst);

// What a product takes: at most `parts` weights, each one `weight_fits` accepts for x's
// length, and x of F32 columns one stride apart, at most `columns` of them.
struct StepLimits {
  int parts;
  int64_t columns;
  bool (*weight_fits)(const ggml_tensor* w, int64_t k);
};

// The custom step of `op` over `weights`, as laid out above, rows of every weight stacked; null
// where the weights, x, the norm's weight or its further scale do not fit.
ggml_tensor* build_stacked_step(ggml_context* ctx, const StepLimits& limits, std::initializer_list<ggml_tensor*> weights,
                                ggml_tensor* x, ggml_tensor* residual, float scale, ggml_tensor* norm, float eps,
                                ggml_tensor* rescale, ggml_custom_op_t op);

// Weight i's results of a stacked step, as [R_i, N, ...]; null for an i out of range.
ggml_tensor* stacked_step_part(ggml_context* ctx, ggml_tensor* products, int i);

// y = x / sqrt(mean(x²) + eps) · w (· s), as ggml's RMS norm and the products by its weight
// (and by s) make it: the column a normed step quantises.
void rms_norm_column(const float* x, int64_t k, float eps, const float* w, const float* s, float* y);

// Stores the sums of n rows from row r (C columns a row, row by row) into each column c of
// outs: residual + scale · sum, as separate scale and add steps would round it, or the sum
// alone without a residual.
template <int C>
inline void store_step_sums(const float* sums, int n, int64_t r, float* const* outs, const float* const* res,
                            float scale) {
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < C; ++c) {
      const float s = sums[i * C + c];
      outs[c][r + i] = res != nullptr ? res[c][r + i] + (scale == 1.0f ? s : scale * s) : s;
    }
}

}  // namespace transcribe
