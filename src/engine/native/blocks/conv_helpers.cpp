#include "engine/native/blocks/conv_helpers.hpp"

namespace transcribe {

ggml_tensor* conv1d_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride,
                           int pad, int dilation) {
  const int64_t K = kernel->ne[0], cin = kernel->ne[1], cout = kernel->ne[2];
  ggml_tensor* cols =
      ggml_im2col(ctx, kernel, x, stride, 0, pad, 0, dilation, 0, false, kernel->type);
  const int64_t t_out = cols->ne[1], batch = cols->ne[2];
  ggml_tensor* w = ggml_reshape_2d(ctx, kernel, K * cin, cout);
  ggml_tensor* y;
  if (batch == 1) {
    y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, K * cin, t_out), w);  // [T_out, Cout]
    if (kernel->type == GGML_TYPE_F16) ggml_prec_set_acc(y, GGML_PREC_F32);
    return ggml_reshape_3d(ctx, y, t_out, cout, 1);
  }
  y = ggml_mul_mat(ctx, w, cols);  // [Cout, T_out, B]
  if (kernel->type == GGML_TYPE_F16) ggml_prec_set_acc(y, GGML_PREC_F32);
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
                                     int s0, int s1, int p0, int p1, int d0, int d1) {
  const int64_t KW = kernel->ne[0], KH = kernel->ne[1], C = kernel->ne[3];
  const int64_t W = x->ne[0], H = x->ne[1], B = x->ne[3];
  ggml_tensor* k = ggml_reshape_4d(ctx, kernel, KW, KH, 1, C);
  ggml_tensor* xin = ggml_reshape_4d(ctx, ggml_cont(ctx, x), W, H, 1, C * B);
  ggml_tensor* cols = ggml_im2col(ctx, k, xin, s0, s1, p0, p1, d0, d1, true, kernel->type);
  // cols [KW*KH, OW, OH, C*B]
  const int64_t OW = cols->ne[1], OH = cols->ne[2];
  ggml_tensor* c4 = ggml_reshape_4d(ctx, cols, KW * KH, OW * OH, C, B);
  ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_4d(ctx, k, KW * KH, 1, C, 1), c4);
  if (kernel->type == GGML_TYPE_F16) ggml_prec_set_acc(y, GGML_PREC_F32);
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
