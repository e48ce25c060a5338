// Conformer block builders. The attention follows Transformer-XL: content scores use the
// query plus bias u, position scores use the query plus bias v against projected relative
// positions, shifted so that row i sees offset (i - j) at key j.
#include "engine/native/blocks/conformer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/native/blocks/depthwise_conv.hpp"
#include "engine/native/blocks/fused_layer_norm.hpp"
#include "engine/native/blocks/q8_0_product.hpp"
#include "engine/native/blocks/rel_pos_attention.hpp"
#include "engine/native/blocks/sigmoid_gate.hpp"
#include "engine/native/support/engine_log.hpp"

namespace transcribe::conformer {
namespace {

// From this many query rows on, flash attention runs per band of the position product, in
// bands of about kBandRows rows (at least four, at most the caller's max_score_bands: every
// band adds graph nodes, and the graphs have a fixed size).
constexpr int64_t kBandedFlashFrom = 1024;
constexpr int64_t kBandRows = 256;

// Columns [from, from + count) of a 4-d tensor along dimension 0, made contiguous.
ggml_tensor* cols(ggml_context* ctx, ggml_tensor* t, int64_t from, int64_t count) {
  return ggml_cont(ctx, ggml_view_4d(ctx, t, count, t->ne[1], t->ne[2], t->ne[3], t->nb[1],
                                     t->nb[2], t->nb[3], static_cast<size_t>(from) * t->nb[0]));
}

// The last `n` frames (dimension 1) of a [C, T, ...] tensor copied into dst.
void copy_last_frames(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* src, int64_t n,
                      ggml_tensor* dst) {
  const int64_t T = src->ne[1];
  ggml_tensor* v = ggml_view_2d(ctx, src, src->ne[0], n, src->nb[1],
                                static_cast<size_t>(T - n) * src->nb[1]);
  ggml_build_forward_expand(graph, ggml_cpy(ctx, v, dst));
}

ggml_tensor* contiguous(ggml_context* ctx, ggml_tensor* t) {
  return ggml_is_contiguous(t) ? t : ggml_cont(ctx, t);
}

// rel_shift followed by keeping the first T_kv columns, read in place: when the score rows are
// T_q + T_kv - 1 long the prepended zero column is never reached, and row i of the result is
// the scores of row i from column T_q - 1 - i on.
ggml_tensor* shifted_view(ggml_context* ctx, ggml_tensor* bd, int64_t T_kv) {
  const int64_t T_q = bd->ne[1];
  return ggml_view_4d(ctx, bd, T_kv, T_q, bd->ne[2], bd->ne[3], bd->nb[1] - bd->nb[0], bd->nb[2],
                      bd->nb[3], static_cast<size_t>(T_q - 1) * bd->nb[0]);
}

// Depthwise taps our own step widens as it lays them out.
bool float_taps(const ggml_tensor* w) {
  return w->type == GGML_TYPE_F32 || w->type == GGML_TYPE_F16 || w->type == GGML_TYPE_BF16;
}

// The convolution module's inner channels, from its first pointwise weight (d to twice
// them): d itself in most families, a multiple of it in granite's.
int64_t conv_inner(const ConformerLayerWeights& w, int64_t d) { return ggml_nelements(w.conv_pw1_w) / (2 * d); }

// Rows [r0, r0 + rows) of a per-query mask; masks shared by every query pass unchanged.
ggml_tensor* query_rows(ggml_context* ctx, ggml_tensor* m, int64_t r0, int64_t rows, int64_t T_q) {
  if (m->ne[1] != T_q || rows == T_q) return m;
  return ggml_view_4d(ctx, m, m->ne[0], rows, m->ne[2], m->ne[3], m->nb[1], m->nb[2], m->nb[3],
                      static_cast<size_t>(r0) * m->nb[1]);
}

// Layer norm as one CPU step where it applies, else ggml's three.
ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  if (w != nullptr && held_on_cpu(w))
    if (ggml_tensor* y = fused_layer_norm(ctx, x, w, b)) return y;
  return layer_norm(ctx, x, w, b);
}

void stage(const ConformerDebugHook* hook, const char* name, ggml_tensor* t) {
  if (hook != nullptr && hook->callback != nullptr) hook->callback(hook->user, name, t);
}

}  // namespace

ggml_tensor* norm_for(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                      std::initializer_list<const ggml_tensor*> readers) {
  if (w != nullptr && held_on_cpu(w))
    if (ggml_tensor* q = normalised_input(ctx, x, w, b, readers)) return q;
  return norm(ctx, x, w, b);
}

ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w,
                          ggml_tensor* norm_b, ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2,
                          ggml_tensor* b2) {
  ggml_tensor* normed = norm_for(ctx, x, norm_w, norm_b, {w1});
  // The hidden layer quantised in the step that makes it, for the second product.
  ggml_tensor* h = quantised_weight_product(ctx, w1, normed, b1, ProductActivation::silu, {w2});
  if (h == nullptr) h = weight_product(ctx, w1, normed, b1, ProductActivation::silu);
  return residual_product(ctx, w2, h, b2, x, 0.5f);
}

