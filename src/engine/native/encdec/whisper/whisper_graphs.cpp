// The whisper networks as graphs: the encoder (two-convolution stem, pre-norm blocks), a
// cache-free decoder for one-off passes such as language detection, the projection of the
// encoder output into the cross-attention caches, the cached decoder for the prompt and for
// single steps, and a fixed-shape step graph whose cache row is chosen at run time. Builders
// only describe; the session allocates, fills and computes.
#include <cmath>
#include <cstdio>

#include "engine/native/blocks/conv_helpers.hpp"
#include "engine/native/blocks/decode_attention.hpp"
#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/blocks/plain_attention.hpp"
#include "engine/native/blocks/q8_0_product.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/encdec/whisper/whisper.hpp"

namespace transcribe::whisper {
namespace {

constexpr int kGraphNodes = 8192;
constexpr int kCrossNodes = 4096;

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

ggml_tensor* ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2, ggml_tensor* b2) {
  return linear(ctx, w2, b2, ggml_gelu_erf(ctx, linear(ctx, w1, b1, x)));
}

// Attention of q (D, Tq) over keys and values laid out (hd, Tk, H); the mask (Tk, Tq) is F16.
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q2d, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, int H,
                    bool flash) {
  const int64_t D = q2d->ne[0], Tq = q2d->ne[1], hd = D / H;
  ggml_tensor* q = ggml_permute(ctx, ggml_reshape_3d(ctx, q2d, hd, H, Tq), 0, 2, 1, 3);  // (hd, Tq, H)
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* out;
  if (flash) {
    out = flash_attention(ctx, q, k, v, mask, scale);  // (hd, H, Tq)
  } else {
    ggml_tensor* scores = ggml_mul_mat(ctx, k, q);  // (Tk, Tq, H)
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // (Tk, hd, H)
    out = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, probs), 0, 2, 1, 3));
  }
  return ggml_reshape_2d(ctx, out, D, Tq);
}

// Self-attention without a cache: q, k, v all from x (D, T).
ggml_tensor* self_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* memory, const WhisperAttnWeights& a,
                            ggml_tensor* mask, int H, bool flash) {
  const int64_t D = x->ne[0], Tm = memory->ne[1], hd = D / H;
  ggml_tensor* q = linear(ctx, a.q_w, a.q_b, x);
  ggml_tensor* k = ggml_permute(ctx, ggml_reshape_3d(ctx, weight_product(ctx, a.k_w, memory), hd, H, Tm), 0, 2, 1, 3);
  ggml_tensor* v = ggml_permute(ctx, ggml_reshape_3d(ctx, linear(ctx, a.v_w, a.v_b, memory), hd, H, Tm), 0, 2, 1, 3);
  // Unmasked (the encoder's frames, or tokens over them): our own attention in one step, all
  // in F32, straight from the projections' rows.
  if (flash && mask == nullptr) {
    const int64_t Tq = q->ne[1];
    ggml_tensor* qh = ggml_permute(ctx, ggml_reshape_3d(ctx, q, hd, H, Tq), 0, 2, 1, 3);
    if (ggml_tensor* out = plain_attention(ctx, qh, k, v, 1.0f / std::sqrt(static_cast<float>(hd))))
      return linear(ctx, a.out_w, a.out_b, ggml_reshape_2d(ctx, out, D, Tq));
  }
  if (flash) {
    k = ggml_cont(ctx, k);
    v = ggml_cont(ctx, v);
  }
  return linear(ctx, a.out_w, a.out_b, attend(ctx, q, k, v, mask, H, flash));
}

// (hd, n, H) view of layer L of a cache laid out layer, position, channel.
ggml_tensor* cache_view(ggml_context* ctx, ggml_tensor* cache, int64_t D, int H, int64_t n, int64_t per_layer,
                        int64_t L) {
  const size_t es = ggml_element_size(cache);
  return ggml_view_3d(ctx, cache, D / H, n, H, D * es, (D / H) * es, static_cast<size_t>(L * per_layer * D) * es);
}

int32_t cross_len(const WhisperKvCache& kv, int T_enc) { return kv.n_audio_padded > 0 ? kv.n_audio_padded : T_enc; }

ggml_tensor* logits_of(ggml_context* ctx, const WhisperWeights& w, ggml_tensor* x) {
  ggml_tensor* h = set_tensor_name(layer_norm(ctx, x, w.dec_norm_w, w.dec_norm_b), "dec.out_before_head");
  return weight_product(ctx, w.token_embd, h);
}

}  // namespace

