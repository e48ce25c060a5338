// Block attention of the granite speech encoders: frames attend only within fixed blocks,
// with Shaw-style relative-position terms from a learned table of distance embeddings. The
// family supplies the distance indices and the additive block mask as graph inputs.
#pragma once

#include <ggml.h>

namespace transcribe::granite_conformer {

struct ShawAttnWeights {
  ggml_tensor* norm_w = nullptr;    // [d]
  ggml_tensor* norm_b = nullptr;    // [d], optional
  ggml_tensor* q_w = nullptr;       // [d, H * hd]
  ggml_tensor* kv_w = nullptr;      // [d, 2 * H * hd], keys first
  ggml_tensor* dist_emb = nullptr;  // [hd, number of distances]
  ggml_tensor* out_w = nullptr;     // [H * hd, d]
  ggml_tensor* out_b = nullptr;     // [d], optional
};

// x [d, T, B]; zero_pad [d, T_pad - T, B] of zeros when T_pad = n_blocks * block_size > T;
// distance_ids I32 [block_size^2], entry i * block_size + j for query i and key j;
// block_mask additive, viewable as [block_size, block_size, 1, n_blocks * B].
// Returns [d, T, B], or nullptr (logged) when padding is needed and zero_pad is missing.
ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad,
                             ggml_tensor* distance_ids, ggml_tensor* block_mask,
                             const ShawAttnWeights& w, int n_heads, int head_dim, float eps,
                             int block_size, int n_blocks, int T);

}  // namespace transcribe::granite_conformer