ggml_tensor* rel_shift(ggml_context* ctx, ggml_tensor* scores) {
  const int64_t n = scores->ne[0], a = scores->ne[1], b = scores->ne[2], c = scores->ne[3];
  ggml_tensor* zeros = filled(ctx, 0.0f, 1, a, b, c);
  ggml_tensor* p = ggml_concat(ctx, zeros, ggml_cont(ctx, scores), 0);  // [n + 1, a, b, c]
  p = ggml_reshape_4d(ctx, p, a, n + 1, b, c);
  p = ggml_view_4d(ctx, p, a, n, b, c, p->nb[1], p->nb[2], p->nb[3], p->nb[1]);
  return ggml_reshape_4d(ctx, ggml_cont(ctx, p), n, a, b, c);
}

ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb,
                          const ConformerLayerWeights& w, const ConformerOptions& opt,
                          ggml_tensor* q_src, ggml_tensor* k_all, ggml_tensor* v_all, ggml_tensor* residual) {
  const int64_t d = opt.d_model, H = opt.n_heads, dk = d / H;
  const bool given_kv = k_all != nullptr && v_all != nullptr;
  const bool separate_q = q_src != nullptr && q_src != x;
  const bool square = !given_kv && !separate_q;
  ggml_tensor* q_in = separate_q ? q_src : x;
  const int64_t T_q = product_input_values(q_in)->ne[1], B = product_input_values(q_in)->ne[2];
  const int64_t T_kv = given_kv ? k_all->ne[1] : product_input_values(x)->ne[1];
  // Positions laid out alone (a single run's, kept across runs) are those of every query-key pair.
  const bool laid_out_only = opt.pos_proj == nullptr && opt.pos_proj_packed != nullptr;
  const int64_t L = opt.pos_proj != nullptr ? opt.pos_proj->ne[1]
                    : laid_out_only         ? T_q + T_kv - 1
                                            : product_input_values(pos_emb)->ne[1];
  if (!square && L != T_q + T_kv - 1) {
    log_printf(log_error, "conformer rel_pos_mhsa: rectangular pos_emb length %lld != T_q + T_kv - 1 = %lld",
               static_cast<long long>(L), static_cast<long long>(T_q + T_kv - 1));
    return nullptr;
  }

  // On the CPU, attention over the full position table with at most one mask runs as our own
  // two steps (F32 throughout, no joins or casts of the scores).
  const bool trimmed_window = opt.attn_mask == nullptr && opt.att_context_left && opt.att_context_right;
  const bool own_attention = !(opt.attn_mask != nullptr && opt.attn_bias != nullptr) && !trimmed_window &&
                             L == T_q + T_kv - 1 && held_on_cpu(w.q_w) && rel_pos_attention_available(dk);
  // The products that read the same frames share one quantisation of them; for our attention,
  // which reads its rows strided, they are one step.
  ggml_tensor* xs = given_kv ? x : quantised_input(ctx, x, {w.k_w, w.v_w, separate_q ? nullptr : w.q_w});
  ggml_tensor* qkv = square && own_attention ? stacked_weight_product(ctx, {w.q_w, w.k_w, w.v_w}, {w.q_b, w.k_b, w.v_b}, xs)
                                             : nullptr;
  auto part = [&](int i) {
    return ggml_view_3d(ctx, qkv, d, qkv->ne[1], qkv->ne[2], qkv->nb[1], qkv->nb[2], static_cast<size_t>(i * d) * sizeof(float));
  };
  ggml_tensor* q = qkv != nullptr ? part(0) : weight_product(ctx, w.q_w, separate_q ? q_in : xs, w.q_b);
  ggml_tensor* k = qkv != nullptr ? part(1) : given_kv ? k_all : weight_product(ctx, w.k_w, xs, w.k_b);
  ggml_tensor* v = qkv != nullptr ? part(2) : given_kv ? v_all : weight_product(ctx, w.v_w, xs, w.v_b);
  if (own_attention) {
    ggml_tensor* p_heads = opt.pos_proj != nullptr ? ggml_permute(ctx, opt.pos_proj, 0, 2, 1, 3)  // [dk, H, L, 1]
                           : laid_out_only         ? nullptr
                                   : ggml_reshape_3d(ctx, weight_product(ctx, w.pos_w, pos_emb), dk, H, L);
    ggml_tensor* mask = opt.attn_mask != nullptr ? opt.attn_mask : opt.attn_bias;
    if (ggml_tensor* o = rel_pos_attention(ctx, q, k, v, p_heads, w.pos_bias_u, w.pos_bias_v, H, mask,
                                           laid_out_only ? opt.pos_proj_packed : nullptr))
      return residual_product(ctx, w.out_w, o, w.out_b, residual);
  }

  ggml_tensor* p = opt.pos_proj;
  if (p == nullptr && laid_out_only) {
    // Back from the layout ([L, dk, H] of its rows) to [dk, L, H].
    ggml_tensor* lo = opt.pos_proj_packed;
    p = ggml_cont(ctx, ggml_permute(ctx, ggml_view_3d(ctx, lo, L, dk, H, lo->nb[1], lo->nb[2], 0), 1, 0, 2, 3));
  }
  if (p == nullptr) {
    p = weight_product(ctx, w.pos_w, pos_emb);  // [d, L]
    p = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, p, dk, H, L), 0, 2, 1, 3));
  }

  const bool flash = square && opt.use_flash_attn;
  ggml_tensor* q4 = ggml_reshape_4d(ctx, contiguous(ctx, q), dk, H, T_q, B);
  // Flash attention reads strided query rows; the products need them contiguous.
  ggml_tensor* qu_add = ggml_add(ctx, q4, w.pos_bias_u);  // [dk, H, T_q, B]
  ggml_tensor* q_u = ggml_permute(ctx, qu_add, 0, 2, 1, 3);
  if (!flash) q_u = ggml_cont(ctx, q_u);
  const int64_t Bk = k->ne[2];
  ggml_tensor* kp = ggml_permute(ctx, ggml_reshape_4d(ctx, contiguous(ctx, k), dk, H, T_kv, Bk),
                                 0, 2, 1, 3);  // [dk, T_kv, H, Bk]
  ggml_tensor* vh =
      ggml_permute(ctx, ggml_reshape_4d(ctx, contiguous(ctx, v), dk, H, T_kv, Bk), 0, 2, 1, 3);

  const float scale = 1.0f / std::sqrt(static_cast<float>(dk));
  // Without masks, flash attention's position scores are scaled through their queries: the
  // scores then go to F16 in one pass, without an F32 copy of their own.
  const bool prescale = flash && opt.attn_mask == nullptr && opt.attn_bias == nullptr;
  // The masks for query rows [r0, r0 + rows) added; for flash attention scaled, in F16.
  auto finish = [&](ggml_tensor* s, int64_t r0) {
    const int64_t rows = s->ne[1];
    if (opt.attn_mask != nullptr)
      s = ggml_add(ctx, s, query_rows(ctx, opt.attn_mask, r0, rows, T_q));
    if (opt.attn_bias != nullptr) s = ggml_add(ctx, s, query_rows(ctx, opt.attn_bias, r0, rows, T_q));
    if (!flash) return s;
    return ggml_cast(ctx, prescale ? s : ggml_scale(ctx, s, scale), GGML_TYPE_F16);
  };
  auto position_queries = [&] {
    ggml_tensor* t = ggml_add(ctx, q4, w.pos_bias_v);  // [dk, H, T_q, B]
    return prescale ? ggml_scale(ctx, t, scale) : t;
  };
  const bool trimmed = opt.attn_mask == nullptr && opt.att_context_left && opt.att_context_right;
  // A streamed chunk against its caches (rectangular) has few query rows: the positions that
  // bands would skip cost less than the nodes (each a barrier) the bands add.
  const bool bandable = !trimmed && square && p->ne[1] == T_q + T_kv - 1 && T_q >= 8;
  // Over long inputs flash attention runs in the product's bands of query rows: only one
  // band's position scores are alive at a time, not all of them beside their concatenation.
  const bool banded_flash = flash && bandable && T_q >= kBandedFlashFrom;
  const int64_t most = std::max<int64_t>(4, opt.max_score_bands);
  const int64_t n_chunks = !bandable      ? 1
                           : banded_flash ? std::clamp<int64_t>((T_q + kBandRows - 1) / kBandRows, 4, most)
                                          : 4;
  ggml_tensor* half_k = nullptr;
  ggml_tensor* half_v = nullptr;
  if (flash) {
    const bool half = opt.flash_kv == FlashKv::f16 ||
                      (opt.flash_kv == FlashKv::auto_f16 && w.k_w->type != GGML_TYPE_F32);
    // The cast copies anyway, so it reads the permuted heads directly.
    half_k = half ? ggml_cast(ctx, kp, GGML_TYPE_F16) : ggml_cont(ctx, kp);
    half_v = half ? ggml_cast(ctx, vh, GGML_TYPE_F16) : ggml_cont(ctx, vh);
  }
  ggml_tensor* bd = nullptr;
  ggml_tensor* out = nullptr;
  if (n_chunks > 1) {
    // Row i only reads positions [T_q - 1 - i, T_q - 1 - i + T_kv): a band of query rows needs
    // T_kv + rows - 1 of them, so the product skips most of the positions no row reads.
    ggml_tensor* qv_add = position_queries();  // [dk, H, T_q, B]
    const int64_t step = (T_q + n_chunks - 1) / n_chunks;
    auto band_of = [&](ggml_tensor* t, int64_t r0, int64_t rows) {  // [dk, rows, H, B] view
      return ggml_permute(ctx,
                          ggml_view_4d(ctx, t, dk, H, rows, B, t->nb[1], t->nb[2], t->nb[3],
                                       static_cast<size_t>(r0) * t->nb[2]),
                          0, 2, 1, 3);
    };
    for (int64_t r0 = 0; r0 < T_q; r0 += step) {
      const int64_t rows = std::min(step, T_q - r0);
      ggml_tensor* qc = ggml_cont(ctx, band_of(qv_add, r0, rows));
      ggml_tensor* pc = ggml_view_3d(ctx, p, dk, T_kv + rows - 1, p->ne[2], p->nb[1], p->nb[2],
                                     static_cast<size_t>(T_q - r0 - rows) * p->nb[1]);
      ggml_tensor* part = finish(shifted_view(ctx, ggml_mul_mat(ctx, pc, qc), T_kv), r0);
      if (banded_flash) {
        ggml_tensor* o = ggml_flash_attn_ext(ctx, band_of(qu_add, r0, rows), half_k, half_v, part, scale, 0.0f,
                                             0.0f);  // [dk, H, rows, B]
        ggml_prec_set_acc(o, GGML_PREC_F32);
        out = out == nullptr ? o : ggml_concat(ctx, out, o, 2);
      } else {
        bd = bd == nullptr ? part : ggml_concat(ctx, bd, part, 1);
      }
    }
  } else {
    ggml_tensor* q_v = ggml_cont(ctx, ggml_permute(ctx, position_queries(), 0, 2, 1, 3));
    bd = ggml_mul_mat(ctx, p, q_v);  // [L, T_q, H, B]
    if (trimmed) {
      const int64_t e1 = T_q - *opt.att_context_left - 1;
      if (e1 > 0) {
        bd = ggml_concat(ctx, filled(ctx, -INFINITY, e1, T_q, H, B), ggml_cont(ctx, bd), 0);
      } else if (e1 < 0) {
        bd = cols(ctx, bd, -e1, bd->ne[0] + e1);
      }
      const int64_t e2 = T_q - *opt.att_context_right - 1;
      if (e2 > 0) {
        bd = ggml_concat(ctx, ggml_cont(ctx, bd), filled(ctx, -INFINITY, e2, T_q, H, B), 0);
      } else if (e2 < 0) {
        bd = cols(ctx, bd, 0, bd->ne[0] + e2);
      }
    }
    if (bd->ne[0] == T_q + T_kv - 1 && ggml_is_contiguous(bd)) {
      bd = shifted_view(ctx, bd, T_kv);  // [T_kv, T_q, H, B]
    } else {
      bd = cols(ctx, rel_shift(ctx, bd), 0, T_kv);
    }
    bd = finish(bd, 0);
  }

  if (banded_flash) {
    // The bands' outputs already make [dk, H, T_q, B].
  } else if (flash) {
    out = ggml_flash_attn_ext(ctx, q_u, half_k, half_v, bd, scale, 0.0f, 0.0f);  // [dk, H, T_q, B]
    ggml_prec_set_acc(out, GGML_PREC_F32);
  } else {
    ggml_tensor* ac = ggml_mul_mat(ctx, ggml_cont(ctx, kp), q_u);  // [T_kv, T_q, H, B]
    ggml_tensor* probs = ggml_soft_max_ext(ctx, ggml_add(ctx, ac, bd), nullptr, scale, 0.0f);
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, vh, 1, 0, 2, 3));  // [T_kv, dk, H, Bk]
    out = ggml_mul_mat(ctx, vt, probs);                                   // [dk, T_q, H, B]
    out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));             // [dk, H, T_q, B]
  }
  out = ggml_reshape_3d(ctx, out, d, T_q, B);
  return residual_product(ctx, w.out_w, out, w.out_b, residual);
}