WhisperEncoderGraph build_encoder_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                        int n_mel_frames, bool flash) {
  WhisperEncoderGraph g;
  if (ctx == nullptr || n_mel_frames <= 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
               n_mel_frames);
    return g;
  }
  if (n_mel_frames % 2 != 0) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "whisper encoder: n_mel_frames=%d must be even (stride-2 conv2 would produce fractional T_enc)",
               n_mel_frames);
    return g;
  }
  const int T_enc = n_mel_frames / 2;
  if (T_enc > hp.max_source_positions) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper encoder: T_enc=%d exceeds max_source_positions=%d", T_enc,
               hp.max_source_positions);
    return g;
  }
  const int64_t D = hp.enc_d_model;
  g.mel = input(ctx, GGML_TYPE_F32, hp.num_mel_bins, n_mel_frames, "enc.mel.in");
  ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, g.mel));  // (frames, M)
  x = conv1d_im2col(ctx, w.conv0_w, x, 1, 1, 1);                // (frames, D, 1)
  x = ggml_gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_2d(ctx, w.conv0_b, 1, D)));
  // The first convolution's output in the encoder's own layout is nothing the encoder needs:
  // it is only built, and computed, for a dump.
  ggml_tensor* conv1_out =
      debug_dump_enabled()
          ? set_tensor_name(ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, x, n_mel_frames, D))), "enc.conv1.out")
          : nullptr;
  x = conv1d_im2col(ctx, w.conv1_w, x, 2, 1, 1);  // (T_enc, D, 1)
  x = ggml_gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_2d(ctx, w.conv1_b, 1, D)));
  x = set_tensor_name(ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, x, T_enc, D))), "enc.conv2.out");
  // A view even of the whole table: naming the stage must not rename the model's weight, which
  // other sessions read at the same time.
  ggml_tensor* pos = ggml_view_2d(ctx, w.enc_pos_emb, D, T_enc, w.enc_pos_emb->nb[1], 0);
  set_tensor_name(pos, "enc.pos_emb");
  x = set_tensor_name(ggml_add(ctx, x, pos), "enc.embed.out");
  char name[64];
  for (size_t i = 0; i < w.enc.size(); ++i) {
    const WhisperEncoderBlock& l = w.enc[i];
    WhisperAttnWeights a{l.q_w, l.q_b, l.k_w, l.v_w, l.v_b, l.out_w, l.out_b};
    ggml_tensor* h = layer_norm(ctx, x, l.norm_attn_w, l.norm_attn_b);
    x = ggml_add(ctx, x, self_attention(ctx, h, h, a, nullptr, hp.enc_n_heads, flash));
    h = layer_norm(ctx, x, l.norm_ffn_w, l.norm_ffn_b);
    x = ggml_add(ctx, x, ffn(ctx, h, l.fc1_w, l.fc1_b, l.fc2_w, l.fc2_b));
    std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
    g.blocks.push_back(set_tensor_name(x, name));
  }
  g.out = set_tensor_name(layer_norm(ctx, x, w.enc_norm_w, w.enc_norm_b), "enc.final");
  ggml_set_output(g.out);
  g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper encoder: ggml_new_graph_custom failed");
    return g;
  }
  if (conv1_out != nullptr) ggml_build_forward_expand(g.graph, conv1_out);
  ggml_build_forward_expand(g.graph, g.out);
  return g;
}

