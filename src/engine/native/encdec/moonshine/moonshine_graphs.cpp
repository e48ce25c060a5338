// The moonshine networks as ggml graphs: the convolution stem and rotary encoder, the cross
// key/value projection into the cache, the per-step decoder and the fixed-window step graph,
// plus the cache record and one decode step. Builders only log and return without a graph;
// callers turn that into a status.
#include <cmath>
#include <cstdio>

#include "engine/native/blocks/argmax.hpp"
#include "engine/native/blocks/conv_helpers.hpp"
#include "engine/native/blocks/decode_attention.hpp"
#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/blocks/q8_0_product.hpp"
#include "engine/native/core/dump_taps.hpp"
#include "engine/native/core/family_support.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/encdec/moonshine/moonshine.hpp"

namespace transcribe::moonshine {

bool kv_cache_init(MoonshineKvCache& c, ggml_backend_t backend, int32_t capacity, int32_t cross_len, int32_t D,
                   int32_t n_layers, int32_t type, const char* tag) {
  if (type != 0 && type != 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s kv_cache: unsupported kv_type=%d (only F16/F32)", tag, type);
    return false;
  }
  if (backend == nullptr || capacity < 1 || cross_len < 1 || D < 1 || n_layers < 1) return false;
  ggml_init_params ip{4 * ggml_tensor_overhead() + 256, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  if (ctx == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s kv_cache: ggml_init failed", tag);
    return false;
  }
  const ggml_type t = type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  const int64_t self_n = static_cast<int64_t>(n_layers) * capacity * D;
  const int64_t cross_n = static_cast<int64_t>(n_layers) * cross_len * D;
  ggml_tensor* sk = set_tensor_name(ggml_new_tensor_1d(ctx, t, self_n), "kv_self_k");
  ggml_tensor* sv = set_tensor_name(ggml_new_tensor_1d(ctx, t, self_n), "kv_self_v");
  ggml_tensor* ck = set_tensor_name(ggml_new_tensor_1d(ctx, t, cross_n), "kv_cross_k");
  ggml_tensor* cv = set_tensor_name(ggml_new_tensor_1d(ctx, t, cross_n), "kv_cross_v");
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
  if (buf == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s kv_cache: buffer alloc failed", tag);
    ggml_free(ctx);
    return false;
  }
  ggml_backend_buffer_clear(buf, 0);
  kv_cache_free(c);
  c.self_k = sk;
  c.self_v = sv;
  c.cross_k = ck;
  c.cross_v = cv;
  c.ctx = ctx;
  c.buffer = buf;
  c.capacity = capacity;
  c.cross_len = cross_len;
  c.type = type;
  c.width = D;
  c.n_layers = n_layers;
  return true;
}

void kv_cache_free(MoonshineKvCache& c) {
  guarded_buffer_free(c.buffer);
  if (c.ctx) ggml_free(c.ctx);
  c = MoonshineKvCache{};
}

void write_cross_kv(ggml_context* ctx, ggml_cgraph* graph, MoonshineKvCache& c, int layer, ggml_tensor* k,
                    ggml_tensor* v, int32_t hd) {
  const int64_t D = k->ne[0], T = k->ne[1];
  const size_t es = ggml_element_size(c.cross_k);
  const size_t off = static_cast<size_t>(layer) * static_cast<size_t>(T * D) * es;
  // [D, T] as [hd, H, T], copied in the order [hd, T, H].
  auto head_major = [&](ggml_tensor* x) {
    if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
    return ggml_permute(ctx, ggml_reshape_3d(ctx, x, hd, D / hd, T), 0, 2, 1, 3);
  };
  ggml_build_forward_expand(graph, ggml_cpy(ctx, head_major(k), ggml_view_1d(ctx, c.cross_k, D * T, off)));
  ggml_build_forward_expand(graph, ggml_cpy(ctx, head_major(v), ggml_view_1d(ctx, c.cross_v, D * T, off)));
}

int32_t rotary_dims(int32_t head_dim, float factor) {
  const auto r = static_cast<int32_t>(std::floor(static_cast<double>(head_dim) * static_cast<double>(factor)));
  return std::max(0, r - r % 2);
}

int32_t padded_head_dim(int32_t head_dim, int32_t multiple) {
  if (multiple <= 1) return head_dim;
  return (head_dim + multiple - 1) / multiple * multiple;
}

bool special_ids_valid(int32_t vocab, std::initializer_list<int32_t> ids) {
  for (int32_t id : ids)
    if (id < 0 || id >= vocab) return false;
  return true;
}

namespace {

ggml_tensor* input(ggml_context* ctx, ggml_type type, int64_t n0, int64_t n1, const char* name) {
  ggml_tensor* t = n1 > 0 ? ggml_new_tensor_2d(ctx, type, n0, n1) : ggml_new_tensor_1d(ctx, type, n0);
  set_tensor_name(t, name);
  ggml_set_input(t);
  return t;
}

ggml_tensor* f32_of(ggml_context* ctx, ggml_tensor* t) {
  return t->type == GGML_TYPE_F32 ? ggml_cont(ctx, t) : ggml_cast(ctx, ggml_cont(ctx, t), GGML_TYPE_F32);
}

ggml_tensor* mark(ggml_tensor* t, const char* name) { return debug_dump_mark_output(set_tensor_name(t, name)); }

// x [D, T] with D = heads x hd, rotated in place of its first `rot` dimensions per head.
ggml_tensor* rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, int32_t hd, int32_t H, int32_t rot, float theta,
                  int32_t n_ctx_orig) {
  ggml_tensor* t = ggml_reshape_3d(ctx, ggml_cont(ctx, x), hd, H, x->ne[1]);
  if (rot < 2) return t;
  return ggml_rope_ext(ctx, t, pos, nullptr, rot, GGML_ROPE_TYPE_NORMAL, n_ctx_orig, theta, 1.0f, 0.0f, 1.0f, 32.0f,
                       1.0f);
}

// [hd, H, T] -> [hd, T, H]
ggml_tensor* heads_first(ggml_context* ctx, ggml_tensor* t) { return ggml_permute(ctx, t, 0, 2, 1, 3); }

}  // namespace

ggml_tensor* attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                       int32_t hd, int32_t padded, bool flash) {
  const int64_t Tq = q->ne[1], H = q->ne[2];
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  // A token step's one query: each head's cached rows read once, unpadded, the sums kept F32.
  if (flash && Tq == 1) {
    ggml_tensor* m = mask != nullptr && mask->type != GGML_TYPE_F16 ? ggml_cast(ctx, mask, GGML_TYPE_F16) : mask;
    if (ggml_tensor* step = decode_attention(ctx, q, k, v, m, scale)) return ggml_reshape_2d(ctx, step, hd * H, Tq);
  }
  if (padded > hd) {
    const int p = padded - hd;
    q = ggml_pad(ctx, f32_of(ctx, q), p, 0, 0, 0);
    k = ggml_pad(ctx, f32_of(ctx, k), p, 0, 0, 0);
    v = ggml_pad(ctx, f32_of(ctx, v), p, 0, 0, 0);
  }
  const int64_t w = q->ne[0];
  ggml_tensor* out;  // [w, H, Tq]
  if (flash) {
    ggml_tensor* m = mask != nullptr && mask->type != GGML_TYPE_F16 ? ggml_cast(ctx, mask, GGML_TYPE_F16) : mask;
    out = ggml_flash_attn_ext(ctx, q, k, v, m, scale, 0.0f, 0.0f);
    ggml_prec_set_acc(out, GGML_PREC_F32);
  } else {
    ggml_tensor* scores = ggml_mul_mat(ctx, k, ggml_cont(ctx, q));  // [Tk, Tq, H]
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, f32_of(ctx, v), 1, 0, 2, 3));  // [Tk, w, H]
    out = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, probs), 0, 2, 1, 3));
  }
  if (w != hd) out = ggml_cont(ctx, ggml_view_3d(ctx, out, hd, H, Tq, out->nb[1], out->nb[2], 0));
  return ggml_reshape_2d(ctx, ggml_cont(ctx, out), hd * H, Tq);
}

