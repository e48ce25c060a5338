// The convolution module's depthwise stage as one CPU step for AVX-512 or AVX2: the 1-d
// depthwise convolution over time with channels innermost (one vector of channels a
// multiply-add), zero padding read in place, then bias, the folded batch norm's scale and
// shift, and SiLU, all before the result is stored. In ggml these are five passes over [d, T]. A streamed
// chunk's convolution reads the frames before it from its cache in place of padding.
#pragma once

#include <ggml.h>

namespace transcribe {

// x: [d, T, B] F32 with rows of d; w: [K, d] F32, F16 or BF16 (K taps a channel); bias,
// scale, shift: d values each, or null. out[t][c] = silu?(((sum_k w[c][k] x[t + k - left][c]) + bias[c]) *
// scale[c] + shift[c]) for t < T + left + right - K + 1, x read as zero outside [0, T).
// With `cache` ([Lc, d] F32, time fastest, the latest frame last; B == 1), x[-j] for
// 1 <= j <= Lc is the cache's frame Lc - j instead of zero.
// Null when the CPU or the shapes do not fit (the caller keeps ggml's ops).
ggml_tensor* depthwise_conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* bias, ggml_tensor* scale,
                            ggml_tensor* shift, int left, int right, bool silu, ggml_tensor* cache = nullptr);

// A streamed chunk's gate and depthwise step in one: x = a * sigmoid(b) from the two halves
// of y ([2d, T] F32, as sigmoid_gate gates them), then depthwise_conv(x) with the cache
// ([Lc, d]) as the frames before x and no padding after; afterwards cache_out (which may be
// the cache itself) holds the last Lc frames of the cache's and x's. Null when the CPU or
// the shapes do not fit.
ggml_tensor* gated_depthwise_conv(ggml_context* ctx, ggml_tensor* y, ggml_tensor* w, ggml_tensor* bias,
                                  ggml_tensor* scale, ggml_tensor* shift, bool silu, ggml_tensor* cache,
                                  ggml_tensor* cache_out);

// The subsampling's depthwise step and its bias in one: ggml_conv_2d_dw_direct(k, x, stride_x,
// stride_y, pad_x, pad_y, 1, 1) over x [W, H, C, B] with channels innermost (as its channel-
// inner kernel takes it), then the bias (C floats) added to every pixel, as ggml_add would.
// Returns [C, OW, OH, B], contiguous: the same bits as those two steps on this CPU backend,
// whose sums it makes as that backend does (with fused multiply-adds where it was built with
// FMA). k: F32 [KW, KH, 1, C] laid out [KH][KW][C]. Null when the CPU or the shapes do not
// fit (C a multiple of 16); the caller keeps ggml's steps.
ggml_tensor* biased_depthwise_conv2d(ggml_context* ctx, ggml_tensor* k, ggml_tensor* x, ggml_tensor* bias, int stride_x,
                                     int stride_y, int pad_x, int pad_y);

}  // namespace transcribe
