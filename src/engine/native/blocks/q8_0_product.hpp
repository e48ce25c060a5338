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
#include <initializer_list>
#include <vector>

#include <ggml.h>

namespace transcribe {

// The two forms of the kernel. Each has its own layout of the quantised activations, so a
// quantisation and the product that reads it use the same one.
enum class Q8_0Kernel {
  none,
  avx2,         // AVX2, FMA, F16C: vpmaddwd on values widened to 16 bits, 8 rows a register
  // AVX2 for activations that are never negative (a ReLU's results): their bytes go unsigned
  // into vpmaddubsw against the signed weights, 8 rows by 4 k a register. A negative value is
  // quantised as zero.
  avx2_unsigned,
  // AVX2 for a SiLU's or a GELU's results (never below -0.2784645): quantised as
  // a + kQ8_0SiluOffset, at least zero, then as avx2_unsigned; the product takes kQ8_0SiluOffset
  // times each weight row's sum back off its results, before the bias.
  avx2_offset,
  avx512_vnni,  // AVX-512 F/BW/VL + VNNI: vpdpbusd, 16 rows a register
};

// Just above SiLU's least value, -0.2784645 (at x = -1.2785).
inline constexpr float kQ8_0SiluOffset = 0.2785f;

// Whether this CPU can run `kernel`; the best one it can run (none when neither).
bool q8_0_kernel_available(Q8_0Kernel kernel);
Q8_0Kernel q8_0_best_kernel();

// True when this CPU can run either form.
bool q8_0_product_available();

// Bytes of the quantised form of `cols` activation columns of `k` values (k % 32 == 0). The
// AVX2 form's column holds each block's 32 values as int16 (64 bytes a block), then the k / 32
// block scales as floats.
size_t q8_0_activation_bytes(int64_t k, int64_t cols, Q8_0Kernel kernel = q8_0_best_kernel());

// Quantises this thread's share of the `cols` columns of x (column c at x + c * x_stride
// bytes, k floats each) into q, which holds q8_0_activation_bytes(k, cols) bytes.
void q8_0_quantize_columns(const float* x, size_t x_stride, int64_t k, int64_t cols, void* q, int ith, int nth,
                           Q8_0Kernel kernel = q8_0_best_kernel());

// Q8_0's block: the scale as F16, then 32 signed values.
inline constexpr int kQ8_0Block = 32;
inline constexpr size_t kQ8_0BlockBytes = sizeof(ggml_fp16_t) + kQ8_0Block;

// What a product applies to its results after the bias.
enum class ProductActivation {
  none,
  silu,  // x / (1 + e^-x), as ggml's SiLU
  // Result r of the first half of the rows times the sigmoid of result r of the second half,
  // as the convolution's gate step makes it (sigmoid_gate): rows / 2 results. Only the VNNI
  // kernel, halves of whole groups of 16 rows, no residual.
  gate,
  relu,  // max(x, 0), as ggml's ReLU. Only the AVX2 kernel.
};

// A residual added to a product's results last, as they are stored: dst = values + scale *
// result, values laid out as dst is (column c at values + c * stride bytes).
struct ProductResidual {
  const float* values = nullptr;
  size_t stride = 0;
  float scale = 1.0f;
};

// How a Q8_0 weight's rows are held: as ggml's plain rows, or regrouped by q8_0_regroup_rows
// into the VNNI kernel's own layout, which only that kernel reads, or into one of the AVX2
// kernel's: the one its signed activations read, or the one its unsigned (and offset) ones do.
// The AVX2 kernels read either; the other form's strip by strip made plain again, at a cost.
enum class Q8_0Layout {
  plain,
  regrouped,
  regrouped_avx2,
  regrouped_avx2_unsigned,
};

// dst column c (at dst + c * dst_stride bytes), row r = the dot product of Q8_0 weight row r
// (at w + r * w_stride bytes, k / 32 blocks) with quantised column c, plus bias[r] when bias is
// not null, through `activation`, for r < rows, c < cols: this thread's share. The bias and the
// activation are applied as the results are stored; the bias in one float rounding, as a
// separate add would.
// With `next_strip` (set to 0 before any thread starts), the threads claim strips of rows from
// it as they get to them instead of taking fixed shares. With `residual`, each result is
// scaled and added to it after the activation (a multiply, then an add: as separate steps
// would round). A regrouped weight gives the same results bit for bit; it needs its layout's kernel
// (`regrouped` the VNNI one, the AVX2 layouts either AVX2 form).
// With `quantised` (q8_0_activation_bytes(rows, cols, quantised_form) bytes), the results are
// also quantised there as q8_0_quantize_columns(..., quantised_form) would quantise dst, bit for
// bit, for a product that reads them next: rows a multiple of 32, not gated, the form one of
// the kernel's family (the VNNI kernel's own; any AVX2 form for the AVX2 ones); aborts
// otherwise.
void q8_0_product(const void* w, size_t w_stride, int64_t rows, int64_t k, const void* q, int64_t cols,
                  const float* bias, float* dst, size_t dst_stride, int ith, int nth,
                  Q8_0Kernel kernel = q8_0_best_kernel(), ProductActivation activation = ProductActivation::none,
                  std::atomic<int64_t>* next_strip = nullptr, const ProductResidual* residual = nullptr,
                  Q8_0Layout layout = Q8_0Layout::plain, void* quantised = nullptr,
                  Q8_0Kernel quantised_form = q8_0_best_kernel());

// Whether `rows` Q8_0 rows of k values, w_stride bytes apart, can be regrouped: whole groups of
// 16 rows, each row right after the last.
bool q8_0_regroupable_rows(int64_t rows, int64_t k, size_t w_stride);

// Rewrites such rows in place into a kernel's layout, which the kernel otherwise makes of each
// strip of rows for every product. The VNNI kernel's (`regrouped`): each group of 16 rows holds,
// per block, the 16 rows' values as w + 128 in the order the kernel reads them, then their 16
// F16 scales. The AVX2 kernel's: each group of 16 rows holds, per block, two groups of 8 rows'
// values in the order its signed or its unsigned form reads them, then their 16 F16 scales.
// Each is as many bytes as the 16 plain rows hold, so the tensor keeps its size and strides.
// For the unsigned layout each row's term of the offset form is made here once and kept beside
// (until q8_0_forget_held_rows), so that products do not make it again.
// Needs the layout's kernel; aborts on rows that cannot be regrouped.
void q8_0_regroup_rows(void* w, size_t w_stride, int64_t rows, int64_t k, Q8_0Layout layout = Q8_0Layout::regrouped);

// Drops what q8_0_regroup_rows kept beside rows regrouped at w (the offset form's row terms of
// the unsigned layout), for rows about to be freed.
void q8_0_forget_held_rows(const void* w);

// Regroups a loaded weight in place and marks it, when this CPU has the product and the weight
// is a 2-d Q8_0 tensor of whole groups of rows in the CPU's plain buffer; false (the weight
// untouched) otherwise. With the VNNI kernel, into its layout; on AVX2 into the layout of the
// form its products' activations take: `unsigned_input` where they are a ReLU's or a SiLU's
// results (weight_product then quantises them as unsigned bytes), else the signed one, to which
// weight_product also quantises any input. Nothing but weight_product and residual_product may
// read a regrouped weight: the caller regroups only weights that every graph hands to them, and
// those refuse (abort) to hand one to ggml's own product.
bool q8_0_regroup_weight(ggml_tensor* w, bool unsigned_input = false);

// A Q8_0 product weight to hold in the product kernel's layout from load, and whether its
// input is never negative (a ReLU's or a SiLU's results), which picks the layout.
struct HeldProductWeight {
  ggml_tensor* weight = nullptr;
  bool unsigned_input = false;
};

// Whether w, or the tensor it views, was regrouped.
bool q8_0_is_regrouped(const ggml_tensor* w);

// The layout w, or the tensor it views, is held in.
Q8_0Layout q8_0_layout(const ggml_tensor* w);

// w · x through this product when it applies: w a 2-d Q8_0 weight in the CPU's plain buffer
// (a weight an extra buffer type took keeps that buffer's kernel), x F32 with equally spaced
// columns, and this CPU able to run it. Otherwise ggml's own product (mul_mat_acc). The
// result has ggml_mul_mat's shape. b, when given, is added to every column: an F32 vector of
// w->ne[1] values goes into the product's stores; otherwise, and on ggml's path, it is added
// after (add_opt). The activation follows the same way (on ggml's path as ggml_silu or
// ggml_relu; ReLU goes after the VNNI kernel's stores as ggml_relu too).
// x may also be what quantised_input made of it.
ggml_tensor* weight_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b = nullptr,
                            ProductActivation activation = ProductActivation::none);

