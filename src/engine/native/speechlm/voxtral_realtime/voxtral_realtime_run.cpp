// voxtral_realtime graphs and one-shot runs: the clip padded with n_left tokens of silence
// before it and its rounding plus n_delay + 11 after, the causal encoder over the whole clip,
// a prefill over the prompt of a begin token and streaming pads, then one decoder position
// per audio token, plainly or speculatively (proposals copied from the history, checked
// several at a time by the verify graph).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "engine/native/blocks/conv_helpers.hpp"
#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/blocks/q8_0_product.hpp"
#include "engine/native/core/dump_taps.hpp"
#include "engine/native/core/family_support.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/core/threads.hpp"
#include "engine/native/speechlm/voxtral_realtime/voxtral_realtime.hpp"

namespace transcribe::voxtral_realtime {

using namespace family;

namespace detail {

ggml_tensor* input(ggml_context* ctx, ggml_type type, int64_t ne0, int64_t ne1, const char* name) {
  ggml_tensor* t = ne1 > 0 ? ggml_new_tensor_2d(ctx, type, ne0, ne1) : ggml_new_tensor_1d(ctx, type, ne0);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

ggml_tensor* rope(ggml_context* ctx, ggml_tensor* t, ggml_tensor* pos, const HParams& hp) {
  return ggml_rope_ext(ctx, t, pos, nullptr, hp.enc_head_dim, GGML_ROPE_TYPE_NEOX, hp.enc_max_pos, hp.enc_rope_theta,
                       1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

// One encoder layer over x [d, T]. With a cache, the rotated keys and the values are written
// to slots write_slot.. of the layer and the attention reads slots read_start..+read_len.
ggml_tensor* encoder_layer(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const EncoderLayer& L,
                           const HParams& hp, ggml_tensor* positions, ggml_tensor* mask, bool flash,
                           const causal_lm::KvCache* cache, int layer, int32_t write_slot, int32_t read_start,
                           int32_t read_len) {
  const int64_t T = x->ne[1], hd = hp.enc_head_dim, H = hp.enc_n_heads, Q = hd * H;
  ggml_tensor* y =
      quantised_input(ctx, ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_eps), L.norm_attn), {L.q_w, L.k_w, L.v_w});
  ggml_tensor* q = ggml_reshape_3d(ctx, weight_product(ctx, L.q_w, y, L.q_b), hd, H, T);
  ggml_tensor* k = ggml_reshape_3d(ctx, weight_product(ctx, L.k_w, y), hd, H, T);
  ggml_tensor* v = ggml_reshape_3d(ctx, weight_product(ctx, L.v_w, y, L.v_b), hd, H, T);
  q = rope(ctx, q, positions, hp);
  k = rope(ctx, k, positions, hp);
  ggml_tensor *k3, *v3;
  if (cache != nullptr) {
    const size_t es = ggml_element_size(cache->k);
    const size_t base = static_cast<size_t>(layer) * static_cast<size_t>(cache->n_ctx) * static_cast<size_t>(Q) * es;
    const size_t w_off = base + static_cast<size_t>(write_slot) * static_cast<size_t>(Q) * es;
    ggml_build_forward_expand(graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache->k, Q * T, w_off)));
    ggml_build_forward_expand(graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache->v, Q * T, w_off)));
    const size_t r_off = base + static_cast<size_t>(read_start) * static_cast<size_t>(Q) * es;
    k3 = ggml_view_3d(ctx, cache->k, hd, read_len, H, Q * es, hd * es, r_off);
    v3 = ggml_view_3d(ctx, cache->v, hd, read_len, H, Q * es, hd * es, r_off);
  } else {
    k3 = ggml_permute(ctx, k, 0, 2, 1, 3);
    v3 = ggml_permute(ctx, v, 0, 2, 1, 3);
  }
  ggml_tensor* q3 = ggml_permute(ctx, q, 0, 2, 1, 3);
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* attn;
  if (flash) {
    attn = ggml_flash_attn_ext(ctx, q3, ggml_cast(ctx, k3, GGML_TYPE_F16), ggml_cast(ctx, v3, GGML_TYPE_F16), mask,
                               scale, 0.0f, 0.0f);
    ggml_prec_set_acc(attn, GGML_PREC_F32);
    attn = ggml_reshape_2d(ctx, attn, Q, T);
  } else {
    ggml_tensor* scores = ggml_mul_mat(ctx, ggml_cont(ctx, k3), ggml_cont(ctx, q3));
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v3, 1, 0, 2, 3));
    attn = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, probs), 0, 2, 1, 3)), Q, T);
  }
  x = residual_product(ctx, L.out_w, attn, L.out_b, x);
  y = quantised_input(ctx, ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_eps), L.norm_ffn), {L.gate, L.up});
  ggml_tensor* g = ggml_mul(ctx, ggml_silu(ctx, weight_product(ctx, L.gate, y)), weight_product(ctx, L.up, y));
  return residual_product(ctx, L.down, g, L.down_b, x);
}

