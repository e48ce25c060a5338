// Decoder blocks write the new keys and values into the cache before the attention reads
// it back: the write is expanded into the graph first, so with one backend it runs first.
#include "engine/native/blocks/causal_lm.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include "engine/native/blocks/decode_attention.hpp"
#include "engine/native/blocks/f16_step_product.hpp"
#include "engine/native/blocks/float_product.hpp"
#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/blocks/kquant_product.hpp"
#include "engine/native/blocks/kquant_step_product.hpp"
#include "engine/native/blocks/norm_rope.hpp"
#include "engine/native/blocks/prompt_attention.hpp"
#include "engine/native/blocks/q8_0_product.hpp"
#include "engine/native/blocks/q8_0_step_product.hpp"
#include "engine/native/support/engine_log.hpp"

namespace transcribe::causal_lm {
namespace {

constexpr int kDefaultChunk = 2048;
constexpr int kMaxChunk = 32768;

bool kv_alloc(KvCache& cache, ggml_backend_t backend, int n_ctx, int n_kv_heads, int head_dim,
              int n_layers, int n_seq, int kv_type, bool batched) {
  const char* fn = batched ? "kv_init_batched" : "kv_init";
  if (kv_type < 0 || kv_type >= 2) {
    log_printf(log_error, "causal_lm %s: unsupported kv_type=%d", fn, kv_type);
    return false;
  }
  cache.reset();
  ggml_init_params params{2 * ggml_tensor_overhead() + 256, nullptr, true};
  ggml_context* ctx = ggml_init(params);
  if (ctx == nullptr) {
    log_printf(log_error, "causal_lm %s: ggml_init failed", fn);
    return false;
  }
  const ggml_type type = kv_type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  const int64_t n = static_cast<int64_t>(n_ctx) * n_kv_heads * head_dim * n_layers * n_seq;
  ggml_tensor* k = ggml_new_tensor_1d(ctx, type, n);
  ggml_tensor* v = ggml_new_tensor_1d(ctx, type, n);
  ggml_set_name(k, batched ? "kv_self_k_batched" : "kv_self_k");
  ggml_set_name(v, batched ? "kv_self_v_batched" : "kv_self_v");
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
  if (buf == nullptr) {
    log_printf(log_error, "causal_lm %s: buffer alloc failed", fn);
    ggml_free(ctx);
    return false;
  }
  ggml_backend_buffer_clear(buf, 0);
  cache.k = k;
  cache.v = v;
  cache.ctx = ctx;
  cache.buffer = buf;
  cache.n_ctx = n_ctx;
  cache.n_past = 0;
  cache.n_aux = 0;
  cache.n_seq = n_seq;
  return true;
}

// A copy only where `t` is not contiguous already: each copy is a step of the graph, which all
// the threads meet after, for a token step's handful of values.
ggml_tensor* contiguous(ggml_context* ctx, ggml_tensor* t) { return ggml_is_contiguous(t) ? t : ggml_cont(ctx, t); }

ggml_tensor* norm_mul(ggml_context* ctx, ggml_tensor* x, float eps, ggml_tensor* w) {
  ggml_tensor* y = ggml_rms_norm(ctx, x, eps);
  return w != nullptr ? ggml_mul(ctx, y, w) : y;
}

ggml_tensor* rope(ggml_context* ctx, ggml_tensor* t, ggml_tensor* positions, const BlockParams& p) {
  return ggml_rope_ext(ctx, t, positions, nullptr, p.head_dim, GGML_ROPE_TYPE_NEOX,
                       p.rope_n_ctx_orig, p.rope_freq_base, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

// A Q8_0, F16 or K-quant product of a prompt's many columns goes through our own product,
// which beats ggml's there (the K-quant one unpacks each weight strip once for all the
// columns, where ggml's unpacks it again for every column); a token step's few Q8_0 or F16
// columns take the step products, which read each weight once as it lies (the prompt's product
// first lays a strip of it out for the columns to come) and add the residual in their stores.
// A token step's Q4_K and Q5_K columns take their own step products alike.
constexpr int64_t kOwnProductColumns = 16;

bool own_weight(const ggml_tensor* w) {
  switch (w->type) {
    case GGML_TYPE_Q8_0:
      return true;
    case GGML_TYPE_F16:
      return float_product_available();
    case GGML_TYPE_Q4_K:
    case GGML_TYPE_Q5_K:
    case GGML_TYPE_Q6_K:
      return float_product_available() && kquant_product_available() && kquant_weight_fits(w);
    default:
      return false;
  }
}

bool own_product(const ggml_tensor* w, ggml_tensor* x) {
  const ggml_tensor* v = product_input_values(x);  // x may be its quantised form
  return own_weight(w) && v->ne[1] * v->ne[2] * v->ne[3] >= kOwnProductColumns;
}

// x + residual_scale * (w . x_in); our product adds the residual as it stores its results.
ggml_tensor* add_product(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* in, const BlockParams& p) {
  if (own_product(w, in)) return residual_product(ctx, w, in, nullptr, x, p.residual_scale);
  if (ggml_tensor* y = f16_step_product(ctx, w, in, x, p.residual_scale)) return y;
  if (ggml_tensor* y = q8_0_step_product(ctx, w, in, x, p.residual_scale)) return y;
  if (ggml_tensor* y = kquant_step_product(ctx, w, in, x, p.residual_scale)) return y;
  ggml_tensor* y = mul_mat_acc(ctx, w, in);
  return ggml_add(ctx, x, p.residual_scale == 1.0f ? y : ggml_scale(ctx, y, p.residual_scale));
}

// Steps 1-4 of every block: normalised input, projections reshaped to heads, optional
// per-head norms and rotary positions. Shapes [hd, heads, T, B].
struct Qkv {
  ggml_tensor* q;
  ggml_tensor* k;  // with k_in_cache, the step that wrote the keys into the cache's rows
  ggml_tensor* v;
  bool k_in_cache = false;
};

// The projections alone, reshaped to heads.
Qkv projections(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const BlockParams& p, int64_t T,
                int64_t B) {
  ggml_tensor *q, *k, *v;
  // A token step's Q8_0 or K-quant projections come from one graph step, which norms and
  // quantises its columns once for the three.
  ggml_tensor* all = w.attn_norm != nullptr ? q8_0_step_products(ctx, {w.wq, w.wk, w.wv}, x, w.attn_norm, p.rms_eps)
                                            : nullptr;
  ggml_tensor* kq = all == nullptr && w.attn_norm != nullptr
                        ? kquant_step_products(ctx, {w.wq, w.wk, w.wv}, x, w.attn_norm, p.rms_eps)
                        : nullptr;
  if (all != nullptr) {
    q = q8_0_step_part(ctx, all, 0);
    k = q8_0_step_part(ctx, all, 1);
    v = q8_0_step_part(ctx, all, 2);
  } else if (kq != nullptr) {
    q = kquant_step_part(ctx, kq, 0);
    k = kquant_step_part(ctx, kq, 1);
    v = kquant_step_part(ctx, kq, 2);
  } else {
    ggml_tensor* h = norm_mul(ctx, x, p.rms_eps, w.attn_norm);
    // One quantisation of the input for the three products.
    if (own_product(w.wq, h)) h = quantised_input(ctx, h, {w.wq, w.wk, w.wv});
    q = product(ctx, w.wq, h);
    k = product(ctx, w.wk, h);
    v = product(ctx, w.wv, h);
  }
  return {ggml_reshape_4d(ctx, q, p.head_dim, p.n_heads, T, B), ggml_reshape_4d(ctx, k, p.head_dim, p.n_kv_heads, T, B),
          ggml_reshape_4d(ctx, v, p.head_dim, p.n_kv_heads, T, B)};
}

// The heads of the projections normed (where the weights have norms) and rotated.
Qkv norm_and_rotate_heads(ggml_context* ctx, const Qkv& raw, const LayerWeights& w, const BlockParams& p,
                          ggml_tensor* positions, int64_t T, int64_t B) {
  ggml_tensor *q = raw.q, *k = raw.k, *v = raw.v;
  if (w.q_norm != nullptr) q = norm_mul(ctx, q, p.rms_eps, w.q_norm);
  if (w.k_norm != nullptr) k = norm_mul(ctx, k, p.rms_eps, w.k_norm);
  if (B == 1) {
    // ROPE takes the positions along dimension 2.
    q = ggml_reshape_4d(ctx, rope(ctx, ggml_reshape_3d(ctx, q, p.head_dim, p.n_heads, T), positions, p), p.head_dim, p.n_heads, T, 1);
    k = ggml_reshape_4d(ctx, rope(ctx, ggml_reshape_3d(ctx, k, p.head_dim, p.n_kv_heads, T), positions, p), p.head_dim, p.n_kv_heads, T, 1);
  } else {
    // Positions [T * B]: fold the batch into the token dimension for the rotation.
    q = ggml_reshape_4d(ctx, rope(ctx, ggml_reshape_3d(ctx, ggml_cont(ctx, q), p.head_dim, p.n_heads, T * B), positions, p), p.head_dim, p.n_heads, T, B);
    k = ggml_reshape_4d(ctx, rope(ctx, ggml_reshape_3d(ctx, ggml_cont(ctx, k), p.head_dim, p.n_kv_heads, T * B), positions, p), p.head_dim, p.n_kv_heads, T, B);
  }
  return {q, k, v, false};
}

// k_type F32 or F16: a prompt's keys as the cache holds them, the per-head norms and the
// rotation of q and k each one step of ours where that runs (GGML_TYPE_COUNT: ggml's steps),
// the keys written straight into k_rows (the cache's rows for them) where given.
Qkv project(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const BlockParams& p,
            ggml_tensor* positions, int64_t T, int64_t B, ggml_type k_type = GGML_TYPE_COUNT,
            ggml_tensor* k_rows = nullptr) {
  const Qkv raw = projections(ctx, x, w, p, T, B);
  if (B == 1 && k_type != GGML_TYPE_COUNT) {
    ggml_tensor* q3 = ggml_reshape_3d(ctx, raw.q, p.head_dim, p.n_heads, T);
    ggml_tensor* k3 = ggml_reshape_3d(ctx, raw.k, p.head_dim, p.n_kv_heads, T);
    ggml_tensor* qr = norm_rope(ctx, q3, w.q_norm, p.rms_eps, positions, p.rope_freq_base, GGML_TYPE_F32);
    ggml_tensor* q4 = qr != nullptr ? ggml_reshape_4d(ctx, qr, p.head_dim, p.n_heads, T, 1) : nullptr;
    if (q4 != nullptr && k_rows != nullptr)
      if (ggml_tensor* kc = norm_rope(ctx, k3, w.k_norm, p.rms_eps, positions, p.rope_freq_base, k_type, k_rows))
        return {q4, kc, raw.v, true};
    ggml_tensor* kr = q4 != nullptr ? norm_rope(ctx, k3, w.k_norm, p.rms_eps, positions, p.rope_freq_base, k_type) : nullptr;
    if (kr != nullptr) return {q4, ggml_reshape_4d(ctx, kr, p.head_dim, p.n_kv_heads, T, 1), raw.v};
  }
  return norm_and_rotate_heads(ctx, raw, w, p, positions, T, B);
}

// Softmax attention with grouped keys: query head h reads key head h / (n_heads / n_kv_heads),
// which is how MUL_MAT broadcasts. q [hd, T, H], k and v [hd, n_kv, H_kv] -> [hd, H, T].
ggml_tensor* softmax_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                               ggml_tensor* mask, float scale) {
  ggml_tensor* scores = ggml_mul_mat(ctx, k, q);  // [n_kv, T, H]
  ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [n_kv, hd, H_kv]
  ggml_tensor* out = ggml_mul_mat(ctx, vt, probs);                     // [hd, T, H]
  return ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));           // [hd, H, T]
}

float attention_scale(const BlockParams& p) {
  return p.attn_scale > 0.0f ? p.attn_scale : 1.0f / std::sqrt(static_cast<float>(p.head_dim));
}

// Steps 6-7: output projection with residual, then the SwiGLU feed-forward with residual.
ggml_tensor* finish(ggml_context* ctx, ggml_tensor* x, ggml_tensor* attn, const LayerWeights& w,
                    const BlockParams& p, bool last_only) {
  x = add_product(ctx, x, w.wo, attn, p);
  if (last_only && x->ne[1] > 1)
    x = ggml_cont(ctx, ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], (x->ne[1] - 1) * x->nb[1]));
  // A token step's Q8_0 or K-quant gate and up norm their own columns.
  ggml_tensor* gu =
      w.ffn_norm != nullptr ? q8_0_step_products(ctx, {w.gate_up}, x, w.ffn_norm, p.rms_eps, w.ffn_scale) : nullptr;
  if (gu == nullptr && w.ffn_norm != nullptr)
    gu = kquant_step_products(ctx, {w.gate_up}, x, w.ffn_norm, p.rms_eps, w.ffn_scale);
  ggml_tensor* g = gu != nullptr ? ggml_swiglu(ctx, gu) : nullptr;
  if (g == nullptr) {
    ggml_tensor* h = norm_mul(ctx, x, p.rms_eps, w.ffn_norm);
    if (w.ffn_scale != nullptr) h = ggml_mul(ctx, h, w.ffn_scale);
    // A prompt's F16 gate and up rows give the SwiGLU in the product's stores.
    if (own_product(w.gate_up, h) && w.gate_up->type == GGML_TYPE_F16 && in_plain_cpu_buffer(w.gate_up))
      g = float_gated_product(ctx, w.gate_up, h);
    if (g == nullptr) g = ggml_swiglu(ctx, product(ctx, w.gate_up, h));
  }
  return add_product(ctx, x, w.down, g, p);
}