WhisperDecoderGraph build_decoder_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                        int seq_len, int T_enc, bool flash) {
  WhisperDecoderGraph g;
  if (ctx == nullptr || seq_len <= 0 || T_enc <= 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper decoder: invalid arg (ctx=%p, seq_len=%d, T_enc=%d)",
               static_cast<void*>(ctx), seq_len, T_enc);
    return g;
  }
  if (seq_len > hp.max_target_positions) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper decoder: seq_len=%d exceeds max_target_positions=%d", seq_len,
               hp.max_target_positions);
    return g;
  }
  const int64_t D = hp.dec_d_model;
  g.token_ids = input(ctx, GGML_TYPE_I32, seq_len, 0, "dec.token_ids");
  g.encoder_out = input(ctx, GGML_TYPE_F32, D, T_enc, "dec.encoder_out");
  ggml_tensor* mask = nullptr;
  if (seq_len >= 2) {
    g.causal_mask = input(ctx, GGML_TYPE_F32, seq_len, seq_len, "dec.causal_mask");
    mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
  }
  ggml_tensor* tok = set_tensor_name(ggml_get_rows(ctx, w.token_embd, g.token_ids), "dec.token_emb");
  ggml_tensor* pos = ggml_view_2d(ctx, w.dec_pos_emb, D, seq_len, w.dec_pos_emb->nb[1], 0);
  set_tensor_name(pos, "dec.pos_emb");
  ggml_tensor* x = set_tensor_name(ggml_add(ctx, tok, pos), "dec.embed_sum");
  char name[64];
  for (size_t i = 0; i < w.dec.size(); ++i) {
    const WhisperDecoderBlock& l = w.dec[i];
    ggml_tensor* h = layer_norm(ctx, x, l.norm_self_w, l.norm_self_b);
    x = ggml_add(ctx, x, self_attention(ctx, h, h, l.self_attn, mask, hp.dec_n_heads, flash));
    h = layer_norm(ctx, x, l.norm_cross_w, l.norm_cross_b);
    x = ggml_add(ctx, x, self_attention(ctx, h, g.encoder_out, l.cross_attn, nullptr, hp.dec_n_heads, flash));
    h = layer_norm(ctx, x, l.norm_ffn_w, l.norm_ffn_b);
    x = ggml_add(ctx, x, ffn(ctx, h, l.fc1_w, l.fc1_b, l.fc2_w, l.fc2_b));
    std::snprintf(name, sizeof name, "dec.block.%zu.out", i);
    set_tensor_name(x, name);
  }
  g.logits_raw = set_tensor_name(logits_of(ctx, w, x), "dec.logits_raw");
  g.out = set_tensor_name(ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw)), "dec.logits");
  ggml_set_output(g.out);
  g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper decoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, g.out);
  return g;
}

WhisperDecoderGraph build_cross_kv_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                         const WhisperKvCache& kv, ggml_tensor* encoder_out, int T_enc) {
  WhisperDecoderGraph g;
  if (ctx == nullptr || encoder_out == nullptr || T_enc <= 0 || kv.cross_k == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper cross_kv: invalid arg (ctx=%p, encoder_out=%p, T_enc=%d)",
               static_cast<void*>(ctx), static_cast<void*>(encoder_out), T_enc);
    return g;
  }
  const int64_t D = hp.dec_d_model, C = cross_len(kv, T_enc);
  g.graph = ggml_new_graph_custom(ctx, kCrossNodes, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper cross_kv: ggml_new_graph_custom failed");
    return g;
  }
  g.encoder_out = ggml_view_2d(ctx, encoder_out, D, T_enc, encoder_out->nb[1], 0);
  ggml_set_name(g.encoder_out, "dec.encoder_out");
  const size_t es = ggml_element_size(kv.cross_k);
  for (size_t L = 0; L < w.dec.size(); ++L) {
    const WhisperAttnWeights& a = w.dec[L].cross_attn;
    ggml_tensor* k = weight_product(ctx, a.k_w, g.encoder_out);
    ggml_tensor* v = linear(ctx, a.v_w, a.v_b, g.encoder_out);
    const size_t off = static_cast<size_t>(static_cast<int64_t>(L) * C * D) * es;
    ggml_build_forward_expand(g.graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, kv.cross_k, D * T_enc, off)));
    ggml_build_forward_expand(g.graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, kv.cross_v, D * T_enc, off)));
  }
  return g;
}

