// Both builders share the block loop; they differ in their inputs: the offline graph sees
// the whole utterance (optionally a padded batch), the streaming graph one chunk with the
// per-layer caches of the frames before it.
#include "engine/native/transducer/encoder_graph.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include <ggml.h>

#include "engine/native/core/backend.hpp"
#include "engine/native/blocks/conformer.hpp"
#include "engine/native/blocks/rel_pos_attention.hpp"
#include "engine/native/blocks/q8_0_product.hpp"
#include "engine/native/support/engine_log.hpp"

namespace transcribe::parakeet {
namespace {

ConformerLayerWeights to_conformer(const ParakeetLayerWeights& L) {
  ConformerLayerWeights c;
  c.ff1_norm_w = L.norm_ff1_w;
  c.ff1_norm_b = L.norm_ff1_b;
  c.ff1_w1 = L.ff1_w1;
  c.ff1_b1 = L.ff1_b1;
  c.ff1_w2 = L.ff1_w2;
  c.ff1_b2 = L.ff1_b2;
  c.attn_norm_w = L.norm_attn_w;
  c.attn_norm_b = L.norm_attn_b;
  c.q_w = L.q_w;
  c.q_b = L.q_b;
  c.k_w = L.k_w;
  c.k_b = L.k_b;
  c.v_w = L.v_w;
  c.v_b = L.v_b;
  c.out_w = L.out_w;
  c.out_b = L.out_b;
  c.pos_w = L.pos_w;
  c.pos_bias_u = L.pos_bias_u;
  c.pos_bias_v = L.pos_bias_v;
  c.conv_norm_w = L.norm_conv_w;
  c.conv_norm_b = L.norm_conv_b;
  c.conv_pw1_w = L.pw1_w;
  c.conv_pw1_b = L.pw1_b;
  c.conv_dw_w = L.dw_w;
  c.conv_dw_b = L.dw_b;
  c.conv_pw2_w = L.pw2_w;
  c.conv_pw2_b = L.pw2_b;
  c.conv_bn_scale = L.bn_scale;
  c.conv_bn_shift = L.bn_shift;
  c.conv_ln_w = L.conv_bn_w;
  c.conv_ln_b = L.conv_bn_b;
  c.ff2_norm_w = L.norm_ff2_w;
  c.ff2_norm_b = L.norm_ff2_b;
  c.ff2_w1 = L.ff2_w1;
  c.ff2_b1 = L.ff2_b1;
  c.ff2_w2 = L.ff2_w2;
  c.ff2_b2 = L.ff2_b2;
  c.final_norm_w = L.norm_out_w;
  c.final_norm_b = L.norm_out_b;
  return c;
}

PreEncodeWeights to_pre_encode(const PreEncodeTensors& p) {
  PreEncodeWeights w;
  w.conv0_w = p.conv0_w;
  w.conv0_b = p.conv0_b;
  w.conv2_w = p.conv2_w;
  w.conv2_b = p.conv2_b;
  w.conv3_w = p.conv3_w;
  w.conv3_b = p.conv3_b;
  w.conv5_w = p.conv5_w;
  w.conv5_b = p.conv5_b;
  w.conv6_w = p.conv6_w;
  w.conv6_b = p.conv6_b;
  w.out_w = p.out_w;
  w.out_b = p.out_b;
  return w;
}

// The conformer families' convolution paths; pointwise weights the load made into quantised
// matrices only run as products.
ConvPaths conv_choice(const ParakeetHparams& hp, const ParakeetWeights& w, const char* device) {
  ConvPaths c = conv_paths(device);
  const bool quantised = !w.layers.empty() && ggml_is_quantized(w.layers[0].pw1_w->type);
  c.direct_pointwise = c.direct_pointwise || quantised;
  c.stack.causal = hp.causal_subsampling();
  return c;
}

std::optional<std::int32_t> given(std::int32_t frames) {
  return frames >= 0 ? std::optional<std::int32_t>(frames) : std::nullopt;
}

ConformerOptions base_options(const ParakeetHparams& hp, FlashKv flash_kv, const ConvPaths& c) {
  ConformerOptions o;
  o.d_model = hp.d_model;
  o.n_heads = hp.n_heads;
  o.conv_kernel = hp.conv_kernel;
  o.flash_kv = flash_kv;
  bool flash = true, unused = true;
  apply_flash_attn_env(&flash, &unused);
  o.use_flash_attn = flash;
  o.direct_pointwise = c.direct_pointwise;
  o.direct_depthwise = c.direct_depthwise;
  o.conv_pad_left = given(hp.conv_context_left);
  o.conv_pad_right = given(hp.conv_context_right);
  o.conv_norm = hp.conv_norm_type == ConvNormType::layer_norm ? ConvNorm::layer_norm : ConvNorm::batch_norm;
  return o;
}

// Long inputs keep the offline graph within its fixed size: the subsampling stack runs in at
// most kMaxSlices slices, and the attention's score bands get the nodes the layers leave.
constexpr int64_t kMaxSlices = 32;
constexpr int64_t kNodesPerSlice = 48;
constexpr int64_t kNodesPerLayer = 160;  // a block's nodes and weights (about 140), with room
constexpr int64_t kNodesPerBand = 12;    // per layer

int32_t score_bands_allowed(int64_t layers, int64_t slices) {
  if (layers <= 0) return 4;
  const int64_t left = static_cast<int64_t>(kSchedulerGraphSize) - 256 - layers * kNodesPerLayer - slices * kNodesPerSlice;
  return static_cast<int32_t>(4 + std::max<int64_t>(0, left) / (kNodesPerBand * layers));
}

ggml_tensor* input(ggml_context* ctx, ggml_type type, const char* name, int64_t a, int64_t b = 1, int64_t c = 1,
                   int64_t d = 1) {
  ggml_tensor* t = ggml_new_tensor_4d(ctx, type, a, b, c, d);
  if (t == nullptr) return nullptr;
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

struct HookState {
  ParakeetEncoderGraph* g;
};

void block0_hook(void* user, const char* stage, ggml_tensor* t) {
  auto* g = static_cast<HookState*>(user)->g;
  char name[64];
  std::snprintf(name, sizeof name, "enc.block.0.%s", stage);
  ggml_set_name(t, name);
  static const char* const kStages[5] = {"after_ff1", "after_attn", "after_conv", "after_ff2", "out"};
  for (int i = 0; i < 5; ++i)
    if (std::strcmp(stage, kStages[i]) == 0) g->block0_stages[i] = t;
  debug_dump_mark_output(t);
}

// The language prompt network on the encoder output; `B` sequences of T frames.
bool apply_prompt(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHparams& hp, ParakeetEncoderGraph& g,
                  ggml_tensor*& x, const char* who) {
  if (!hp.prompt.enabled) return true;
  ggml_set_output(g.enc_final);
  const int64_t T = x->ne[1], B = x->ne[2];
  g.prompt_one_hot_in = input(ctx, GGML_TYPE_F32, "prompt.one_hot.in", hp.prompt.num_prompts, T, B, 1);
  if (g.prompt_one_hot_in == nullptr) {
    log_printf(log_error, "%s: failed to allocate prompt.one_hot.in tensor", who);
    return false;
  }
  ggml_tensor* y = ggml_concat(ctx, x, ggml_reshape_3d(ctx, g.prompt_one_hot_in, hp.prompt.num_prompts, T, B), 0);
  y = ggml_relu(ctx, add_opt(ctx, mul_mat_acc(ctx, w.prompt_w0, y), w.prompt_b0));
  y = add_opt(ctx, mul_mat_acc(ctx, w.prompt_w2, y), w.prompt_b2);
  g.prompted = set_tensor_name(y, "enc.prompted");
  debug_dump_mark_output(y);
  x = y;
  return true;
}

}  // namespace

FlashKv flash_kv_of(std::int32_t kv_precision) {
  if (kv_precision == 2) return FlashKv::f16;
  if (kv_precision == 1) return FlashKv::keep_f32;
  return FlashKv::auto_f16;
}

ggml_tensor* inject_speaker_kernels(ggml_context* ctx, ggml_tensor* x, const std::vector<SpeakerKernel>& kernels,
                                    bool enabled, ggml_tensor* spk_mask, ggml_tensor* bg_mask) {
  if (!enabled || kernels.empty()) return x;
  const bool masked = spk_mask != nullptr && bg_mask != nullptr;
  for (const SpeakerKernel& k : kernels) {
    if (k.layer != 0) continue;
    ggml_tensor* in = masked ? ggml_mul(ctx, x, spk_mask) : x;
    ggml_tensor* h = ggml_relu(ctx, add_opt(ctx, mul_mat_acc(ctx, k.w0, in), k.b0));
    x = ggml_add(ctx, x, add_opt(ctx, mul_mat_acc(ctx, k.w3, h), k.b3));
    if (!k.has_bg) continue;
    if (masked) {
      ggml_tensor* hb = ggml_relu(ctx, add_opt(ctx, mul_mat_acc(ctx, k.bg_w0, ggml_mul(ctx, x, bg_mask)), k.bg_b0));
      x = ggml_add(ctx, x, add_opt(ctx, mul_mat_acc(ctx, k.bg_w3, hb), k.bg_b3));
    } else {
      // Zero input: the background kernel adds the same vector to every frame.
      ggml_tensor* hb = ggml_relu(ctx, ggml_reshape_2d(ctx, k.bg_b0, k.bg_b0->ne[0], 1));
      x = ggml_add(ctx, x, add_opt(ctx, mul_mat_acc(ctx, k.bg_w3, hb), k.bg_b3));
    }
  }
  return x;
}

bool reads_every_position(const ParakeetHparams& hp) {
  return hp.att_context_style == AttContextStyle::chunked_limited || hp.att_context_left < 0 ||
         hp.att_context_right < 0;
}

ParakeetEncoderGraph build_encoder_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHparams& hp,
                                         int n, FlashKv flash_kv, const char* device,
                                         const BufferedWindow* window, int batch, const EncoderExtras& extras) {
  ParakeetEncoderGraph g;
  const ConvPaths cc = conv_choice(hp, w, device);
  if (ctx == nullptr || n <= 0) {
    log_printf(log_error, "parakeet encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx), n);
    return g;
  }
  const int B = std::max(1, batch);
  const bool masks = extras.length_masks && B >= 2;
  const bool mt = extras.multitalker && B == 1;
  const std::uint32_t keep = extras.keep_rows;
  g.mel_in = input(ctx, GGML_TYPE_F32, "mel.in", n, hp.frontend.num_mels, 1, B);
  if (g.mel_in == nullptr) {
    log_printf(log_error, "parakeet encoder: failed to allocate mel_in tensor");
    return g;
  }
  debug_dump_mark_output(g.mel_in);
  PreEncodeMasks pm;
  int64_t T3 = n;
  for (int i = 0; i < 3; ++i) T3 = conformer::subsampled_length(T3, cc.stack.causal);
  const int64_t slice = std::max<int64_t>(extras.pre_encode_slice, (T3 + kMaxSlices - 1) / kMaxSlices);
  const bool sliced = extras.pre_encode_slice > 0 && T3 > slice && B == 1 && !masks && !cc.stack.causal &&
                      !debug_dump_enabled();
  ggml_tensor* x = sliced ? conformer::sliced_pre_encode(ctx, to_pre_encode(w.pre), g.mel_in, cc.stack, n, T3, slice, "parakeet")
                          : conformer::pre_encode(ctx, to_pre_encode(w.pre), g.mel_in, cc.stack, "enc.pre_encode",
                                                  "parakeet", masks ? &pm : nullptr);
  if (x == nullptr) return g;
  g.valid_mask_in[0] = pm.s1;
  g.valid_mask_in[1] = pm.s2;
  g.valid_mask_in[2] = pm.s3;
  g.pre_encode_out = x;
  debug_dump_mark_output(x);
  if (hp.xscaling) x = set_tensor_name(ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model))), "enc.pre_encode.xscaled");
  if (mt && keep > 0) {
    g.keep_rows_in = input(ctx, GGML_TYPE_I32, "mt_keep.in", keep);
    x = set_tensor_name(ggml_get_rows(ctx, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]), g.keep_rows_in),
                        "enc.pre_encode.mt_gathered");
  }
  if (hp.spk.enabled) {
    if (mt) {
      g.spk_mask_in = input(ctx, GGML_TYPE_F32, "spk_mask.in", 1, x->ne[1]);
      g.bg_mask_in = input(ctx, GGML_TYPE_F32, "bg_mask.in", 1, x->ne[1]);
    }
    x = set_tensor_name(inject_speaker_kernels(ctx, x, w.speaker_kernels, true, g.spk_mask_in, g.bg_mask_in),
                        "enc.pre_encode.spk_injected");
  }
  if (!w.layers.empty()) {
    const int64_t T = x->ne[1];
    const bool chunked = hp.att_context_style == AttContextStyle::chunked_limited ||
                         (window != nullptr && hp.att_context_style == AttContextStyle::chunked_limited_with_rc);
    const int64_t L = !chunked && hp.att_context_left >= 0 && hp.att_context_right >= 0
                          ? hp.att_context_left + hp.att_context_right + 1
                          : 2 * T - 1;
    // Row r of a session's projection holds position F - 1 - r; this input's run from T - 1
    // down to 1 - T.
    const int64_t F = extras.position_frames;
    const bool projected = extras.positions != nullptr && extras.positions->size() == w.layers.size() && B == 1 &&
                           !mt && window == nullptr && reads_every_position(hp) && L == 2 * T - 1 && T <= F &&
                           !debug_dump_enabled();
    if (!projected) g.pos_emb_in = input(ctx, GGML_TYPE_F32, "pos_emb.in", hp.d_model, L);
    if (chunked) g.chunked_mask_in = input(ctx, GGML_TYPE_F32, "attn.chunked_mask.in", T, T, 1, 1);
    if (window != nullptr && window->valid_frames >= 0 && window->valid_frames < T)
      g.conv_pad_mask_in = input(ctx, GGML_TYPE_F32, "conv.pad_mask.in", T, 1, 1, 1);
    if (masks) {
      g.attn_pad_mask_in = input(ctx, GGML_TYPE_F32, "attn.pad_mask.in", T, 1, 1, B);
      g.conv_pad_mask_in = input(ctx, GGML_TYPE_F32, "conv.pad_mask.batch.in", T, 1, B, 1);
    }
    ConformerOptions o = base_options(hp, flash_kv, cc);
    o.max_score_bands = score_bands_allowed(hp.n_layers, sliced ? (T3 + slice - 1) / slice : 1);
    o.att_context_left = given(hp.att_context_left);
    o.att_context_right = given(hp.att_context_right);
    o.attn_mask = chunked ? g.chunked_mask_in : nullptr;
    o.attn_bias = g.attn_pad_mask_in;
    o.conv_time_mask = g.conv_pad_mask_in;
    HookState hs{&g};
    ConformerDebugHook hook{&block0_hook, &hs};
    // Every layer projects the same positions: they are quantised once for all of them.
    std::vector<const ggml_tensor*> pos_readers;
    for (const ParakeetLayerWeights& l : w.layers) pos_readers.push_back(l.pos_w);
    ggml_tensor* pos = projected ? nullptr : shared_quantised_input(ctx, g.pos_emb_in, pos_readers);
    const int mid = hp.n_layers / 2;
    for (int i = 0; i < hp.n_layers; ++i) {
      if (projected && extras.positions_laid_out) {
        // Each row's run from the input's first position, as far as the attention reads.
        ggml_tensor* t = (*extras.positions)[static_cast<size_t>(i)];
        const int64_t H = hp.n_heads, dk = hp.d_model / H;
        const size_t row = static_cast<size_t>(2 * F - 1) * sizeof(float);
        o.pos_proj_packed = ggml_view_3d(ctx, t, rel_pos_read_width(L), dk, H, row, row * static_cast<size_t>(dk),
                                         static_cast<size_t>(F - T) * sizeof(float));
      } else if (projected) {
        ggml_tensor* t = (*extras.positions)[static_cast<size_t>(i)];
        o.pos_proj = ggml_view_3d(ctx, t, t->ne[0], L, t->ne[2], t->nb[1], t->nb[2],
                                  static_cast<size_t>(F - T) * t->nb[1]);
      }
      x = conformer::block(ctx, x, pos, to_conformer(w.layers[static_cast<size_t>(i)]), o,
                           i == 0 ? &hook : nullptr);
      if (x == nullptr) return g;
      g.block_outs.push_back(x);
      if (i == mid || i == hp.n_layers - 1) {
        char name[64];
        std::snprintf(name, sizeof name, "enc.block.%d.out", i);
        if (i > 0) ggml_set_name(x, name);
        debug_dump_mark_output(x);
        if (i == mid) {
          g.middle_out = x;
          g.middle_index = i;
        }
        if (i == hp.n_layers - 1) {
          g.last_out = x;
          g.last_index = i;
        }
      }
    }
  }
  g.enc_final = set_tensor_name(x, "enc.final");
  debug_dump_mark_output(x);
  if (!apply_prompt(ctx, w, hp, g, x, "parakeet encoder")) return g;
  ggml_set_output(x);
  g.graph = ggml_new_graph_custom(ctx, kSchedulerGraphSize, false);
  if (g.graph == nullptr) {
    log_printf(log_error, "parakeet encoder: ggml_new_graph_custom failed");
    return g;
  }
  g.out = x;
  ggml_build_forward_expand(g.graph, x);
  if (hp.prompt.enabled) ggml_build_forward_expand(g.graph, g.enc_final);
  return g;
}

