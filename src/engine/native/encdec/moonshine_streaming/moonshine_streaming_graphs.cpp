// The moonshine_streaming networks as ggml graphs: the frame embedder and sliding-window
// encoder, the position adapter, and the cross key/value projection of new frames and its
// commit into the cache. The decoder graphs are moonshine's (moonshine_graphs.cpp).
#include <cmath>
#include <cstdio>

#include "engine/native/blocks/conv_helpers.hpp"
#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/blocks/q8_0_product.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/encdec/moonshine_streaming/moonshine_streaming.hpp"

namespace transcribe::moonshine_streaming {
namespace {

ggml_tensor* input(ggml_context* ctx, ggml_type type, int64_t n0, int64_t n1, const char* name) {
  ggml_tensor* t = n1 > 0 ? ggml_new_tensor_2d(ctx, type, n0, n1) : ggml_new_tensor_1d(ctx, type, n0);
  set_tensor_name(t, name);
  ggml_set_input(t);
  return t;
}

ggml_tensor* mark(ggml_tensor* t, const char* name) { return debug_dump_mark_output(set_tensor_name(t, name)); }

// x [T, Cin] padded with 4 zero frames at the start, kernel 5, stride 2, plus bias.
ggml_tensor* causal_conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* k, ggml_tensor* b) {
  ggml_tensor* p = ggml_pad_ext(ctx, x, 4, 0, 0, 0, 0, 0, 0, 0);
  ggml_tensor* y = conv1d_im2col(ctx, k, p, 2, 0, 1);
  y = ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]);
  return ggml_add(ctx, y, ggml_reshape_2d(ctx, b, 1, b->ne[0]));
}

}  // namespace

moonshine::EncoderGraph build_encoder_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                            const MoonshineStreamingHparams& hp, int32_t n, bool flash,
                                            std::vector<ggml_tensor*>* masks) {
  moonshine::EncoderGraph g;
  if (ctx == nullptr || n < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine_streaming encoder: invalid arg (ctx=%p, n_samples=%d)",
               static_cast<void*>(ctx), n);
    return g;
  }
  const int32_t L = hp.frame_len;
  if (n < L) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine_streaming encoder: input too short (n_samples=%d → T_enc=0)", n);
    return g;
  }
  if (n % L != 0) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "moonshine_streaming encoder: n_samples=%d not a multiple of frame_len=%d (caller must right-pad "
               "before calling)",
               n, L);
    return g;
  }
  const int32_t c = n / L, H = hp.enc_n_heads, hd = hp.enc_head_dim;
  const int32_t T = MoonshineStreamingHparams::encoder_frames(c);
  g.T = T;
  g.audio = input(ctx, GGML_TYPE_F32, n, 0, "enc.audio.in");
  ggml_tensor* x = mark(ggml_norm(ctx, ggml_reshape_2d(ctx, g.audio, L, c), hp.cmvn_eps), "enc.embedder.cmvn.out");
  ggml_tensor* d = ggml_mul(ctx, x, ggml_exp(ctx, w.log_k));
  // asinh, in the form that keeps its precision for negative values
  ggml_tensor* a = ggml_abs(ctx, d);
  ggml_tensor* root = ggml_sqrt(ctx, ggml_scale_bias(ctx, ggml_sqr(ctx, a), 1.0f, 1.0f));
  x = mark(ggml_mul(ctx, ggml_sgn(ctx, d), ggml_log(ctx, ggml_add(ctx, a, root))), "enc.embedder.comp.out");
  x = mark(ggml_silu(ctx, weight_product(ctx, w.linear, x)), "enc.embedder.linear.out");  // [E, c]
  x = ggml_cont(ctx, ggml_transpose(ctx, x));                                          // [c, E]
  x = mark(ggml_silu(ctx, causal_conv(ctx, x, w.conv1_w, w.conv1_b)), "enc.embedder.conv1.out");
  x = mark(causal_conv(ctx, x, w.conv2_w, w.conv2_b), "enc.embedder.conv2.out");  // [T, E]
  x = ggml_cont(ctx, ggml_transpose(ctx, x));                                      // [E, T]
  const int32_t padded = moonshine::padded_head_dim(hd, hp.pad_head_dim_to_multiple_of);
  const auto named = named_blocks(hp.enc_n_layers);
  for (size_t i = 0; i < w.enc.size(); ++i) {
    const EncoderBlock& l = w.enc[i];
    char name[40];
    std::snprintf(name, sizeof name, "enc.swa_mask.%zu", i);
    ggml_tensor* mask = input(ctx, GGML_TYPE_F32, T, T, name);
    if (masks != nullptr) masks->push_back(mask);
    // The normed frames quantised once for the three projections; biases and residuals in
    // the products' stores.
    ggml_tensor* h = quantised_input(ctx, layer_norm(ctx, x, l.norm_attn, nullptr), {l.q, l.k, l.v});
    auto heads = [&](ggml_tensor* t) { return ggml_permute(ctx, ggml_reshape_3d(ctx, t, hd, H, T), 0, 2, 1, 3); };
    ggml_tensor* att = moonshine::attention(ctx, heads(weight_product(ctx, l.q, h)), heads(weight_product(ctx, l.k, h)),
                                            heads(weight_product(ctx, l.v, h)), ggml_cast(ctx, mask, GGML_TYPE_F16), hd,
                                            padded, flash);
    x = residual_product(ctx, l.out, att, nullptr, x);
    h = ggml_gelu_erf(ctx, weight_product(ctx, l.fc1, layer_norm(ctx, x, l.norm_ffn, nullptr), l.fc1_b));
    x = residual_product(ctx, l.fc2, h, l.fc2_b, x);
    for (int32_t k : named)
      if (k == static_cast<int32_t>(i)) {
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        mark(x, name);
      }
  }
  g.out = set_tensor_name(layer_norm(ctx, x, w.enc_final_norm, nullptr), "enc.final");
  ggml_set_output(g.out);
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine_streaming encoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, g.out);
  return g;
}