// Final norm and projector over the first n_tok * k frames of x [d, T].
ggml_tensor* project(ggml_context* ctx, ggml_tensor* x, const Weights& w, const HParams& hp, int64_t n_tok,
                     ggml_tensor** enc_out) {
  const int64_t d = hp.enc_d_model, k = hp.downsample_factor;
  x = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_eps), w.final_norm);
  if (enc_out != nullptr) *enc_out = x;
  x = ggml_cont(ctx, ggml_view_2d(ctx, x, d, n_tok * k, x->nb[1], 0));
  x = ggml_reshape_2d(ctx, x, d * k, n_tok);
  return weight_product(ctx, w.proj_linear_2, ggml_gelu_erf(ctx, weight_product(ctx, w.proj_linear_1, x)));
}

// One encoder layer over B clips at once, x [d, T, B]; the positions [T] and the mask [T, T]
// are the same for every clip.
ggml_tensor* encoder_layer_batched(ggml_context* ctx, ggml_tensor* x, const EncoderLayer& L, const HParams& hp,
                                   ggml_tensor* positions, ggml_tensor* mask, bool flash) {
  const int64_t T = x->ne[1], B = x->ne[2], hd = hp.enc_head_dim, H = hp.enc_n_heads, Q = hd * H;
  ggml_tensor* y =
      quantised_input(ctx, ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_eps), L.norm_attn), {L.q_w, L.k_w, L.v_w});
  ggml_tensor* q = ggml_reshape_4d(ctx, weight_product(ctx, L.q_w, y, L.q_b), hd, H, T, B);
  ggml_tensor* k = ggml_reshape_4d(ctx, weight_product(ctx, L.k_w, y), hd, H, T, B);
  ggml_tensor* v = ggml_reshape_4d(ctx, weight_product(ctx, L.v_w, y, L.v_b), hd, H, T, B);
  q = rope(ctx, q, positions, hp);
  k = rope(ctx, k, positions, hp);
  ggml_tensor* q3 = ggml_permute(ctx, q, 0, 2, 1, 3);  // [hd, T, H, B]
  ggml_tensor* k3 = ggml_permute(ctx, k, 0, 2, 1, 3);
  ggml_tensor* v3 = ggml_permute(ctx, v, 0, 2, 1, 3);
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* attn;
  if (flash) {
    attn = ggml_flash_attn_ext(ctx, q3, ggml_cast(ctx, k3, GGML_TYPE_F16), ggml_cast(ctx, v3, GGML_TYPE_F16), mask,
                               scale, 0.0f, 0.0f);
    ggml_prec_set_acc(attn, GGML_PREC_F32);  // [hd, H, T, B]
    attn = ggml_reshape_3d(ctx, attn, Q, T, B);
  } else {
    ggml_tensor* scores = ggml_mul_mat(ctx, ggml_cont(ctx, k3), ggml_cont(ctx, q3));  // [T, T, H, B]
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v3, 1, 0, 2, 3));
    attn = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, probs), 0, 2, 1, 3)), Q, T, B);
  }
  x = residual_product(ctx, L.out_w, attn, L.out_b, x);
  y = quantised_input(ctx, ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_eps), L.norm_ffn), {L.gate, L.up});
  ggml_tensor* g = ggml_mul(ctx, ggml_silu(ctx, weight_product(ctx, L.gate, y)), weight_product(ctx, L.up, y));
  return residual_product(ctx, L.down, g, L.down_b, x);
}

// Final norm and projector of each clip of x [d, T, B] over its first n_tok * k frames.
ggml_tensor* project_batched(ggml_context* ctx, ggml_tensor* x, const Weights& w, const HParams& hp, int64_t n_tok) {
  const int64_t d = hp.enc_d_model, k = hp.downsample_factor, B = x->ne[2];
  x = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_eps), w.final_norm);
  x = ggml_cont(ctx, ggml_view_3d(ctx, x, d, n_tok * k, B, x->nb[1], x->nb[2], 0));
  x = ggml_reshape_3d(ctx, x, d * k, n_tok, B);
  return weight_product(ctx, w.proj_linear_2, ggml_gelu_erf(ctx, weight_product(ctx, w.proj_linear_1, x)));
}

ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x, int stride) {
  ggml_tensor* y = conv1d_im2col(ctx, w, x, stride, 0, 1);
  return ggml_gelu_erf(ctx, ggml_add(ctx, y, ggml_reshape_2d(ctx, b, 1, b->ne[0])));
}

}  // namespace detail

