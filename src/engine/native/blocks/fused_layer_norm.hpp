// Layer norm over the first dimension (eps 1e-5) with its weight and bias as one CPU step
// for AVX-512: ggml runs it as three passes (NORM, MUL, ADD) over the whole tensor; here each
// row is read twice from cache and written once.
#pragma once

#include <ggml.h>

namespace transcribe {

// x: [d, ...] F32 with rows of d (equally spaced); w: d values; b: d values or null. Null
// when the CPU or the shapes do not fit (the caller keeps ggml's ops).
ggml_tensor* fused_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);

}  // namespace transcribe
