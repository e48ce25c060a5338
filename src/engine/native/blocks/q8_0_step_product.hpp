// A Q8_0 weight product for a token step's one to a few columns, on x86 CPUs with AVX2, FMA and
// F16C. ggml's product of one column hands each thread a fixed share of the rows, so a thread
// held back by the system holds back the step, and its residual is a graph step of its own;
// the prompt's product (q8_0_product.hpp) first lays each strip of rows out for the many
// columns to come, a pass that a single column never pays back. Here each part of the step
// quantises the columns once, as ggml quantises a Q8_0 product's input (blocks of 32, one FP16
// scale each, values in [-127, 127]), and multiplies the weight's rows as loaded: each row's
// bytes widened to 16 bits on the load and multiplied by vpmaddwd, which is exact for every
// byte a weight can hold (-128 included), one float step per block and row-column pair. Rows
// go out to the threads a strip at a time from a shared counter, and the residual is added in
// the stores.
#pragma once

#include <cstdint>
#include <initializer_list>

#include <ggml.h>

namespace transcribe {

// Columns the product takes at most; more go to the prompt's products.
inline constexpr int64_t kQ8_0StepColumns = 4;

// Weights one graph step of them takes at most.
inline constexpr int kQ8_0StepParts = 4;

// Whether this CPU runs the product (AVX2, FMA and F16C).
bool q8_0_step_product_available();

// w: [K, R] Q8_0 rows in the CPU's plain buffer; x: [K, N, ...] F32 with equally spaced columns,
// N (all the columns) at most kQ8_0StepColumns; residual: F32 of the result's shape with
// equally spaced columns, or null. Returns residual + scale · (w · x), or w · x without a
// residual, as [R, N, ...]; null where the CPU, the weight or the shapes do not fit (the
// caller keeps ggml's product).
ggml_tensor* q8_0_step_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* residual = nullptr,
                               float scale = 1.0f);

// The products of x by one to kQ8_0StepParts weights of x's width in one graph step, which
// quantises x once for all of them and shares all their rows out from one counter, so that no
// thread waits at the end of the first. With `norm` (an F32 vector of K values) each column is
// first RMS-normed (eps) and multiplied by it (and then by `rescale`, another such vector), as
// ggml_rms_norm and ggml_mul would make it: one graph step fewer again. Weight i's results
// [R_i, N, ...] follow those of the weights before it; q8_0_step_part views them (with one
// weight, the result is that view). Null where a weight, x or the norm does not fit.
ggml_tensor* q8_0_step_products(ggml_context* ctx, std::initializer_list<ggml_tensor*> weights, ggml_tensor* x,
                                ggml_tensor* norm = nullptr, float eps = 0.0f, ggml_tensor* rescale = nullptr);

// Weight i's results of what q8_0_step_products made, contiguous; null past its weights.
ggml_tensor* q8_0_step_part(ggml_context* ctx, ggml_tensor* products, int i);

}  // namespace transcribe