WhisperDecoderGraph build_decoder_kv_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                           const WhisperKvCache& kv, int n_tokens, int n_past, int T_enc, int kv_align,
                                           int flags) {
  WhisperDecoderGraph g;
  if (ctx == nullptr || n_tokens <= 0 || T_enc <= 0 || n_past < 0 || kv.self_k == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
               static_cast<void*>(ctx), n_tokens, T_enc);
    return g;
  }
  const int n_kv = n_past + n_tokens;
  if (n_kv > kv.n_ctx) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper decoder_kv: n_kv=%d exceeds n_ctx=%d", n_kv, kv.n_ctx);
    return g;
  }
  const bool flash = ((flags >> 8) & 0xFF) != 0;
  const int64_t D = hp.dec_d_model;
  const int H = hp.dec_n_heads;
  int W = n_kv;
  if (kv_align >= 2) W = std::min(kv.n_ctx, std::max(kv_align, (n_kv + kv_align - 1) / kv_align * kv_align));
  const int C = cross_len(kv, T_enc);
  g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper decoder_kv: ggml_new_graph_custom failed");
    return g;
  }
  g.token_ids = input(ctx, GGML_TYPE_I32, n_tokens, 0, "dec.token_ids");
  ggml_tensor* pos_ids = input(ctx, GGML_TYPE_I32, n_tokens, 0, "dec.pos_ids");
  ggml_tensor* mask = nullptr;
  if (n_tokens > 1 || n_kv < W) {
    g.causal_mask = input(ctx, GGML_TYPE_F32, W, n_tokens, "dec.causal_mask");
    mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
  }
  ggml_tensor* cmask = nullptr;
  if (T_enc < C) {
    g.cross_mask = input(ctx, GGML_TYPE_F32, C, n_tokens, "dec.cross_mask");
    cmask = ggml_cast(ctx, g.cross_mask, GGML_TYPE_F16);
  }
  const bool named = n_past == 0;
  ggml_tensor* tok = ggml_get_rows(ctx, w.token_embd, g.token_ids);
  ggml_tensor* pos = ggml_get_rows(ctx, w.dec_pos_emb, pos_ids);
  ggml_tensor* x = ggml_add(ctx, tok, pos);
  if (named) {
    set_tensor_name(tok, "dec.token_emb");
    set_tensor_name(pos, "dec.pos_emb");
    set_tensor_name(x, "dec.embed_sum");
  }
  const size_t es = ggml_element_size(kv.self_k);
  char name[64];
  for (size_t L = 0; L < w.dec.size(); ++L) {
    const WhisperDecoderBlock& l = w.dec[L];
    ggml_tensor* h = layer_norm(ctx, x, l.norm_self_w, l.norm_self_b);
    ggml_tensor* q = linear(ctx, l.self_attn.q_w, l.self_attn.q_b, h);
    ggml_tensor* k = weight_product(ctx, l.self_attn.k_w, h);
    ggml_tensor* v = linear(ctx, l.self_attn.v_w, l.self_attn.v_b, h);
    const size_t off = static_cast<size_t>((static_cast<int64_t>(L) * kv.n_ctx + n_past) * D) * es;
    ggml_build_forward_expand(g.graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, kv.self_k, D * n_tokens, off)));
    ggml_build_forward_expand(g.graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, kv.self_v, D * n_tokens, off)));
    ggml_tensor* K = cache_view(ctx, kv.self_k, D, H, W, kv.n_ctx, static_cast<int64_t>(L));
    ggml_tensor* V = cache_view(ctx, kv.self_v, D, H, W, kv.n_ctx, static_cast<int64_t>(L));
    x = ggml_add(ctx, x, linear(ctx, l.self_attn.out_w, l.self_attn.out_b, attend(ctx, q, K, V, mask, H, flash)));
    h = layer_norm(ctx, x, l.norm_cross_w, l.norm_cross_b);
    ggml_tensor* cq = linear(ctx, l.cross_attn.q_w, l.cross_attn.q_b, h);
    ggml_tensor* CK = cache_view(ctx, kv.cross_k, D, H, C, C, static_cast<int64_t>(L));
    ggml_tensor* CV = cache_view(ctx, kv.cross_v, D, H, C, C, static_cast<int64_t>(L));
    x = ggml_add(ctx, x, linear(ctx, l.cross_attn.out_w, l.cross_attn.out_b, attend(ctx, cq, CK, CV, cmask, H, flash)));
    h = layer_norm(ctx, x, l.norm_ffn_w, l.norm_ffn_b);
    x = ggml_add(ctx, x, ffn(ctx, h, l.fc1_w, l.fc1_b, l.fc2_w, l.fc2_b));
    if (named) {
      std::snprintf(name, sizeof name, "dec.block.%zu.out", L);
      set_tensor_name(x, name);
    }
  }
  g.logits_raw = set_tensor_name(logits_of(ctx, w, x), "dec.logits_raw");
  g.out = g.logits_raw;
  if ((flags & 1) == 0) g.out = set_tensor_name(ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw)), "dec.logits");
  ggml_set_output(g.out);
  ggml_build_forward_expand(g.graph, g.out);
  return g;
}

