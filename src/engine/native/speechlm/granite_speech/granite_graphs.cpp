// The granite_speech encoder and projector graphs, their host-side inputs, and the batched
// decoder graphs (the single-sequence ones are the shared chat decoder's).
#include <cmath>
#include <cstdio>

#include "engine/native/blocks/conformer.hpp"
#include "engine/native/blocks/conv_helpers.hpp"
#include "engine/native/blocks/granite_shaw.hpp"
#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/blocks/q8_0_product.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/speechlm/granite_speech/granite.hpp"

namespace transcribe::granite {
namespace {

ggml_tensor* input(ggml_context* ctx, ggml_type type, const char* name, int64_t a, int64_t b = 1, int64_t c = 1) {
  ggml_tensor* t = ggml_new_tensor_3d(ctx, type, a, b, c);
  set_tensor_name(t, name);
  ggml_set_input(t);
  return t;
}

ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
  return add_opt(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  return weight_product(ctx, w, x, b);
}

ggml_tensor* input4(ggml_context* ctx, ggml_type type, const char* name, int64_t a, int64_t b, int64_t c, int64_t d) {
  ggml_tensor* t = ggml_new_tensor_4d(ctx, type, a, b, c, d);
  set_tensor_name(t, name);
  ggml_set_input(t);
  return t;
}

// Output norm, head and logit scale over x [D, B]: logits [V, B].
ggml_tensor* batched_head(ggml_context* ctx, const speechlm::ChatDecoder& lm, ggml_tensor* x) {
  x = ggml_rms_norm(ctx, x, lm.s.rms_eps);
  if (lm.w.output_norm != nullptr) x = ggml_mul(ctx, x, lm.w.output_norm);
  ggml_tensor* y = causal_lm::product(ctx, lm.w.head(), x);
  return lm.s.logit_scale == 1.0f ? y : ggml_scale(ctx, y, lm.s.logit_scale);
}

bool batch_cache_fits(const causal_lm::KvCache& cache, int B, int positions) {
  return cache.k != nullptr && cache.v != nullptr && cache.n_seq == B && cache.n_ctx >= positions;
}

}  // namespace

ggml_tensor* window_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int H) {
  const int64_t P = q->ne[0], Tq = q->ne[1], Tk = k->ne[1], NW = q->ne[2], hd = P / H;
  auto heads = [&](ggml_tensor* t, int64_t T) {  // [hd, T, H, NW]
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, hd, H, T, NW), 0, 2, 1, 3));
  };
  ggml_tensor* qh = heads(q, Tq);
  ggml_tensor* kh = heads(k, Tk);
  ggml_tensor* vh = heads(v, Tk);
  ggml_tensor* scores = ggml_mul_mat(ctx, kh, qh);  // [Tk, Tq, H, NW]
  ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, nullptr, 1.0f / std::sqrt(static_cast<float>(hd)), 0.0f);
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, vh, 1, 0, 2, 3));  // [Tk, hd, H, NW]
  ggml_tensor* out = ggml_mul_mat(ctx, vt, probs);                       // [hd, Tq, H, NW]
  out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));              // [hd, H, Tq, NW]
  return ggml_reshape_3d(ctx, out, P, Tq, NW);
}

