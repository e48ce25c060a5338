// A product for 16- and 32-bit float weights (F16, BF16, F32) on x86 CPUs with AVX2, FMA and
// F16C but no AVX-512. ggml's F16 and BF16 products round the activations to the weight's
// 16-bit type and widen both operands at every step; here each thread widens a block of 16
// weight rows once into a [k][16] F32 panel and reuses it over its columns, the activations
// stay F32, and 6 columns by 16 outputs are summed in registers (one pair of weight vectors
// feeding twelve multiply-adds). The bias, SiLU and a scaled residual (or, in the gated form,
// the SwiGLU of a gate block and its up block) are applied as results are stored, saving the
// separate passes.
#pragma once

#include <cstdint>

#include <ggml.h>

namespace transcribe {

// Whether this CPU runs the product (AVX2, FMA and F16C, and no AVX-512 there, whose wider
// paths ggml's own products use).
bool float_product_available();

// w: [K, R] F16, BF16 or F32 with R % 16 == 0 (a Q4_K, Q5_K or Q6_K weight goes to
// kquant_weight_product) and rows one after another; x: [K, N, ...] F32
// with equally spaced columns; b: R F32 values or null; residual: F32 of the result's shape
// with equally spaced columns, or null. Returns residual + scale · (w · x + b) (without the
// residual: w · x + b, or with `silu` silu(w · x + b), as the results are stored) as
// [R, N, ...], or null when the CPU or the shapes do not fit (the caller keeps ggml's
// product), or when both a residual and silu are asked for. w must be in host memory when the
// graph runs.
ggml_tensor* float_weight_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b,
                                  ggml_tensor* residual = nullptr, float scale = 1.0f, bool silu = false);

// relu(w · x + b) in one step (w a 16- or 32-bit float weight, the rest as float_weight_product
// takes them): b is added to the finished sums, in the one rounding of a separate add, and the
// ReLU applied as the results are stored, so the result is bit for bit
// ggml_relu(ggml_add(float_weight_product(w, x), b)) without its two passes over the results.
// Null where that product does not fit.
ggml_tensor* float_relu_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b);

// silu(gate · x) ⊙ (up · x) for w [K, 2F] holding the gate's F rows and then the up rows'
// (F % 16 == 0; types and x as float_weight_product takes them): [F, N, ...], the SwiGLU of
// the product in its stores, without the [2F, N] product in between. Null where the CPU or the
// shapes do not fit.
ggml_tensor* float_gated_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x);

}  // namespace transcribe
