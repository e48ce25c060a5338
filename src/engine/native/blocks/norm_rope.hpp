// A prompt's per-head norm and rotary positions as one graph step, for x86 CPUs with AVX2 and
// FMA: each thread takes whole tokens, works out the token's rotation once for all its heads,
// and normalises, scales and turns each head in registers, storing F32 or F16 (the cache's
// type) as it goes. In place of ggml's norm, its product by the weight, the rotation and a
// copy, each a pass over the rows with all the threads meeting after it.
#pragma once

#include <ggml.h>

namespace transcribe {

// Whether this CPU runs norm_rope.
bool norm_rope_available();

// x [hd, H, T] F32 (value e of head h of token t at e * 4 + h * nb[1] + t * nb[2]), hd % 16 ==
// 0; w [hd] F32 or null. Each head's row normalised by its root mean square (eps added), times
// w when given (no norm at all without w), then rotated as ggml's NEOX rope over all hd values:
// value pairs (i, i + hd / 2) turned by positions[t] * freq_base^(-2i / hd). positions I32 [T].
// The result is [hd, H, T] of `type` (F32 or F16), contiguous; with `into` (a contiguous tensor
// of `type` and as many values in the CPU's plain buffer, such as a cache's rows) the values are
// written there and the step is a view of it. Null where the CPU or the shapes do not fit; the
// caller keeps ggml's steps.
ggml_tensor* norm_rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps, ggml_tensor* positions,
                       float freq_base, ggml_type type, ggml_tensor* into = nullptr);

}  // namespace transcribe
