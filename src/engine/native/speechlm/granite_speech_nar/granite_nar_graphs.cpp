// The granite_speech_nar graphs: the encoder with its two CTC heads and layer captures, the
// block projector, and the text model run once, bidirectionally, over audio and slots.
#include <cmath>
#include <cstdio>

#include "engine/native/blocks/conformer.hpp"
#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/blocks/q8_0_product.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/speechlm/granite_speech_nar/granite_nar.hpp"

namespace transcribe::granite_nar {
namespace {

ggml_tensor* input(ggml_context* ctx, ggml_type type, const char* name, int64_t a, int64_t b = 1) {
  ggml_tensor* t = ggml_new_tensor_2d(ctx, type, a, b);
  set_tensor_name(t, name);
  ggml_set_input(t);
  return t;
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  return weight_product(ctx, w, x, b);
}

ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
  return add_opt(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
}

ggml_tensor* as_f32(ggml_context* ctx, ggml_tensor* t) {
  return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

}  // namespace

EncoderGraph build_encoder_graph(ggml_context* ctx, const GraniteNarModel& m, int T) {
  EncoderGraph g;
  const HParams& hp = m.hp;
  const Weights& w = m.w;
  if (!granite::add_encoder_inputs(ctx, hp.enc_input_dim, hp.enc_hidden, hp.context_size, T, g.base)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "granite_nar encoder: invalid arg (T=%d)", T);
    return g;
  }
  const ConvPaths paths = conv_paths(backend_kind_name(m.backends.primary_kind));
  const granite::ConformerDims dims{hp.enc_hidden,   hp.enc_n_heads,        hp.enc_head_dim,
                                    hp.context_size, hp.conv_kernel_size, hp.conv_expansion,
                                    paths.direct_pointwise && paths.direct_depthwise};
  const int L = static_cast<int>(w.enc.size()), half = hp.enc_n_layers / 2;
  std::vector<ggml_tensor*> marked, outputs;
  auto mark = [&](ggml_tensor* t, const char* name) {
    set_tensor_name(t, name);
    marked.push_back(debug_dump_mark_output(t));
  };
  auto output = [&](ggml_tensor* t, const char* name) {
    set_tensor_name(t, name);
    ggml_set_output(t);
    outputs.push_back(t);
    return t;
  };
  std::vector<ggml_tensor*> slots(m.captures.size(), nullptr);
  ggml_tensor* x = linear(ctx, w.input_w, w.input_b, g.base.mel);
  mark(x, "enc.input_linear.out");
  for (int b = 0; b < L; ++b) {
    granite::BlockTaps taps;
    x = granite::conformer_block(ctx, x, w.enc[static_cast<size_t>(b)], dims, g.base, T, b == 0 ? &taps : nullptr);
    if (x == nullptr) return g;
    if (b == 0) {
      mark(taps.post_ff1, "enc.block.0.post_ff1");
      mark(taps.post_attn, "enc.block.0.post_attn");
      mark(taps.post_conv, "enc.block.0.post_conv");
      mark(taps.post_ff2, "enc.block.0.post_ff2");
    }
    if (b + 1 == half) {
      g.ctc_logits = output(linear(ctx, w.ctc_w, w.ctc_b, x), "enc.ctc_logits");
      ggml_tensor* p = ggml_soft_max(ctx, g.ctc_logits);
      g.blank_probs = output(ggml_cont(ctx, ggml_view_2d(ctx, p, 1, T, p->nb[1], 0)), "enc.mid_blank_probs");
      x = ggml_add(ctx, x, linear(ctx, w.bypass_w, w.bypass_b, p));
    }
    for (size_t c = 0; c < slots.size(); ++c)
      if (m.captures[c] == b) slots[c] = x;
    if (b == 0 || b == half - 1 || b == half || b == hp.enc_n_layers - 1) {
      char name[48];
      std::snprintf(name, sizeof name, "enc.block.%d.out", b);
      mark(x, name);
    }
  }
  if (w.bpe_w != nullptr) g.bpe_logits = output(linear(ctx, w.bpe_w, w.bpe_b, x), "enc.ctc_bpe_logits");
  ggml_tensor* cat = nullptr;
  for (size_t c = 0; c < slots.size(); ++c) {
    if (slots[c] == nullptr) {
      log_printf(TRANSCRIBE_LOG_ERROR, "granite_nar encoder: missing capture for layer index %d", hp.layer_indices[c]);
      return g;
    }
    cat = cat == nullptr ? slots[c] : ggml_concat(ctx, cat, slots[c], 0);
  }
  if (cat == nullptr) return g;
  g.cat_out = output(ggml_cont(ctx, cat), "enc.cat_out");
  g.graph = ggml_new_graph_custom(ctx, 16384, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "granite_nar encoder: ggml_new_graph_custom failed");
    g.cat_out = nullptr;
    return g;
  }
  for (ggml_tensor* t : outputs) ggml_build_forward_expand(g.graph, t);
  for (ggml_tensor* t : marked) ggml_build_forward_expand(g.graph, t);
  return g;
}