namespace {

// The convolution module without transposes: the depthwise stage reads the [d, T, B] signal
// with channels innermost, so the gate, the norm and both products stay in that layout.
ggml_tensor* conv_module_channels_inner(ggml_context* ctx, ggml_tensor* x, const ConformerLayerWeights& w,
                                        const ConformerOptions& opt, ggml_tensor* residual) {
  const ggml_tensor* xv = product_input_values(x);
  const int64_t d = xv->ne[0], T = xv->ne[1], B = xv->ne[2], e = conv_inner(w, d);
  const int K = opt.conv_kernel;
  ggml_tensor* pw1 = ggml_reshape_2d(ctx, w.conv_pw1_w, d, 2 * e);
  ggml_tensor* g = gated_weight_product(ctx, pw1, x, w.conv_pw1_b);  // [e, T, B]
  if (g == nullptr) g = sigmoid_gate(ctx, weight_product(ctx, pw1, x, w.conv_pw1_b), held_on_cpu(w.conv_pw1_w));
  if (opt.conv_time_mask != nullptr)
    g = ggml_mul(ctx, g, ggml_reshape_3d(ctx, opt.conv_time_mask, 1, T, ggml_nelements(opt.conv_time_mask) / T));

  int left = (K - 1) / 2, right = left;
  if (opt.conv_pad_left && opt.conv_pad_right) {
    left = *opt.conv_pad_left;
    right = *opt.conv_pad_right;
  }
  // The taps, their bias, the batch norm and SiLU in one step where the CPU's own takes them.
  // A layer norm needs the whole frame, so there the step stops at the bias.
  if (float_taps(w.conv_dw_w) && ggml_is_contiguous(w.conv_dw_w) && held_on_cpu(w.conv_dw_w)) {
    const bool ln = opt.conv_norm == ConvNorm::layer_norm;
    if (ggml_tensor* c = depthwise_conv(ctx, g, ggml_reshape_2d(ctx, w.conv_dw_w, K, e), w.conv_dw_b,
                                        ln ? nullptr : w.conv_bn_scale, ln ? nullptr : w.conv_bn_shift, left, right,
                                        !ln)) {
      if (ln) c = ggml_silu(ctx, layer_norm(ctx, c, w.conv_ln_w, w.conv_ln_b));
      return residual_product(ctx, ggml_reshape_2d(ctx, w.conv_pw2_w, e, d), c, w.conv_pw2_b, residual);
    }
  }
  int conv_pad = 0;
  if (left != right) {
    g = ggml_pad_ext(ctx, g, 0, 0, left, right, 0, 0, 0, 0);
  } else {
    conv_pad = right;
  }
  const int64_t Tp = g->ne[1];
  ggml_tensor* k = w.conv_dw_w->type == GGML_TYPE_F32 ? w.conv_dw_w
                                                      : ggml_cast(ctx, w.conv_dw_w, GGML_TYPE_F32);
  k = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, k, K, e)));  // [e, K]
  k = ggml_permute(ctx, ggml_reshape_4d(ctx, k, e, 1, K, 1), 3, 2, 0, 1);  // [K, 1, 1, e] view
  ggml_tensor* src = ggml_permute(ctx, ggml_reshape_4d(ctx, g, e, Tp, 1, B), 2, 0, 1, 3);
  ggml_tensor* c = ggml_conv_2d_dw_direct(ctx, k, src, 1, 1, conv_pad, 0, 1, 1);  // [T, 1, e, B]
  c = ggml_reshape_3d(ctx, ggml_permute(ctx, c, 1, 2, 0, 3), e, c->ne[0], B);
  c = add_opt(ctx, c, w.conv_dw_b);
  if (opt.conv_norm == ConvNorm::layer_norm) {
    c = layer_norm(ctx, c, w.conv_ln_w, w.conv_ln_b);
  } else {
    if (w.conv_bn_scale != nullptr) c = ggml_mul(ctx, c, w.conv_bn_scale);
    c = add_opt(ctx, c, w.conv_bn_shift);
  }
  c = ggml_silu(ctx, c);
  return residual_product(ctx, ggml_reshape_2d(ctx, w.conv_pw2_w, e, d), c, w.conv_pw2_b, residual);
}

