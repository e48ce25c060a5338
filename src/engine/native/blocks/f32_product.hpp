// An F32 product for small weights on CPUs with AVX-512: the subsampling stack's 3x3 stage
// (9 values a column) and its 256 x 256 pointwise stages. ggml's blocked F32 product sums
// along k in vector lanes and ends every output with a horizontal sum, which for 9 or 256
// values costs as much as the products; here the lanes run along the weight's outputs
// instead (6 columns by 64 outputs in registers, one weight vector feeding six
// multiply-adds), with the bias and an optional ReLU applied as the results are stored.
#pragma once

#include <cstdint>

#include <ggml.h>

namespace transcribe {

// w: [K, C] F32 with C % 64 == 0; x: [K, N, ...] F32 with rows of K values (equally spaced
// columns); b: C values or null. Returns relu?(w · x + b) as [C, N, ...], or null when the
// CPU or the shapes do not fit (the caller keeps ggml's product).
ggml_tensor* f32_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b, bool relu);

}  // namespace transcribe
