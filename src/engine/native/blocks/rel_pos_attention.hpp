// Relative-position self-attention as two graph steps of our own for CPUs with AVX-512, in
// place of ggml's products, the band joins, the F16 casts and flash attention: per head h,
// query row i and key j,
//   score(i, j) = ((q_i + u) · k_j + (q_i + v) · p_(T-1-i+j)) / sqrt(dk)
//   out_i       = sum_j softmax_j(score(i, j)) v_j
// all in F32. The first step lays keys and positions out with positions innermost (one per
// tensor); the second takes a block of query rows of one head on each thread: it computes
// the position scores of the block's whole band with one load of a position vector feeding
// every row, shifts each row's band into place as it stores it, adds the content scores,
// and ends with the softmax and the value product, written straight into [d, T].
#pragma once

#include <cstdint>

#include <ggml.h>

namespace transcribe {

// True when this CPU can run the steps for heads of `dk` values (a multiple of 16).
bool rel_pos_attention_available(int64_t dk);

// q, k, v: [d, T, B] (rows may be further apart than d); p: [dk, H, 2T - 1] (any strides,
// shared by the batch when its dimension 3 is 1, else [.., B]); bias_u, bias_v: d values.
// Returns [d, T, B] in F32, heads side by side as in q. Null when the shapes do not fit.
ggml_tensor* rel_pos_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* p,
                               ggml_tensor* bias_u, ggml_tensor* bias_v, int64_t n_heads);

}  // namespace transcribe