ggml_tensor* gated_ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1, ggml_tensor* fc1_b, ggml_tensor* fc2,
                       ggml_tensor* fc2_b, ggml_tensor* residual) {
  ggml_tensor* u = weight_product(ctx, fc1, x, fc1_b);  // [2G, T]
  const int64_t G = u->ne[0] / 2, T = u->ne[1];
  ggml_tensor* value = ggml_view_2d(ctx, u, G, T, u->nb[1], 0);
  ggml_tensor* gate = ggml_view_2d(ctx, u, G, T, u->nb[1], static_cast<size_t>(G) * ggml_element_size(u));
  ggml_tensor* h = ggml_mul(ctx, ggml_cont(ctx, value), ggml_silu(ctx, ggml_cont(ctx, gate)));
  return residual_product(ctx, fc2, h, fc2_b, residual);  // a null residual adds nothing
}

DecoderSpec decoder_spec(const MoonshineHparams& hp, const MoonshineWeights& w) {
  DecoderSpec d;
  d.tag = "moonshine";
  d.n_layers = hp.dec_n_layers;
  d.d_model = hp.dec_d_model;
  d.n_heads = hp.dec_n_heads;
  d.head_dim = hp.dec_d_model / std::max(1, hp.dec_n_heads);
  d.rot_dims = rotary_dims(d.head_dim, hp.partial_rotary_factor);
  d.padded = padded_head_dim(d.head_dim, hp.pad_head_dim_to_multiple_of);
  d.n_ctx_orig = hp.max_position_embeddings;
  d.rope_theta = hp.rope_theta;
  d.token_embd = w.token_embd;
  d.final_norm = w.dec_final_norm;
  d.head = w.token_embd;
  d.blocks = &w.dec;
  for (int i = 0; i < hp.dec_n_layers; ++i) d.named_blocks.push_back(i);
  return d;
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHparams& hp,
                                 int32_t n, bool flash) {
  EncoderGraph g;
  if (ctx == nullptr || n < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine encoder: invalid arg (ctx=%p, n_samples=%d)", static_cast<void*>(ctx),
               n);
    return g;
  }
  const int32_t T = hp.encoder_frames(n);
  if (T <= 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine encoder: input too short (n_samples=%d produces T_enc<=0)", n);
    return g;
  }
  const int32_t E = hp.enc_d_model, H = hp.enc_n_heads, hd = E / H;
  g.T = T;
  g.audio = input(ctx, GGML_TYPE_F32, n, 0, "enc.audio.in");
  g.pos_ids = input(ctx, GGML_TYPE_I32, T, 0, "enc.pos_ids");
  ggml_tensor* x = ggml_reshape_2d(ctx, g.audio, n, 1);
  x = ggml_tanh(ctx, conv1d_im2col(ctx, w.conv0_w, x, hp.conv_strides[0], 0, 1));  // [T1, E, 1]
  mark(x, "enc.conv1.out");
  const int64_t T1 = x->ne[0];
  ggml_tensor* flat = ggml_norm(ctx, ggml_reshape_1d(ctx, ggml_cont(ctx, x), T1 * E), hp.groupnorm_eps);
  x = channel_affine(ctx, ggml_reshape_2d(ctx, flat, T1, E), w.norm_w, w.norm_b);
  mark(x, "enc.groupnorm.out");
  auto conv = [&](ggml_tensor* in, ggml_tensor* k, ggml_tensor* b, int stride) {
    ggml_tensor* y = conv1d_im2col(ctx, k, in, stride, 0, 1);
    y = ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]);
    return ggml_gelu_erf(ctx, ggml_add(ctx, y, ggml_reshape_2d(ctx, b, 1, b->ne[0])));
  };
  x = mark(conv(x, w.conv1_w, w.conv1_b, hp.conv_strides[1]), "enc.conv2.out");
  x = conv(x, w.conv2_w, w.conv2_b, hp.conv_strides[2]);
  mark(x, "enc.conv3.out");
  x = ggml_cont(ctx, ggml_transpose(ctx, x));  // [E, T]
  const int32_t rot = rotary_dims(hd, hp.partial_rotary_factor);
  const int32_t padded = padded_head_dim(hd, hp.pad_head_dim_to_multiple_of);
  for (size_t i = 0; i < w.enc.size(); ++i) {
    const EncoderBlock& l = w.enc[i];
    // Our own weight products where they take the weights (ggml's otherwise): the normed frames
    // quantised once for the three projections, biases and residuals in the products' stores.
    ggml_tensor* h = quantised_input(ctx, layer_norm(ctx, x, l.norm_attn, nullptr), {l.q, l.k, l.v});
    ggml_tensor* q =
        rope(ctx, weight_product(ctx, l.q, h), g.pos_ids, hd, H, rot, hp.rope_theta, hp.max_position_embeddings);
    ggml_tensor* k =
        rope(ctx, weight_product(ctx, l.k, h), g.pos_ids, hd, H, rot, hp.rope_theta, hp.max_position_embeddings);
    ggml_tensor* v = ggml_reshape_3d(ctx, weight_product(ctx, l.v, h), hd, H, T);
    ggml_tensor* a = attention(ctx, heads_first(ctx, q), heads_first(ctx, k), heads_first(ctx, v), nullptr, hd, padded,
                               flash);
    x = residual_product(ctx, l.out, a, nullptr, x);
    h = layer_norm(ctx, x, l.norm_ffn, nullptr);
    h = ggml_gelu_erf(ctx, weight_product(ctx, l.fc1, h, l.fc1_b));
    x = residual_product(ctx, l.fc2, h, l.fc2_b, x);
    char name[40];
    std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
    mark(x, name);
  }
  g.out = set_tensor_name(layer_norm(ctx, x, w.enc_final_norm, nullptr), "enc.final");
  ggml_set_output(g.out);
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine encoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, g.out);
  return g;
}

CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const DecoderSpec& d, MoonshineKvCache& cache, int32_t T,
                                  const char* input_name) {
  CrossKvGraph g;
  if (ctx == nullptr || T < 1 || cache.cross_k == nullptr || cache.cross_len != T) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d)", d.tag, static_cast<void*>(ctx), T);
    return g;
  }
  const int64_t D = d.d_model;
  g.encoder_out = input(ctx, GGML_TYPE_F32, D, T, input_name);
  g.graph = ggml_new_graph_custom(ctx, 4096, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s cross_kv: ggml_new_graph_custom failed", d.tag);
    return g;
  }
  for (int j = 0; j < d.n_layers; ++j) {
    const DecoderBlock& l = (*d.blocks)[static_cast<size_t>(j)];
    ggml_tensor* frames = quantised_input(ctx, g.encoder_out, {l.cross_k, l.cross_v});
    write_cross_kv(ctx, g.graph, cache, j, weight_product(ctx, l.cross_k, frames),
                   weight_product(ctx, l.cross_v, frames), d.head_dim);
  }
  return g;
}

namespace {

// One decoder layer over n new tokens whose keys and values were written; `self_k`/`self_v`
// are the cached rows attended over.
ggml_tensor* decoder_layer_rest(ggml_context* ctx, const DecoderSpec& d, const DecoderBlock& l, MoonshineKvCache& cache,
                                int j, ggml_tensor* x, ggml_tensor* q, ggml_tensor* mask, int32_t n_kv, int32_t T,
                                bool flash) {
  const int64_t D = d.d_model, hd = d.head_dim, H = d.n_heads;
  const size_t es = ggml_element_size(cache.self_k);
  const size_t soff = static_cast<size_t>(j) * static_cast<size_t>(cache.capacity) * D * es;
  ggml_tensor* k = ggml_view_3d(ctx, cache.self_k, hd, n_kv, H, D * es, hd * es, soff);
  ggml_tensor* v = ggml_view_3d(ctx, cache.self_v, hd, n_kv, H, D * es, hd * es, soff);
  ggml_tensor* a = attention(ctx, heads_first(ctx, q), k, v, mask, d.head_dim, d.padded, flash);
  x = residual_product(ctx, l.self_out, a, nullptr, x);
  // cross-attention over the layer's T cached frames, no mask and no rotation
  ggml_tensor* h = layer_norm(ctx, x, l.norm_cross, nullptr);
  ggml_tensor* cq = ggml_reshape_3d(ctx, weight_product(ctx, l.cross_q, h), hd, H, x->ne[1]);
  const size_t coff = static_cast<size_t>(j) * static_cast<size_t>(T) * D * es;
  ggml_tensor* ck = ggml_view_3d(ctx, cache.cross_k, hd, T, H, hd * es, T * hd * es, coff);
  ggml_tensor* cv = ggml_view_3d(ctx, cache.cross_v, hd, T, H, hd * es, T * hd * es, coff);
  a = attention(ctx, heads_first(ctx, cq), ck, cv, nullptr, d.head_dim, d.padded, flash);
  x = residual_product(ctx, l.cross_out, a, nullptr, x);
  return gated_ffn(ctx, layer_norm(ctx, x, l.norm_ffn, nullptr), l.fc1, l.fc1_b, l.fc2, l.fc2_b, x);
}

bool named(const DecoderSpec& d, int j) {
  for (int32_t n : d.named_blocks)
    if (n == j) return true;
  return false;
}

}  // namespace