size_t layer_offset(const KvCache& c, int layer, int slot, int n_seq, int64_t G) {
  return static_cast<size_t>((static_cast<int64_t>(layer) * n_seq + slot) * c.n_ctx * G) *
         ggml_element_size(c.k);
}

// Keys or values of one slot over positions [0, n): [hd, n, H_kv].
ggml_tensor* cache_view(ggml_context* ctx, ggml_tensor* t, const BlockParams& p, int64_t n,
                        size_t offset) {
  const size_t es = ggml_element_size(t);
  const int64_t G = static_cast<int64_t>(p.n_kv_heads) * p.head_dim;
  return ggml_view_3d(ctx, t, p.head_dim, n, p.n_kv_heads, G * es, p.head_dim * es, offset);
}

// A token step's heads in one graph step where six would be apart: the query and key heads
// normed and rotated, the new key and value written into the cache at their row, the rotated
// queries the result. Each part takes whole key heads, with the query heads that read them.
// Sources: q [hd, H], k and v [hd, H_kv] (contiguous), the position (I32) and the row (I64),
// the layer's cache of keys and of values as [G, n_ctx] (F32 or F16), then the query and key
// heads' norm weights where the flags say.
constexpr int kHeadsEps = 10, kHeadsBase = 11, kHeadsFlags = 12;
constexpr int kQNorm = 1, kKNorm = 2;