transcribe_status compute_stacked_mel(const MelFrontend& fe, const float* pcm, int32_t n, int threads,
                                      std::vector<float>& out, int& frames, const char* tag) {
  if (pcm == nullptr || n < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::vector<float> mel;
  int M = 0, N = 0;
  if (fe.compute(pcm, static_cast<size_t>(n), mel, M, N, threads)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int S = M > 0 ? static_cast<int>(mel.size() / static_cast<size_t>(M)) : 0;
  if (N % 2 != 0) --N;
  if (N <= 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (S < N) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: mel buffer stride (%d) < expected frames (%d)", tag, S, N);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  frames = N / 2;
  out.assign(static_cast<size_t>(frames) * 2 * M, 0.0f);
  for (int i = 0; i < frames; ++i)
    for (int h = 0; h < 2; ++h)
      for (int j = 0; j < M; ++j)
        out[(static_cast<size_t>(i) * 2 + h) * M + j] = mel[static_cast<size_t>(j) * S + 2 * i + h];
  return TRANSCRIBE_OK;
}

std::vector<int32_t> make_attention_dists(int cs, int max_pos) {
  std::vector<int32_t> d(static_cast<size_t>(cs) * cs);
  for (int i = 0; i < cs; ++i)
    for (int j = 0; j < cs; ++j) d[static_cast<size_t>(i) * cs + j] = i - j + max_pos;
  return d;
}

std::vector<float> make_last_block_mask(int cs, int t) {
  std::vector<float> m(static_cast<size_t>(cs) * cs, 0.0f);
  if (t > 0 && t < cs)
    for (int i = 0; i < cs; ++i)
      for (int j = t; j < cs; ++j) m[static_cast<size_t>(i) * cs + j] = -INFINITY;
  return m;
}

bool add_encoder_inputs(ggml_context* ctx, int input_dim, int hidden, int context_size, int T, EncoderGraph& g) {
  if (ctx == nullptr || T <= 0 || context_size <= 0) return false;
  const int cs = context_size;
  g.n_blocks = (T + cs - 1) / cs;
  g.last_block_frames = T - cs * (g.n_blocks - 1);
  g.mel = input(ctx, GGML_TYPE_F32, "enc.mel_in", input_dim, T);
  g.dists = input(ctx, GGML_TYPE_I32, "enc.attention_dists", static_cast<int64_t>(cs) * cs);
  g.masks = input(ctx, GGML_TYPE_F32, "enc.last_block_mask", cs, cs, g.n_blocks);
  const int pad = g.n_blocks * cs - T;
  if (pad > 0) g.zero_pad = input(ctx, GGML_TYPE_F32, "enc.zero_pad", hidden, pad);
  return true;
}

void upload_encoder_inputs(const EncoderGraph& g, const std::vector<float>& features, int context_size,
                           int max_pos_emb) {
  ggml_backend_tensor_set(g.mel, features.data(), 0, ggml_nbytes(g.mel));
  const std::vector<int32_t> dists = make_attention_dists(context_size, max_pos_emb);
  ggml_backend_tensor_set(g.dists, dists.data(), 0, ggml_nbytes(g.dists));
  std::vector<float> masks(static_cast<size_t>(ggml_nelements(g.masks)), 0.0f);
  if (g.last_block_frames > 0 && g.last_block_frames < context_size) {
    const std::vector<float> last = make_last_block_mask(context_size, g.last_block_frames);
    std::copy(last.begin(), last.end(), masks.end() - static_cast<long>(last.size()));
  }
  ggml_backend_tensor_set(g.masks, masks.data(), 0, ggml_nbytes(g.masks));
  if (g.zero_pad != nullptr) {
    const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(g.zero_pad)), 0.0f);
    ggml_backend_tensor_set(g.zero_pad, zeros.data(), 0, ggml_nbytes(g.zero_pad));
  }
}

namespace {

// The convolution module with time inner for the depthwise stage, where the direct forms do
// not apply: x plus its result.
ggml_tensor* conv_module_time_first(ggml_context* ctx, ggml_tensor* x, const EncoderLayer& l, const ConformerDims& d,
                                    int T) {
  const int H = d.hidden, E = d.hidden * d.conv_expansion;
  ggml_tensor* y = norm(ctx, x, l.norm_conv_w, l.norm_conv_b, 1e-5f);
  y = linear(ctx, ggml_reshape_2d(ctx, l.pw1_w, H, 2 * E), l.pw1_b, y);  // [2E, T]
  ggml_tensor* lo = ggml_view_2d(ctx, y, E, T, y->nb[1], 0);
  ggml_tensor* hi = ggml_view_2d(ctx, y, E, T, y->nb[1], static_cast<size_t>(E) * y->nb[0]);
  y = ggml_mul(ctx, lo, ggml_sigmoid(ctx, hi));
  y = ggml_cont(ctx, ggml_transpose(ctx, y));  // [T, E]
  y = depthwise_conv1d(ctx, l.dw_w, y, 1, (d.conv_kernel - 1) / 2, 1);
  y = ggml_reshape_2d(ctx, y, T, E);
  y = ggml_silu(ctx, channel_affine(ctx, y, l.bn_scale, l.bn_shift));
  y = ggml_cont(ctx, ggml_transpose(ctx, y));  // [E, T]
  y = linear(ctx, ggml_reshape_2d(ctx, l.pw2_w, E, H), l.pw2_b, y);
  return ggml_add(ctx, x, y);
}

}  // namespace

ggml_tensor* conformer_block(ggml_context* ctx, ggml_tensor* x, const EncoderLayer& l, const ConformerDims& d,
                             const EncoderGraph& g, int T, BlockTaps* taps) {
  const int H = d.hidden, E = d.hidden * d.conv_expansion;
  x = conformer::feed_forward(ctx, x, l.norm_ff1_w, l.norm_ff1_b, l.ff1_up_w, l.ff1_up_b, l.ff1_down_w, l.ff1_down_b);
  if (taps != nullptr) taps->post_ff1 = x;
  granite_conformer::ShawAttnWeights aw{l.norm_attn_w, l.norm_attn_b, l.attn_q, l.attn_kv,
                                        l.rel_pos_emb, l.attn_out_w,  l.attn_out_b};
  ggml_tensor* a = granite_conformer::shaw_block_attn(ctx, ggml_reshape_3d(ctx, x, H, T, 1), g.zero_pad, g.dists,
                                                      g.masks, aw, d.heads, d.head_dim, 1e-5f, d.context_size,
                                                      g.n_blocks, T);
  if (a == nullptr) return nullptr;
  x = ggml_add(ctx, x, ggml_reshape_2d(ctx, a, H, T));
  if (taps != nullptr) taps->post_attn = x;
  // Convolution module: pointwise, gated linear unit, depthwise over time, fused batch
  // norm, SiLU, pointwise.
  if (d.direct_conv && T >= 2) {
    ConformerLayerWeights cw;
    cw.conv_pw1_w = l.pw1_w, cw.conv_pw1_b = l.pw1_b, cw.conv_dw_w = l.dw_w;
    cw.conv_bn_scale = l.bn_scale, cw.conv_bn_shift = l.bn_shift, cw.conv_pw2_w = l.pw2_w, cw.conv_pw2_b = l.pw2_b;
    ConformerOptions o;
    o.d_model = H, o.conv_kernel = d.conv_kernel, o.direct_pointwise = true, o.direct_depthwise = true;
    ggml_tensor* normed =
        conformer::norm_for(ctx, x, l.norm_conv_w, l.norm_conv_b, {ggml_reshape_2d(ctx, l.pw1_w, H, 2 * E)});
    x = conformer::conv_module(ctx, normed, cw, o, x);
  } else {
    x = conv_module_time_first(ctx, x, l, d, T);
  }
  if (taps != nullptr) taps->post_conv = x;
  x = conformer::feed_forward(ctx, x, l.norm_ff2_w, l.norm_ff2_b, l.ff2_up_w, l.ff2_up_b, l.ff2_down_w, l.ff2_down_b);
  if (taps != nullptr) taps->post_ff2 = x;
  return norm(ctx, x, l.norm_post_w, l.norm_post_b, 1e-5f);
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const GraniteModel& m, int T) {
  EncoderGraph g;
  const HParams& hp = m.hp;
  const Weights& w = m.w;
  if (!add_encoder_inputs(ctx, hp.enc_input_dim, hp.enc_hidden, hp.context_size, T, g)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "granite encoder: invalid arg (T=%d)", T);
    return g;
  }
  const ConvPaths paths = conv_paths(backend_kind_name(m.backends.primary_kind));
  const ConformerDims dims{hp.enc_hidden,       hp.enc_n_heads,     hp.enc_head_dim,
                           hp.context_size,     hp.conv_kernel_size, hp.conv_expansion,
                           paths.direct_pointwise && paths.direct_depthwise};
  const int L = static_cast<int>(w.enc.size());
  std::vector<ggml_tensor*> marked, kept;
  auto mark = [&](ggml_tensor* t, const char* name) {
    set_tensor_name(t, name);
    marked.push_back(t);
  };
  ggml_tensor* x = linear(ctx, w.input_w, w.input_b, g.mel);
  mark(x, "enc.input_linear.out");
  for (int b = 0; b < L; ++b) {
    x = conformer_block(ctx, x, w.enc[static_cast<size_t>(b)], dims, g, T, nullptr);
    if (x == nullptr) {
      g.out = nullptr;
      return g;
    }
    for (int32_t k : hp.cat_hidden_layers)
      if (k == b + 1) kept.push_back(x);
    if (b + 1 == hp.enc_n_layers / 2) {
      ggml_tensor* p = ggml_soft_max(ctx, linear(ctx, w.ctc_w, w.ctc_b, x));
      x = ggml_add(ctx, x, linear(ctx, w.bypass_w, w.bypass_b, p));
    }
    char name[48];
    if (b == 0 || b == hp.enc_n_layers / 2 || b == L - 1) {
      std::snprintf(name, sizeof name, "enc.block.%d.out", b);
      mark(x, name);
    }
  }
  ggml_tensor* out = nullptr;
  for (ggml_tensor* k : kept) out = out == nullptr ? k : ggml_concat(ctx, out, k, 0);
  out = out == nullptr ? x : ggml_concat(ctx, out, x, 0);
  g.out = set_tensor_name(out, "enc.out");
  ggml_set_output(g.out);
  g.graph = ggml_new_graph_custom(ctx, 16384, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "granite encoder: ggml_new_graph_custom failed");
    g.out = nullptr;
    return g;
  }
  ggml_build_forward_expand(g.graph, g.out);
  for (ggml_tensor* t : marked) ggml_build_forward_expand(g.graph, t);
  return g;
}