// residual + scale · (w · x + b): as weight_product, with the scale and the residual add in
// the product's stores where they apply (residual F32 of the result's shape), else ggml's
// scale and add after it.
ggml_tensor* residual_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b,
                              ggml_tensor* residual, float scale = 1.0f);

// x quantised once for the products of `readers` (null entries skipped) to share, one graph
// step instead of one per product; x itself where that does not apply (a weight the product
// does not take, fewer than two readers or more than four). Either way weight_product takes
// the result in place of x.
ggml_tensor* quantised_input(ggml_context* ctx, ggml_tensor* x, std::initializer_list<const ggml_tensor*> readers);

// w · x (+ b, through `activation`) as weight_product makes it, computed together with its
// quantisation for the products of `readers` (one to four, null entries skipped), in one graph
// step instead of two: weight_product takes the result in place of the product, bit for bit
// as from quantised_input of it (after a ReLU or a SiLU on AVX2, in the unsigned or the offset
// form). Null where that does not apply (this CPU without the product, rows not a multiple of 32,
// a gate, a ReLU on the VNNI kernel, x of more than two dimensions, a weight or bias the product
// does not take); the caller then multiplies apart.
ggml_tensor* quantised_weight_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b,
                                      ProductActivation activation, std::initializer_list<const ggml_tensor*> readers);