// A streamed chunk's convolution module with channels inner: the depthwise step reads the
// cache's frames in place of its left padding, and the gated frames the next chunk needs go
// to the cache after that step has read it. Null where it does not apply (the caller builds
// the general form): a causal convolution whose cache is its left padding, batch norm, float
// taps on the CPU, one sequence, and a graph to order the cache's update in.
ggml_tensor* conv_module_cached(ggml_context* ctx, ggml_tensor* x, const ConformerLayerWeights& w,
                                const ConformerOptions& opt, ggml_tensor* residual) {
  const ggml_tensor* xv = product_input_values(x);
  const int64_t d = xv->ne[0], T = xv->ne[1];
  const int K = opt.conv_kernel;
  ggml_tensor* cache = opt.conv_cache_in;
  const int64_t Lc = cache->ne[0];
  const bool fits = opt.conv_pad_left && opt.conv_pad_right && *opt.conv_pad_left == Lc && *opt.conv_pad_right == 0 &&
                    Lc > 0 && xv->ne[2] == 1 && opt.conv_time_mask == nullptr && opt.conv_norm != ConvNorm::layer_norm &&
                    float_taps(w.conv_dw_w) && ggml_is_contiguous(w.conv_dw_w) &&
                    held_on_cpu(w.conv_dw_w) && held_on_cpu(w.conv_pw1_w) && conv_inner(w, d) == d &&
                    (opt.conv_cache_out == nullptr || opt.graph != nullptr);
  if (!fits) return nullptr;
  ggml_tensor* y = weight_product(ctx, ggml_reshape_2d(ctx, w.conv_pw1_w, d, 2 * d), x, w.conv_pw1_b);  // [2d, T]
  // The gate, the taps and the cache's update as one step where that applies.
  if (opt.conv_cache_out != nullptr)
    if (ggml_tensor* c = gated_depthwise_conv(ctx, y, ggml_reshape_2d(ctx, w.conv_dw_w, K, d), w.conv_dw_b,
                                              w.conv_bn_scale, w.conv_bn_shift, true, cache, opt.conv_cache_out))
      return residual_product(ctx, ggml_reshape_2d(ctx, w.conv_pw2_w, d, d), c, w.conv_pw2_b, residual);
  ggml_tensor* g = sigmoid_gate(ctx, y, true);                                                            // [d, T]
  ggml_tensor* c = depthwise_conv(ctx, g, ggml_reshape_2d(ctx, w.conv_dw_w, K, d), w.conv_dw_b, w.conv_bn_scale,
                                  w.conv_bn_shift, static_cast<int>(Lc), 0, true, cache);
  if (c == nullptr) return nullptr;
  if (opt.conv_cache_out != nullptr) {
    // The cache may be its own output: its update comes after every read of it.
    ggml_build_forward_expand(opt.graph, c);
    ggml_tensor* last;  // [Lc, d], time fastest
    if (T >= Lc) {
      last = ggml_transpose(ctx, ggml_view_2d(ctx, g, d, Lc, g->nb[1], static_cast<size_t>(T - Lc) * g->nb[1]));
    } else {
      ggml_tensor* kept = ggml_view_2d(ctx, cache, Lc - T, d, cache->nb[1], static_cast<size_t>(T) * cache->nb[0]);
      last = ggml_concat(ctx, kept, ggml_cont(ctx, ggml_transpose(ctx, g)), 0);
    }
    ggml_build_forward_expand(opt.graph, ggml_cpy(ctx, last, opt.conv_cache_out));
  }
  return residual_product(ctx, ggml_reshape_2d(ctx, w.conv_pw2_w, d, d), c, w.conv_pw2_b, residual);
}

}  // namespace

ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const ConformerLayerWeights& w,
                         const ConformerOptions& opt, ggml_tensor* residual) {
  const ggml_tensor* xv = product_input_values(x);
  const int64_t d = xv->ne[0], T = xv->ne[1], B = xv->ne[2], e = conv_inner(w, d);
  const int K = opt.conv_kernel;
  // A single frame would look contiguous to the depthwise op and lose the channel layout.
  if (opt.direct_pointwise && opt.direct_depthwise && opt.conv_cache_in == nullptr && T >= 2)
    return conv_module_channels_inner(ctx, x, w, opt, residual);
  if (opt.direct_pointwise && opt.direct_depthwise && opt.conv_cache_in != nullptr)
    if (ggml_tensor* y = conv_module_cached(ctx, x, w, opt, residual)) return y;
  ggml_tensor* g;
  if (opt.direct_pointwise) {
    ggml_tensor* y = weight_product(ctx, ggml_reshape_2d(ctx, w.conv_pw1_w, d, 2 * e), x, w.conv_pw1_b);  // [2e, T, B]
    // The gate reads both halves in place: its rows are contiguous, and the product is a new
    // tensor anyway.
    ggml_tensor* a = ggml_view_3d(ctx, y, e, T, B, y->nb[1], y->nb[2], 0);
    ggml_tensor* b = ggml_view_3d(ctx, y, e, T, B, y->nb[1], y->nb[2], e * y->nb[0]);
    g = ggml_permute(ctx, ggml_mul(ctx, a, ggml_sigmoid(ctx, b)), 1, 0, 2, 3);  // [T, e, B]
  } else {
    ggml_tensor* xt = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));  // [T, d, B]
    ggml_tensor* y = conv1d_im2col(ctx, w.conv_pw1_w, xt, 1, 0, 1);     // [T, 2e, 1]
    if (w.conv_pw1_b != nullptr)
      y = ggml_add(ctx, y, ggml_reshape_2d(ctx, w.conv_pw1_b, 1, 2 * e));
    ggml_tensor* a = ggml_cont(ctx, ggml_view_3d(ctx, y, T, e, y->ne[2], y->nb[1], y->nb[2], 0));
    ggml_tensor* b = ggml_cont(
        ctx, ggml_view_3d(ctx, y, T, e, y->ne[2], y->nb[1], y->nb[2], e * y->nb[1]));
    g = ggml_mul(ctx, a, ggml_sigmoid(ctx, b));
  }
  g = ggml_cont(ctx, g);
  if (opt.conv_time_mask != nullptr) g = ggml_mul(ctx, g, opt.conv_time_mask);

  int left = (K - 1) / 2, right = left;
  if (opt.conv_pad_left && opt.conv_pad_right) {
    left = *opt.conv_pad_left;
    right = *opt.conv_pad_right;
  }
  int conv_pad = 0;
  if (left != right) {
    if (left > 0) {
      if (opt.conv_cache_in != nullptr) {
        g = ggml_concat(ctx, opt.conv_cache_in, g, 0);
        if (opt.conv_cache_out != nullptr && opt.graph != nullptr) {
          ggml_tensor* tail = ggml_view_2d(ctx, g, left, e, g->nb[1],
                                           static_cast<size_t>(g->ne[0] - left) * g->nb[0]);
          ggml_build_forward_expand(opt.graph, ggml_cpy(ctx, tail, opt.conv_cache_out));
        }
      } else {
        g = ggml_pad_ext(ctx, g, left, 0, 0, 0, 0, 0, 0, 0);
      }
    }
    if (right > 0) g = ggml_pad_ext(ctx, g, 0, right, 0, 0, 0, 0, 0, 0);
  } else {
    conv_pad = right;
  }

  ggml_tensor* y;
  if (opt.direct_depthwise) {
    ggml_tensor* k = w.conv_dw_w->type == GGML_TYPE_F32 ? w.conv_dw_w
                                                        : ggml_cast(ctx, w.conv_dw_w, GGML_TYPE_F32);
    k = ggml_reshape_4d(ctx, k, K, 1, 1, e);
    ggml_tensor* gin = ggml_reshape_4d(ctx, g, g->ne[0], 1, e, g->ne[2]);
    y = ggml_conv_2d_dw_direct(ctx, k, gin, 1, 1, conv_pad, 0, 1, 1);
    y = ggml_reshape_3d(ctx, y, y->ne[0], e, g->ne[2]);
  } else {
    y = depthwise_conv1d(ctx, w.conv_dw_w, g, 1, conv_pad, 1);
  }
  if (w.conv_dw_b != nullptr) y = ggml_add(ctx, y, ggml_reshape_2d(ctx, w.conv_dw_b, 1, e));

  if (opt.conv_norm == ConvNorm::layer_norm) {
    ggml_tensor* t = ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));  // [e, T, B]
    t = layer_norm(ctx, t, w.conv_ln_w, w.conv_ln_b);
    y = ggml_cont(ctx, ggml_permute(ctx, t, 1, 0, 2, 3));
  } else {
    y = channel_affine(ctx, y, w.conv_bn_scale, w.conv_bn_shift);
  }
  y = ggml_silu(ctx, y);

  if (opt.direct_pointwise) {
    ggml_tensor* t = ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));  // [e, T, B]
    return residual_product(ctx, ggml_reshape_2d(ctx, w.conv_pw2_w, e, d), t, w.conv_pw2_b, residual);
  }
  y = conv1d_im2col(ctx, w.conv_pw2_w, y, 1, 0, 1);  // [T, d, 1]
  if (w.conv_pw2_b != nullptr) y = ggml_add(ctx, y, ggml_reshape_2d(ctx, w.conv_pw2_b, 1, d));
  (void)B;
  y = ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));
  return residual != nullptr ? ggml_add(ctx, residual, y) : y;
}

