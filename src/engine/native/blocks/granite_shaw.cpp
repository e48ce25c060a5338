#include "engine/native/blocks/granite_shaw.hpp"

#include <cmath>

#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/blocks/q8_0_product.hpp"
#include "engine/native/support/engine_log.hpp"

namespace transcribe::granite_conformer {

ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad,
                             ggml_tensor* distance_ids, ggml_tensor* block_mask,
                             const ShawAttnWeights& w, int n_heads, int head_dim, float eps,
                             int block_size, int n_blocks, int T) {
  const int64_t B = x->ne[2], bs = block_size, hd = head_dim, H = n_heads;
  const int64_t inner = H * hd, T_pad = static_cast<int64_t>(n_blocks) * block_size;
  const int64_t nbB = static_cast<int64_t>(n_blocks) * B;
  ggml_tensor* h = ggml_norm(ctx, x, eps);
  h = add_opt(ctx, ggml_mul(ctx, h, w.norm_w), w.norm_b);
  if (T < T_pad) {
    if (zero_pad == nullptr) {
      log_printf(log_error, "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc");
      return nullptr;
    }
    h = ggml_concat(ctx, h, zero_pad, 1);
  }
  h = quantised_input(ctx, h, {w.q_w, w.kv_w});
  ggml_tensor* q = weight_product(ctx, w.q_w, h);   // [inner, T_pad, B]
  ggml_tensor* kv = weight_product(ctx, w.kv_w, h); // [2 inner, T_pad, B]
  ggml_tensor* k = ggml_cont(ctx, ggml_view_3d(ctx, kv, inner, T_pad, B, kv->nb[1], kv->nb[2], 0));
  ggml_tensor* v = ggml_cont(ctx, ggml_view_3d(ctx, kv, inner, T_pad, B, kv->nb[1], kv->nb[2],
                                               inner * kv->nb[0]));
  auto blocks = [&](ggml_tensor* t) {  // [hd, bs, H, n_blocks * B]
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, hd, H, bs, nbB), 0, 2, 1, 3));
  };
  q = blocks(q);
  k = blocks(k);
  v = blocks(v);

  ggml_tensor* R = ggml_get_rows(ctx, w.dist_emb, distance_ids);  // [hd, bs * bs]
  R = ggml_reshape_3d(ctx, R, hd, bs, bs);                          // [hd, key j, query i]
  ggml_tensor* pos = ggml_mul_mat(ctx, R, ggml_reshape_4d(ctx, q, hd, 1, bs, H * nbB));
  pos = ggml_reshape_4d(ctx, pos, bs, bs, H, nbB);                  // [j, i, h, block]
  ggml_tensor* content = ggml_mul_mat(ctx, k, q);                   // [j, i, h, block]
  ggml_tensor* mask = ggml_reshape_4d(ctx, block_mask, bs, bs, 1, nbB);
  ggml_tensor* probs = ggml_soft_max_ext(ctx, ggml_add(ctx, content, pos), mask,
                                         1.0f / std::sqrt(static_cast<float>(hd)), 0.0f);
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [bs, hd, H, block]
  ggml_tensor* out = ggml_mul_mat(ctx, vt, probs);                     // [hd, i, H, block]
  out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));            // [hd, H, i, block]
  out = ggml_reshape_3d(ctx, out, inner, T_pad, B);
  if (T < T_pad)
    out = ggml_cont(ctx, ggml_view_3d(ctx, out, inner, T, B, out->nb[1], out->nb[2], 0));
  return weight_product(ctx, w.out_w, out, w.out_b);
}

}  // namespace transcribe::granite_conformer
