// A Q4_K or Q5_K weight product for a token step's one to a few columns, on x86 CPUs with
// AVX2, FMA and F16C. ggml's product of one column is three graph steps with the norm before
// it and two with a residual after it, each a barrier for all the threads, and it hands each
// thread a fixed share of a narrow weight's rows, so that a thread held back by the system
// holds back the step; the prompt's K-quant product (kquant_product.hpp) first unpacks a strip
// of rows for the columns to come, a pass one column never pays back. Here each part of the
// step norms (where asked) and quantises the columns itself, per block of 256 values (one
// float scale, values in [-127, 127], and the integer sum of each 32 for the weight's
// minimums), and multiplies each weight row as loaded: the 4- or 5-bit values by vpmaddubsw,
// each sub-block's sums widened times its 6-bit scale by vpmaddwd, one float step per block of
// 256 and row-column pair. Rows go out to the threads a strip at a time from a shared counter,
// and the residual is added in the stores.
#pragma once

#include <cstdint>
#include <initializer_list>

#include <ggml.h>

namespace transcribe {

// Columns the product takes at most; more go to the prompt's products or ggml's.
inline constexpr int64_t kKQuantStepColumns = 4;

// Weights one graph step of them takes at most.
inline constexpr int kKQuantStepParts = 4;

// Whether this CPU runs the product (AVX2, FMA and F16C).
bool kquant_step_product_available();

// w: [K, R] Q4_K or Q5_K rows in the CPU's plain buffer (K a multiple of 256); x: [K, N, ...]
// F32 with equally spaced columns, N (all the columns) at most kKQuantStepColumns; residual:
// F32 of the result's shape with equally spaced columns, or null. Returns residual + scale ·
// (w · x), or w · x without a residual, as [R, N, ...]; null where the CPU, the weight or the
// shapes do not fit (the caller keeps ggml's product).
ggml_tensor* kquant_step_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* residual = nullptr,
                                 float scale = 1.0f);

// The products of x by one to kKQuantStepParts Q4_K or Q5_K weights (the two may mix) of x's
// width in one graph step, x quantised once for all of them and their rows shared out from one
// counter. With `norm` (an F32 vector of K values) each column is first RMS-normed (eps) and
// multiplied by it (and then by `rescale`), as ggml_rms_norm and ggml_mul would make it.
// Weight i's results [R_i, N, ...] follow those of the weights before it; kquant_step_part
// views them. Null where a weight, x or the norm does not fit.
ggml_tensor* kquant_step_products(ggml_context* ctx, std::initializer_list<ggml_tensor*> weights, ggml_tensor* x,
                                  ggml_tensor* norm = nullptr, float eps = 0.0f, ggml_tensor* rescale = nullptr);

// Weight i's results of what kquant_step_products made, contiguous; null past its weights.
ggml_tensor* kquant_step_part(ggml_context* ctx, ggml_tensor* products, int i);

}  // namespace transcribe