namespace {

// The block after its attention (whose residual is in).
ggml_tensor* finish_block(ggml_context* ctx, ggml_tensor* x2, const ConformerLayerWeights& w,
                          const ConformerOptions& opt, const ConformerDebugHook* hook) {
  if (x2 == nullptr) return nullptr;
  stage(hook, "after_attn", x2);
  // The direct form reads the normalised frames only through its first product.
  const int64_t d = opt.d_model;
  ggml_tensor* conv_in = opt.direct_pointwise ? norm_for(ctx, x2, w.conv_norm_w, w.conv_norm_b,
                                                         {ggml_reshape_2d(ctx, w.conv_pw1_w, d, 2 * d)})
                                              : norm(ctx, x2, w.conv_norm_w, w.conv_norm_b);
  ggml_tensor* x3 = conv_module(ctx, conv_in, w, opt, x2);
  stage(hook, "after_conv", x3);
  ggml_tensor* x4 = feed_forward(ctx, x3, w.ff2_norm_w, w.ff2_norm_b, w.ff2_w1, w.ff2_b1,
                                 w.ff2_w2, w.ff2_b2);
  stage(hook, "after_ff2", x4);
  ggml_tensor* out = norm(ctx, x4, w.final_norm_w, w.final_norm_b);
  stage(hook, "out", out);
  return out;
}

// A streamed chunk's attention over its key and value caches through our own steps, the
// caches joined and updated by one of them. Null where that form does not apply (the caller
// builds the joins).
ggml_tensor* cached_attention(ggml_context* ctx, ggml_tensor* hq, ggml_tensor* pos_emb, const ConformerLayerWeights& w,
                              const ConformerOptions& opt, ggml_tensor* residual) {
  const int64_t d = opt.d_model, H = opt.n_heads, dk = d / H;
  const bool trimmed_window = opt.attn_mask == nullptr && opt.att_context_left && opt.att_context_right;
  if (opt.k_cache_out == nullptr || opt.v_cache_out == nullptr || (opt.pos_proj == nullptr && pos_emb == nullptr) ||
      (opt.attn_mask != nullptr && opt.attn_bias != nullptr) || trimmed_window || !held_on_cpu(w.q_w) ||
      !rel_pos_attention_available(dk))
    return nullptr;
  const int64_t L = opt.pos_proj != nullptr ? opt.pos_proj->ne[1] : pos_emb->ne[1];
  ggml_tensor* p_heads = opt.pos_proj != nullptr ? ggml_permute(ctx, opt.pos_proj, 0, 2, 1, 3)  // [dk, H, L, 1]
                                                 : ggml_reshape_3d(ctx, weight_product(ctx, w.pos_w, pos_emb), dk, H, L);
  // The three products of the chunk's frames as one step where the product takes them all;
  // the attention and the cache join read their rows strided.
  ggml_tensor* q = nullptr;
  ggml_tensor* k = nullptr;
  ggml_tensor* v = nullptr;
  if (ggml_tensor* qkv = stacked_weight_product(ctx, {w.q_w, w.k_w, w.v_w}, {w.q_b, w.k_b, w.v_b}, hq)) {
    auto part = [&](int i) {
      return ggml_view_2d(ctx, qkv, d, qkv->ne[1], qkv->nb[1], static_cast<size_t>(i * d) * sizeof(float));
    };
    q = part(0), k = part(1), v = part(2);
  } else {
    k = weight_product(ctx, w.k_w, hq, w.k_b);
    v = weight_product(ctx, w.v_w, hq, w.v_b);
    q = weight_product(ctx, w.q_w, hq, w.q_b);
  }
  RelPosCaches c;
  c.k_cache = opt.k_cache_in;
  c.k_new = k;
  c.v_cache = opt.v_cache_in;
  c.v_new = v;
  c.k_out = opt.k_cache_out;
  c.v_out = opt.v_cache_out;
  if (opt.pos_proj != nullptr) c.positions = opt.pos_proj_packed;
  ggml_tensor* mask = opt.attn_mask != nullptr ? opt.attn_mask : opt.attn_bias;
  ggml_tensor* o = rel_pos_attention_cached(ctx, q, c, p_heads, w.pos_bias_u, w.pos_bias_v, H, mask);
  return o != nullptr ? residual_product(ctx, w.out_w, o, w.out_b, residual) : nullptr;
}

}  // namespace