DecoderGraph build_decoder_graph(ggml_context* ctx, const DecoderSpec& d, MoonshineKvCache& cache, int32_t n_tokens,
                                 int32_t n_past, int32_t T, bool want_argmax, bool flash) {
  DecoderGraph g;
  if (ctx == nullptr || n_tokens < 1 || T < 1 || n_past < 0 || cache.self_k == nullptr || cache.cross_len != T) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", d.tag,
               static_cast<void*>(ctx), n_tokens, T);
    return g;
  }
  const int32_t n_kv = n_past + n_tokens;
  if (n_kv > cache.capacity) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s decoder_kv: n_kv=%d exceeds n_ctx=%d", d.tag, n_kv, cache.capacity);
    return g;
  }
  const int64_t D = d.d_model;
  g.token_ids = input(ctx, GGML_TYPE_I32, n_tokens, 0, "dec.token_ids");
  g.pos_ids = input(ctx, GGML_TYPE_I32, n_tokens, 0, "dec.pos_ids");
  ggml_tensor* mask = nullptr;
  if (n_tokens >= 2) {
    g.causal_mask = input(ctx, GGML_TYPE_F32, n_kv, n_tokens, "dec.causal_mask");
    mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
  }
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s decoder_kv: ggml_new_graph_custom failed", d.tag);
    return g;
  }
  // Stage names only: a step's dumps mark what they write (decode_step).
  ggml_tensor* x = set_tensor_name(ggml_get_rows(ctx, d.token_embd, g.token_ids), "dec.token_emb");
  x = set_tensor_name(ggml_scale(ctx, x, 1.0f), "dec.embed_sum");
  const size_t es = ggml_element_size(cache.self_k);
  for (int j = 0; j < d.n_layers; ++j) {
    const DecoderBlock& l = (*d.blocks)[static_cast<size_t>(j)];
    ggml_tensor* h = quantised_input(ctx, layer_norm(ctx, x, l.norm_self, nullptr), {l.self_q, l.self_k, l.self_v});
    ggml_tensor* q = rope(ctx, weight_product(ctx, l.self_q, h), g.pos_ids, d.head_dim, d.n_heads, d.rot_dims,
                          d.rope_theta, d.n_ctx_orig);
    ggml_tensor* k = rope(ctx, weight_product(ctx, l.self_k, h), g.pos_ids, d.head_dim, d.n_heads, d.rot_dims,
                          d.rope_theta, d.n_ctx_orig);
    ggml_tensor* v = weight_product(ctx, l.self_v, h);
    const size_t off = (static_cast<size_t>(j) * cache.capacity + n_past) * D * es;
    ggml_build_forward_expand(g.graph, ggml_cpy(ctx, ggml_reshape_2d(ctx, k, D, n_tokens),
                                                ggml_view_2d(ctx, cache.self_k, D, n_tokens, D * es, off)));
    ggml_build_forward_expand(g.graph, ggml_cpy(ctx, v, ggml_view_2d(ctx, cache.self_v, D, n_tokens, D * es, off)));
    x = decoder_layer_rest(ctx, d, l, cache, j, x, q, mask, n_kv, T, flash);
    if (named(d, j)) {
      char name[40];
      std::snprintf(name, sizeof name, "dec.block.%d.out", j);
      set_tensor_name(x, name);
    }
  }
  x = set_tensor_name(layer_norm(ctx, x, d.final_norm, nullptr), "dec.out_before_head");
  ggml_tensor* logits = set_tensor_name(weight_product(ctx, d.head, x), "dec.logits_raw");  // [V, n]
  if (want_argmax) {
    ggml_tensor* last = ggml_view_2d(ctx, logits, logits->ne[0], 1, logits->nb[1],
                                     static_cast<size_t>(n_tokens - 1) * logits->nb[1]);
    g.argmax = set_tensor_name(ggml_argmax(ctx, ggml_cont(ctx, last)), "dec.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(g.graph, g.argmax);
  } else {
    g.logits = set_tensor_name(ggml_log(ctx, ggml_soft_max(ctx, logits)), "dec.logits");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
  }
  return g;
}