ProjectorGraph build_projector_graph(ggml_context* ctx, const GraniteModel& m, int T) {
  ProjectorGraph g;
  const HParams& hp = m.hp;
  const Weights& w = m.w;
  if (hp.prj_n_heads < 1 || hp.prj_hidden % hp.prj_n_heads != 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "granite projector: prj_hidden (%d) not divisible by n_heads (%d)", hp.prj_hidden,
               hp.prj_n_heads);
    return g;
  }
  if (ctx == nullptr || T <= 0) return g;
  const int ws = hp.window_size, Q = hp.prj_encoder_hidden_size, P = hp.prj_hidden;
  const float eps = hp.prj_layer_norm_eps;
  g.n_windows = (T + ws - 1) / ws;
  g.queries = ws / hp.downsample_rate;
  g.n_audio = g.n_windows * g.queries;
  g.pad_frames = g.n_windows * ws - T;
  g.enc = input(ctx, GGML_TYPE_F32, "proj.enc_in", Q, T);
  ggml_tensor* frames = g.enc;
  if (g.pad_frames > 0) {
    g.pad = input(ctx, GGML_TYPE_F32, "proj.enc_pad", Q, g.pad_frames);
    frames = ggml_concat(ctx, frames, g.pad, 1);
  }
  frames = ggml_reshape_3d(ctx, ggml_cont(ctx, frames), Q, ws, g.n_windows);
  ggml_tensor* q0 = ggml_reshape_3d(ctx, ggml_cast(ctx, w.query, GGML_TYPE_F32), P, 3, 1);
  q0 = norm(ctx, q0, w.final_norm_w, w.final_norm_b, eps);
  ggml_tensor* x = ggml_repeat(ctx, q0, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, P, g.queries, g.n_windows));
  for (const ProjectorLayer& l : w.prj) {
    ggml_tensor* a = window_attention(ctx, linear(ctx, l.sa_q_w, l.sa_q_b, x), linear(ctx, l.sa_k_w, l.sa_k_b, x),
                                      linear(ctx, l.sa_v_w, l.sa_v_b, x), hp.prj_n_heads);
    x = norm(ctx, ggml_add(ctx, x, linear(ctx, l.sa_out_w, l.sa_out_b, a)), l.norm_sa_w, l.norm_sa_b, eps);
    a = window_attention(ctx, linear(ctx, l.ca_q_w, l.ca_q_b, x), linear(ctx, l.ca_k_w, l.ca_k_b, frames),
                         linear(ctx, l.ca_v_w, l.ca_v_b, frames), hp.prj_n_heads);
    x = norm(ctx, ggml_add(ctx, x, linear(ctx, l.ca_out_w, l.ca_out_b, a)), l.norm_ca_w, l.norm_ca_b, eps);
    ggml_tensor* f = linear(ctx, l.ffn_down_w, l.ffn_down_b, ggml_gelu_erf(ctx, linear(ctx, l.ffn_up_w, l.ffn_up_b, x)));
    x = norm(ctx, ggml_add(ctx, x, f), l.norm_ffn_w, l.norm_ffn_b, eps);
  }
  set_tensor_name(x, "proj.qformer.out");
  g.out = set_tensor_name(linear(ctx, w.linear_w, w.linear_b, ggml_reshape_2d(ctx, x, P, g.n_audio)), "proj.out");
  ggml_set_output(g.out);
  g.graph = ggml_new_graph_custom(ctx, 4096, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "granite projector: ggml_new_graph_custom failed");
    g.out = nullptr;
    return g;
  }
  ggml_build_forward_expand(g.graph, g.out);
  return g;
}

BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const GraniteModel& m, const causal_lm::KvCache& cache,
                                                int T, int n_audio_max, int B, bool flash) {
  BatchedPrefillGraph g;
  const speechlm::ChatDecoder& lm = m.lm;
  if (ctx == nullptr || !flash || T < 1 || B < 1 || n_audio_max < 0 || n_audio_max > T ||
      !batch_cache_fits(cache, B, T)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "granite prefill(batched): invalid arg");
    return g;
  }
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 16384, false);
  if (graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "granite prefill(batched): ggml_new_graph_custom failed");
    return g;
  }
  const int64_t D = lm.s.hidden, N = static_cast<int64_t>(T) * B;
  g.ids = input(ctx, GGML_TYPE_I32, "dec.batch.input_ids", T, B);
  g.audio = input(ctx, GGML_TYPE_F32, "dec.batch.audio_rows", D, N);
  g.keep = input(ctx, GGML_TYPE_F32, "dec.batch.keep", 1, N);
  g.positions = input(ctx, GGML_TYPE_I32, "dec.batch.positions", N);
  g.mask = input(ctx, GGML_TYPE_F16, "dec.batch.attn_mask", T, T);
  g.rows = input(ctx, GGML_TYPE_I64, "dec.batch.kv_idx", T, B);
  g.last = input(ctx, GGML_TYPE_I32, "dec.batch.last_idx", 1, B);
  // Text positions keep their token row, audio positions take the projector's vector.
  ggml_tensor* x = ggml_get_rows(ctx, lm.w.token_embd, ggml_reshape_1d(ctx, g.ids, N));
  x = ggml_add(ctx, ggml_mul(ctx, x, g.keep), g.audio);
  if (lm.s.embed_scale != 1.0f) x = ggml_scale(ctx, x, lm.s.embed_scale);
  x = ggml_reshape_3d(ctx, x, D, T, B);
  const causal_lm::BlockParams bp = speechlm::block_params(lm.s);
  for (size_t l = 0; l < lm.w.layers.size(); ++l) {
    x = causal_lm::block_prefill_batched(ctx, graph, x, lm.w.layers[l], bp, cache, static_cast<int>(l), T, B, g.mask,
                                         g.positions, g.rows, 1);
    if (x == nullptr) return g;
    x = ggml_reshape_3d(ctx, x, D, T, B);
  }
  // Each sequence's last prompt position: [D, 1, B].
  x = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last), D, B);
  g.logits = set_tensor_name(batched_head(ctx, lm, x), "dec.batch.logits");
  g.argmax = set_tensor_name(ggml_argmax(ctx, g.logits), "dec.batch.argmax");
  ggml_set_output(g.logits);
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  g.graph = graph;
  return g;
}

BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const GraniteModel& m, const causal_lm::KvCache& cache,
                                          int max_n_kv, int B, bool flash) {
  BatchedStepGraph g;
  const speechlm::ChatDecoder& lm = m.lm;
  if (ctx == nullptr || !flash || max_n_kv < 1 || B < 1 || !batch_cache_fits(cache, B, max_n_kv)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "granite step(batched): invalid arg");
    return g;
  }
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 8192, false);
  if (graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "granite step(batched): ggml_new_graph_custom failed");
    return g;
  }
  g.ids = input(ctx, GGML_TYPE_I32, "step.batch.input_ids", B);
  g.positions = input(ctx, GGML_TYPE_I32, "step.batch.positions", B);
  g.rows = input(ctx, GGML_TYPE_I64, "step.batch.kv_idx", 1, B);
  g.mask = input4(ctx, GGML_TYPE_F16, "step.batch.mask", max_n_kv, 1, 1, B);
  ggml_tensor* x = ggml_get_rows(ctx, lm.w.token_embd, g.ids);  // [D, B]
  if (lm.s.embed_scale != 1.0f) x = ggml_scale(ctx, x, lm.s.embed_scale);
  const causal_lm::BlockParams bp = speechlm::block_params(lm.s);
  for (size_t l = 0; l < lm.w.layers.size(); ++l) {
    x = causal_lm::block_step_batched(ctx, graph, x, lm.w.layers[l], bp, cache, static_cast<int>(l), max_n_kv, B,
                                      g.mask, g.positions, g.rows, 1);
    if (x == nullptr) return g;
    x = ggml_reshape_2d(ctx, x, lm.s.hidden, B);
  }
  g.logits = set_tensor_name(batched_head(ctx, lm, x), "step.batch.logits");
  g.argmax = set_tensor_name(ggml_argmax(ctx, g.logits), "step.batch.argmax");
  ggml_set_output(g.logits);
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  g.graph = graph;
  return g;
}

}  // namespace transcribe::granite