ProjectorGraph build_projector_graph(ggml_context* ctx, const GraniteNarModel& m, int T) {
  ProjectorGraph g;
  const HParams& hp = m.hp;
  const Weights& w = m.w;
  if (hp.prj_n_heads < 1 || hp.prj_hidden % hp.prj_n_heads != 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "granite_nar projector: prj_hidden (%d) %% n_heads (%d) != 0", hp.prj_hidden,
               hp.prj_n_heads);
    return g;
  }
  if (ctx == nullptr || T <= 0 || hp.block_size < 1 || hp.downsample_rate < 1) return g;
  const int bs = hp.block_size, dr = hp.downsample_rate, K = bs / dr, Q = hp.prj_encoder_dim, P = hp.prj_hidden;
  const int n_caps = static_cast<int>(w.layer_norm_w.size());
  const float eps = hp.prj_layernorm_eps;
  g.n_blocks = (T + bs - 1) / bs;
  g.pad_frames = g.n_blocks * bs - T;
  g.n_audio = g.n_blocks * K;
  g.enc = input(ctx, GGML_TYPE_F32, "proj.enc_in", static_cast<int64_t>(Q) * n_caps, T);
  ggml_tensor* normed = nullptr;
  for (int c = 0; c < n_caps; ++c) {
    ggml_tensor* v = ggml_cont(ctx, ggml_view_2d(ctx, g.enc, Q, T, g.enc->nb[1], static_cast<size_t>(c) * Q * sizeof(float)));
    v = norm(ctx, v, w.layer_norm_w[static_cast<size_t>(c)], w.layer_norm_b[static_cast<size_t>(c)], eps);
    normed = normed == nullptr ? v : ggml_concat(ctx, normed, v, 0);
  }
  ggml_tensor* y = ggml_gelu(ctx, linear(ctx, w.layer_proj_w, w.layer_proj_b, normed));  // [P, T]
  if (g.pad_frames > 0) {
    g.pad = input(ctx, GGML_TYPE_F32, "proj.t_pad_zero", P, g.pad_frames);
    y = ggml_concat(ctx, y, g.pad, 1);
  }
  ggml_tensor* blocks = ggml_reshape_3d(ctx, ggml_cont(ctx, y), P, bs, g.n_blocks);
  ggml_tensor* kv = ggml_add(ctx, blocks, as_f32(ctx, w.window_positions));
  // Each query starts as the mean of its downsample_rate frames.
  ggml_tensor* groups = ggml_view_3d(ctx, blocks, P, static_cast<int64_t>(K) * dr, g.n_blocks, blocks->nb[1],
                                     blocks->nb[2], 0);
  groups = ggml_reshape_4d(ctx, ggml_cont(ctx, groups), P, dr, K, g.n_blocks);
  groups = ggml_mean(ctx, ggml_cont(ctx, ggml_permute(ctx, groups, 1, 0, 2, 3)));  // [1, P, K, NB]
  ggml_tensor* x = ggml_add(ctx, ggml_reshape_3d(ctx, groups, P, K, g.n_blocks), as_f32(ctx, w.query));
  for (const ProjectorLayer& l : w.prj) {
    ggml_tensor* h = norm(ctx, x, l.norm_attn_w, l.norm_attn_b, eps);
    ggml_tensor* a = granite::window_attention(ctx, linear(ctx, l.q_w, l.q_b, h), linear(ctx, l.k_w, l.k_b, kv),
                                               linear(ctx, l.v_w, l.v_b, kv), hp.prj_n_heads);
    x = ggml_add(ctx, x, linear(ctx, l.o_w, l.o_b, a));
    h = norm(ctx, x, l.norm_ffn_w, l.norm_ffn_b, eps);
    x = ggml_add(ctx, x, linear(ctx, l.fc2_w, l.fc2_b, ggml_silu(ctx, linear(ctx, l.fc1_w, l.fc1_b, h))));
  }
  ggml_tensor* dbg = debug_dump_mark_output(set_tensor_name(x, "proj.qformer.out"));
  ggml_tensor* o = weight_product(ctx, w.out_linear_w, norm(ctx, x, w.out_norm_w, w.out_norm_b, eps));
  g.out = set_tensor_name(add_opt(ctx, ggml_reshape_2d(ctx, o, hp.llm_dim, g.n_audio), w.out_linear_b), "proj.out");
  ggml_set_output(g.out);
  g.graph = ggml_new_graph_custom(ctx, 4096, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "granite_nar projector: ggml_new_graph_custom failed");
    g.out = nullptr;
    return g;
  }
  ggml_build_forward_expand(g.graph, g.out);
  if (debug_dump_enabled()) ggml_build_forward_expand(g.graph, dbg);
  return g;
}