// The rotation's cosines and sines at position pos for the hd / 2 pairs of a head, as ggml's
// NEOX rotation takes them (no context extension): angle pos · base^(-2i / hd), each the last
// one times the step.
void rotation_table(int64_t hd, int32_t pos, float base, float* cos_sin) {
  const float theta_scale = std::pow(base, -2.0f / static_cast<float>(hd));
  float theta = static_cast<float>(pos);
  for (int64_t i = 0; i < hd / 2; ++i) {
    cos_sin[2 * i] = std::cos(theta);
    cos_sin[2 * i + 1] = std::sin(theta);
    theta *= theta_scale;
  }
}

// One head of hd values: RMS-normed by w (as ggml_rms_norm and ggml_mul), when given, then
// rotated by the table's pairs (element i with element i + hd / 2), into out.
void norm_and_rotate(const float* x, int64_t hd, const float* w, float eps, const float* cos_sin, float* out) {
  float scale = 1.0f;
  if (w != nullptr) {
    double sum = 0.0;
    for (int64_t i = 0; i < hd; ++i) sum += static_cast<double>(x[i] * x[i]);
    scale = 1.0f / std::sqrt(static_cast<float>(sum / static_cast<double>(hd)) + eps);
  }
  const int64_t half = hd / 2;
  for (int64_t i = 0; i < half; ++i) {
    const float a = w != nullptr ? x[i] * scale * w[i] : x[i];
    const float b = w != nullptr ? x[i + half] * scale * w[i + half] : x[i + half];
    const float c = cos_sin[2 * i], s = cos_sin[2 * i + 1];
    out[i] = a * c - b * s;
    out[i + half] = a * s + b * c;
  }
}

