// Graphs of the conformer encoder-decoder families: the encoder (subsampling stack, conformer
// blocks with relative positions, optional projection to the decoder width), the projection of
// the encoder output into the cross caches, and the cached pre-norm decoder that ends in the
// logits or in the index of the largest one.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "engine/native/blocks/decode_attention.hpp"
#include "engine/native/blocks/q8_0_product.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/encdec/common/aed.hpp"

namespace transcribe::encdec {
namespace {

// Output frames per slice of the subsampling stack, and the most slices a graph takes.
constexpr int64_t kPreEncodeSlice = 64;
constexpr int64_t kMaxPreEncodeSlices = 32;

ggml_tensor* input(ggml_context* ctx, ggml_type type, int64_t ne0, int64_t ne1, const char* name) {
  ggml_tensor* t = ne1 > 0 ? ggml_new_tensor_2d(ctx, type, ne0, ne1) : ggml_new_tensor_1d(ctx, type, ne0);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// Our own weight product where it takes the weight (the bias in its stores), else ggml's.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  return weight_product(ctx, w, x, b);
}

// q2d (D, Tq) over keys and values laid out (hd, Tk, H).
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q2d, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, int H,
                    bool flash) {
  const int64_t D = q2d->ne[0], Tq = q2d->ne[1], hd = D / H;
  ggml_tensor* q = ggml_permute(ctx, ggml_reshape_3d(ctx, q2d, hd, H, Tq), 0, 2, 1, 3);
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* out;
  if (flash) {
    out = flash_attention(ctx, q, k, v, mask, scale);
  } else {
    ggml_tensor* probs = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), mask, scale, 0.0f);
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));
    out = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, probs), 0, 2, 1, 3));
  }
  return ggml_reshape_2d(ctx, out, D, Tq);
}

ggml_tensor* cache_view(ggml_context* ctx, ggml_tensor* cache, int64_t D, int H, int64_t n, int64_t per_layer,
                        int64_t L) {
  const size_t es = ggml_element_size(cache);
  return ggml_view_3d(ctx, cache, D / H, n, H, D * es, (D / H) * es, static_cast<size_t>(L * per_layer * D) * es);
}

// Decoder layer l once its new keys and values are in the self cache: self attention over the
// first n_kv rows, cross attention over the encoder frames, the feed-forward; x plus each.
ggml_tensor* layer_after_cache(ggml_context* ctx, const AedDecoderLayer& L, const AedHParams& hp, const AedKvCache& kv,
                               size_t l, ggml_tensor* x, ggml_tensor* q, ggml_tensor* mask, int n_kv, int T_enc,
                               bool flash, bool named = false) {
  const int64_t D = hp.dec_d_model;
  const int H = hp.dec_heads;
  auto sublayer = [&](ggml_tensor* t, const char* what) {
    if (named) {
      char nm[48];
      std::snprintf(nm, sizeof nm, "dec.layer.%zu.%s.out", l, what);
      set_tensor_name(t, nm);
    }
    return t;
  };
  ggml_tensor* K = cache_view(ctx, kv.self_k, D, H, n_kv, kv.n_ctx, static_cast<int64_t>(l));
  ggml_tensor* V = cache_view(ctx, kv.self_v, D, H, n_kv, kv.n_ctx, static_cast<int64_t>(l));
  x = ggml_add(ctx, x,
               sublayer(linear(ctx, L.self_attn.o_w, L.self_attn.o_b, attend(ctx, q, K, V, mask, H, flash)), "self_attn"));
  ggml_tensor* h = layer_norm(ctx, x, L.norm2_w, L.norm2_b);
  ggml_tensor* cq = linear(ctx, L.cross_attn.q_w, L.cross_attn.q_b, h);
  ggml_tensor* CK = cache_view(ctx, kv.cross_k, D, H, T_enc, T_enc, static_cast<int64_t>(l));
  ggml_tensor* CV = cache_view(ctx, kv.cross_v, D, H, T_enc, T_enc, static_cast<int64_t>(l));
  x = ggml_add(ctx, x,
               sublayer(linear(ctx, L.cross_attn.o_w, L.cross_attn.o_b, attend(ctx, cq, CK, CV, nullptr, H, flash)),
                        "cross_attn"));
  h = layer_norm(ctx, x, L.norm3_w, L.norm3_b);
  ggml_tensor* u = linear(ctx, L.up_w, L.up_b, h);
  u = hp.relu ? ggml_relu(ctx, u) : ggml_silu(ctx, u);
  return ggml_add(ctx, x, sublayer(linear(ctx, L.down_w, L.down_b, u), "ffn"));
}

}  // namespace

