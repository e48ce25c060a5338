// The convolution module's gate, a · sigmoid(b) over the two halves of the first pointwise
// product, as one CPU pass: ggml's own composition copies each half out, takes the sigmoid
// and multiplies, four passes over the signal.
#pragma once

#include <cstdint>

#include <ggml.h>

namespace transcribe {

// g[i] = a[i] · sigmoid(b[i]) for i < n, the sigmoid as ggml's, 1 / (1 + exp(-b)). With
// `vectorised` and a CPU with AVX2 and FMA, eight at a time through an exp of our own that
// stays within a few float roundings of the C library's; otherwise through expf.
void sigmoid_gate_values(const float* a, const float* b, float* g, int64_t n, bool vectorised = true);

// y [2d, ...] -> [d, ...] = first half · sigmoid(second half). `on_cpu` (the graph runs on
// the CPU) and y F32 with contiguous rows: one op that reads both halves in place, its columns
// split over the graph's threads. Otherwise ggml's composition of copies, sigmoid and product.
ggml_tensor* sigmoid_gate(ggml_context* ctx, ggml_tensor* y, bool on_cpu);

}  // namespace transcribe
