// ggml's own matrix-product rate, the yardstick the engine benchmarks report beside their
// encoder rates: one product of a [K, N] weight of `type` with [K, M] F32 activations on the
// CPU backend, the weight in the buffer the engine would choose for it.
#pragma once

#include <string>

#include <ggml.h>

namespace bf::bench {

// Seconds of one product after a warm-up; `buffer` receives the weight's buffer type name.
double ggml_matmul_seconds(ggml_type type, int K, int N, int M, int threads, std::string* buffer);

}  // namespace bf::bench
