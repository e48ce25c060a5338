// log(softmax(x)) over each row as one CPU step on AVX2 CPUs: x - max - log(sum e^(x - max)),
// one exponential per value and one logarithm per row, where ggml's SOFT_MAX then LOG take a
// logarithm of every value in a second pass over the whole tensor (a vocabulary-wide head's
// rows are tens of thousands of values).
#pragma once

#include <ggml.h>

namespace transcribe {

// x: [n, ...] F32 with equally spaced rows. The step where this CPU runs it, else ggml's
// SOFT_MAX and LOG. in_place: the step writes over x (which nothing may read afterwards), so
// that a vocabulary-wide head holds one tensor of its size, not two.
ggml_tensor* log_softmax_rows(ggml_context* ctx, ggml_tensor* x, bool in_place = false);

}  // namespace transcribe
