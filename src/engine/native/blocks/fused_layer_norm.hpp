// Layer norm over the first dimension with its weight and bias as one CPU step for AVX-512
// or AVX2 with FMA: ggml runs it as three passes (NORM, MUL, ADD) over the whole tensor; here
// each row is read twice from cache and written once.
#pragma once

#include <ggml.h>

namespace transcribe {

// x: [d, ...] F32 with rows of d (equally spaced); w: d values; b: d values or null; eps is
// added to each row's variance. Null
// when the CPU or the shapes do not fit (the caller keeps ggml's ops).
ggml_tensor* fused_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps = 1e-5f);

// Whether fused_layer_norm takes x with w and b (this CPU and these shapes).
bool fused_layer_norm_fits(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b);

// One row of d values through fused_layer_norm's own steps, for a CPU step of another kind
// that normalises its rows on the way (d % 16 == 0, a CPU fused_layer_norm_fits accepts, b may
// be null).
void fused_layer_norm_row(const float* in, int64_t d, const float* w, const float* b, float* out, float eps = 1e-5f);

}  // namespace transcribe