void fill_position_table(int d, int T, std::vector<float>& inv, std::vector<float>& table) {
  inv.resize(static_cast<size_t>(d / 2));
  for (int k = 0; k < d / 2; ++k) inv[static_cast<size_t>(k)] = std::exp(static_cast<float>(2 * k) * (-9.2103405f / d));
  const int rows = 2 * T - 1;
  table.assign(static_cast<size_t>(rows) * d, 0.0f);
  for (int r = 0; r < rows; ++r) {
    const float p = static_cast<float>(T - 1 - r);
    for (int k = 0; k < d / 2; ++k) {
      table[static_cast<size_t>(r) * d + 2 * k] = std::sin(p * inv[static_cast<size_t>(k)]);
      table[static_cast<size_t>(r) * d + 2 * k + 1] = std::cos(p * inv[static_cast<size_t>(k)]);
    }
  }
}

AedEncoderGraph build_encoder_graph(ggml_context* ctx, const AedWeights& w, const AedHParams& hp, int n, FlashKv flash_kv,
                                    bool flash, const char* backend_name, const char* tag) {
  AedEncoderGraph g;
  if (ctx == nullptr || n <= 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s encoder: invalid arg (ctx=%p, n_mel_frames=%d)", tag, static_cast<void*>(ctx), n);
    return g;
  }
  if (hp.subsampling_factor != 8 || hp.num_mels != 128) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "%s encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)", tag,
               hp.subsampling_factor, hp.num_mels);
    return g;
  }
  const ConvPaths paths = conv_paths(backend_name);
  g.mel = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n, hp.num_mels, 1, 1);
  ggml_set_name(g.mel, "mel.in");
  ggml_set_input(g.mel);
  const PreEncodeFlags pf = paths.stack;
  // Past one slice of output frames the subsampling runs slice by slice (its full-length first
  // stage would be the graph's largest buffer); a dumped run keeps the named whole stack.
  int64_t T3 = n;
  for (int i = 0; i < 3; ++i) T3 = conformer::subsampled_length(T3, false);
  const int64_t slice = std::max<int64_t>(kPreEncodeSlice, (T3 + kMaxPreEncodeSlices - 1) / kMaxPreEncodeSlices);
  ggml_tensor* x = T3 > slice && !debug_dump_enabled()
                       ? conformer::sliced_pre_encode(ctx, w.pre, g.mel, pf, n, T3, slice, tag)
                       : conformer::pre_encode(ctx, w.pre, g.mel, pf, "enc.pre_encode", tag, nullptr);
  if (x == nullptr) return g;
  set_tensor_name(x, "enc.pre_encode.out");
  if (!w.enc.empty()) {
    const int64_t T = x->ne[1];
    g.pos = input(ctx, GGML_TYPE_F32, hp.enc_d_model, 2 * T - 1, "pos_emb.in");
    ConformerOptions o;
    o.d_model = hp.enc_d_model;
    o.n_heads = hp.enc_heads;
    o.conv_kernel = hp.conv_kernel;
    o.flash_kv = flash_kv;
    o.use_flash_attn = flash;
    o.direct_pointwise = paths.direct_pointwise;
    o.direct_depthwise = paths.direct_depthwise;
    o.conv_norm = ConvNorm::batch_norm;
    for (size_t i = 0; i < w.enc.size(); ++i) {
      x = conformer::block(ctx, x, g.pos, w.enc[i], o, nullptr);
      if (x == nullptr) return g;
      char name[48];
      std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
      set_tensor_name(x, name);
    }
  }
  x = set_tensor_name(ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]), "enc.native");
  if (w.proj_w != nullptr) x = linear(ctx, w.proj_w, w.proj_b, x);
  g.out = set_tensor_name(x, "enc.final");
  ggml_set_output(g.out);
  g.graph = ggml_new_graph_custom(ctx, 16384, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s encoder: ggml_new_graph_custom failed", tag);
    return g;
  }
  ggml_build_forward_expand(g.graph, g.out);
  return g;
}