void store_row(const float* x, int64_t n, ggml_tensor* cache, int64_t row, int64_t first) {
  char* at = static_cast<char*>(cache->data) + row * cache->nb[1] + first * static_cast<int64_t>(ggml_element_size(cache));
  if (cache->type == GGML_TYPE_F16)
    for (int64_t i = 0; i < n; ++i) reinterpret_cast<ggml_fp16_t*>(at)[i] = ggml_fp32_to_fp16(x[i]);
  else
    std::memcpy(at, x, static_cast<size_t>(n) * sizeof(float));
}

void step_heads_op(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor *q = dst->src[0], *k = dst->src[1], *v = dst->src[2];
  const int32_t pos = *static_cast<const int32_t*>(dst->src[3]->data);
  const int64_t row = *static_cast<const int64_t*>(dst->src[4]->data);
  ggml_tensor *kc = dst->src[5], *vc = dst->src[6];
  if (row < 0 || row >= kc->ne[1]) GGML_ABORT("a token step's cache row %lld lies outside the cache", (long long)row);
  const int flags = dst->op_params[kHeadsFlags];
  const float* qn = (flags & kQNorm) != 0 ? static_cast<const float*>(dst->src[7]->data) : nullptr;
  const float* kn = (flags & kKNorm) != 0 ? static_cast<const float*>(dst->src[(flags & kQNorm) != 0 ? 8 : 7]->data) : nullptr;
  float eps, base;
  std::memcpy(&eps, &dst->op_params[kHeadsEps], sizeof eps);
  std::memcpy(&base, &dst->op_params[kHeadsBase], sizeof base);
  const int64_t hd = q->ne[0], heads = q->ne[1], heads_kv = k->ne[1], group = heads / heads_kv;
  float head[512], cos_sin[512];
  if (ith < heads_kv) rotation_table(hd, pos, base, cos_sin);
  for (int64_t g = ith; g < heads_kv; g += nth) {
    norm_and_rotate(static_cast<const float*>(k->data) + g * hd, hd, kn, eps, cos_sin, head);
    store_row(head, hd, kc, row, g * hd);
    store_row(static_cast<const float*>(v->data) + g * hd, hd, vc, row, g * hd);
    for (int64_t j = g * group; j < (g + 1) * group; ++j)
      norm_and_rotate(static_cast<const float*>(q->data) + j * hd, hd, qn, eps, cos_sin,
                      static_cast<float*>(dst->data) + j * hd);
  }
}

// The step's heads through step_heads_op where they fit: one token, contiguous heads of an even
// width, the cache F32 or F16. Null otherwise.
ggml_tensor* step_heads(ggml_context* ctx, const Qkv& qkv, const LayerWeights& w, const BlockParams& p,
                        ggml_tensor* positions, ggml_tensor* rows, ggml_tensor* k_cache, ggml_tensor* v_cache) {
  const int64_t hd = p.head_dim;
  auto plain = [&](const ggml_tensor* t, int64_t heads) {
    return t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && t->ne[0] == hd && t->ne[1] == heads &&
           ggml_nelements(t) == hd * heads;
  };
  auto norm_fits = [&](const ggml_tensor* n) { return n == nullptr || f32_vector_of(n, hd); };
  const bool fits = hd % 2 == 0 && hd <= 512 && p.n_kv_heads > 0 && p.n_heads % p.n_kv_heads == 0 &&
                    plain(qkv.q, p.n_heads) && plain(qkv.k, p.n_kv_heads) && plain(qkv.v, p.n_kv_heads) &&
                    norm_fits(w.q_norm) && norm_fits(w.k_norm) && positions->type == GGML_TYPE_I32 &&
                    ggml_nelements(positions) == 1 && rows->type == GGML_TYPE_I64 && ggml_nelements(rows) == 1 &&
                    (k_cache->type == GGML_TYPE_F32 || k_cache->type == GGML_TYPE_F16) && v_cache->type == k_cache->type;
  if (!fits) return nullptr;
  ggml_tensor* args[9] = {qkv.q, qkv.k, qkv.v, positions, rows, k_cache, v_cache};
  int n = 7;
  if (w.q_norm != nullptr) args[n++] = w.q_norm;
  if (w.k_norm != nullptr) args[n++] = w.k_norm;
  ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, hd, p.n_heads, 1, 1, args, n, step_heads_op, GGML_N_TASKS_MAX,
                                  nullptr);
  std::memcpy(&y->op_params[kHeadsEps], &p.rms_eps, sizeof(float));
  std::memcpy(&y->op_params[kHeadsBase], &p.rope_freq_base, sizeof(float));
  y->op_params[kHeadsFlags] = (w.q_norm != nullptr ? kQNorm : 0) | (w.k_norm != nullptr ? kKNorm : 0);
  return y;
}