DecoderGraph build_decoder_graph(ggml_context* ctx, const GraniteNarModel& m, int n_audio, int n_text) {
  DecoderGraph g;
  const HParams& hp = m.hp;
  const speechlm::DecoderWeights& w = m.w.dec;
  if (ctx == nullptr || n_audio <= 0 || n_text <= 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "granite_nar decoder: invalid (n_audio=%d, n_text=%d)", n_audio, n_text);
    return g;
  }
  g.graph = ggml_new_graph_custom(ctx, 16384, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "granite_nar decoder: ggml_new_graph_custom failed");
    return g;
  }
  const int D = hp.txt_hidden, hd = hp.txt_head_dim, nh = hp.txt_n_heads, nkv = hp.txt_n_kv_heads;
  const int N = n_audio + n_text;
  g.audio = input(ctx, GGML_TYPE_F32, "dec.audio_in", D, n_audio);
  g.ids = input(ctx, GGML_TYPE_I32, "dec.text_ids", n_text);
  g.positions = input(ctx, GGML_TYPE_I32, "dec.positions", N);
  ggml_tensor* rows = as_f32(ctx, ggml_get_rows(ctx, w.token_embd, g.ids));
  ggml_tensor* x = set_tensor_name(ggml_concat(ctx, g.audio, rows, 1), "dec.flat_embeds");
  ggml_tensor* flat = debug_dump_mark_output(x);
  x = ggml_scale(ctx, x, hp.embedding_multiplier);
  const float res = hp.residual_multiplier;
  for (size_t i = 0; i < w.layers.size(); ++i) {
    const causal_lm::LayerWeights& l = w.layers[i];
    ggml_tensor* h = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), l.attn_norm);
    ggml_tensor* q = ggml_reshape_3d(ctx, weight_product(ctx, l.wq, h), hd, nh, N);
    ggml_tensor* k = ggml_reshape_3d(ctx, weight_product(ctx, l.wk, h), hd, nkv, N);
    ggml_tensor* v = ggml_reshape_3d(ctx, weight_product(ctx, l.wv, h), hd, nkv, N);
    q = ggml_rope_ext(ctx, q, g.positions, nullptr, hd, GGML_ROPE_TYPE_NEOX, hp.max_position_embeddings, hp.rope_theta,
                      1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    k = ggml_rope_ext(ctx, k, g.positions, nullptr, hd, GGML_ROPE_TYPE_NEOX, hp.max_position_embeddings, hp.rope_theta,
                      1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    // Heads last; the product broadcasts each key/value head over its group of query heads.
    ggml_tensor* qh = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));  // [hd, N, nh]
    ggml_tensor* kh = ggml_cont(ctx, ggml_permute(ctx, k, 0, 2, 1, 3));  // [hd, N, nkv]
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));  // [N, hd, nkv]
    ggml_tensor* scores = ggml_mul_mat(ctx, kh, qh);                     // [N, N, nh]
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, nullptr, hp.attention_multiplier, 0.0f);
    ggml_tensor* a = ggml_mul_mat(ctx, vt, probs);  // [hd, N, nh]
    a = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, a, 0, 2, 1, 3)), static_cast<int64_t>(hd) * nh, N);
    x = residual_product(ctx, l.wo, a, nullptr, x, res);
    h = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), l.ffn_norm);
    ggml_tensor* f = ggml_mul(ctx, ggml_silu(ctx, weight_product(ctx, w.gate[i], h)), weight_product(ctx, w.up[i], h));
    x = residual_product(ctx, l.down, f, nullptr, x, res);
  }
  ggml_tensor* tail = ggml_cont(ctx, ggml_view_2d(ctx, x, D, n_text, x->nb[1], static_cast<size_t>(n_audio) * x->nb[1]));
  tail = ggml_mul(ctx, ggml_rms_norm(ctx, tail, hp.rms_norm_eps), w.output_norm);
  ggml_tensor* logits = weight_product(ctx, w.token_embd, tail);
  if (hp.logits_scaling > 0.0f && hp.logits_scaling != 1.0f) logits = ggml_scale(ctx, logits, 1.0f / hp.logits_scaling);
  g.logits = set_tensor_name(logits, "dec.text_logits");
  ggml_set_output(g.logits);
  ggml_build_forward_expand(g.graph, g.logits);
  if (debug_dump_enabled()) ggml_build_forward_expand(g.graph, flat);
  return g;
}

}  // namespace transcribe::granite_nar