// The convolution's gate over the product of x (or what quantised_input made of it) by w, plus
// b (an F32 vector, or null), in one graph step: [w->ne[1] / 2, ...x's columns], bit for bit
// what sigmoid_gate makes of weight_product(w, x, b). Null where it does not apply (this CPU
// without the VNNI kernel, halves not of whole groups of 16 rows, a weight or bias the
// product does not take).
ggml_tensor* gated_weight_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b);

// The products of x (or what quantised_input made of it) by one to four weights, each with its
// bias (an F32 vector, or null), as one graph step whose result stacks their rows in the order
// given: [sum of the weights' rows, ...x's columns]. Each part is what weight_product gives, bit
// for bit. Null where the product does not take one of them.
ggml_tensor* stacked_weight_product(ggml_context* ctx, std::initializer_list<ggml_tensor*> weights,
                                    std::initializer_list<ggml_tensor*> biases, ggml_tensor* x);

// As quantised_input for any number of readers (at least two): an input that every
// layer of a stack multiplies, quantised once for the whole graph.
ggml_tensor* shared_quantised_input(ggml_context* ctx, ggml_tensor* x, const std::vector<const ggml_tensor*>& readers);

// The layer norm of x (over its first dimension, `eps` added to the variance, times w, plus b
// when given: as fused_layer_norm makes it) quantised for the products of `readers` (one to
// four, null entries skipped) in one graph step instead of two: the products read the same
// bytes as from quantised_input(fused_layer_norm(x, w, b, eps)). Null where that does not
// apply; the caller then norms apart.
ggml_tensor* normalised_input(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                              std::initializer_list<const ggml_tensor*> readers, float eps = 1e-5f);

// The F32 frames of a product input's shape: x, or what quantised_input quantised (for
// normalised_input, the frames before their norm).
ggml_tensor* product_input_values(ggml_tensor* x);

}  // namespace transcribe