// The step and verify bodies: T tokens written at `rows` of slot 0.
ggml_tensor* rows_block(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                        const LayerWeights& w, const BlockParams& p, const KvCache& cache,
                        int layer, int T, int n_kv, ggml_tensor* mask, ggml_tensor* positions,
                        ggml_tensor* rows, int flash) {
  const int64_t G = static_cast<int64_t>(p.n_kv_heads) * p.head_dim;
  const size_t off = layer_offset(cache, layer, 0, cache.n_seq, G);
  const size_t es = ggml_element_size(cache.k);
  ggml_tensor* k_rows = ggml_view_2d(ctx, cache.k, G, cache.n_ctx, G * es, off);
  ggml_tensor* v_rows = ggml_view_2d(ctx, cache.v, G, cache.n_ctx, G * es, off);
  const Qkv raw = projections(ctx, x, w, p, T, 1);
  ggml_tensor* rotated = T == 1 ? step_heads(ctx,
                                             {ggml_reshape_2d(ctx, raw.q, p.head_dim, p.n_heads),
                                              ggml_reshape_2d(ctx, raw.k, p.head_dim, p.n_kv_heads),
                                              ggml_reshape_2d(ctx, raw.v, p.head_dim, p.n_kv_heads)},
                                             w, p, positions, rows, k_rows, v_rows)
                                : nullptr;
  // First in the graph, as the cache writes below: steps that read the cache without its
  // result must come after it.
  if (rotated != nullptr) ggml_build_forward_expand(graph, rotated);
  Qkv qkv{rotated, nullptr, nullptr};
  if (rotated == nullptr) {
    qkv = norm_and_rotate_heads(ctx, raw, w, p, positions, T, 1);
    for (auto [src, view] : {std::pair{qkv.k, k_rows}, std::pair{qkv.v, v_rows}})
      ggml_build_forward_expand(graph, ggml_set_rows(ctx, view, ggml_reshape_2d(ctx, contiguous(ctx, src), G, T), rows));
  }
  ggml_tensor* k = cache_view(ctx, cache.k, p, n_kv, off);
  ggml_tensor* v = cache_view(ctx, cache.v, p, n_kv, off);
  ggml_tensor* q = ggml_permute(ctx, ggml_reshape_3d(ctx, qkv.q, p.head_dim, p.n_heads, T), 0, 2, 1, 3);
  const float scale = attention_scale(p);
  ggml_tensor* attn = nullptr;
  if ((flash & 0xFF) != 0) {
    // A token step's one query reads each key head once for all its query heads, and so do
    // the many queries of a chunk or a verify pass.
    attn = T == 1 ? decode_attention(ctx, q, k, v, mask, scale) : prompt_attention(ctx, q, k, v, mask, scale);
    if (attn == nullptr) {
      attn = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);  // [hd, H, T]
      ggml_prec_set_acc(attn, GGML_PREC_F32);
    }
  } else {
    attn = softmax_attention(ctx, ggml_cont(ctx, q), k, v, mask, scale);
  }
  attn = ggml_reshape_2d(ctx, attn, static_cast<int64_t>(p.n_heads) * p.head_dim, T);
  return finish(ctx, x, attn, w, p, false);
}

}  // namespace

ggml_tensor* product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
  return own_product(w, x) ? weight_product(ctx, w, x) : step_product(ctx, w, x);
}

void KvCache::reset() {
  if (buffer != nullptr) ggml_backend_buffer_free(buffer);
  if (ctx != nullptr) ggml_free(ctx);
  k = v = nullptr;
  ctx = nullptr;
  buffer = nullptr;
  n_ctx = 0;
  n_past = n_aux = 0;
  n_seq = 1;
}

void PackedWeights::reset() {
  if (buffer != nullptr) ggml_backend_buffer_free(buffer);
  if (ctx != nullptr) ggml_free(ctx);
  buffer = nullptr;
  ctx = nullptr;
}

bool kv_init(KvCache& cache, ggml_backend_t backend, int n_ctx, int n_kv_heads, int head_dim,
             int n_layers, int kv_type) {
  return kv_alloc(cache, backend, n_ctx, n_kv_heads, head_dim, n_layers, 1, kv_type, false);
}

bool kv_init_batched(KvCache& cache, ggml_backend_t backend, int n_ctx, int n_kv_heads,
                     int head_dim, int n_layers, int n_seq, int kv_type) {
  if (n_seq <= 1) return kv_init(cache, backend, n_ctx, n_kv_heads, head_dim, n_layers, kv_type);
  return kv_alloc(cache, backend, n_ctx, n_kv_heads, head_dim, n_layers, n_seq, kv_type, true);
}

int kv_capacity(int needed, int maximum) {
  if (maximum <= 0) return 0;
  int64_t cap;
  if (needed <= 1024) cap = 1024;
  else if (needed <= 2048) cap = 2048;
  else if (needed <= 4096) cap = 4096;
  else cap = (static_cast<int64_t>(needed) + 4095) / 4096 * 4096;  // may pass INT_MAX
  return static_cast<int>(std::min<int64_t>(cap, maximum));
}