bool kv_cache_init(AedKvCache& kv, ggml_backend_t backend, int n_ctx, int T_enc, int d, int n_layers, int type,
                   const char* tag) {
  kv.release();
  if (type != 0 && type != 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s kv_cache: unsupported kv_type=%d (only F16/F32)", tag, type);
    return false;
  }
  ggml_init_params ip{4 * ggml_tensor_overhead() + 256, nullptr, true};
  kv.ctx = ggml_init(ip);
  if (kv.ctx == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s kv_cache: ggml_init failed", tag);
    return false;
  }
  const ggml_type t = type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  const int64_t self_n = static_cast<int64_t>(n_ctx) * d * n_layers, cross_n = static_cast<int64_t>(T_enc) * d * n_layers;
  kv.self_k = ggml_new_tensor_1d(kv.ctx, t, self_n);
  kv.self_v = ggml_new_tensor_1d(kv.ctx, t, self_n);
  kv.cross_k = ggml_new_tensor_1d(kv.ctx, t, cross_n);
  kv.cross_v = ggml_new_tensor_1d(kv.ctx, t, cross_n);
  ggml_set_name(kv.self_k, "kv_self_k");
  ggml_set_name(kv.self_v, "kv_self_v");
  ggml_set_name(kv.cross_k, "kv_cross_k");
  ggml_set_name(kv.cross_v, "kv_cross_v");
  kv.buffer = ggml_backend_alloc_ctx_tensors(kv.ctx, backend);
  if (kv.buffer == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s kv_cache: buffer alloc failed", tag);
    kv.release();
    return false;
  }
  ggml_backend_buffer_clear(kv.buffer, 0);
  kv.n_ctx = n_ctx;
  kv.T_enc = T_enc;
  kv.type = type;
  const double mb = static_cast<double>(ggml_backend_buffer_get_size(kv.buffer)) / 1048576.0;
  log_printf(TRANSCRIBE_LOG_INFO,
             "%s kv_cache: allocated %.1f MB (%s) (self: %d session x %d layers, cross: %d T_enc x %d layers)", tag, mb,
             ggml_type_name(t), n_ctx, n_layers, T_enc, n_layers);
  return true;
}

void AedKvCache::release() {
  guarded_buffer_free(buffer);
  buffer = nullptr;
  if (ctx) ggml_free(ctx);
  ctx = nullptr;
  self_k = self_v = cross_k = cross_v = nullptr;
  n_ctx = n_past = T_enc = 0;
}

AedDecoderGraph build_cross_kv_graph(ggml_context* ctx, const AedWeights& w, const AedHParams& hp, const AedKvCache& kv,
                                     int T_enc, const char* tag) {
  AedDecoderGraph g;
  if (ctx == nullptr || T_enc <= 0 || kv.cross_k == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d)", tag, static_cast<void*>(ctx), T_enc);
    return g;
  }
  const int64_t D = hp.dec_d_model;
  g.graph = ggml_new_graph_custom(ctx, 4096, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s cross_kv: ggml_new_graph_custom failed", tag);
    return g;
  }
  g.encoder_out = input(ctx, GGML_TYPE_F32, D, T_enc, "dec.encoder_out");
  const size_t es = ggml_element_size(kv.cross_k);
  for (size_t l = 0; l < w.dec.size(); ++l) {
    const AedAttention& a = w.dec[l].cross_attn;
    const size_t off = static_cast<size_t>(static_cast<int64_t>(l) * T_enc * D) * es;
    ggml_tensor* k = linear(ctx, a.k_w, a.k_b, g.encoder_out);
    ggml_tensor* v = linear(ctx, a.v_w, a.v_b, g.encoder_out);
    ggml_build_forward_expand(g.graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, kv.cross_k, D * T_enc, off)));
    ggml_build_forward_expand(g.graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, kv.cross_v, D * T_enc, off)));
  }
  return g;
}

