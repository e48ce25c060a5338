// Convolutions as the conformer and SAN-M blocks need them, time-fastest layouts.
#pragma once

#include <cstddef>

#include <ggml.h>

namespace transcribe {

// kernel [K, Cin, Cout] over x [T, Cin, B] -> [T_out, Cout, B] through IM2COL and a product.
ggml_tensor* conv1d_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride,
                           int pad, int dilation);
// The same with the channels first, [Cout, T_out, B], plus b ([Cout] or null): the layout the
// product gives, without the transposition to time first.
ggml_tensor* conv1d_frames(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, ggml_tensor* b, int stride,
                           int pad, int dilation);
// kernel [K, 1, C] over x [T, C, B] -> [T_out, C, B], one filter per channel.
ggml_tensor* depthwise_conv1d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride,
                              int pad, int dilation);
// kernel [KW, KH, 1, C] over x [W, H, C, B] -> [OW, OH, C, B]. With B = 1 and columns of more
// than max_cols_bytes (0: no bound), they are made and multiplied a group of channels at a time.
ggml_tensor* depthwise_conv2d_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x,
                                     int s0, int s1, int p0, int p1, int d0, int d1,
                                     size_t max_cols_bytes = 0);
// x * scale + shift per channel, the channel being dimension 1.
ggml_tensor* channel_affine(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale,
                            ggml_tensor* shift);

}  // namespace transcribe