void prefill_mask(ggml_fp16_t* buffer, int max_n_kv, int T_chunk, int n_past) {
  if (buffer == nullptr || max_n_kv <= 0 || T_chunk <= 0 || n_past < 0 ||
      static_cast<int64_t>(n_past) + T_chunk > max_n_kv) {
    log_printf(log_error, "causal_lm prefill mask: bad geometry (max_n_kv=%d T_chunk=%d n_past=%d)",
                      max_n_kv, T_chunk, n_past);
    return;
  }
  const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
  const ggml_fp16_t ninf = ggml_fp32_to_fp16(-INFINITY);
  for (int i = 0; i < T_chunk; ++i)
    for (int j = 0; j < max_n_kv; ++j)
      buffer[static_cast<size_t>(i) * max_n_kv + j] = j <= n_past + i ? zero : ninf;
}

int prefill_chunk_size() {
  const char* v = std::getenv("TRANSCRIBE_PREFILL_CHUNK");
  if (v == nullptr || v[0] == '\0') return kDefaultChunk;
  const long n = std::strtol(v, nullptr, 10);
  if (n >= 1 && n <= kMaxChunk) return static_cast<int>(n);
  log_printf(log_warn, "TRANSCRIBE_PREFILL_CHUNK=%s out of range (1..%d) \xE2\x80\x94 using %d", v,
                    kMaxChunk, kDefaultChunk);
  return kDefaultChunk;
}

ggml_tensor* block_prefill(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                           const LayerWeights& w, const BlockParams& p, const KvCache& cache,
                           int layer, int T, ggml_tensor* mask, ggml_tensor* positions,
                           uint64_t flags, int n_seq) {
  const int64_t G = static_cast<int64_t>(p.n_kv_heads) * p.head_dim;
  const int slot = static_cast<int>(flags >> 32);
  const size_t off = layer_offset(cache, layer, slot, n_seq, G);
  const size_t es = ggml_element_size(cache.k);
  ggml_tensor* k_rows = ggml_view_1d(ctx, cache.k, G * T, off);
  Qkv qkv = project(ctx, x, w, p, positions, T, 1, cache.k->type, k_rows);
  ggml_build_forward_expand(graph, qkv.k_in_cache ? qkv.k : ggml_cpy(ctx, qkv.k, k_rows));
  ggml_build_forward_expand(graph, ggml_cpy(ctx, qkv.v, ggml_view_1d(ctx, cache.v, G * T, off)));
  (void)es;
  ggml_tensor* k = cache_view(ctx, cache.k, p, T, off);
  ggml_tensor* v = cache_view(ctx, cache.v, p, T, off);
  ggml_tensor* q = ggml_permute(ctx, ggml_reshape_3d(ctx, qkv.q, p.head_dim, p.n_heads, T), 0, 2, 1, 3);
  // When only the last position's output is wanted, only its query attends (every key and
  // value is in the cache already), and the output projection takes its one column.
  int64_t Tq = T;
  if ((flags & 0x100u) != 0 && T > 1) {
    q = ggml_view_3d(ctx, q, p.head_dim, 1, p.n_heads, q->nb[1], q->nb[2], static_cast<size_t>(T - 1) * q->nb[1]);
    mask = ggml_view_2d(ctx, mask, mask->ne[0], 1, mask->nb[1], static_cast<size_t>(T - 1) * mask->nb[1]);
    x = ggml_cont(ctx, ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], static_cast<size_t>(T - 1) * x->nb[1]));
    Tq = 1;
  }
  const float scale = attention_scale(p);
  ggml_tensor* attn = nullptr;
  if ((flags & 1u) != 0) {
    attn = Tq == 1 ? decode_attention(ctx, q, k, v, mask, scale) : prompt_attention(ctx, q, k, v, mask, scale);
    if (attn == nullptr) {
      attn = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
      ggml_prec_set_acc(attn, GGML_PREC_F32);
    }
  } else {
    attn = softmax_attention(ctx, ggml_cont(ctx, q), k, v, mask, scale);
  }
  attn = ggml_reshape_2d(ctx, attn, static_cast<int64_t>(p.n_heads) * p.head_dim, Tq);
  return finish(ctx, x, attn, w, p, false);
}

ggml_tensor* block_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                        const LayerWeights& w, const BlockParams& p, const KvCache& cache,
                        int layer, int n_kv, ggml_tensor* mask, ggml_tensor* positions,
                        ggml_tensor* rows, int flash) {
  return rows_block(ctx, graph, x, w, p, cache, layer, 1, n_kv, mask, positions, rows, flash);
}

ggml_tensor* block_verify(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                          const LayerWeights& w, const BlockParams& p, const KvCache& cache,
                          int layer, int T_verify, int n_kv, ggml_tensor* mask,
                          ggml_tensor* positions, ggml_tensor* rows, int flash) {
  return rows_block(ctx, graph, x, w, p, cache, layer, T_verify, n_kv, mask, positions, rows, flash);
}