using namespace detail;

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t n_mel, bool flash) {
  EncoderGraph g;
  if (ctx == nullptr || n_mel <= 4) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder: invalid n_mel_frames=%d", n_mel);
    return g;
  }
  const int32_t T = (n_mel - 2) / 2 + 1, n_tok = T / hp.downsample_factor;
  if (n_tok < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder: T_enc=%d too small", T);
    return g;
  }
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 8192, false);
  if (graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder: ggml_new_graph_custom failed");
    return g;
  }
  g.mel_in = input(ctx, GGML_TYPE_F32, hp.num_mel_bins, n_mel, "enc.mel.in");
  g.positions = input(ctx, GGML_TYPE_I32, T, 0, "enc.positions");
  g.mask = input(ctx, GGML_TYPE_F16, T, T, "enc.attn_mask");
  ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, g.mel_in));  // [n_mel, M]
  x = conv_gelu(ctx, w.conv0_w, w.conv0_b, ggml_pad_ext(ctx, x, 2, 0, 0, 0, 0, 0, 0, 0), 1);
  x = conv_gelu(ctx, w.conv1_w, w.conv1_b, ggml_pad_ext(ctx, x, 1, 0, 0, 0, 0, 0, 0, 0), 2);
  x = set_tensor_name(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.embedder.out");  // [d, T]
  for (size_t l = 0; l < w.enc.size(); ++l) {
    x = encoder_layer(ctx, graph, x, w.enc[l], hp, g.positions, g.mask, flash, nullptr, 0, 0, 0, 0);
    set_tensor_name(x, ("enc.block." + std::to_string(l) + ".out").c_str());
  }
  ggml_tensor* enc = nullptr;
  g.out = set_tensor_name(project(ctx, x, w, hp, n_tok, &enc), "proj.out");
  set_tensor_name(enc, "enc.out");
  ggml_set_output(g.out);
  ggml_build_forward_expand(graph, g.out);
  g.T_enc = T;
  g.n_tok = n_tok;
  g.graph = graph;
  return g;
}

EmbedderChunkGraph build_embedder_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t n_new) {
  EmbedderChunkGraph g;
  if (ctx == nullptr || n_new < 2 || n_new % 2 != 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral_realtime embedder chunk: invalid n_new_mel=%d", n_new);
    return g;
  }
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 2048, false);
  if (graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral_realtime embedder chunk: graph alloc failed");
    return g;
  }
  const int64_t M = hp.num_mel_bins, d = hp.enc_d_model;
  g.mel_in = input(ctx, GGML_TYPE_F32, M, n_new, "enc.mel.chunk.in");
  g.conv0_cache = input(ctx, GGML_TYPE_F32, M, 2, "enc.conv0.cache");
  g.conv1_cache = input(ctx, GGML_TYPE_F32, d, 1, "enc.conv1.cache");
  ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, ggml_concat(ctx, g.conv0_cache, g.mel_in, 1)));  // [2 + n, M]
  ggml_tensor* c0 = conv_gelu(ctx, w.conv0_w, w.conv0_b, x, 1);                                       // [n, d]
  g.conv1_next = set_tensor_name(ggml_cont(ctx, ggml_transpose(ctx, ggml_view_2d(ctx, c0, 1, d, c0->nb[1],
                                                                                  (n_new - 1) * c0->nb[0]))),
                                 "enc.conv1.cache.next");  // [d, 1]
  ggml_tensor* x1 = ggml_concat(ctx, ggml_cont(ctx, ggml_transpose(ctx, g.conv1_cache)), c0, 0);  // [1 + n, d]
  g.out = set_tensor_name(ggml_cont(ctx, ggml_transpose(ctx, conv_gelu(ctx, w.conv1_w, w.conv1_b, x1, 2))),
                          "enc.embedder.chunk.out");
  ggml_set_output(g.out);
  ggml_set_output(g.conv1_next);
  ggml_build_forward_expand(graph, g.out);
  ggml_build_forward_expand(graph, g.conv1_next);
  g.graph = graph;
  return g;
}

EncoderChunkGraph build_encoder_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                            const causal_lm::KvCache& cache, int32_t n_new, int32_t write_slot,
                                            int32_t read_start, int32_t read_len, bool flash) {
  EncoderChunkGraph g;
  if (ctx == nullptr || n_new < 1 || read_len < 1 || write_slot < 0 || read_start < 0 ||
      n_new % hp.downsample_factor != 0 || cache.k == nullptr ||
      cache.n_ctx < static_cast<int64_t>(read_start) + read_len || cache.n_ctx < static_cast<int64_t>(write_slot) + n_new) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "voxtral_realtime enc-chunk: invalid arg (n_new=%d write_slot=%d read_start=%d read_len=%d n_ctx=%d)",
               n_new, write_slot, read_start, read_len, cache.n_ctx);
    return g;
  }
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 8192, false);
  if (graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral_realtime enc-chunk: graph alloc failed");
    return g;
  }
  g.embed_in = input(ctx, GGML_TYPE_F32, hp.enc_d_model, n_new, "enc.chunk.embed_in");
  g.positions = input(ctx, GGML_TYPE_I32, n_new, 0, "enc.chunk.positions");
  g.mask = input(ctx, GGML_TYPE_F16, read_len, n_new, "enc.chunk.mask");
  ggml_tensor* x = g.embed_in;
  for (size_t l = 0; l < w.enc.size(); ++l)
    x = encoder_layer(ctx, graph, x, w.enc[l], hp, g.positions, g.mask, flash, &cache, static_cast<int>(l), write_slot,
                      read_start, read_len);
  ggml_tensor* enc = nullptr;
  g.out = set_tensor_name(project(ctx, x, w, hp, n_new / hp.downsample_factor, &enc), "enc.chunk.proj_out");
  set_tensor_name(enc, "enc.chunk.enc_out");
  ggml_set_output(g.out);
  ggml_build_forward_expand(graph, g.out);
  g.graph = graph;
  return g;
}

