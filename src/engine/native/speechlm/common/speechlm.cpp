// The shared speech language-model pieces. Graph builders follow the causal_lm blocks: the
// cache writes are expanded before the attention that reads them, so one backend runs them
// in order.
#include "engine/native/speechlm/common/speechlm.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cmath>
#include <cstring>

#include "engine/native/blocks/argmax.hpp"
#include "engine/native/blocks/f16_step_product.hpp"
#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/blocks/q8_0_product.hpp"
#include "engine/native/core/family_support.hpp"
#include "engine/native/core/gguf_keys.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/core/op_profile.hpp"
#include "engine/native/core/threads.hpp"
#include "engine/native/core/weights.hpp"

namespace transcribe::speechlm {

using family::fail;

// ---- front end ---------------------------------------------------------------------------

namespace {

transcribe_status opt_u32(const gguf_context* g, const char* tag, const char* key, int32_t& out) {
  uint32_t v = 0;
  const int r = gguf_get_opt_u32(g, key, &v);
  if (r == 2) return fail("%s: \"%s\" has wrong type", tag, key);
  if (r == 1) out = static_cast<int32_t>(std::min<uint32_t>(v, INT32_MAX));
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status read_frontend_keys(const gguf_context* g, const char* tag, FrontendKeys& fk, bool with_global_max) {
  family::KeyReader r{g, tag};
  r.str("stt.frontend.type", fk.type);
  r.u32("stt.frontend.num_mels", fk.num_mels);
  r.u32("stt.frontend.sample_rate", fk.sample_rate);
  r.u32("stt.frontend.n_fft", fk.n_fft);
  r.u32("stt.frontend.win_length", fk.win_length);
  r.u32("stt.frontend.hop_length", fk.hop_length);
  r.str("stt.frontend.window", fk.window);
  r.str("stt.frontend.normalize", fk.normalize);
  if (with_global_max) r.f32("stt.frontend.global_log_mel_max", fk.global_log_mel_max);
  r.f32("stt.frontend.dither", fk.dither);
  r.f32("stt.frontend.pre_emphasis", fk.pre_emphasis);
  r.f32("stt.frontend.f_min", fk.f_min);
  r.f32("stt.frontend.f_max", fk.f_max);
  if (r.st) return r.st;
  if (transcribe_status st = gguf_get_string_or(g, "stt.frontend.pad_mode", tag, "reflect", &fk.pad_mode)) return st;
  if (transcribe_status st = gguf_get_string_or(g, "stt.frontend.mel_norm", tag, "slaney", &fk.mel_norm)) return st;
  if (transcribe_status st = gguf_get_bool_or(g, "stt.frontend.center", tag, true, &fk.center)) return st;
  if (transcribe_status st = opt_u32(g, tag, "stt.frontend.chunk_length", fk.chunk_length)) return st;
  if (transcribe_status st = opt_u32(g, tag, "stt.frontend.n_samples", fk.n_samples)) return st;
  return opt_u32(g, tag, "stt.frontend.nb_max_frames", fk.nb_max_frames);
}

transcribe_status check_frontend(const FrontendKeys& fk, const char* tag, int32_t encoder_mel_bins) {
  for (const auto& [key, v] : {std::pair{"stt.frontend.num_mels", fk.num_mels},
                               std::pair{"stt.frontend.sample_rate", fk.sample_rate},
                               std::pair{"stt.frontend.n_fft", fk.n_fft},
                               std::pair{"stt.frontend.win_length", fk.win_length},
                               std::pair{"stt.frontend.hop_length", fk.hop_length}})
    if (v < 1) return fail("%s: %s=%d must be at least 1", tag, key, v);
  if (fk.n_fft > 16384) return fail("%s: stt.frontend.n_fft=%d exceeds 16384", tag, fk.n_fft);
  if (fk.win_length > fk.n_fft)
    return fail("%s: stt.frontend.win_length (%d) must not exceed stt.frontend.n_fft (%d)", tag, fk.win_length,
                fk.n_fft);
  if (fk.hop_length > fk.n_fft)
    return fail("%s: stt.frontend.hop_length (%d) must not exceed stt.frontend.n_fft (%d)", tag, fk.hop_length,
                fk.n_fft);
  if (fk.num_mels > 1024) return fail("%s: stt.frontend.num_mels=%d exceeds 1024", tag, fk.num_mels);
  if (fk.sample_rate > 384000) return fail("%s: stt.frontend.sample_rate=%d exceeds 384000", tag, fk.sample_rate);
  // The encoder's input is shaped with its own bin count: a front end with another count
  // would feed it a mis-sized spectrogram on every run.
  if (fk.num_mels != encoder_mel_bins)
    return fail("%s: stt.frontend.num_mels (%d) != encoder num_mel_bins (%d)", tag, fk.num_mels, encoder_mel_bins);
  return TRANSCRIBE_OK;
}

transcribe_status make_frontend(const ModelFileInfo& info, const FrontendKeys& fk, const char* tag,
                                std::optional<MelFrontend>& out) {
  FrontendConfig c;
  c.sample_rate = fk.sample_rate;
  c.num_mels = fk.num_mels;
  c.n_fft = fk.n_fft;
  c.win_length = fk.win_length;
  c.hop_length = fk.hop_length;
  c.pre_emphasis = fk.pre_emphasis;
  c.f_min = fk.f_min;
  c.f_max = fk.f_max;
  c.pad_mode = fk.pad_mode;
  c.window = fk.window;
  c.normalize = fk.normalize;
  c.global_log_mel_max = fk.global_log_mel_max;
  const size_t bins = static_cast<size_t>(fk.n_fft / 2 + 1);
  int r = read_tensor_f32(info.gguf, info.path.c_str(), "frontend.mel_filterbank",
                          static_cast<size_t>(fk.num_mels) * bins, tag, &c.mel_filterbank);
  if (r != 0 && r != 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  r = read_tensor_f32(info.gguf, info.path.c_str(), "frontend.window", static_cast<size_t>(fk.win_length), tag,
                      &c.window_samples);
  if (r != 0 && r != 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  out.emplace(std::move(c));
  return TRANSCRIBE_OK;
}

// ---- token ids ----------------------------------------------------------------------------

transcribe_status check_token_id(const char* tag, const char* what, int64_t id, int32_t n_vocab) {
  if (id >= 0 && id < n_vocab) return TRANSCRIBE_OK;
  return fail("%s: %s %lld outside the vocabulary (%d pieces)", tag, what, static_cast<long long>(id), n_vocab);
}

// ---- decoder weights ---------------------------------------------------------------------

transcribe_status bind_decoder(ggml_context* ctx, const DecoderShape& s, const DecoderBinding& opt, const char* tag,
                               DecoderWeights& w) {
  using namespace family;
  Binder b{ctx, tag};
  const int64_t H = s.hidden, I = s.intermediate, hd = s.head_dim;
  w.token_embd = b.get("dec.token_embd.weight", kMatrix, {H, s.vocab});
  const int32_t L = layers_within(ctx, s.n_layers);
  w.layers.assign(static_cast<size_t>(L), {});
  w.gate.assign(static_cast<size_t>(L), nullptr);
  w.up.assign(static_cast<size_t>(L), nullptr);
  for (int i = 0; i < L && b.ok; ++i) {
    causal_lm::LayerWeights& l = w.layers[static_cast<size_t>(i)];
    const std::string p = "dec.blocks." + std::to_string(i) + ".";
    l.attn_norm = b.get(p + "norm_attn.weight", kF32, {H});
    l.ffn_norm = b.get(p + "norm_ffn.weight", kF32, {H});
    l.wq = b.get(p + "attn.q.weight", kMatrix, {H, hd * s.n_heads});
    l.wk = b.get(p + "attn.k.weight", kMatrix, {H, hd * s.n_kv_heads});
    l.wv = b.get(p + "attn.v.weight", kMatrix, {H, hd * s.n_kv_heads});
    l.wo = b.get(p + "attn.o.weight", kMatrix, {hd * s.n_heads, H});
    if (opt.qk_norm) {
      l.q_norm = b.get(p + "attn.q_norm.weight", kF32, {hd});
      l.k_norm = b.get(p + "attn.k_norm.weight", kF32, {hd});
    }
    ggml_tensor* gate = b.get(p + "ffn.gate.weight", kMatrix, {H, I});
    ggml_tensor* up = b.get(p + "ffn.up.weight", kMatrix, {H, I});
    l.down = b.get(p + "ffn.down.weight", kMatrix, {I, H});
    if (!b.ok) break;
    if (gate->type != up->type)
      return fail("%s: ffn gate/up dtype mismatch at layer %d (%d vs %d)", tag, i, static_cast<int>(gate->type),
                  static_cast<int>(up->type));
    w.gate[static_cast<size_t>(i)] = gate;
    w.up[static_cast<size_t>(i)] = up;
  }
  if (opt.output_norm) w.output_norm = b.get("dec.output_norm.weight", kF32, {H});
  if (opt.output_head) w.output = b.get("dec.output.weight", kMatrix, {H, s.vocab});
  if (b.ok && L != s.n_layers) return fail("%s: the file holds too few tensors for %d decoder layers", tag, s.n_layers);
  return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status pack_decoder(ggml_backend_t backend, const DecoderShape& s, DecoderWeights& w,
                               causal_lm::PackedWeights& packed, const char* tag) {
  std::vector<causal_lm::GateUpEntry> entries;
  for (size_t i = 0; i < w.layers.size(); ++i) entries.push_back({w.gate[i], w.up[i], &w.layers[i].gate_up});
  if (causal_lm::pack_gate_up(backend, s.hidden, s.intermediate, entries, packed, tag)) return TRANSCRIBE_OK;
  packed.reset();
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

int64_t bind_decoder_layers(family::Binder& b, const std::string& prefix, const DecoderShape& s, bool qk_norm,
                            std::vector<DecoderLayer>& layers) {
  using namespace family;
  const int64_t E = s.hidden, I = s.intermediate, hd = s.head_dim;
  const int64_t Q = static_cast<int64_t>(s.n_heads) * hd, KV = static_cast<int64_t>(s.n_kv_heads) * hd;
  for (size_t i = 0; i < layers.size() && b.ok; ++i) {
    const std::string p = prefix + std::to_string(i) + ".";
    DecoderLayer& l = layers[i];
    l.attn_norm = b.get(p + "norm_attn.weight", kF32, {E});
    l.ffn_norm = b.get(p + "norm_ffn.weight", kF32, {E});
    l.q = b.get(p + "attn.q.weight", kMatrix, {E, Q});
    l.k = b.get(p + "attn.k.weight", kMatrix, {E, KV});
    l.v = b.get(p + "attn.v.weight", kMatrix, {E, KV});
    l.o = b.get(p + "attn.o.weight", kMatrix, {Q, E});
    if (qk_norm) {
      l.q_norm = b.get(p + "attn.q_norm.weight", kF32, {hd});
      l.k_norm = b.get(p + "attn.k_norm.weight", kF32, {hd});
    }
    l.gate = b.get(p + "ffn.gate.weight", kMatrix, {E, I});
    l.up = b.get(p + "ffn.up.weight", kMatrix, {E, I});
    l.down = b.get(p + "ffn.down.weight", kMatrix, {I, E});
    if (b.ok && l.gate->type != l.up->type) return static_cast<int64_t>(i);
  }
  return -1;
}

transcribe_status adopt_decoder(ggml_backend_t backend, const DecoderShape& shape, std::vector<DecoderLayer>& layers,
                                causal_lm::PackedWeights& packed, const char* tag, ChatDecoder& lm) {
  std::vector<causal_lm::GateUpEntry> entries;
  for (DecoderLayer& l : layers) entries.push_back({l.gate, l.up, &l.gate_up});
  if (!causal_lm::pack_gate_up(backend, shape.hidden, shape.intermediate, entries, packed, tag)) {
    packed.reset();
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  lm.s = shape;
  for (const DecoderLayer& l : layers) {
    causal_lm::LayerWeights lw;
    lw.attn_norm = l.attn_norm;
    lw.ffn_norm = l.ffn_norm;
    lw.wq = l.q;
    lw.wk = l.k;
    lw.wv = l.v;
    lw.wo = l.o;
    lw.q_norm = l.q_norm;
    lw.k_norm = l.k_norm;
    lw.gate_up = l.gate_up;
    lw.down = l.down;
    lm.w.layers.push_back(lw);
  }
  return TRANSCRIBE_OK;
}

causal_lm::BlockParams block_params(const DecoderShape& s) {
  causal_lm::BlockParams p;
  p.n_heads = s.n_heads;
  p.n_kv_heads = s.n_kv_heads;
  p.head_dim = s.head_dim;
  p.rope_n_ctx_orig = s.max_pos;
  p.rms_eps = s.rms_eps;
  p.rope_freq_base = s.rope_theta;
  p.attn_scale = s.attn_scale;
  p.residual_scale = s.residual_scale;
  return p;
}

transcribe_status check_decoder_shape(const DecoderShape& s, const char* tag) {
  if (!std::isfinite(s.rms_eps) || s.rms_eps < 0.0f)
    return fail("%s: decoder rms_norm_eps=%g must be a finite number >= 0", tag, static_cast<double>(s.rms_eps));
  if (!std::isfinite(s.rope_theta) || s.rope_theta <= 0.0f)
    return fail("%s: decoder rope_theta=%g must be a finite number > 0", tag, static_cast<double>(s.rope_theta));
  if (s.head_dim % 2 != 0) return fail("%s: decoder head_dim=%d must be even for the rotary embedding", tag, s.head_dim);
  if (s.max_pos < 1) return fail("%s: decoder max_position_embeddings=%d must be at least 1", tag, s.max_pos);
  if (s.vocab < 1) return fail("%s: decoder vocab_size=%d must be at least 1", tag, s.vocab);
  return TRANSCRIBE_OK;
}

// ---- audio encoder blocks -----------------------------------------------------------------

transcribe_status bind_encoder_blocks(ggml_context* ctx, int32_t n_layers, int64_t d, int64_t f, bool k_bias,
                                      const char* tag, std::vector<EncoderBlock>& out) {
  using namespace family;
  Binder b{ctx, tag};
  const int32_t L = layers_within(ctx, n_layers);
  out.assign(static_cast<size_t>(L), {});
  for (int i = 0; i < L && b.ok; ++i) {
    EncoderBlock& e = out[static_cast<size_t>(i)];
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    e.norm_attn_w = b.get(p + "norm_attn.weight", kF32, {d});
    e.norm_attn_b = b.get(p + "norm_attn.bias", kF32, {d});
    e.q_w = b.get(p + "attn.q.weight", kMatrix, {d, d});
    e.q_b = b.get(p + "attn.q.bias", kF32, {d});
    e.k_w = b.get(p + "attn.k.weight", kMatrix, {d, d});
    if (k_bias) e.k_b = b.get(p + "attn.k.bias", kF32, {d});
    e.v_w = b.get(p + "attn.v.weight", kMatrix, {d, d});
    e.v_b = b.get(p + "attn.v.bias", kF32, {d});
    e.out_w = b.get(p + "attn.out.weight", kMatrix, {d, d});
    e.out_b = b.get(p + "attn.out.bias", kF32, {d});
    e.norm_ffn_w = b.get(p + "norm_ffn.weight", kF32, {d});
    e.norm_ffn_b = b.get(p + "norm_ffn.bias", kF32, {d});
    e.fc1_w = b.get(p + "ffn.fc1.weight", kMatrix, {d, f});
    e.fc1_b = b.get(p + "ffn.fc1.bias", kF32, {f});
    e.fc2_w = b.get(p + "ffn.fc2.weight", kMatrix, {f, d});
    e.fc2_b = b.get(p + "ffn.fc2.bias", kF32, {d});
  }
  if (b.ok && L != n_layers) return fail("%s: the file holds too few tensors for %d encoder layers", tag, n_layers);
  return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

ggml_tensor* attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int32_t n_heads,
                       ggml_tensor* mask, bool flash) {
  const int64_t D = q->ne[0], hd = D / n_heads, Tq = q->ne[1], Tk = k->ne[1];
  ggml_tensor* q3 = ggml_permute(ctx, ggml_reshape_3d(ctx, q, hd, n_heads, Tq), 0, 2, 1, 3);
  ggml_tensor* k3 = ggml_permute(ctx, ggml_reshape_3d(ctx, k, hd, n_heads, Tk), 0, 2, 1, 3);
  ggml_tensor* v3 = ggml_permute(ctx, ggml_reshape_3d(ctx, v, hd, n_heads, Tk), 0, 2, 1, 3);
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  if (flash) {
    ggml_tensor* o = ggml_flash_attn_ext(ctx, q3, ggml_cast(ctx, k3, GGML_TYPE_F16), ggml_cast(ctx, v3, GGML_TYPE_F16),
                                         mask, scale, 0.0f, 0.0f);
    ggml_prec_set_acc(o, GGML_PREC_F32);
    return ggml_reshape_2d(ctx, o, D, Tq);
  }
  ggml_tensor* scores = ggml_mul_mat(ctx, ggml_cont(ctx, k3), ggml_cont(ctx, q3));  // [Tk, Tq, H]
  ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v3, 1, 0, 2, 3));  // [Tk, hd, H]
  ggml_tensor* o = ggml_mul_mat(ctx, vt, probs);                         // [hd, Tq, H]
  return ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3)), D, Tq);
}

ggml_tensor* encoder_block(ggml_context* ctx, ggml_tensor* x, const EncoderBlock& b, int32_t n_heads,
                           ggml_tensor* mask, bool flash) {
  // The normed frames quantised once for the three projections.
  ggml_tensor* y = quantised_input(ctx, layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b), {b.q_w, b.k_w, b.v_w});
  ggml_tensor* q = weight_product(ctx, b.q_w, y, b.q_b);
  ggml_tensor* k = weight_product(ctx, b.k_w, y, b.k_b);
  ggml_tensor* v = weight_product(ctx, b.v_w, y, b.v_b);
  ggml_tensor* a = attention(ctx, q, k, v, n_heads, mask, flash);
  x = residual_product(ctx, b.out_w, a, b.out_b, x);
  y = layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b);
  y = ggml_gelu_erf(ctx, weight_product(ctx, b.fc1_w, y, b.fc1_b));
  return residual_product(ctx, b.fc2_w, y, b.fc2_b, x);
}

// ---- prompt --------------------------------------------------------------------------------

Prompt splice_prompt(const std::vector<int32_t>& prefix, int32_t audio_id, int32_t n_audio,
                     const std::vector<int32_t>& suffix) {
  Prompt p;
  p.ids = prefix;
  p.audio_start = static_cast<int32_t>(prefix.size());
  p.n_audio = std::max(n_audio, 0);
  p.ids.insert(p.ids.end(), static_cast<size_t>(p.n_audio), audio_id);
  p.ids.insert(p.ids.end(), suffix.begin(), suffix.end());
  p.suffix_len = static_cast<int32_t>(suffix.size());
  return p;
}

// ---- decoder graphs ----------------------------------------------------------------------

namespace {

ggml_tensor* input(ggml_context* ctx, ggml_type type, int64_t ne0, int64_t ne1, const std::string& name) {
  ggml_tensor* t = ne1 > 0 ? ggml_new_tensor_2d(ctx, type, ne0, ne1) : ggml_new_tensor_1d(ctx, type, ne0);
  ggml_set_name(t, name.c_str());
  ggml_set_input(t);
  return t;
}

ggml_tensor* rows(ggml_context* ctx, ggml_tensor* x, int64_t first, int64_t n) {
  return ggml_view_2d(ctx, x, x->ne[0], n, x->nb[1], static_cast<size_t>(first) * x->nb[1]);
}

ggml_tensor* head_logits(ggml_context* ctx, const DecoderWeights& w, const DecoderShape& s, ggml_tensor* x,
                         bool last_row, const std::string& pfx) {
  x = ggml_rms_norm(ctx, x, s.rms_eps);
  if (w.output_norm != nullptr) x = ggml_mul(ctx, x, w.output_norm);
  set_tensor_name(x, (pfx + "out_before_head").c_str());
  if (last_row && x->ne[1] > 1) x = ggml_cont(ctx, rows(ctx, x, x->ne[1] - 1, 1));
  ggml_tensor* y = step_product(ctx, w.head(), x);
  return s.logit_scale == 1.0f ? y : ggml_scale(ctx, y, s.logit_scale);
}

}  // namespace

PrefillGraph build_prefill_graph(ggml_context* ctx, const DecoderWeights& w, const DecoderShape& s,
                                 const causal_lm::KvCache& cache, const PrefillSpec& spec, const char* tag) {
  PrefillGraph g;
  const int32_t T = spec.T;
  const int32_t n_kv = spec.n_past + T;
  // A chunk is refused in the words of a chunk (its length and the rows it attends), a whole
  // prompt in those of the prompt and its audio.
  if (ctx == nullptr || T < 1 || spec.n_past < 0 || (!spec.chunked && spec.n_past != 0)) {
    if (spec.chunked)
      log_printf(TRANSCRIBE_LOG_ERROR, "%s decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", tag, T, n_kv);
    else
      log_printf(TRANSCRIBE_LOG_ERROR, "%s decoder: invalid arg (T_prompt=%d, %s=%d)", tag, T, spec.audio_word,
                 spec.n_audio);
    return g;
  }
  if (spec.injection == Injection::splice &&
      (spec.prefix < 0 || spec.suffix < 0 || spec.n_audio < 0 ||
       static_cast<int64_t>(spec.prefix) + spec.n_audio + spec.suffix != T)) {
    if (spec.chunked)
      log_printf(TRANSCRIBE_LOG_ERROR, "%s decoder: chunk segments %d+%d+%d != T_chunk(%d)", tag, spec.prefix,
                 spec.n_audio, spec.suffix, T);
    else if (spec.spaced_splice)
      log_printf(TRANSCRIBE_LOG_ERROR, "%s decoder: prefix_len(%d) + %s(%d) + suffix_len(%d) != T_prompt(%d)", tag,
                 spec.prefix, spec.audio_word, spec.n_audio, spec.suffix, T);
    else
      log_printf(TRANSCRIBE_LOG_ERROR, "%s decoder: prefix(%d)+%s(%d)+suffix(%d) != T_prompt(%d)", tag, spec.prefix,
                 spec.audio_word, spec.n_audio, spec.suffix, T);
    return g;
  }
  if (cache.k == nullptr || cache.v == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s decoder: kv_cache not initialized", tag);
    return g;
  }
  if (n_kv > cache.n_ctx) {
    if (spec.chunked)
      log_printf(TRANSCRIBE_LOG_ERROR, "%s decoder: max_n_kv=%d exceeds kv_cache.n_ctx=%d", tag, n_kv, cache.n_ctx);
    else
      log_printf(TRANSCRIBE_LOG_ERROR, "%s decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", tag, n_kv, cache.n_ctx);
    return g;
  }
  const auto& layers = spec.layers != nullptr ? *spec.layers : w.layers;
  const std::string pfx = spec.chunked ? "dec.chunk." : "dec.";
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 16384, false);
  if (graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s decoder: ggml_new_graph_custom failed", tag);
    return g;
  }
  const int64_t H = s.hidden;
  g.ids = input(ctx, GGML_TYPE_I32, T, 0, pfx + "input_ids");
  ggml_tensor* emb = set_tensor_name(ggml_get_rows(ctx, w.token_embd, g.ids), (pfx + "token_emb").c_str());
  ggml_tensor* x = emb;
  switch (spec.injection) {
    case Injection::splice: {
      x = nullptr;
      if (spec.n_audio > 0)
        g.audio = input(ctx, GGML_TYPE_F32, H, spec.n_audio, spec.audio_name != nullptr ? spec.audio_name : pfx + "enc_out");
      auto join = [&](ggml_tensor* part) { x = x == nullptr ? part : ggml_concat(ctx, x, part, 1); };
      if (spec.prefix > 0) join(rows(ctx, emb, 0, spec.prefix));
      if (g.audio != nullptr) join(g.audio);
      if (spec.suffix > 0) join(rows(ctx, emb, spec.prefix + spec.n_audio, spec.suffix));
      break;
    }
    case Injection::dense:
      g.audio = input(ctx, GGML_TYPE_F32, H, T, pfx + "audio_dense");
      g.keep = input(ctx, GGML_TYPE_F32, 1, T, pfx + "keep_mask");
      x = ggml_add(ctx, ggml_mul(ctx, emb, g.keep), g.audio);
      break;
    case Injection::add:
      g.audio = input(ctx, GGML_TYPE_F32, H, T, pfx + "audio_in");
      x = ggml_add(ctx, emb, g.audio);
      break;
  }
  set_tensor_name(x, spec.injected_name != nullptr ? spec.injected_name : (pfx + "audio_injected").c_str());
  if (s.embed_scale != 1.0f) x = ggml_scale(ctx, x, s.embed_scale);
  g.positions = input(ctx, GGML_TYPE_I32, T, 0, pfx + "positions");
  g.mask = input(ctx, GGML_TYPE_F16, n_kv, T, pfx + "attn_mask");
  if (spec.chunked) g.kv_idx = input(ctx, GGML_TYPE_I64, T, 0, pfx + "kv_idx");
  const causal_lm::BlockParams bp = block_params(s);
  const int L = static_cast<int>(layers.size());
  for (int l = 0; l < L; ++l) {
    if (spec.chunked) {
      x = causal_lm::block_verify(ctx, graph, x, layers[static_cast<size_t>(l)], bp, cache, l, T, n_kv, g.mask,
                                  g.positions, g.kv_idx, spec.flash ? 1 : 0);
    } else {
      uint64_t flags = spec.flash ? 1 : 0;
      if (l == L - 1 && spec.last_only && !spec.all_logits) flags |= 256;
      x = causal_lm::block_prefill(ctx, graph, x, layers[static_cast<size_t>(l)], bp, cache, l, T, g.mask, g.positions,
                                   flags, 1);
    }
    if (l == 0 || l == L / 2 || l == L - 1) set_tensor_name(x, (pfx + "block." + std::to_string(l) + ".out").c_str());
  }
  if (!spec.want_logits) {
    ggml_build_forward_expand(graph, x);
    g.graph = graph;
    return g;
  }
  g.logits = head_logits(ctx, w, s, x, !spec.all_logits, pfx);
  if (!spec.all_logits) g.logits = ggml_reshape_1d(ctx, g.logits, s.vocab);
  set_tensor_name(g.logits, spec.all_logits           ? "dec.logits_all"
                            : spec.logits_name != nullptr ? spec.logits_name
                                                          : "dec.logits_raw");
  ggml_set_output(g.logits);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
  return g;
}