void held_weights(const ConformerLayerWeights& w, std::vector<HeldProductWeight>* out) {
  out->insert(out->end(), {{w.ff1_w1, false}, {w.ff1_w2, true}, {w.q_w, false}, {w.k_w, false}, {w.v_w, false},
                           {w.out_w, false}, {w.pos_w, false}, {w.ff2_w1, false}, {w.ff2_w2, true}});
}

ggml_tensor* block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb,
                   const ConformerLayerWeights& w, const ConformerOptions& opt,
                   const ConformerDebugHook* hook) {
  ggml_tensor* x1 = feed_forward(ctx, x, w.ff1_norm_w, w.ff1_norm_b, w.ff1_w1, w.ff1_b1,
                                 w.ff1_w2, w.ff1_b2);
  stage(hook, "after_ff1", x1);
  const int64_t a = opt.attn_cache_in != nullptr ? opt.attn_cache_in->ne[1] : 0;
  ggml_tensor* att;
  if (opt.attn_cache_in != nullptr && opt.k_cache_in != nullptr && opt.v_cache_in != nullptr) {
    ggml_tensor* hq = quantised_input(
        ctx, norm_for(ctx, x1, w.attn_norm_w, w.attn_norm_b, {w.q_w, w.k_w, w.v_w}), {w.q_w, w.k_w, w.v_w});
    if (ggml_tensor* y = cached_attention(ctx, hq, pos_emb, w, opt, x1)) return finish_block(ctx, y, w, opt, hook);
    ggml_tensor* k_new = weight_product(ctx, w.k_w, hq, w.k_b);
    ggml_tensor* v_new = weight_product(ctx, w.v_w, hq, w.v_b);
    ggml_tensor* k_all = ggml_concat(ctx, opt.k_cache_in, k_new, 1);
    ggml_tensor* v_all = ggml_concat(ctx, opt.v_cache_in, v_new, 1);
    if (opt.k_cache_out != nullptr && opt.v_cache_out != nullptr && opt.graph != nullptr &&
        a > 0) {
      copy_last_frames(ctx, opt.graph, k_all, a, opt.k_cache_out);
      copy_last_frames(ctx, opt.graph, v_all, a, opt.v_cache_out);
    }
    att = rel_pos_mhsa(ctx, hq, pos_emb, w, opt, hq, k_all, v_all, x1);
  } else if (opt.attn_cache_in != nullptr) {
    ggml_tensor* h = norm(ctx, x1, w.attn_norm_w, w.attn_norm_b);
    ggml_tensor* kv_src = ggml_concat(ctx, opt.attn_cache_in, h, 1);
    if (opt.attn_cache_out != nullptr && opt.graph != nullptr && a > 0)
      copy_last_frames(ctx, opt.graph, kv_src, a, opt.attn_cache_out);
    att = rel_pos_mhsa(ctx, kv_src, pos_emb, w, opt, h, nullptr, nullptr, x1);
  } else {
    ggml_tensor* h = norm_for(ctx, x1, w.attn_norm_w, w.attn_norm_b, {w.q_w, w.k_w, w.v_w});
    att = rel_pos_mhsa(ctx, h, pos_emb, w, opt, nullptr, nullptr, nullptr, x1);
  }
  return finish_block(ctx, att, w, opt, hook);
}

}  // namespace transcribe::conformer

namespace transcribe {

ConvPaths conv_paths(const char* device) {
  const bool metal =
      device != nullptr && (std::strstr(device, "Metal") != nullptr || std::strstr(device, "metal") != nullptr);
  ConvPaths c;
  c.direct_pointwise = use_direct_pointwise_conv(device);
  c.direct_depthwise = env_switch("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", true);
  c.stack.direct_depthwise = env_switch("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", !metal);
  return c;
}

}  // namespace transcribe