VerifyGraph build_verify_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const causal_lm::KvCache& cache,
                               const std::vector<causal_lm::LayerWeights>& layers, int32_t T_v, int32_t max_n_kv,
                               bool flash) {
  VerifyGraph g;
  if (ctx == nullptr || T_v < 1 || max_n_kv < 1 || cache.k == nullptr || cache.n_ctx < max_n_kv) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral_realtime verify: invalid arg (T_verify=%d max_n_kv=%d)", T_v, max_n_kv);
    return g;
  }
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 8192, false);
  if (graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral_realtime verify: graph alloc failed");
    return g;
  }
  const speechlm::DecoderShape& d = hp.dec;
  g.ids = input(ctx, GGML_TYPE_I32, T_v, 0, "verify.input_ids");
  g.audio = input(ctx, GGML_TYPE_F32, d.hidden, T_v, "verify.audio");
  g.positions = input(ctx, GGML_TYPE_I32, T_v, 0, "verify.positions");
  g.kv_idx = input(ctx, GGML_TYPE_I64, T_v, 0, "verify.kv_idx");
  g.mask = input(ctx, GGML_TYPE_F16, max_n_kv, T_v, "verify.mask");
  ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w.dec.token_embd, g.ids), g.audio);
  const causal_lm::BlockParams bp = speechlm::block_params(d);
  for (size_t l = 0; l < layers.size(); ++l)
    x = causal_lm::block_verify(ctx, graph, x, layers[l], bp, cache, static_cast<int>(l), T_v, max_n_kv, g.mask,
                                g.positions, g.kv_idx, flash ? 1 : 0);
  x = ggml_mul(ctx, ggml_rms_norm(ctx, x, d.rms_eps), w.dec.output_norm);
  g.logits = set_tensor_name(causal_lm::product(ctx, w.dec.token_embd, x), "verify.logits");  // [V, T_v]
  g.argmax = set_tensor_name(ggml_argmax(ctx, g.logits), "verify.argmax");
  ggml_set_output(g.logits);
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  g.graph = graph;
  return g;
}

BatchedEncoderGraph build_encoder_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t n_mel,
                                                int32_t B, bool flash) {
  BatchedEncoderGraph g;
  if (ctx == nullptr || n_mel <= 4 || B < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder(batched): invalid arg (n_mel_frames=%d, n_batch=%d)", n_mel,
               B);
    return g;
  }
  const int32_t T = (n_mel - 2) / 2 + 1, n_tok = T / hp.downsample_factor;
  if (n_tok < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder(batched): T_enc=%d too small", T);
    return g;
  }
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 8192, false);
  if (graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder(batched): ggml_new_graph_custom failed");
    return g;
  }
  g.mel_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.num_mel_bins, n_mel, B);
  ggml_set_name(g.mel_in, "enc.mel.in.batched");
  ggml_set_input(g.mel_in);
  g.positions = input(ctx, GGML_TYPE_I32, T, 0, "enc.positions.batched");
  g.mask = input(ctx, GGML_TYPE_F16, T, T, "enc.attn_mask.batched");
  ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, g.mel_in));  // [n_mel, M, B]
  x = conv_gelu(ctx, w.conv0_w, w.conv0_b, ggml_pad_ext(ctx, x, 2, 0, 0, 0, 0, 0, 0, 0), 1);
  x = conv_gelu(ctx, w.conv1_w, w.conv1_b, ggml_pad_ext(ctx, x, 1, 0, 0, 0, 0, 0, 0, 0), 2);
  x = ggml_cont(ctx, ggml_transpose(ctx, x));  // [d, T, B]
  for (const EncoderLayer& L : w.enc) x = encoder_layer_batched(ctx, x, L, hp, g.positions, g.mask, flash);
  g.out = set_tensor_name(project_batched(ctx, x, w, hp, n_tok), "proj.out.batched");
  ggml_set_output(g.out);
  ggml_build_forward_expand(graph, g.out);
  g.T_enc = T;
  g.n_tok = n_tok;
  g.B = B;
  g.graph = graph;
  return g;
}

namespace {

bool batched_cache_fits(const causal_lm::KvCache& cache, int32_t B, int32_t n) {
  return cache.k != nullptr && cache.n_seq == B && cache.n_ctx >= n;
}

// The final norm, the tied head and the argmax over x [h, B].
void head_batched(ggml_context* ctx, const Weights& w, const HParams& hp, ggml_tensor* x, ggml_tensor*& logits,
                  ggml_tensor*& argmax) {
  x = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec.rms_eps), w.dec.output_norm);
  logits = causal_lm::product(ctx, w.dec.token_embd, x);  // [V, B]
  argmax = ggml_argmax(ctx, logits);
  ggml_set_output(logits);
  ggml_set_output(argmax);
}

}  // namespace

BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                const causal_lm::KvCache& cache,
                                                const std::vector<causal_lm::LayerWeights>& layers, int32_t T,
                                                int32_t B, bool flash) {
  BatchedPrefillGraph g;
  if (!flash || ctx == nullptr || T < 1 || B < 1 || !batched_cache_fits(cache, B, T)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral_realtime prefill(batched): invalid arg (T_prompt=%d, n_batch=%d)", T, B);
    return g;
  }
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 16384, false);
  if (graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral_realtime prefill(batched): graph alloc failed");
    return g;
  }
  const int64_t h = hp.dec.hidden;
  g.ids = input(ctx, GGML_TYPE_I32, T, B, "dec.batched.input_ids");
  g.audio = input(ctx, GGML_TYPE_F32, h, static_cast<int64_t>(T) * B, "dec.batched.audio_dense");
  g.positions = input(ctx, GGML_TYPE_I32, static_cast<int64_t>(T) * B, 0, "dec.batched.positions");
  g.mask = input(ctx, GGML_TYPE_F16, T, T, "dec.batched.mask");
  g.kv_idx = input(ctx, GGML_TYPE_I64, T, B, "dec.batched.kv_idx");
  g.last_idx = input(ctx, GGML_TYPE_I32, 1, B, "dec.batched.last_idx");
  ggml_tensor* x = ggml_get_rows(ctx, w.dec.token_embd, ggml_reshape_1d(ctx, g.ids, static_cast<int64_t>(T) * B));
  x = ggml_reshape_3d(ctx, ggml_add(ctx, x, g.audio), h, T, B);
  const causal_lm::BlockParams bp = speechlm::block_params(hp.dec);
  for (size_t l = 0; l < layers.size(); ++l) {
    x = causal_lm::block_prefill_batched(ctx, graph, x, layers[l], bp, cache, static_cast<int>(l), T, B, g.mask,
                                         g.positions, g.kv_idx, 1);
    if (x == nullptr) return BatchedPrefillGraph{};
  }
  x = ggml_reshape_2d(ctx, ggml_get_rows(ctx, ggml_reshape_3d(ctx, x, h, T, B), g.last_idx), h, B);
  head_batched(ctx, w, hp, x, g.logits, g.argmax);
  set_tensor_name(g.argmax, "dec.batched.argmax");
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.T = T;
  g.B = B;
  g.graph = graph;
  return g;
}

BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                          const causal_lm::KvCache& cache,
                                          const std::vector<causal_lm::LayerWeights>& layers, int32_t max_n_kv,
                                          int32_t B, bool flash) {
  BatchedStepGraph g;
  if (!flash || ctx == nullptr || max_n_kv < 1 || B < 1 || !batched_cache_fits(cache, B, max_n_kv)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral_realtime step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", max_n_kv, B);
    return g;
  }
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 8192, false);
  if (graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral_realtime step(batched): graph alloc failed");
    return g;
  }
  const int64_t h = hp.dec.hidden;
  g.ids = input(ctx, GGML_TYPE_I32, B, 0, "step.batched.input_ids");
  g.audio = input(ctx, GGML_TYPE_F32, h, B, "step.batched.audio_in");
  g.positions = input(ctx, GGML_TYPE_I32, B, 0, "step.batched.position");
  g.kv_idx = input(ctx, GGML_TYPE_I64, 1, B, "step.batched.kv_idx");
  g.mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, B);
  ggml_set_name(g.mask, "step.batched.mask");
  ggml_set_input(g.mask);
  ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w.dec.token_embd, g.ids), g.audio);  // [h, B]
  const causal_lm::BlockParams bp = speechlm::block_params(hp.dec);
  for (size_t l = 0; l < layers.size(); ++l) {
    x = causal_lm::block_step_batched(ctx, graph, x, layers[l], bp, cache, static_cast<int>(l), max_n_kv, B, g.mask,
                                      g.positions, g.kv_idx, 1);
    if (x == nullptr) return BatchedStepGraph{};
  }
  head_batched(ctx, w, hp, x, g.logits, g.argmax);
  set_tensor_name(g.argmax, "step.batched.argmax");
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.max_n_kv = max_n_kv;
  g.B = B;
  g.graph = graph;
  return g;
}

std::string tokens_to_text(const Model& m, const std::vector<int32_t>& tokens) {
  std::vector<int32_t> kept;
  for (int32_t t : tokens)
    if (!m.tok.is_control(t)) kept.push_back(t);
  return speechlm::trim_space(m.tok.decode(kept));
}

int32_t spec_count(const transcribe_run_params* p) {
  if (p == nullptr || p->struct_size <= 67) return 1;
  const int32_t v = p->arch_param;
  if (v == 0) return 0;
  return std::min(std::max(v, 1), 8);
}

bool computed(ggml_backend_sched_t sched, ggml_cgraph* g, const char* failure) {
  if (ggml_backend_sched_graph_compute(sched, g) == GGML_STATUS_SUCCESS) return true;
  log_printf(TRANSCRIBE_LOG_ERROR, "%s", failure);
  return false;
}

