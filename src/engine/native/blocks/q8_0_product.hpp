// A Q8_0 weight product of our own for x86 CPUs with AVX2 (and a wider one where AVX-512
// VNNI is there), where ggml's Q8_0 path (one float scale step per 32-value block of every
// row-column pair) stays far from the machine's int8 rate. The numbers stay Q8_0's: the weights are ggml's Q8_0 rows as
// loaded, the activations are quantised the way ggml quantises them for a Q8_0 product
// (blocks of 32 along K, one FP16 scale each, values in [-127, 127]), and each block's
// integer sum is scaled by the two block scales. Only the summation order differs.
//
// The product runs in two steps so that a caller's threads can split both: quantise the
// activation columns, then multiply. Each step takes the calling thread's index and count
// and does that thread's share; the caller puts a barrier between them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <ggml.h>

namespace transcribe {

// The two forms of the kernel. Each has its own layout of the quantised activations, so a
// quantisation and the product that reads it use the same one.
enum class Q8_0Kernel {
  none,
  avx2,         // AVX2, FMA, F16C: vpmaddubsw + vpmaddwd, 8 rows a register
  avx512_vnni,  // AVX-512 F/BW/VL + VNNI: vpdpbusd, 16 rows a register
};

// Whether this CPU can run `kernel`; the best one it can run (none when neither).
bool q8_0_kernel_available(Q8_0Kernel kernel);
Q8_0Kernel q8_0_best_kernel();

// True when this CPU can run either form.
bool q8_0_product_available();

// Bytes of the quantised form of `cols` activation columns of `k` values (k % 32 == 0).
size_t q8_0_activation_bytes(int64_t k, int64_t cols, Q8_0Kernel kernel = q8_0_best_kernel());

// Quantises this thread's share of the `cols` columns of x (column c at x + c * x_stride
// bytes, k floats each) into q, which holds q8_0_activation_bytes(k, cols) bytes.
void q8_0_quantize_columns(const float* x, size_t x_stride, int64_t k, int64_t cols, void* q, int ith, int nth,
                           Q8_0Kernel kernel = q8_0_best_kernel());

// What a product applies to its results after the bias.
enum class ProductActivation {
  none,
  silu,  // x / (1 + e^-x), as ggml's SiLU
};

// dst column c (at dst + c * dst_stride bytes), row r = the dot product of Q8_0 weight row r
// (at w + r * w_stride bytes, k / 32 blocks) with quantised column c, plus bias[r] when bias is
// not null, through `activation`, for r < rows, c < cols: this thread's share. The bias and the
// activation are applied as the results are stored; the bias in one float rounding, as a
// separate add would.
// With `next_strip` (set to 0 before any thread starts), the threads claim strips of rows from
// it as they get to them instead of taking fixed shares.
void q8_0_product(const void* w, size_t w_stride, int64_t rows, int64_t k, const void* q, int64_t cols,
                  const float* bias, float* dst, size_t dst_stride, int ith, int nth,
                  Q8_0Kernel kernel = q8_0_best_kernel(), ProductActivation activation = ProductActivation::none,
                  std::atomic<int64_t>* next_strip = nullptr);

// w · x through this product when it applies: w a 2-d Q8_0 weight in the CPU's plain buffer
// (a weight an extra buffer type took keeps that buffer's kernel), x F32 with equally spaced
// columns, and this CPU able to run it. Otherwise ggml's own product (mul_mat_acc). The
// result has ggml_mul_mat's shape. b, when given, is added to every column: an F32 vector of
// w->ne[1] values goes into the product's stores; otherwise, and on ggml's path, it is added
// after (add_opt). The activation follows the same way (on ggml's path as ggml_silu).
ggml_tensor* weight_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b = nullptr,
                            ProductActivation activation = ProductActivation::none);

}  // namespace transcribe
