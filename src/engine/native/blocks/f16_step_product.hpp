// An F16 weight product for a token step's one to a few columns, on x86 CPUs with AVX2, FMA and
// F16C. ggml's F16 product rounds the column to F16 and widens both operands for every row's
// dot product; here each weight row is widened once (vcvtph2ps) and multiplied with the F32
// column by FMA, several rows at once with independent sums, and the rows are handed out to
// the threads a strip at a time. A token step's products read each weight once, so the
// weight's bytes set the pace; the panels of the float product (float_product.hpp), which pay
// off over many columns, would only add a pass over them.
#pragma once

#include <cstdint>

#include <ggml.h>

namespace transcribe {

// Columns the product takes at most; more go to the prompt's products.
inline constexpr int64_t kF16StepColumns = 4;

// Whether this CPU runs the product (AVX2, FMA and F16C).
bool f16_step_product_available();

// w: [K, R] F16 rows in the CPU's plain buffer; x: [K, N, ...] F32 with equally spaced columns,
// N (all the columns) at most kF16StepColumns; residual: F32 of the result's shape with equally
// spaced columns, or null. Returns residual + scale · (w · x), or w · x without a residual, as
// [R, N, ...]; null where the CPU, the weight or the shapes do not fit (the caller keeps
// ggml's product).
ggml_tensor* f16_step_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* residual = nullptr,
                              float scale = 1.0f);

// w · x through f16_step_product, q8_0_step_product or kquant_step_product where one applies, else ggml's product
// (mul_mat_acc).
ggml_tensor* step_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x);

}  // namespace transcribe