DumpTaps prefill_taps(const PrefillSpec& spec, int32_t n_layers, const char* stage) {
  DumpTaps taps = {{"dec.token_emb", stage, ""},
                   {spec.injected_name != nullptr ? spec.injected_name : "dec.audio_injected", stage, ""}};
  for (int l : first_mid_last(n_layers)) taps.push_back({"dec.block." + std::to_string(l) + ".out", stage, ""});
  taps.push_back({"dec.out_before_head", stage, ""});
  if (spec.want_logits && !spec.all_logits)
    taps.push_back({spec.logits_name != nullptr ? spec.logits_name : "dec.logits_raw", stage, ""});
  return taps;
}

StepGraph build_step_graph(ggml_context* ctx, const DecoderWeights& w, const DecoderShape& s,
                           const causal_lm::KvCache& cache, int32_t max_n_kv, bool flash, bool with_audio,
                           const char* tag, const std::vector<causal_lm::LayerWeights>* layer_override) {
  StepGraph g;
  if (ctx == nullptr || max_n_kv < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s step: invalid arg (max_n_kv=%d)", tag, max_n_kv);
    return g;
  }
  if (cache.k == nullptr || cache.v == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s step: kv_cache not initialized", tag);
    return g;
  }
  if (max_n_kv > cache.n_ctx) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", tag, max_n_kv, cache.n_ctx);
    return g;
  }
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 8192, false);
  if (graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s step: ggml_new_graph_custom failed", tag);
    return g;
  }
  const auto& layers = layer_override != nullptr ? *layer_override : w.layers;
  g.id = input(ctx, GGML_TYPE_I32, 1, 0, "step.input_id");
  g.position = input(ctx, GGML_TYPE_I32, 1, 0, "step.position");
  g.kv_idx = input(ctx, GGML_TYPE_I64, 1, 0, "step.kv_idx");
  g.mask = input(ctx, GGML_TYPE_F16, max_n_kv, 1, "step.mask");
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.id);
  if (with_audio) {
    g.audio = input(ctx, GGML_TYPE_F32, s.hidden, 1, "step.audio_in");
    x = ggml_add(ctx, x, g.audio);
  }
  if (s.embed_scale != 1.0f) x = ggml_scale(ctx, x, s.embed_scale);
  const causal_lm::BlockParams bp = block_params(s);
  for (size_t l = 0; l < layers.size(); ++l)
    x = causal_lm::block_step(ctx, graph, x, layers[l], bp, cache, static_cast<int>(l), max_n_kv, g.mask, g.position,
                              g.kv_idx, flash ? 1 : 0);
  g.logits = set_tensor_name(ggml_reshape_1d(ctx, head_logits(ctx, w, s, x, true, "step."), s.vocab), "step.logits");
  g.argmax = set_tensor_name(ggml_argmax(ctx, ggml_reshape_2d(ctx, g.logits, s.vocab, 1)), "step.argmax");
  ggml_set_output(g.logits);
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
  return g;
}