namespace {

// Batched bodies: B slots, T tokens each at `rows` [T, B]; flash attention over n_kv positions.
ggml_tensor* batched_block(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                           const LayerWeights& w, const BlockParams& p, const KvCache& cache,
                           int layer, int T, int n_kv, int B, ggml_tensor* mask,
                           ggml_tensor* positions, ggml_tensor* rows) {
  const int64_t G = static_cast<int64_t>(p.n_kv_heads) * p.head_dim;
  const int64_t d = x->ne[0];
  ggml_tensor* x3 = ggml_reshape_3d(ctx, x, d, T, B);
  Qkv qkv = project(ctx, x3, w, p, positions, T, B);
  const size_t es = ggml_element_size(cache.k);
  const size_t off = static_cast<size_t>(static_cast<int64_t>(B) * cache.n_ctx * layer * G) * es;
  for (auto [src, dst] : {std::pair{qkv.k, cache.k}, std::pair{qkv.v, cache.v}}) {
    ggml_tensor* view = ggml_view_3d(ctx, dst, G, cache.n_ctx, B, G * es, cache.n_ctx * G * es, off);
    ggml_build_forward_expand(graph, ggml_set_rows(ctx, view, ggml_reshape_3d(ctx, contiguous(ctx, src), G, T, B), rows));
  }
  auto kv_view = [&](ggml_tensor* t) {
    return ggml_view_4d(ctx, t, p.head_dim, n_kv, p.n_kv_heads, B, G * es, p.head_dim * es,
                        cache.n_ctx * G * es, off);
  };
  ggml_tensor* q = ggml_permute(ctx, qkv.q, 0, 2, 1, 3);  // [hd, T, H, B]
  const float scale = attention_scale(p);
  ggml_tensor* attn = ggml_flash_attn_ext(ctx, q, kv_view(cache.k), kv_view(cache.v), mask, scale, 0.0f, 0.0f);
  ggml_prec_set_acc(attn, GGML_PREC_F32);  // [hd, H, T, B]
  attn = ggml_reshape_2d(ctx, attn, static_cast<int64_t>(p.n_heads) * p.head_dim, static_cast<int64_t>(T) * B);
  ggml_tensor* out = finish(ctx, ggml_reshape_2d(ctx, x3, d, static_cast<int64_t>(T) * B), attn, w, p, false);
  return T == 1 ? out : ggml_reshape_3d(ctx, out, d, T, B);
}

}  // namespace

ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                const LayerWeights& w, const BlockParams& p,
                                const KvCache& cache, int layer, int n_kv, int B,
                                ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows,
                                int flash) {
  if ((flash & 0xFF) == 0) {
    log_printf(log_error, "causal_lm block_step_batched: non-flash path unsupported");
    return nullptr;
  }
  return batched_block(ctx, graph, x, w, p, cache, layer, 1, n_kv, B, mask, positions, rows);
}

ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                   const LayerWeights& w, const BlockParams& p,
                                   const KvCache& cache, int layer, int T, int B,
                                   ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows,
                                   int flash) {
  if ((flash & 0xFF) == 0) {
    log_printf(log_error, "causal_lm block_prefill_batched: non-flash unsupported");
    return nullptr;
  }
  return batched_block(ctx, graph, x, w, p, cache, layer, T, T, B, mask, positions, rows);
}

