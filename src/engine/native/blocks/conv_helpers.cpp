#include "engine/native/blocks/conv_helpers.hpp"

#include <algorithm>

#include "engine/native/blocks/float_product.hpp"
#include "engine/native/blocks/graph_util.hpp"

namespace transcribe {
namespace {

int64_t conv_output_size(int64_t in, int64_t k, int s, int p, int d) { return (in + 2 * p - d * (k - 1) - 1) / s + 1; }

// The kernel as the product's weight: a row of K * Cin taps for each output channel.
ggml_tensor* kernel_rows(ggml_context* ctx, ggml_tensor* kernel) {
  return ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1], kernel->ne[2]);
}

// kernel over x as [Cout, T_out, B] plus b (an F32 vector of Cout, or null) through our float
// product, where it runs: its columns stay F32, where ggml's F16 product rounds them to F16, and
// it is the faster product on such CPUs. Null where it does not run.
ggml_tensor* float_frames_conv(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, ggml_tensor* b, int stride,
                               int pad, int dilation) {
  const bool float_kernel =
      kernel->type == GGML_TYPE_F16 || kernel->type == GGML_TYPE_BF16 || kernel->type == GGML_TYPE_F32;
  if (!float_kernel || !ggml_is_contiguous(kernel) || !float_product_available() || !in_plain_cpu_buffer(kernel))
    return nullptr;
  ggml_tensor* cols = ggml_im2col(ctx, kernel, x, stride, 0, pad, 0, dilation, 0, false, GGML_TYPE_F32);
  const bool fused_bias = b == nullptr || f32_vector_of(b, kernel->ne[2]);
  ggml_tensor* y = float_weight_product(ctx, kernel_rows(ctx, kernel), cols, fused_bias ? b : nullptr);
  return y == nullptr || fused_bias ? y : add_opt(ctx, y, b);
}

// The same through ggml's product, without the bias.
ggml_tensor* ggml_frames_conv(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int pad,
                              int dilation) {
  // ggml makes no BF16 columns; F32 ones go with any weight.
  const ggml_type cols_type = kernel->type == GGML_TYPE_BF16 ? GGML_TYPE_F32 : kernel->type;
  ggml_tensor* cols = ggml_im2col(ctx, kernel, x, stride, 0, pad, 0, dilation, 0, false, cols_type);
  ggml_tensor* y = ggml_mul_mat(ctx, kernel_rows(ctx, kernel), cols);
  if (kernel->type == GGML_TYPE_F16) ggml_prec_set_acc(y, GGML_PREC_F32);
  return y;
}

}  // namespace

ggml_tensor* conv1d_frames(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, ggml_tensor* b, int stride,
                           int pad, int dilation) {
  if (ggml_tensor* y = float_frames_conv(ctx, kernel, x, b, stride, pad, dilation)) return y;
  return add_opt(ctx, ggml_frames_conv(ctx, kernel, x, stride, pad, dilation), b);
}

ggml_tensor* conv1d_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride,
                           int pad, int dilation) {
  ggml_tensor* y = float_frames_conv(ctx, kernel, x, nullptr, stride, pad, dilation);
  // One item on ggml's product: the columns as its weight give time first with no copy.
  if (y == nullptr && x->ne[2] == 1 && kernel->type != GGML_TYPE_BF16) {
    ggml_tensor* cols = ggml_im2col(ctx, kernel, x, stride, 0, pad, 0, dilation, 0, false, kernel->type);
    const int64_t t_out = cols->ne[1];
    y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, cols->ne[0], t_out), kernel_rows(ctx, kernel));  // [T_out, Cout]
    if (kernel->type == GGML_TYPE_F16) ggml_prec_set_acc(y, GGML_PREC_F32);
    return ggml_reshape_3d(ctx, y, t_out, kernel->ne[2], 1);
  }
  if (y == nullptr) y = ggml_frames_conv(ctx, kernel, x, stride, pad, dilation);
  return ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));
}