ParakeetEncoderGraph build_stream_encoder_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHparams& hp,
                                                int n, int drop_extra, ParakeetStreamCacheIo& io,
                                                FlashKv flash_kv, const char* device, bool multitalker) {
  ParakeetEncoderGraph g;
  const ConvPaths cc = conv_choice(hp, w, device);
  if (ctx == nullptr || n <= 0) {
    log_printf(log_error, "parakeet streaming encoder: invalid arg (ctx=%p, n_mel_chunk_frames=%d)", static_cast<void*>(ctx), n);
    return g;
  }
  if (hp.att_context_style != AttContextStyle::chunked_limited) {
    log_printf(log_error, "parakeet streaming encoder: requires att_context_style=ChunkedLimited");
    return g;
  }
  const size_t nl = static_cast<size_t>(hp.n_layers);
  if (io.attn_in.size() != nl || io.conv_in.size() != nl) {
    log_printf(log_error,
         "parakeet streaming encoder: cache_io.in vectors must be sized to n_layers=%d (got channel=%zu, time=%zu)",
         hp.n_layers, io.attn_in.size(), io.conv_in.size());
    return g;
  }
  g.mel_in = input(ctx, GGML_TYPE_F32, "stream.mel.in", n, hp.frontend.num_mels);
  if (g.mel_in == nullptr) return g;
  ggml_tensor* x = conformer::pre_encode(ctx, to_pre_encode(w.pre), g.mel_in, cc.stack, "stream.enc.pre_encode",
                                         "parakeet stream", nullptr);
  if (x == nullptr) return g;
  g.pre_encode_out = x;
  if (hp.xscaling) x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model)));
  x = ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]);
  if (drop_extra > 0) {
    if (drop_extra >= x->ne[1]) {
      log_printf(log_error, "parakeet streaming encoder: drop_extra=%d >= T_pre_enc=%lld", drop_extra,
           static_cast<long long>(x->ne[1]));
      return g;
    }
    x = ggml_view_2d(ctx, x, x->ne[0], x->ne[1] - drop_extra, x->nb[1], static_cast<size_t>(drop_extra) * x->nb[1]);
    x = ggml_cont(ctx, x);
  }
  if (hp.spk.enabled) {
    if (multitalker) {
      g.spk_mask_in = input(ctx, GGML_TYPE_F32, "stream.spk_mask.in", 1, x->ne[1]);
      g.bg_mask_in = input(ctx, GGML_TYPE_F32, "stream.bg_mask.in", 1, x->ne[1]);
    }
    x = inject_speaker_kernels(ctx, x, w.speaker_kernels, true, g.spk_mask_in, g.bg_mask_in);
  }
  const int64_t T = x->ne[1];
  const int64_t Tc = io.attn_in[0]->ne[1];
  const int64_t Tkv = Tc + T;
  const bool kv_mode = io.k_in.size() == nl && io.v_in.size() == nl;
  const bool memo = io.pos_proj_len == T + Tkv - 1 && io.pos_proj.size() == nl;
  // Row r of the wide table holds position Tc + Tw - 1 - r; this chunk's run from Tc + T - 1
  // down to 1 - T.
  const int64_t Tw = io.pos_proj_wide_frames;
  const bool wide = !memo && io.pos_proj_wide.size() == nl && T <= Tw && io.pos_proj_wide[0] != nullptr &&
                    io.pos_proj_wide[0]->ne[1] == Tc + 2 * Tw - 1;
  io.read_wide = wide;
  if (!memo && !wide) g.pos_emb_in = input(ctx, GGML_TYPE_F32, "stream.pos_emb.in", hp.d_model, T + Tkv - 1);
  g.chunked_mask_in = input(ctx, GGML_TYPE_F32, "stream.attn.chunked_mask.in", Tkv, T, 1, 1);
  g.graph = ggml_new_graph_custom(ctx, kSchedulerGraphSize, false);
  if (g.graph == nullptr) {
    log_printf(log_error, "parakeet encoder: ggml_new_graph_custom failed");
    return g;
  }
  ConformerOptions o = base_options(hp, flash_kv, cc);
  o.attn_mask = g.chunked_mask_in;
  o.graph = g.graph;
  const int64_t Lc = io.conv_in[0]->ne[0];
  io.attn_out.assign(nl, nullptr);
  io.conv_out.assign(nl, nullptr);
  io.k_out.assign(kv_mode ? nl : 0, nullptr);
  io.v_out.assign(kv_mode ? nl : 0, nullptr);
  for (size_t i = 0; i < nl; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "stream.cache_tm_out.%zu", i);
    ggml_tensor* conv_out = io.in_place ? io.conv_in[i] : input(ctx, GGML_TYPE_F32, name, Lc, hp.d_model);
    if (conv_out == nullptr) return g;
    if (!io.in_place) ggml_set_output(conv_out);
    ConformerOptions oi = o;
    oi.attn_cache_in = io.attn_in[i];
    oi.conv_cache_in = io.conv_in[i];
    oi.conv_cache_out = conv_out;
    io.conv_out[i] = conv_out;
    if (kv_mode) {
      std::snprintf(name, sizeof name, "stream.cache_k_out.%zu", i);
      ggml_tensor* k = io.in_place ? io.k_in[i] : input(ctx, GGML_TYPE_F32, name, hp.d_model, Tc);
      std::snprintf(name, sizeof name, "stream.cache_v_out.%zu", i);
      ggml_tensor* v = io.in_place ? io.v_in[i] : input(ctx, GGML_TYPE_F32, name, hp.d_model, Tc);
      if (k == nullptr || v == nullptr) return g;
      if (!io.in_place) {
        ggml_set_output(k);
        ggml_set_output(v);
      }
      oi.k_cache_in = io.k_in[i];
      oi.v_cache_in = io.v_in[i];
      oi.k_cache_out = k;
      oi.v_cache_out = v;
      io.k_out[i] = k;
      io.v_out[i] = v;
    } else {
      std::snprintf(name, sizeof name, "stream.cache_ch_out.%zu", i);
      ggml_tensor* ch = io.in_place ? io.attn_in[i] : input(ctx, GGML_TYPE_F32, name, hp.d_model, Tc);
      if (ch == nullptr) return g;
      if (!io.in_place) ggml_set_output(ch);
      oi.attn_cache_out = ch;
      io.attn_out[i] = ch;
    }
    if (memo) oi.pos_proj = io.pos_proj[i];
    if (wide) {
      ggml_tensor* t = io.pos_proj_wide[i];
      oi.pos_proj = ggml_view_3d(ctx, t, t->ne[0], T + Tkv - 1, t->ne[2], t->nb[1], t->nb[2],
                                 static_cast<size_t>(Tw - T) * t->nb[1]);
    }
    if (memo && io.pos_proj_packed.size() == nl) oi.pos_proj_packed = io.pos_proj_packed[i];
    x = conformer::block(ctx, x, g.pos_emb_in, to_conformer(w.layers[i]), oi, nullptr);
    if (x == nullptr) return g;
    g.block_outs.push_back(x);
  }
  g.enc_final = set_tensor_name(x, "enc.final");
  if (!apply_prompt(ctx, w, hp, g, x, "parakeet streaming encoder")) return g;
  ggml_set_output(x);
  g.out = x;
  ggml_build_forward_expand(g.graph, x);
  if (hp.prompt.enabled) ggml_build_forward_expand(g.graph, g.enc_final);
  return g;
}

}  // namespace transcribe::parakeet