bool pack_gate_up(ggml_backend_t backend, int hidden, int intermediate,
                  const std::vector<GateUpEntry>& entries, PackedWeights& packed,
                  const char* name) {
  if (backend == nullptr || hidden <= 0 || intermediate <= 0 || entries.empty()) {
    log_printf(log_error, "%s: pack_gate_up invalid args (hidden=%d intermediate=%d n=%zu)", name,
                      hidden, intermediate, entries.size());
    return false;
  }
  packed.reset();
  ggml_init_params params{1024 + entries.size() * ggml_tensor_overhead(), nullptr, true};
  packed.ctx = ggml_init(params);
  if (packed.ctx == nullptr) {
    log_printf(log_error, "%s: pack_gate_up ggml_init failed", name);
    return false;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const GateUpEntry& e = entries[i];
    if (e.gate == nullptr || e.up == nullptr || e.packed == nullptr) {
      log_printf(log_error, "%s: pack_gate_up entry %zu has null member", name, i);
      return false;
    }
    if (e.gate->type != e.up->type) {
      log_printf(log_error, "%s: pack_gate_up entry %zu gate/up type mismatch (%d vs %d)", name, i,
                        static_cast<int>(e.gate->type), static_cast<int>(e.up->type));
      return false;
    }
    ggml_tensor* t = ggml_new_tensor_2d(packed.ctx, e.gate->type, hidden, 2LL * intermediate);
    if (t == nullptr) {
      log_printf(log_error, "%s: pack_gate_up new_tensor_2d failed at %zu", name, i);
      return false;
    }
    *e.packed = t;
  }
  // Where every gate lies right before its up in one buffer (the loader places them so), each
  // pair is its packed matrix as it stands: no copy, and nothing held twice.
  const bool in_place = std::all_of(entries.begin(), entries.end(), [](const GateUpEntry& e) {
    return e.gate->buffer != nullptr && e.gate->buffer == e.up->buffer && e.gate->data != nullptr &&
           ggml_is_contiguous(e.gate) && ggml_is_contiguous(e.up) && e.gate->view_src == nullptr &&
           e.up->view_src == nullptr &&
           static_cast<const char*>(e.up->data) == static_cast<const char*>(e.gate->data) + ggml_nbytes(e.gate) &&
           ggml_nbytes(e.gate) + ggml_nbytes(e.up) == ggml_nbytes(*e.packed) &&
           ggml_backend_buffer_get_alloc_size(e.gate->buffer, *e.packed) == ggml_nbytes(*e.packed);
  });
  if (in_place) {
    for (const GateUpEntry& e : entries)
      if (ggml_backend_tensor_alloc(e.gate->buffer, *e.packed, e.gate->data) != GGML_STATUS_SUCCESS) {
        log_printf(log_error, "%s: pack_gate_up could not place a pair in place", name);
        return false;
      }
    return true;
  }
  packed.buffer = ggml_backend_alloc_ctx_tensors(packed.ctx, backend);
  if (packed.buffer == nullptr) {
    log_printf(log_error, "%s: pack_gate_up backend buffer alloc failed", name);
    return false;
  }
  ggml_backend_buffer_set_usage(packed.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  std::vector<uint8_t> host;
  for (const GateUpEntry& e : entries) {
    const size_t g = ggml_nbytes(e.gate), u = ggml_nbytes(e.up), total = ggml_nbytes(*e.packed);
    if (g + u != total) {
      log_printf(log_error, "%s: pack_gate_up size mismatch (%zu vs %zu + %zu)", name, total, g, u);
      return false;
    }
    host.resize(std::max({host.size(), g, u}));
    ggml_backend_tensor_get(e.gate, host.data(), 0, g);
    ggml_backend_tensor_set(*e.packed, host.data(), 0, g);
    ggml_backend_tensor_get(e.up, host.data(), 0, u);
    ggml_backend_tensor_set(*e.packed, host.data(), g, u);
  }
  return true;
}

int32_t generate_batched(const AbortHook& abort, ggml_backend_sched_t sched, const BatchIo& io,
                         int n, int max_n_kv, int32_t eos, int max_new_tokens,
                         const BatchState& state, std::vector<std::vector<int32_t>>& outputs,
                         GenerateStats* stats, std::vector<uint8_t>* stopped) {
  const size_t N = n > 0 ? static_cast<size_t>(n) : 0;
  auto refuse = [&](const char* why) {
    log_printf(log_error, "causal_lm generate_batched: %s", why);
    return status::invalid_argument;
  };
  if (n < 1 || max_n_kv < 1 || sched == nullptr || io.graph == nullptr || io.tokens == nullptr ||
      io.positions == nullptr || io.rows == nullptr || io.mask == nullptr || io.next_tokens == nullptr)
    return refuse("missing graph, inputs or sequences");
  if (state.active.size() < N || state.tokens.size() < N || state.positions.size() < N)
    return refuse("state holds fewer than n sequences");
  if (ggml_nelements(io.tokens) != n || ggml_nelements(io.positions) != n ||
      ggml_nelements(io.rows) != n || ggml_nelements(io.next_tokens) != n ||
      ggml_nelements(io.mask) != static_cast<int64_t>(n) * max_n_kv || io.mask->type != GGML_TYPE_F16)
    return refuse("graph inputs do not match n and max_n_kv");

  std::vector<int32_t> tokens(state.tokens.begin(), state.tokens.begin() + n);
  std::vector<int32_t> pos(state.positions.begin(), state.positions.begin() + n);
  std::vector<uint8_t> finished(N);
  for (size_t i = 0; i < N; ++i) {
    finished[i] = !state.active[i] || tokens[i] == eos;
    // A running sequence must start inside the cache: its first step writes row pos.
    if (!finished[i] && (pos[i] < 0 || pos[i] >= max_n_kv))
      return refuse("a running sequence starts outside the cache");
  }
  if (outputs.size() < N) outputs.resize(N);

  const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
  std::vector<ggml_fp16_t> mask(N * max_n_kv, ggml_fp32_to_fp16(-INFINITY));
  for (size_t i = 0; i < N; ++i)
    if (state.active[i] && pos[i] >= 0)
      for (int j = 0; j <= std::min(pos[i], max_n_kv - 1); ++j) mask[i * max_n_kv + j] = zero;

  std::vector<int64_t> rows(N);
  std::vector<int32_t> next(N);
  int32_t evaluations = 0;
  const auto t0 = std::chrono::steady_clock::now();
  bool all_done;
  do {
    if (abort.callback != nullptr && abort.callback(abort.user)) {
      if (abort.aborted != nullptr) *abort.aborted = true;
      return status::aborted;
    }
    // Finished sequences are still computed; their rows stay inside the cache.
    for (size_t i = 0; i < N; ++i) rows[i] = std::clamp<int64_t>(pos[i], 0, max_n_kv - 1);
    ggml_backend_tensor_set(io.tokens, tokens.data(), 0, N * sizeof(int32_t));
    ggml_backend_tensor_set(io.positions, pos.data(), 0, N * sizeof(int32_t));
    ggml_backend_tensor_set(io.rows, rows.data(), 0, N * sizeof(int64_t));
    ggml_backend_tensor_set(io.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (ggml_backend_sched_graph_compute(sched, io.graph) != GGML_STATUS_SUCCESS)
      return status::gguf_load_error;
    ggml_backend_tensor_get(io.next_tokens, next.data(), 0, N * sizeof(int32_t));
    ++evaluations;
    all_done = true;
    for (size_t i = 0; i < N; ++i) {
      if (finished[i]) continue;
      const int32_t t = next[i];
      tokens[i] = t;
      outputs[i].push_back(t);
      const int32_t p1 = pos[i] + 1;
      pos[i] = p1;
      if (p1 < max_n_kv) mask[i * max_n_kv + p1] = zero;
      const bool go_on = t != eos && p1 < max_n_kv &&
                         outputs[i].size() < static_cast<size_t>(std::max(max_new_tokens, 0));
      finished[i] = !go_on;
      if (go_on) all_done = false;
    }
  } while (!all_done);
  if (stats != nullptr) {
    stats->evaluations = evaluations;
    stats->elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - t0).count();
  }
  if (stopped != nullptr) {
    stopped->assign(N, 0);
    for (size_t i = 0; i < N; ++i)
      (*stopped)[i] = state.active[i] && tokens[i] != eos ? 1 : 0;
  }
  return status::ok;
}

}  // namespace transcribe::causal_lm