StepGraph build_step_graph(ggml_context* ctx, const DecoderSpec& d, MoonshineKvCache& cache, int32_t n_kv, int32_t T,
                           bool flash) {
  StepGraph g;
  if (ctx == nullptr || n_kv < 1 || T < 1 || cache.self_k == nullptr || cache.cross_len != T) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", d.tag, n_kv, T);
    return g;
  }
  if (n_kv > cache.capacity) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", d.tag, n_kv, cache.capacity);
    return g;
  }
  const int64_t D = d.d_model;
  g.token_id = input(ctx, GGML_TYPE_I32, 1, 0, "step.token_id");
  g.pos_id = input(ctx, GGML_TYPE_I32, 1, 0, "step.pos_id");
  g.kv_idx = input(ctx, GGML_TYPE_I64, 1, 0, "step.kv_idx");
  g.mask = input(ctx, GGML_TYPE_F16, n_kv, 1, "step.mask");
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s step: ggml_new_graph_custom failed", d.tag);
    return g;
  }
  ggml_tensor* x = ggml_get_rows(ctx, d.token_embd, g.token_id);
  const size_t es = ggml_element_size(cache.self_k);
  for (int j = 0; j < d.n_layers; ++j) {
    const DecoderBlock& l = (*d.blocks)[static_cast<size_t>(j)];
    ggml_tensor* h = quantised_input(ctx, layer_norm(ctx, x, l.norm_self, nullptr), {l.self_q, l.self_k, l.self_v});
    ggml_tensor* q = rope(ctx, weight_product(ctx, l.self_q, h), g.pos_id, d.head_dim, d.n_heads, d.rot_dims,
                          d.rope_theta, d.n_ctx_orig);
    ggml_tensor* k = rope(ctx, weight_product(ctx, l.self_k, h), g.pos_id, d.head_dim, d.n_heads, d.rot_dims,
                          d.rope_theta, d.n_ctx_orig);
    ggml_tensor* v = weight_product(ctx, l.self_v, h);
    const size_t off = static_cast<size_t>(j) * cache.capacity * D * es;
    ggml_build_forward_expand(
        g.graph, ggml_set_rows(ctx, ggml_view_2d(ctx, cache.self_k, D, cache.capacity, D * es, off),
                               ggml_reshape_2d(ctx, k, D, 1), g.kv_idx));
    ggml_build_forward_expand(
        g.graph, ggml_set_rows(ctx, ggml_view_2d(ctx, cache.self_v, D, cache.capacity, D * es, off), v, g.kv_idx));
    x = decoder_layer_rest(ctx, d, l, cache, j, x, q, g.mask, n_kv, T, flash);
  }
  x = layer_norm(ctx, x, d.final_norm, nullptr);
  g.argmax = set_tensor_name(ggml_argmax(ctx, weight_product(ctx, d.head, x)), "step.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(g.graph, g.argmax);
  return g;
}