AedDecoderGraph build_decoder_graph_kv(ggml_context* ctx, const AedWeights& w, const AedHParams& hp,
                                       const AedKvCache& kv, int n_tokens, int n_past, int T_enc, bool want_argmax,
                                       bool flash, const char* tag) {
  AedDecoderGraph g;
  if (ctx == nullptr || n_tokens <= 0 || T_enc <= 0 || n_past < 0 || kv.self_k == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", tag,
               static_cast<void*>(ctx), n_tokens, T_enc);
    return g;
  }
  const int n_kv = n_past + n_tokens;
  // The cache views below must stay inside the cache.
  if (n_kv > kv.n_ctx || T_enc != kv.T_enc) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s decoder_kv: n_kv=%d exceeds n_ctx=%d", tag, n_kv, kv.n_ctx);
    return g;
  }
  const int64_t D = hp.dec_d_model;
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s decoder_kv: ggml_new_graph_custom failed", tag);
    return g;
  }
  g.token_ids = input(ctx, GGML_TYPE_I32, n_tokens, 0, "dec.token_ids");
  g.pos_ids = input(ctx, GGML_TYPE_I32, n_tokens, 0, "dec.pos_ids");
  ggml_tensor* mask = nullptr;
  if (n_tokens >= 2) {
    g.causal_mask = input(ctx, GGML_TYPE_F32, n_kv, n_tokens, "dec.causal_mask");
    mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
  }
  ggml_tensor* tok = set_tensor_name(ggml_get_rows(ctx, w.token_embd, g.token_ids), "dec.token_emb");
  ggml_tensor* pos = set_tensor_name(ggml_get_rows(ctx, w.pos_enc, g.pos_ids), "dec.pos_emb");
  ggml_tensor* x = set_tensor_name(layer_norm(ctx, ggml_add(ctx, tok, pos), w.embed_norm_w, w.embed_norm_b),
                                   "dec.embed_norm");
  const size_t es = ggml_element_size(kv.self_k);
  const size_t n_layers = w.dec.size();
  for (size_t l = 0; l < n_layers; ++l) {
    const AedDecoderLayer& L = w.dec[l];
    // The sub-layers of the first, middle and last layers carry names for dumps.
    const bool named = (l == 0 || l == n_layers / 2 || l + 1 == n_layers) && l <= 63;
    ggml_tensor* h = layer_norm(ctx, x, L.norm1_w, L.norm1_b);
    ggml_tensor* q = linear(ctx, L.self_attn.q_w, L.self_attn.q_b, h);
    ggml_tensor* k = linear(ctx, L.self_attn.k_w, L.self_attn.k_b, h);
    ggml_tensor* v = linear(ctx, L.self_attn.v_w, L.self_attn.v_b, h);
    const size_t off = static_cast<size_t>((static_cast<int64_t>(l) * kv.n_ctx + n_past) * D) * es;
    ggml_build_forward_expand(g.graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, kv.self_k, D * n_tokens, off)));
    ggml_build_forward_expand(g.graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, kv.self_v, D * n_tokens, off)));
    x = layer_after_cache(ctx, L, hp, kv, l, x, q, mask, n_kv, T_enc, flash, named);
    char name[48];
    std::snprintf(name, sizeof name, "dec.block.%zu.out", l);
    set_tensor_name(x, name);
  }
  ggml_tensor* y = set_tensor_name(layer_norm(ctx, x, w.final_norm_w, w.final_norm_b), "dec.out_before_head");
  // A pass that only picks the next token reads the last position's logits alone: the head
  // multiplies that position only (a prompt's pass has many).
  ggml_tensor* head_in =
      want_argmax && n_tokens > 1 ? ggml_view_2d(ctx, y, y->ne[0], 1, y->nb[1], y->nb[1] * (n_tokens - 1)) : y;
  ggml_tensor* logits =
      set_tensor_name(linear(ctx, w.head_w != nullptr ? w.head_w : w.token_embd, w.head_b, head_in), "dec.logits_raw");
  if (want_argmax) {
    g.argmax = set_tensor_name(ggml_argmax(ctx, ggml_reshape_2d(ctx, logits, logits->ne[0], 1)), "dec.argmax");
    ggml_set_output(g.argmax);
    g.logits = logits;
    ggml_build_forward_expand(g.graph, g.argmax);
  } else {
    // A copy where the head has no log-softmax, so that the raw logits keep their own name.
    logits = hp.log_softmax ? ggml_log(ctx, ggml_soft_max(ctx, logits)) : ggml_cont(ctx, logits);
    g.logits = set_tensor_name(logits, "dec.logits");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
  }
  return g;
}