AdapterGraph build_adapter_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                 const MoonshineStreamingHparams& hp, int32_t T) {
  AdapterGraph g;
  if (ctx == nullptr || T < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine_streaming adapter: invalid arg (ctx=%p, T_enc=%d)",
               static_cast<void*>(ctx), T);
    return g;
  }
  if (!hp.adapter_has_proj && hp.enc_d_model != hp.dec_d_model) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine_streaming adapter: enc_h (%d) != dec_h (%d) but adapter_has_proj=false",
               hp.enc_d_model, hp.dec_d_model);
    return g;
  }
  g.encoder_in = input(ctx, GGML_TYPE_F32, hp.enc_d_model, T, "adapter.encoder_in");
  g.pos_ids = input(ctx, GGML_TYPE_I32, T, 0, "adapter.pos_ids");
  g.pos_emb = set_tensor_name(ggml_get_rows(ctx, w.pos_emb, g.pos_ids), "adapter.pos_emb");
  ggml_tensor* s = ggml_add(ctx, g.encoder_in, g.pos_emb);
  if (hp.adapter_has_proj) s = weight_product(ctx, w.adapter_proj, s);
  g.out = set_tensor_name(s, "adapter.out");
  ggml_set_output(g.out);
  ggml_set_output(g.pos_emb);
  g.graph = ggml_new_graph_custom(ctx, 4096, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine_streaming adapter: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, g.out);
  return g;
}

CrossProjGraph build_cross_kv_proj_graph(ggml_context* ctx, const moonshine::DecoderSpec& d, int32_t n) {
  CrossProjGraph g;
  if (ctx == nullptr || n < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_proj: invalid arg (ctx=%p, n_frames=%d)",
               static_cast<void*>(ctx), n);
    return g;
  }
  g.in = input(ctx, GGML_TYPE_F32, d.d_model, n, "dec.encoder_in_adapted.proj");
  g.graph = ggml_new_graph_custom(ctx, 4096, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_proj: ggml_new_graph_custom failed");
    return g;
  }
  for (int j = 0; j < d.n_layers; ++j) {
    const DecoderBlock& l = (*d.blocks)[static_cast<size_t>(j)];
    ggml_tensor* frames = quantised_input(ctx, g.in, {l.cross_k, l.cross_v});
    char name[40];
    std::snprintf(name, sizeof name, "xkv.proj.k.%d", j);
    ggml_tensor* k = set_tensor_name(weight_product(ctx, l.cross_k, frames), name);
    std::snprintf(name, sizeof name, "xkv.proj.v.%d", j);
    ggml_tensor* v = set_tensor_name(weight_product(ctx, l.cross_v, frames), name);
    ggml_set_output(k);
    ggml_set_output(v);
    ggml_build_forward_expand(g.graph, k);
    ggml_build_forward_expand(g.graph, v);
    g.k.push_back(k);
    g.v.push_back(v);
  }
  return g;
}

CrossProjGraph build_cross_kv_commit_graph(ggml_context* ctx, const moonshine::DecoderSpec& d,
                                           MoonshineStreamingKvCache& cache, int32_t T) {
  CrossProjGraph g;
  if (ctx == nullptr || T < 1 || cache.cross_k == nullptr || cache.cross_len != T) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_commit: invalid arg (ctx=%p, T_enc=%d, cache=%s)",
               static_cast<void*>(ctx), T, cache.cross_k != nullptr ? "ok" : "null");
    return g;
  }
  g.graph = ggml_new_graph_custom(ctx, 4096, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_commit: ggml_new_graph_custom failed");
    return g;
  }
  const int64_t D = d.d_model;
  for (int j = 0; j < d.n_layers; ++j) {
    char name[40];
    std::snprintf(name, sizeof name, "xkv.commit.k_in.%d", j);
    ggml_tensor* k = input(ctx, GGML_TYPE_F32, D, T, name);
    std::snprintf(name, sizeof name, "xkv.commit.v_in.%d", j);
    ggml_tensor* v = input(ctx, GGML_TYPE_F32, D, T, name);
    moonshine::write_cross_kv(ctx, g.graph, cache, j, k, v, d.head_dim);
    g.k.push_back(k);
    g.v.push_back(v);
  }
  return g;
}

}  // namespace transcribe::moonshine_streaming