ggml_tensor* depthwise_conv1d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride,
                              int pad, int dilation) {
  const int64_t K = kernel->ne[0], C = kernel->ne[2];
  const int64_t T = x->ne[0], B = x->ne[2];
  if (B < 2) {
    ggml_tensor* xin = ggml_reshape_4d(ctx, ggml_cont(ctx, x), T, 1, C, 1);
    ggml_tensor* cols =
        ggml_im2col(ctx, kernel, xin, stride, 0, pad, 0, dilation, 0, false, kernel->type);
    // cols [K, T_out, C]; per channel: columns^T · kernel -> [T_out, 1, C]
    ggml_tensor* y = ggml_mul_mat(ctx, cols, kernel);
    if (kernel->type == GGML_TYPE_F16) ggml_prec_set_acc(y, GGML_PREC_F32);
    return ggml_reshape_3d(ctx, y, cols->ne[1], C, 1);
  }
  ggml_tensor* k = kernel->type == GGML_TYPE_F32 ? kernel : ggml_cast(ctx, kernel, GGML_TYPE_F32);
  k = ggml_reshape_4d(ctx, k, K, 1, 1, C);
  ggml_tensor* xin = ggml_reshape_4d(ctx, ggml_cont(ctx, x), T, 1, C, B);
  ggml_tensor* y = ggml_conv_2d_dw_direct(ctx, k, xin, stride, 1, pad, 0, dilation, 1);
  return ggml_reshape_3d(ctx, y, y->ne[0], C, B);
}

ggml_tensor* depthwise_conv2d_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x,
                                     int s0, int s1, int p0, int p1, int d0, int d1, size_t max_cols_bytes) {
  const int64_t KW = kernel->ne[0], KH = kernel->ne[1], C = kernel->ne[3];
  const int64_t W = x->ne[0], H = x->ne[1], B = x->ne[3];
  ggml_tensor* k = ggml_reshape_4d(ctx, kernel, KW, KH, 1, C);
  // A copy only where the input is not laid out plainly: in the subsampling stack it is the
  // largest activation of the whole encoder.
  ggml_tensor* xin = ggml_reshape_4d(ctx, ggml_is_contiguous(x) ? x : ggml_cont(ctx, x), W, H, 1, C * B);
  const int64_t OW = conv_output_size(W, KW, s0, p0, d0);
  const int64_t OH = conv_output_size(H, KH, s1, p1, d1);
  const size_t cols_bytes = static_cast<size_t>(KW * KH * OW * OH * C * B) * ggml_type_size(kernel->type);
  // The columns hold each input value KW*KH times over; past the bound they are made for a
  // group of channels at a time, so that only one group's are held at once. Each output value
  // is the same product either way.
  const int64_t per_group =
      max_cols_bytes == 0 || cols_bytes <= max_cols_bytes || B != 1
          ? C
          : std::max<int64_t>(1, C / static_cast<int64_t>((cols_bytes + max_cols_bytes - 1) / max_cols_bytes));
  ggml_tensor* y = nullptr;
  for (int64_t c0 = 0; c0 < C; c0 += per_group) {
    const int64_t n = std::min(per_group, C - c0);
    ggml_tensor* kg = n == C ? k : ggml_view_4d(ctx, k, KW, KH, 1, n, k->nb[1], k->nb[2], k->nb[3], c0 * k->nb[3]);
    ggml_tensor* xg =
        n == C ? xin : ggml_view_4d(ctx, xin, W, H, 1, n, xin->nb[1], xin->nb[2], xin->nb[3], c0 * xin->nb[3]);
    ggml_tensor* cols = ggml_im2col(ctx, kg, xg, s0, s1, p0, p1, d0, d1, true, kernel->type);
    // cols [KW*KH, OW, OH, n]
    ggml_tensor* c4 = ggml_reshape_4d(ctx, cols, KW * KH, OW * OH, n, n == C ? B : 1);
    ggml_tensor* kk = n == C ? ggml_reshape_4d(ctx, k, KW * KH, 1, C, 1)
                             : ggml_view_4d(ctx, k, KW * KH, 1, n, 1, k->nb[2], k->nb[3], k->nb[3] * n, c0 * k->nb[3]);
    ggml_tensor* part = ggml_mul_mat(ctx, kk, c4);
    if (kernel->type == GGML_TYPE_F16) ggml_prec_set_acc(part, GGML_PREC_F32);
    // The first group's values, widened with zeros to every channel, take the later groups'
    // in place: a chain of concatenations would hold two growing copies at once.
    if (y == nullptr)
      y = n == C ? part : ggml_pad(ctx, part, 0, 0, static_cast<int>(C - n), 0);
    else
      y = ggml_set_inplace(ctx, y, part, y->nb[1], y->nb[2], y->nb[3], static_cast<size_t>(c0) * y->nb[2]);
  }
  return ggml_reshape_4d(ctx, y, OW, OH, C, B);  // from [1, OW*OH, C, B]
}

ggml_tensor* channel_affine(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale,
                            ggml_tensor* shift) {
  const int64_t C = x->ne[1];
  ggml_tensor* y = x;
  if (scale != nullptr) y = ggml_mul(ctx, y, ggml_reshape_4d(ctx, scale, 1, C, 1, 1));
  if (shift != nullptr) y = ggml_add(ctx, y, ggml_reshape_4d(ctx, shift, 1, C, 1, 1));
  return y;
}

}  // namespace transcribe