AedStepGraph build_step_graph(ggml_context* ctx, const AedWeights& w, const AedHParams& hp, const AedKvCache& kv,
                              int max_n_kv, int T_enc, bool flash, const char* tag) {
  AedStepGraph g;
  if (ctx == nullptr || max_n_kv < 1 || T_enc < 1 || kv.self_k == nullptr || T_enc != kv.T_enc) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", tag, max_n_kv, T_enc);
    return g;
  }
  if (max_n_kv > kv.n_ctx) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", tag, max_n_kv, kv.n_ctx);
    return g;
  }
  const int64_t D = hp.dec_d_model;
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s step: ggml_new_graph_custom failed", tag);
    return g;
  }
  g.token_id = input(ctx, GGML_TYPE_I32, 1, 0, "step.token_id");
  g.pos_id = input(ctx, GGML_TYPE_I32, 1, 0, "step.pos_id");
  g.kv_idx = input(ctx, GGML_TYPE_I64, 1, 0, "step.kv_idx");
  g.mask = input(ctx, GGML_TYPE_F16, max_n_kv, 1, "step.mask");
  ggml_tensor* tok = ggml_get_rows(ctx, w.token_embd, g.token_id);
  ggml_tensor* pos = ggml_get_rows(ctx, w.pos_enc, g.pos_id);
  ggml_tensor* x = layer_norm(ctx, ggml_add(ctx, tok, pos), w.embed_norm_w, w.embed_norm_b);
  const size_t es = ggml_element_size(kv.self_k);
  for (size_t l = 0; l < w.dec.size(); ++l) {
    const AedDecoderLayer& L = w.dec[l];
    ggml_tensor* h = layer_norm(ctx, x, L.norm1_w, L.norm1_b);
    ggml_tensor* q = linear(ctx, L.self_attn.q_w, L.self_attn.q_b, h);
    ggml_tensor* k = linear(ctx, L.self_attn.k_w, L.self_attn.k_b, h);
    ggml_tensor* v = linear(ctx, L.self_attn.v_w, L.self_attn.v_b, h);
    // The step's row of the layer's cache is an input, so that one graph serves every step.
    const size_t off = static_cast<size_t>(static_cast<int64_t>(l) * kv.n_ctx * D) * es;
    ggml_build_forward_expand(g.graph, ggml_set_rows(ctx, ggml_view_2d(ctx, kv.self_k, D, kv.n_ctx, D * es, off),
                                                     ggml_reshape_2d(ctx, k, D, 1), g.kv_idx));
    ggml_build_forward_expand(g.graph, ggml_set_rows(ctx, ggml_view_2d(ctx, kv.self_v, D, kv.n_ctx, D * es, off),
                                                     ggml_reshape_2d(ctx, v, D, 1), g.kv_idx));
    x = layer_after_cache(ctx, L, hp, kv, l, x, q, g.mask, max_n_kv, T_enc, flash);
  }
  ggml_tensor* y = layer_norm(ctx, x, w.final_norm_w, w.final_norm_b);
  ggml_tensor* logits = linear(ctx, w.head_w != nullptr ? w.head_w : w.token_embd, w.head_b, y);
  g.argmax = set_tensor_name(ggml_argmax(ctx, logits), "step.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(g.graph, g.argmax);
  g.max_n_kv = max_n_kv;
  return g;
}

}  // namespace transcribe::encdec