namespace {

// The decoder's taps have no single graph in a run that decodes step by step: the prompt and
// the text (cut or padded with token 11 to one token per audio vector) go through the
// decoder once more, every position's logits kept, and the prompt's last row and the eighth
// generated position's row stand for the prefill's and the eighth step's logits.
transcribe_status teacher_forced_dumps(Session& s, const Model& m, const std::vector<int32_t>& prompt,
                                       const std::vector<int32_t>& generated, int32_t n_audio) {
  std::vector<int32_t> ids = prompt;
  ids.insert(ids.end(), generated.begin(), generated.end());
  ids.resize(static_cast<size_t>(n_audio), 11);
  const HParams& hp = m.hp;
  const int64_t H = hp.dec.hidden;
  ggml_backend_buffer_clear(s.kv.buffer, 0);
  if (!speechlm::new_context(s.compute_ctx, 256u << 20, kNoContext)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const auto layers = ada_layers(s.compute_ctx, s, m);
  speechlm::PrefillSpec ps;
  ps.T = n_audio;
  ps.injection = speechlm::Injection::add;
  ps.flash = s.dec_flash;
  ps.last_only = false;
  ps.all_logits = true;
  ps.layers = &layers;
  const speechlm::PrefillGraph pg = speechlm::build_prefill_graph(s.compute_ctx, m.w.dec, hp.dec, s.kv, ps, "voxtral_realtime");
  if (pg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  const DumpTaps taps = speechlm::prefill_taps(ps, static_cast<int32_t>(layers.size()), "dec");
  mark_dump_taps(pg.graph, taps);
  if (!speechlm::alloc_graph(s.sched, pg.graph, "voxtral_realtime run: tail-forward graph allocation failed \xE2\x80\x94 out of memory."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_backend_tensor_set(pg.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  ggml_backend_tensor_set(pg.audio, s.audio.data(), 0, static_cast<size_t>(n_audio * H) * sizeof(float));
  std::vector<int32_t> pos(static_cast<size_t>(n_audio));
  for (int32_t i = 0; i < n_audio; ++i) pos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
  const auto mask = speechlm::causal_mask(n_audio, n_audio, 0);
  ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  apply_thread_count(s.sched, s.n_threads);
  if (!computed(s.sched, pg.graph, "voxtral_realtime run: teacher-forced dump compute failed")) return TRANSCRIBE_ERR_GGUF_LOAD;
  write_dump_taps(pg.graph, taps);
  const std::vector<float> logits = speechlm::read_f32(pg.logits);
  const int64_t V = hp.dec.vocab, T_prompt = static_cast<int64_t>(prompt.size());
  const int64_t shape[1] = {V};
  dump_host_f32("dec.logits_raw", logits.data() + (T_prompt - 1) * V, V, shape, 1, "dec");
  if (T_prompt + 7 < n_audio) dump_host_f32("dec.logits_raw.gen8", logits.data() + (T_prompt + 7) * V, V, shape, 1, "dec");
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status transcribe_clip(Session& s, const Model& m, const float* pcm, int32_t n, int32_t n_delay, bool dumps,
                                  int32_t n_spec, std::string& text, std::string& raw) {
  if (!m.frontend) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run: model has no MelFrontend");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const HParams& hp = m.hp;
  const int64_t spt = hp.samples_per_token();
  const int64_t n_tok_total = (n + spt - 1) / spt + m.n_left + n_delay + 11;
  // The clip's audio tokens are known from its length: one beyond the decoder's position cap
  // is refused before the features, the encoder or the cache take any memory.
  if (n_tok_total - 1 > hp.dec.max_pos) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "voxtral_realtime run: clip needs %lld positions > model max %d (dec_max_position, ~2.9 h). See "
               "transcribe_capabilities.max_audio_ms.",
               static_cast<long long>(n_tok_total), hp.dec.max_pos);
    return TRANSCRIBE_ERR_INPUT_TOO_LONG;
  }
  std::vector<float> padded(static_cast<size_t>(n_tok_total * spt), 0.0f);
  std::memcpy(padded.data() + m.n_left * spt, pcm, static_cast<size_t>(n) * sizeof(float));
  const int64_t t_mel = now_us();
  int nm = 0, nf = 0;
  if (m.frontend->compute(padded.data(), padded.size(), s.mel, nm, nf, s.n_threads)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run: mel compute failed (%s)",
               transcribe_status_string(TRANSCRIBE_ERR_INVALID_ARGUMENT));
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (nm != hp.num_mel_bins) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run: mel bins %d != %d", nm, hp.num_mel_bins);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  s.frontend_us = now_us() - t_mel;
  if (dumps) {
    const int64_t shape[2] = {nm, nf};
    dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2, "frontend.mel");
  }
  if (!speechlm::ensure_scheduler(s.sched, m.backends, "voxtral_realtime: ggml_backend_sched_new failed"))
    return TRANSCRIBE_ERR_GGUF_LOAD;

  // Encoder over the whole clip.
  if (!speechlm::new_context(s.compute_ctx, 64u << 20, kNoContext)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const EncoderGraph eg = build_encoder_graph(s.compute_ctx, m.w, hp, nf, s.enc_flash);
  if (eg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  DumpTaps enc_taps;
  for (size_t l = 0; l < m.w.enc.size(); ++l) enc_taps.push_back({"enc.block." + std::to_string(l) + ".out", "enc.block", ""});
  enc_taps.push_back({"enc.embedder.out", "enc", ""});
  enc_taps.push_back({"enc.out", "enc", ""});
  enc_taps.push_back({"proj.out", "proj", ""});
  mark_dump_taps(eg.graph, enc_taps);
  if (!speechlm::alloc_graph(s.sched, eg.graph, "voxtral_realtime run: encoder graph allocation failed \xE2\x80\x94 out of memory."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  {
    std::vector<float> frames(static_cast<size_t>(nf) * nm);
    for (int t = 0; t < nf; ++t)
      for (int b = 0; b < nm; ++b) frames[static_cast<size_t>(t) * nm + b] = s.mel[static_cast<size_t>(b) * nf + t];
    ggml_backend_tensor_set(eg.mel_in, frames.data(), 0, frames.size() * sizeof(float));
    const int32_t T = eg.T_enc;
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int32_t i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(eg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), ninf = ggml_fp32_to_fp16(-INFINITY);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T);
    for (int32_t i = 0; i < T; ++i)
      for (int32_t j = 0; j < T; ++j)
        mask[static_cast<size_t>(i) * T + j] = j <= i && i - j < hp.enc_sliding_window ? zero : ninf;
    ggml_backend_tensor_set(eg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  }
  apply_thread_count(s.sched, s.n_threads);
  const int64_t t_enc = now_us();
  if (!computed(s.sched, eg.graph, "voxtral_realtime run: encoder compute failed")) return TRANSCRIBE_ERR_GGUF_LOAD;
  write_dump_taps(eg.graph, enc_taps);
  s.audio = speechlm::read_f32(eg.out);
  s.encode_us = now_us() - t_enc;
  const int32_t n_audio = eg.n_tok;
  const int64_t H = hp.dec.hidden;

  if (transcribe_status st = ensure_ada_scale(s, m, n_delay)) return st;
  const int32_t T_prompt = 1 + m.n_left + n_delay;
  if (T_prompt >= n_audio) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run: prompt %d >= n_audio %d (clip too short)", T_prompt, n_audio);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (n_audio >= hp.dec.max_pos) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "voxtral_realtime run: clip needs %d positions > model max %d (dec_max_position, ~2.9 h). See "
               "transcribe_capabilities.max_audio_ms.",
               n_audio, hp.dec.max_pos);
    return TRANSCRIBE_ERR_INPUT_TOO_LONG;
  }
  // Room for the verify graph's proposals beyond the last position as well.
  if (s.kv.n_ctx <= n_audio + 8) {
    int64_t cap = 2048;
    while (cap <= n_audio + 8) cap *= 2;
    const auto& d = hp.dec;
    if (!causal_lm::kv_init(s.kv, m.backends.primary, static_cast<int>(cap), d.n_kv_heads, d.head_dim, d.n_layers,
                            s.kv_precision == 1 ? 0 : 1)) {
      log_printf(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run: KV cache allocation failed \xE2\x80\x94 out of memory.");
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }
  ggml_backend_buffer_clear(s.kv.buffer, 0);

  // Prefill over the prompt.
  const int64_t t_dec = now_us();
  std::vector<int32_t> prompt(static_cast<size_t>(T_prompt), m.pad);
  prompt[0] = m.bos;
  if (!speechlm::new_context(s.compute_ctx, 64u << 20, kNoContext)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const auto layers = ada_layers(s.compute_ctx, s, m);
  speechlm::PrefillSpec ps;
  ps.T = T_prompt;
  ps.injection = speechlm::Injection::add;
  ps.flash = s.dec_flash;
  ps.last_only = true;
  ps.layers = &layers;
  const speechlm::PrefillGraph pg = speechlm::build_prefill_graph(s.compute_ctx, m.w.dec, hp.dec, s.kv, ps, "voxtral_realtime");
  if (pg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!speechlm::alloc_graph(s.sched, pg.graph, "voxtral_realtime run: prefill graph allocation failed \xE2\x80\x94 out of memory."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  {
    ggml_backend_tensor_set(pg.ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.audio, s.audio.data(), 0, static_cast<size_t>(T_prompt * H) * sizeof(float));
    std::vector<int32_t> pos(static_cast<size_t>(T_prompt));
    for (int32_t i = 0; i < T_prompt; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    const auto mask = speechlm::causal_mask(T_prompt, T_prompt, 0);
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  }
  if (!computed(s.sched, pg.graph, "voxtral_realtime run: prefill compute failed")) return TRANSCRIBE_ERR_GGUF_LOAD;
  std::vector<int32_t> generated = {speechlm::argmax(speechlm::read_f32(pg.logits).data(), hp.dec.vocab)};

  if (!speechlm::new_context(s.compute_ctx, 128u << 20, kNoContext)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const auto step_layers = ada_layers(s.compute_ctx, s, m);
  if (n_spec == 0) {
    const speechlm::StepGraph sg = speechlm::build_step_graph(s.compute_ctx, m.w.dec, hp.dec, s.kv, n_audio, s.dec_flash,
                                                              true, "voxtral_realtime", &step_layers);
    if (sg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!speechlm::alloc_graph(s.sched, sg.graph, "voxtral_realtime run: step graph allocation failed \xE2\x80\x94 out of memory."))
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    speechlm::GreedySpec gs;
    gs.first_position = T_prompt;
    gs.max_n_kv = n_audio;
    gs.budget = INT32_MAX;
    gs.eos = m.eos;
    gs.open_through = T_prompt;
    gs.compute_failure = "voxtral_realtime run: step compute failed (%d)";
    speechlm::GreedyResult gr;
    if (generated[0] != m.eos) {
      const transcribe_status st = speechlm::greedy_decode(&s, s.sched, sg, gs, generated, gr, [&](int32_t p) {
        ggml_backend_tensor_set(sg.audio, s.audio.data() + static_cast<size_t>(p) * H, 0, static_cast<size_t>(H) * sizeof(float));
      });
      if (st) return st;
    }
    if (!generated.empty() && generated.back() == m.eos) generated.pop_back();
  } else {
    const int32_t Tv = n_spec + 1;
    s.audio.resize(s.audio.size() + static_cast<size_t>(n_spec * H), 0.0f);
    const VerifyGraph vg = build_verify_graph(s.compute_ctx, m.w, hp, s.kv, step_layers, Tv, n_audio, s.dec_flash);
    if (vg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!speechlm::alloc_graph(s.sched, vg.graph, "voxtral_realtime run: verify graph allocation failed \xE2\x80\x94 out of memory."))
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    std::vector<int32_t> history = prompt;
    history.insert(history.end(), generated.begin(), generated.end());
    std::unordered_map<int32_t, int64_t> last_at;
    for (size_t i = 0; i < prompt.size(); ++i) last_at[prompt[i]] = static_cast<int64_t>(i);
    int64_t cur = static_cast<int64_t>(history.size()) - 1;
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), ninf = ggml_fp32_to_fp16(-INFINITY);
    std::vector<int32_t> ids(static_cast<size_t>(Tv)), pos(static_cast<size_t>(Tv)), pred(static_cast<size_t>(Tv));
    std::vector<int64_t> rows(static_cast<size_t>(Tv));
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(Tv) * n_audio);
    while (history.back() != m.eos && cur < n_audio) {
      if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
      const int32_t last = history.back();
      const auto it = last_at.find(last);
      const int64_t found = it == last_at.end() ? -1 : it->second;
      ids[0] = last;
      for (int32_t k = 0; k < n_spec; ++k) {
        const int64_t at = found + 1 + k;
        ids[static_cast<size_t>(k + 1)] = found >= 0 && at < static_cast<int64_t>(history.size()) ? history[static_cast<size_t>(at)] : 32;
      }
      for (int32_t k = 0; k < Tv; ++k) {
        pos[static_cast<size_t>(k)] = static_cast<int32_t>(cur + k);
        rows[static_cast<size_t>(k)] = cur + k;
        const int64_t open = std::min<int64_t>(cur + k, n_audio - 1);
        for (int32_t j = 0; j < n_audio; ++j) mask[static_cast<size_t>(k) * n_audio + j] = j <= open ? zero : ninf;
      }
      ggml_backend_tensor_set(vg.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
      ggml_backend_tensor_set(vg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
      ggml_backend_tensor_set(vg.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
      ggml_backend_tensor_set(vg.audio, s.audio.data() + static_cast<size_t>(cur) * H, 0,
                              static_cast<size_t>(Tv * H) * sizeof(float));
      ggml_backend_tensor_set(vg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
      if (!computed(s.sched, vg.graph, "voxtral_realtime run: verify compute failed")) return TRANSCRIBE_ERR_GGUF_LOAD;
      ggml_backend_tensor_get(vg.argmax, pred.data(), 0, pred.size() * sizeof(int32_t));
      if (pred[0] == m.eos) break;
      int32_t accepted = 0;
      while (accepted < n_spec && cur + 2 + accepted <= n_audio && pred[static_cast<size_t>(accepted)] == ids[static_cast<size_t>(accepted + 1)])
        ++accepted;
      for (int32_t k = 0; k <= accepted; ++k) {
        const int32_t t = pred[static_cast<size_t>(k)];
        if (cur + 1 + k > n_audio || t == m.eos) break;
        history.push_back(t);
        generated.push_back(t);
        last_at[t] = static_cast<int64_t>(history.size()) - 1;
      }
      last_at[last] = cur;
      cur = static_cast<int64_t>(history.size()) - 1;
    }
    if (!generated.empty() && generated.back() == m.eos) generated.pop_back();
  }
  s.decode_us = now_us() - t_dec;
  s.n_generated = static_cast<int32_t>(generated.size());
  if (dumps)
    if (transcribe_status st = teacher_forced_dumps(s, m, prompt, generated, n_audio)) return st;
  text = tokens_to_text(m, generated);
  raw = m.tok.decode(generated);
  return TRANSCRIBE_OK;
}

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n, const transcribe_run_params* p) {
  if (session == nullptr || pcm == nullptr || n <= 0 || session->model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<Session*>(session);
  const Model& m = s.rmodel();
  if (m.backends.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
  const int32_t n_spec = spec_count(p);
  std::string text, raw;
  if (transcribe_status st =
          transcribe_clip(s, m, pcm, n, m.hp.default_num_delay_tokens, debug_dump_init(), n_spec, text, raw))
    return st;
  speechlm::set_single_segment(&s, text, raw, speechlm::duration_ms(n, m.hp.fe.sample_rate));
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral_realtime
