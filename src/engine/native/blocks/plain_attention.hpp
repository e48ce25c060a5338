// Attention without positions or masks as one graph step for x86 CPUs with AVX2 and FMA, in
// place of ggml's per-head products, key padding, softmax and the joins of the heads: each
// thread takes an even run of blocks of 16 query rows, holds a block's queries transposed,
// computes its scores against every key, takes the softmax down each query's column, and sums
// the values into the result transposed the same way, the weights of a key serving six value
// channels at once; all in F32. Keys and values spread over a joint projection's rows are
// packed per head first.
// On the small heads of the SAN-M and conformer encoders the many short steps it replaces
// spent more time waiting at their barriers than computing.
#pragma once

#include <cstdint>

#include <ggml.h>

namespace transcribe {

// True when this CPU runs the step (float_product_available()) for heads of `dk` values, a
// multiple of 16.
bool plain_attention_available(int64_t dk);

// q: [dk, T_q, H], k and v: [dk, T_k, H], F32 with each head's values one after another (the
// rows and heads at any strides, so that views of a joint projection need no copy). Returns
// softmax_j(scale · q_i · k_j) v_j for every head as [dk, H, T_q], contiguous. Null when the
// CPU or the shapes do not fit (the caller keeps ggml's steps).
ggml_tensor* plain_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale);

}  // namespace transcribe
