// A product for Q4_K, Q5_K and Q6_K weights on x86 CPUs with AVX2 (and no AVX-512). ggml's
// K-quant products unpack every weight block again for each column they meet; here each
// thread unpacks a strip of 8 weight rows once into unsigned integers (Q4_K 0..15, Q5_K
// 0..31, Q6_K 0..63) with their scales, and reuses the strip over its columns. The weights'
// values stay exactly the file's.
//
// The activations are quantised first, one graph step of their own: per column, blocks of 32
// values with one float scale each, values in [-127, 127], with each block's integer sums of
// its two halves and its sum times the scale (for the weights' offsets and minimums). A
// block's integer dot product is summed with vpmaddubsw in 16 bits (bounded: 2 · 63 · 127 per
// pair, summed only as far as 16 bits hold), widened once (Q6_K: times its integer scales,
// the offset taken off in integers), then scaled.
#pragma once

#include <ggml.h>

namespace transcribe {

// Whether this CPU runs the product (AVX2, FMA and F16C, and no AVX-512 there).
bool kquant_product_available();

// Whether w is a weight the product takes: 2-d Q4_K, Q5_K or Q6_K, rows of whole 256-value
// blocks one after another, a multiple of 8 rows, not in an extra buffer type of the CPU (a
// repacking one), whose layout only ggml reads.
bool kquant_weight_fits(const ggml_tensor* w);

// w: such a weight in host memory when the graph runs; x: [K, N, ...] F32 with equally spaced
// columns; b: the rows' F32 bias or null; residual: F32 of the result's shape with equally
// spaced columns, or null. Returns residual + scale · (w · x + b) (without the residual:
// w · x + b) as [R, N, ...], or null when the CPU or the shapes do not fit, or for fewer than
// 8 columns, where unpacking the weights costs more than it saves (the caller keeps ggml's
// product).
ggml_tensor* kquant_weight_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b,
                                   ggml_tensor* residual = nullptr, float scale = 1.0f);

}  // namespace transcribe