WhisperStepGraph build_step_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                  const WhisperKvCache& kv, int max_n_kv, int T_enc, bool flash) {
  WhisperStepGraph g;
  if (ctx == nullptr || max_n_kv <= 0 || T_enc <= 0 || kv.self_k == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, T_enc);
    return g;
  }
  if (max_n_kv > kv.n_ctx) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, kv.n_ctx);
    return g;
  }
  const int64_t D = hp.dec_d_model;
  const int H = hp.dec_n_heads, C = cross_len(kv, T_enc);
  g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper step: ggml_new_graph_custom failed");
    return g;
  }
  g.max_n_kv = max_n_kv;
  g.token_id = input(ctx, GGML_TYPE_I32, 1, 0, "step.token_id");
  g.pos_id = input(ctx, GGML_TYPE_I32, 1, 0, "step.pos_id");
  g.kv_idx = input(ctx, GGML_TYPE_I64, 1, 0, "step.kv_idx");
  g.mask = input(ctx, GGML_TYPE_F16, max_n_kv, 1, "step.mask");
  ggml_tensor* cmask = nullptr;
  if (T_enc < C) {
    g.cross_mask = input(ctx, GGML_TYPE_F32, C, 1, "step.cross_mask");
    cmask = ggml_cast(ctx, g.cross_mask, GGML_TYPE_F16);
  }
  ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, g.token_id), ggml_get_rows(ctx, w.dec_pos_emb, g.pos_id));
  const size_t es = ggml_element_size(kv.self_k);
  for (size_t L = 0; L < w.dec.size(); ++L) {
    const WhisperDecoderBlock& l = w.dec[L];
    ggml_tensor* h = layer_norm(ctx, x, l.norm_self_w, l.norm_self_b);
    ggml_tensor* q = linear(ctx, l.self_attn.q_w, l.self_attn.q_b, h);
    ggml_tensor* k = weight_product(ctx, l.self_attn.k_w, h);
    ggml_tensor* v = linear(ctx, l.self_attn.v_w, l.self_attn.v_b, h);
    const size_t off = static_cast<size_t>(static_cast<int64_t>(L) * kv.n_ctx * D) * es;
    ggml_tensor* rows_k = ggml_view_2d(ctx, kv.self_k, D, kv.n_ctx, D * es, off);
    ggml_tensor* rows_v = ggml_view_2d(ctx, kv.self_v, D, kv.n_ctx, D * es, off);
    ggml_build_forward_expand(g.graph, ggml_set_rows(ctx, rows_k, k, g.kv_idx));
    ggml_build_forward_expand(g.graph, ggml_set_rows(ctx, rows_v, v, g.kv_idx));
    ggml_tensor* K = cache_view(ctx, kv.self_k, D, H, max_n_kv, kv.n_ctx, static_cast<int64_t>(L));
    ggml_tensor* V = cache_view(ctx, kv.self_v, D, H, max_n_kv, kv.n_ctx, static_cast<int64_t>(L));
    x = ggml_add(ctx, x, linear(ctx, l.self_attn.out_w, l.self_attn.out_b, attend(ctx, q, K, V, g.mask, H, flash)));
    h = layer_norm(ctx, x, l.norm_cross_w, l.norm_cross_b);
    ggml_tensor* cq = linear(ctx, l.cross_attn.q_w, l.cross_attn.q_b, h);
    ggml_tensor* CK = cache_view(ctx, kv.cross_k, D, H, C, C, static_cast<int64_t>(L));
    ggml_tensor* CV = cache_view(ctx, kv.cross_v, D, H, C, C, static_cast<int64_t>(L));
    x = ggml_add(ctx, x, linear(ctx, l.cross_attn.out_w, l.cross_attn.out_b, attend(ctx, cq, CK, CV, cmask, H, flash)));
    h = layer_norm(ctx, x, l.norm_ffn_w, l.norm_ffn_b);
    x = ggml_add(ctx, x, ffn(ctx, h, l.fc1_w, l.fc1_b, l.fc2_w, l.fc2_b));
  }
  g.logits = set_tensor_name(logits_of(ctx, w, x), "step.logits_raw");
  ggml_set_output(g.logits);
  ggml_build_forward_expand(g.graph, g.logits);
  return g;
}

}  // namespace transcribe::whisper