// ---- running -------------------------------------------------------------------------------

void init_session(transcribe_session& s, transcribe_model* model, const transcribe_session_params* params) {
  s.model = model;
  s.n_threads = params->n_threads;
  s.kv_precision = params->kv_precision;
  s.n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
}

transcribe_status init_cache(causal_lm::KvCache& kv, ggml_backend_t backend, const DecoderShape& s,
                             int32_t kv_precision, const char* tag) {
  if (causal_lm::kv_init(kv, backend, 2048, s.n_kv_heads, s.head_dim, s.n_layers, kv_precision == 1 ? 0 : 1))
    return TRANSCRIBE_OK;
  log_printf(TRANSCRIBE_LOG_ERROR,
             "%s init_context: KV cache allocation failed (n_ctx=2048, %d kv-heads x %d head-dim x %d layers) "
             "\xE2\x80\x94 out of memory.",
             tag, s.n_kv_heads, s.head_dim, s.n_layers);
  return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

bool ensure_scheduler(ggml_backend_sched_t& sched, const BackendSelection& backends, const char* failure) {
  if (sched != nullptr) return true;
  auto* list = const_cast<ggml_backend_t*>(backends.backends.data());
  sched = ggml_backend_sched_new(list, nullptr, static_cast<int>(backends.backends.size()), 16384, false, true);
  if (sched == nullptr) log_printf(TRANSCRIBE_LOG_ERROR, "%s", failure);
  return sched != nullptr;
}

bool new_context(ggml_context*& slot, size_t bytes, const char* failure) {
  if (slot != nullptr) ggml_free(slot);
  ggml_init_params ip{bytes, nullptr, true};
  slot = ggml_init(ip);
  if (slot == nullptr) log_printf(TRANSCRIBE_LOG_ERROR, "%s", failure);
  return slot != nullptr;
}

int32_t context_limit(int32_t n_ctx, int32_t max_pos) { return n_ctx > 0 && n_ctx < max_pos ? n_ctx : max_pos; }

int32_t pow2_window(int64_t need, int32_t cap) {
  int64_t k = 1024;
  while (k < need && k < (int64_t{1} << 40)) k *= 2;
  return static_cast<int32_t>(std::min<int64_t>(k, cap));
}

int32_t argmax(const float* v, int64_t n) { return first_argmax(v, n); }

std::vector<ggml_fp16_t> causal_mask(int32_t n_kv, int32_t T, int32_t n_past) {
  std::vector<ggml_fp16_t> m(static_cast<size_t>(n_kv) * static_cast<size_t>(T));
  causal_lm::prefill_mask(m.data(), n_kv, T, n_past);
  return m;
}

int32_t step_window(int32_t position, int32_t max_n_kv) {
  const int64_t rows = (static_cast<int64_t>(position) + kStepWindowRows) / kStepWindowRows * kStepWindowRows;
  return static_cast<int32_t>(std::min<int64_t>(rows, max_n_kv));
}

StepBuilder step_builder(ggml_context*& ctx, size_t bytes, ggml_backend_sched_t sched, const DecoderWeights& w,
                         const DecoderShape& shape, const causal_lm::KvCache& cache, bool flash, const char* tag,
                         const char* ctx_failure, const char* alloc_failure) {
  return [&ctx, bytes, sched, &w, shape, &cache, flash, tag, ctx_failure, alloc_failure](int32_t n_kv,
                                                                                         StepGraph& g) -> transcribe_status {
    g = {};
    if (!new_context(ctx, bytes, ctx_failure)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    StepGraph built = build_step_graph(ctx, w, shape, cache, n_kv, flash, false, tag);
    if (built.graph == nullptr || built.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!alloc_graph(sched, built.graph, alloc_failure)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    g = built;
    return TRANSCRIBE_OK;
  };
}

namespace {

// The loop of both forms: `build` null keeps `fixed` over spec.max_n_kv rows.
transcribe_status greedy_loop(transcribe_session* s, ggml_backend_sched_t sched, const StepGraph* fixed,
                              const StepBuilder* build, const GreedySpec& spec, std::vector<int32_t>& tokens,
                              GreedyResult& out, const std::function<void(int32_t)>& per_step) {
  out = {};
  if (tokens.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(spec.max_n_kv), ggml_fp32_to_fp16(-INFINITY));
  const int32_t end = std::max(spec.max_n_kv, spec.first_position);
  int32_t i = spec.first_position;
  bool first = true;
  out.hit_eos = tokens.back() == spec.eos;
  StepThreads threads(apply_thread_count(nullptr, s != nullptr ? s->n_threads : spec.n_threads));
  RestoreThreads restore{sched, threads.configured()};
  StepGraph built;
  int32_t window = 0;  // rows of the built graph
  const StepGraph& g = build != nullptr ? built : *fixed;
  while (!out.hit_eos) {
    if (static_cast<int64_t>(tokens.size()) >= spec.budget || i >= end) break;
    // Every step asks, so a cancel stops a long decode within one token.
    if (session_should_abort(s)) {
      out.aborted = true;
      return TRANSCRIBE_ERR_ABORTED;
    }
    if (build != nullptr && (window == 0 || (i >= window && window < spec.max_n_kv))) {
      window = step_window(i, spec.max_n_kv);
      if (const transcribe_status st = (*build)(window, built)) return st;
    }
    const int64_t t0 = family::now_us();
    if (first) {
      for (int32_t j = 0; j <= std::min(spec.open_through, spec.max_n_kv - 1); ++j) mask[static_cast<size_t>(j)] = zero;
      first = false;
    }
    if (i < spec.max_n_kv) mask[static_cast<size_t>(i)] = zero;
    const int32_t id = tokens.back();
    const int64_t row = i;
    ggml_backend_tensor_set(g.id, &id, 0, sizeof id);
    ggml_backend_tensor_set(g.position, &i, 0, sizeof i);
    ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
    if (per_step) per_step(i);
    const int64_t t1 = family::now_us();
    const ggml_status cs = compute_contended(sched, g.graph, threads);
    const int64_t t2 = family::now_us();
    if (cs != GGML_STATUS_SUCCESS) {
      log_printf(TRANSCRIBE_LOG_ERROR, spec.compute_failure, static_cast<int>(cs));
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (spec.gen_dump_name != nullptr && static_cast<int32_t>(tokens.size()) == spec.gen_dump_at && debug_dump_enabled())
      dump_tensor(spec.gen_dump_name, g.logits, spec.gen_dump_stage);
    int32_t next = 0;
    ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
    tokens.push_back(next);
    out.set_us += t1 - t0;
    out.compute_us += t2 - t1;
    if (spec.keep_step_times) out.step_ms.push_back(static_cast<double>(t2 - t1) / 1000.0);
    out.get_us += family::now_us() - t2;
    ++out.steps;
    if (next == spec.eos) out.hit_eos = true;
    else ++i;
  }
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status greedy_decode(transcribe_session* s, ggml_backend_sched_t sched, const StepGraph& g,
                                const GreedySpec& spec, std::vector<int32_t>& tokens, GreedyResult& out,
                                const std::function<void(int32_t)>& per_step) {
  return greedy_loop(s, sched, &g, nullptr, spec, tokens, out, per_step);
}

transcribe_status greedy_decode(transcribe_session* s, ggml_backend_sched_t sched, const StepBuilder& build,
                                const GreedySpec& spec, std::vector<int32_t>& tokens, GreedyResult& out,
                                const std::function<void(int32_t)>& per_step) {
  return greedy_loop(s, sched, nullptr, &build, spec, tokens, out, per_step);
}

transcribe_status prepare_cache(causal_lm::KvCache& kv, ggml_backend_t backend, const DecoderShape& s,
                                int32_t needed, int32_t limit, int32_t kv_precision, const char* tag,
                                int32_t multiple) {
  const int32_t X = multiple > 0 ? (needed + multiple - 1) / multiple * multiple : pow2_window(needed, limit);
  if (kv.k != nullptr && kv.n_ctx >= X) {
    ggml_backend_buffer_clear(kv.buffer, 0);
    kv.n_past = 0;
    return TRANSCRIBE_OK;
  }
  kv.reset();
  const int layers = s.n_layers;
  if (causal_lm::kv_init(kv, backend, X, s.n_kv_heads, s.head_dim, layers, kv_precision == 1 ? 0 : 1))
    return TRANSCRIBE_OK;
  log_printf(TRANSCRIBE_LOG_ERROR,
             "%s run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out of memory. "
             "Lower transcribe_session_params.n_ctx or shorten the audio.",
             tag, X, s.n_kv_heads, s.head_dim, layers);
  return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

namespace {

// The step graph's nodes: their number, then the count of each operation kind that occurs, in
// the tensor library's order, for at most twelve kinds.
void log_step_graph_ops(const char* prefix, ggml_cgraph* graph) {
  const int n = ggml_graph_n_nodes(graph);
  log_printf(TRANSCRIBE_LOG_DEBUG, "%s step graph: n_nodes=%d", prefix, n);
  std::vector<int> counts(GGML_OP_COUNT, 0);
  for (int i = 0; i < n; ++i) ++counts[static_cast<size_t>(ggml_graph_node(graph, i)->op)];
  int shown = 0;
  for (int op = 0; op < GGML_OP_COUNT && shown < 12; ++op) {
    if (counts[static_cast<size_t>(op)] == 0) continue;
    log_printf(TRANSCRIBE_LOG_DEBUG, "%s   op %-22s x %4d", prefix, ggml_op_name(static_cast<ggml_op>(op)),
               counts[static_cast<size_t>(op)]);
    ++shown;
  }
}

void log_decode_profile(const char* prefix, int32_t T, int32_t n_kv, bool flash, double prefill_ms,
                        const GreedyResult& gr) {
  log_printf(TRANSCRIBE_LOG_DEBUG, "%s T_prompt=%d max_n_kv=%d steps=%d use_flash=%d", prefix, T, n_kv, gr.steps,
             flash ? 1 : 0);
  log_printf(TRANSCRIBE_LOG_DEBUG, "%s prefill_compute=%.2f ms", prefix, prefill_ms);
  log_printf(TRANSCRIBE_LOG_DEBUG, "%s step totals: input_set=%.2f ms compute=%.2f ms argmax_get=%.2f ms", prefix,
             static_cast<double>(gr.set_us) / 1000.0, static_cast<double>(gr.compute_us) / 1000.0,
             static_cast<double>(gr.get_us) / 1000.0);
  if (gr.steps < 1) return;
  std::vector<double> ms = gr.step_ms;
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  const double steps = static_cast<double>(gr.steps);
  log_printf(TRANSCRIBE_LOG_DEBUG, "%s per-step compute ms: mean=%.2f p50=%.2f p90=%.2f p99=%.2f min=%.2f max=%.2f",
             prefix, sum / static_cast<double>(ms.size()), sorted_quantile(ms, 0.5), sorted_quantile(ms, 0.9),
             sorted_quantile(ms, 0.99), ms.front(), ms.back());
  log_printf(TRANSCRIBE_LOG_DEBUG, "%s per-step input_set ms: mean=%.3f", prefix,
             static_cast<double>(gr.set_us) / 1000.0 / steps);
  log_printf(TRANSCRIBE_LOG_DEBUG, "%s per-step argmax_get ms: mean=%.3f", prefix,
             static_cast<double>(gr.get_us) / 1000.0 / steps);
}

}  // namespace

transcribe_status transcribe_prompt(transcribe_session& s, ggml_context*& compute_ctx, ggml_backend_sched_t& sched,
                                    const BackendSelection& backends, const ChatDecoder& lm, causal_lm::KvCache& kv,
                                    const PromptRun& r, int32_t eos, DecodeResult& out) {
  out = {};
  const bool profile = r.profile_prefix != nullptr && env_flag("TRANSCRIBE_PERF_DEBUG");
  const char* tag = r.tag;
  const std::vector<int32_t>& ids = *r.ids;
  const int32_t T = static_cast<int32_t>(ids.size());
  if (static_cast<int64_t>(r.limit) < static_cast<int64_t>(T) + kOutputReserve) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "%s run: input too long — %d audio + %d prompt tokens leave no room for output within the %d-token "
               "context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it into "
               "segments.",
               tag, r.n_audio, T - r.n_audio, r.limit, T + kOutputReserve);
    return TRANSCRIBE_ERR_INPUT_TOO_LONG;
  }
  DecoderShape shape = lm.s;
  shape.n_layers = static_cast<int32_t>(lm.w.layers.size());
  if (auto st = prepare_cache(kv, backends.primary, shape, T + kOutputReserve, r.limit, s.kv_precision, tag,
                              r.cache_multiple))
    return st;

  char ctx_oom[160], sched_fail[160], prefill_oom[240], step_ctx_oom[160], step_oom[240], step_fail[160];
  std::snprintf(ctx_oom, sizeof ctx_oom, "%s run: prefill compute context allocation failed — out of memory.", tag);
  std::snprintf(sched_fail, sizeof sched_fail, "%s run: ggml_backend_sched_new failed", tag);
  std::snprintf(prefill_oom, sizeof prefill_oom,
                "%s run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
                "transcribe_session_params.n_ctx or shorten the audio.",
                tag, T);
  std::snprintf(step_ctx_oom, sizeof step_ctx_oom, "%s step: compute context allocation failed — out of memory.", tag);
  std::snprintf(step_oom, sizeof step_oom,
                "%s step: decode graph allocation failed — out of memory. Lower transcribe_session_params.n_ctx or "
                "shorten the audio.",
                tag);
  std::snprintf(step_fail, sizeof step_fail, "%s run: step compute failed (%%d)", tag);
  const family::GraphStep pf{ctx_oom, sched_fail, prefill_oom};
  if (auto st = family::new_compute_context(compute_ctx, r.prefill_bytes, pf)) return st;
  PrefillSpec spec;
  spec.T = T;
  spec.injection = Injection::splice;
  spec.prefix = r.prefix;
  spec.n_audio = r.n_audio;
  spec.suffix = T - r.prefix - r.n_audio;
  spec.flash = r.flash;
  spec.last_only = !debug_dump_enabled();
  spec.injected_name = r.injected_name;
  spec.logits_name = r.logits_name;
  spec.audio_name = r.audio_name;
  spec.audio_word = r.audio_word;
  spec.spaced_splice = r.spaced_splice;
  PrefillGraph pg = build_prefill_graph(compute_ctx, lm.w, lm.s, kv, spec, tag);
  if (pg.logits == nullptr || pg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  const DumpTaps taps = r.taps != nullptr ? *r.taps : prefill_taps(spec, shape.n_layers, "dec");
  mark_dump_taps(pg.graph, taps);
  if (auto st = family::allocate_graph(sched, backends, pg.graph, pf)) return st;
  ggml_backend_tensor_set(pg.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  if (pg.audio != nullptr) ggml_backend_tensor_set(pg.audio, r.audio, 0, ggml_nbytes(pg.audio));
  std::vector<int32_t> positions(static_cast<size_t>(T));
  for (int32_t i = 0; i < T; ++i) positions[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  const std::vector<ggml_fp16_t> mask = causal_mask(T, T, 0);
  ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  apply_thread_count(sched, s.n_threads);
  const int64_t prefill_t0 = family::now_us();
  if (const ggml_status cs = ggml_backend_sched_graph_compute(sched, pg.graph); cs != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s run: prefill compute failed (%d)", tag, static_cast<int>(cs));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const double prefill_ms = static_cast<double>(family::now_us() - prefill_t0) / 1000.0;
  kv.n_past = static_cast<uint32_t>(T);
  write_dump_taps(pg.graph, taps);
  const std::vector<float> logits = read_f32(pg.logits);
  out.tokens.push_back(argmax(logits.data(), static_cast<int64_t>(logits.size())));

  const family::GraphStep st_texts{step_ctx_oom, sched_fail, step_oom};
  const int32_t n_kv = std::min(pow2_window(static_cast<int64_t>(T) + kOutputReserve, INT32_MAX), kv.n_ctx);
  bool logged = false;
  const StepBuilder build = [&](int32_t rows, StepGraph& g) -> transcribe_status {
    g = {};
    if (auto st = family::new_compute_context(compute_ctx, r.step_bytes, st_texts)) return st;
    StepGraph sg = build_step_graph(compute_ctx, lm.w, lm.s, kv, rows, r.flash, false, tag);
    if (profile && !logged && sg.graph != nullptr) log_step_graph_ops(r.profile_prefix, sg.graph);
    logged = true;
    if (sg.graph == nullptr || sg.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (auto st = family::allocate_graph(sched, backends, sg.graph, st_texts)) return st;
    g = sg;
    return TRANSCRIBE_OK;
  };
  apply_thread_count(sched, s.n_threads);
  GreedySpec gs;
  gs.first_position = T;
  gs.max_n_kv = n_kv;
  gs.budget = kMaxNewTokens;
  gs.eos = eos;
  gs.open_through = T;
  gs.compute_failure = step_fail;
  gs.n_threads = s.n_threads;
  gs.gen_dump_name = r.gen_dump_name;
  gs.gen_dump_stage = r.gen_dump_stage;
  gs.keep_step_times = profile;
  GreedyResult gr;
  if (auto st = greedy_decode(&s, sched, build, gs, out.tokens, gr)) return st;
  if (profile) log_decode_profile(r.profile_prefix, T, n_kv, r.flash, prefill_ms, gr);
  out.steps = gr.steps;
  if (!gr.hit_eos) {
    out.truncated = true;
    log_printf(TRANSCRIBE_LOG_WARN,
               "%s run: output truncated at %d tokens — decode reached the generation budget before end-of-stream; "
               "the transcript may be incomplete.",
               tag, static_cast<int>(out.tokens.size()));
  }
  return TRANSCRIBE_OK;
}

transcribe_status prompt_run_status(transcribe_session& s, const DecodeResult& dr) {
  if (!dr.truncated) return TRANSCRIBE_OK;
  s.truncated = 1;
  return TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
}

void set_single_segment(transcribe_session* s, const std::string& full, const std::string& raw, int64_t end_ms,
                        const std::string& language) {
  ResultSet& r = s->result;
  r.full_text = full;
  r.raw_text = raw;
  r.language = language;
  r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  r.segments.clear();
  Segment seg;
  seg.text = full;
  seg.start_ms = 0;
  seg.end_ms = end_ms;
  r.segments.push_back(seg);
  r.present = 1;
}

std::string trim_space(const std::string& text) {
  size_t a = 0, b = text.size();
  while (a < b && std::isspace(static_cast<unsigned char>(text[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1]))) --b;
  return text.substr(a, b - a);
}

int64_t duration_ms(int64_t n_samples, int32_t sample_rate) {
  return sample_rate < 1 ? 0 : n_samples * 1000 / sample_rate;
}

std::vector<float> read_f32(const ggml_tensor* t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

bool alloc_graph(ggml_backend_sched_t sched, ggml_cgraph* g, const char* failure) {
  ggml_backend_sched_reset(sched);
  if (ggml_backend_sched_alloc_graph(sched, g)) return true;
  log_printf(TRANSCRIBE_LOG_ERROR, "%s", failure);
  return false;
}

}  // namespace transcribe::speechlm