transcribe_status decode_step(StepContext& c, int32_t n_past, int32_t token, bool first, const char* dump_name,
                              int32_t* next) {
  char ctx_fail[160], alloc_fail[160];
  std::snprintf(ctx_fail, sizeof ctx_fail, "%s: compute context allocation failed (step) — out of memory.", c.prefix);
  std::snprintf(alloc_fail, sizeof alloc_fail, "%s: step graph allocation failed — out of memory.", c.prefix);
  const family::GraphStep texts{ctx_fail, ctx_fail, alloc_fail};
  if (auto st = family::new_compute_context(c.compute_ctx, 4u << 20, texts)) return st;
  DecoderGraph g = build_decoder_graph(c.compute_ctx, c.spec, c.cache, 1, n_past, c.T, !first, c.flash);
  if (g.graph == nullptr || (g.argmax == nullptr && g.logits == nullptr)) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The first step dumps its stages, a named later step its raw logits; the others nothing.
  DumpTaps taps;
  if (c.dumps && debug_dump_enabled()) {
    if (first) {
      taps = {{"dec.token_emb", "decoder.embedding", ""},
              {"dec.embed_sum", "decoder.embed_sum", ""},
              {"dec.out_before_head", "decoder.output_before_head", ""},
              {"dec.logits_raw", "decoder.logits_raw", ""},
              {"dec.logits", "decoder.logits", ""}};
      for (int32_t j : c.spec.named_blocks) {
        const std::string b = std::to_string(j);
        taps.push_back({"dec.block." + b + ".out", "decoder.block" + b + ".out", ""});
      }
    } else if (dump_name != nullptr) {
      taps = {{"dec.logits_raw", "decoder.logits_raw.gen", dump_name}};
    }
  }
  mark_dump_taps(g.graph, taps);
  if (auto st = family::allocate_graph(c.sched, c.backends, g.graph, texts)) return st;
  ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof token);
  ggml_backend_tensor_set(g.pos_ids, &n_past, 0, sizeof n_past);
  const ggml_status cs = c.threads != nullptr ? compute_contended(c.sched, g.graph, *c.threads)
                                              : ggml_backend_sched_graph_compute(c.sched, g.graph);
  if (cs != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: decoder compute failed (n_past=%d)", c.prefix, n_past);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  write_dump_taps(g.graph, taps);
  if (g.argmax != nullptr) {
    int32_t id = 0;
    ggml_backend_tensor_get(g.argmax, &id, 0, sizeof id);
    *next = id;
  } else {
    const int32_t V = static_cast<int32_t>(g.logits->ne[0]);
    std::vector<float> row(static_cast<size_t>(V));
    ggml_backend_tensor_get(g.logits, row.data(), 0, row.size() * sizeof(float));
    *next = first_argmax(row.data(), V);
  }
  c.cache.n_self_k = c.cache.n_self_v = n_past + 1;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::moonshine
