// Running a medasr model: log-mel features on the host, the subsampling, conformer blocks and
// CTC projection as one graph on the model's backends (padded and masked for a batch of
// unequal lengths), and the greedy CTC decoding with 40 ms-class frame times.
#include <chrono>
#include <cmath>
#include <string>

#include <ggml-backend.h>

#include "engine/native/blocks/argmax.hpp"
#include "engine/native/blocks/conv_helpers.hpp"
#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/blocks/q8_0_product.hpp"
#include "engine/native/core/dump_taps.hpp"
#include "engine/native/core/family_support.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/core/threads.hpp"
#include "engine/native/transducer/medasr/medasr.hpp"

namespace transcribe::medasr {
namespace {

using Clock = std::chrono::steady_clock;
std::int64_t us_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
}

constexpr size_t kComputeCtxBytes = 4u << 20;
#define MA_OOM " — out of memory. Split long audio into shorter segments (see transcribe_capabilities.max_audio_ms)."
const family::GraphStep kGraphStep{"medasr run: compute context allocation failed" MA_OOM,
                                   "medasr run: scheduler allocation failed" MA_OOM,
                                   "medasr run: encoder graph allocation failed" MA_OOM};

ggml_tensor* input(ggml_context* ctx, ggml_type type, std::initializer_list<int64_t> ne, const char* name) {
  int64_t d[4] = {1, 1, 1, 1};
  int i = 0;
  for (int64_t v : ne) d[i++] = v;
  ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(ne.size()), d);
  set_tensor_name(t, name);
  ggml_set_input(t);
  return t;
}

void upload(ggml_tensor* t, const void* data, size_t bytes) {
  if (t != nullptr) ggml_backend_tensor_set(t, data, 0, std::min(ggml_nbytes(t), bytes));
}

struct EncoderGraph {
  ggml_tensor* mel = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* attn_mask = nullptr;
  ggml_tensor* conv_mask = nullptr;
  ggml_tensor* logits = nullptr;  // [vocab, T'', B]
  ggml_cgraph* graph = nullptr;
};

// w·x, skipping a multiplication by one.
ggml_tensor* weighted(ggml_context* ctx, ggml_tensor* x, float w) { return w == 1.0f ? x : ggml_scale(ctx, x, w); }

ggml_tensor* ln(ggml_context* ctx, ggml_tensor* x, ggml_tensor* g, float eps) {
  ggml_tensor* y = ggml_norm(ctx, x, eps);
  return g != nullptr ? ggml_mul(ctx, y, g) : y;
}

ggml_tensor* ffn(ggml_context* ctx, ggml_tensor* u, ggml_tensor* up, ggml_tensor* down) {
  return weight_product(ctx, down, ggml_silu(ctx, weight_product(ctx, up, u)));
}

ggml_tensor* attention(ggml_context* ctx, ggml_tensor* y, const ConformerLayerWeights& w, const MedAsrHParams& hp,
                       ggml_tensor* positions, ggml_tensor* mask, bool fused) {
  const int64_t d = hp.hidden, H = hp.n_heads, hd = d / H, T = y->ne[1], B = y->ne[2];
  auto rope = [&](ggml_tensor* t) {
    return ggml_rope_ext(ctx, ggml_reshape_4d(ctx, t, hd, H, T, B), positions, nullptr, static_cast<int>(hd),
                         GGML_ROPE_TYPE_NEOX, hp.max_pos_emb, hp.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
  };
  ggml_tensor* q = ggml_cont(ctx, ggml_permute(ctx, rope(weight_product(ctx, w.q_w, y)), 0, 2, 1, 3));  // [hd, T, H, B]
  ggml_tensor* k = ggml_cont(ctx, ggml_permute(ctx, rope(weight_product(ctx, w.k_w, y)), 0, 2, 1, 3));
  ggml_tensor* v =
      ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, weight_product(ctx, w.v_w, y), hd, H, T, B), 0, 2, 1, 3));
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* out;
  if (fused && mask == nullptr) {
    out = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);
    ggml_prec_set_acc(out, GGML_PREC_F32);
  } else {
    ggml_tensor* scores = ggml_mul_mat(ctx, k, q);
    if (mask != nullptr) scores = ggml_add(ctx, scores, mask);
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));
    out = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, probs), 0, 2, 1, 3));
  }
  return weight_product(ctx, w.out_w, ggml_reshape_3d(ctx, out, d, T, B));
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const MedAsrModel& m, int n_frames, int B, bool masked) {
  EncoderGraph g;
  if (ctx == nullptr || n_frames < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "medasr encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
               n_frames);
    return g;
  }
  B = std::max(B, 1);
  const MedAsrHParams& hp = m.hp;
  const MedAsrWeights& w = m.w;
  g.mel = input(ctx, GGML_TYPE_F32, {hp.num_mels, n_frames, 1, B}, "mel.in");
  ggml_tensor* x = ggml_reshape_3d(ctx, g.mel, hp.num_mels, n_frames, B);
  x = ggml_relu(ctx, weight_product(ctx, w.dense0_w, x, w.dense0_b));  // [h, n, B]
  x = ggml_cont(ctx, ggml_transpose(ctx, x));                                        // [n, h, B]
  auto conv = [&](ggml_tensor* in, ggml_tensor* k, ggml_tensor* b) {
    ggml_tensor* y = conv1d_im2col(ctx, k, in, hp.sub_stride, 0, 1);
    return ggml_relu(ctx, ggml_add(ctx, y, ggml_reshape_2d(ctx, b, 1, b->ne[0])));
  };
  x = conv(x, w.conv0_w, w.conv0_b);
  x = conv(x, w.conv1_w, w.conv1_b);
  x = ggml_cont(ctx, ggml_transpose(ctx, x));  // [C, T'', B]
  ggml_tensor* d1 = w.dense1_w;
  if (ggml_is_quantized(d1->type)) d1 = ggml_cast(ctx, d1, GGML_TYPE_F32);
  x = weight_product(ctx, d1, x, w.dense1_b);
  set_tensor_name(x, "enc.subsampling.out");
  const int64_t T = x->ne[1];
  g.positions = input(ctx, GGML_TYPE_I32, {T}, "enc.positions");
  if (B > 1 && masked) {
    g.attn_mask = input(ctx, GGML_TYPE_F32, {T, 1, 1, B}, "enc.attn_pad_mask");
    g.conv_mask = input(ctx, GGML_TYPE_F32, {T, 1, B, 1}, "enc.conv_pad_mask");
  }
  bool flash = true, forced = false;
  apply_flash_attn_env(&flash, &forced);
  ConformerOptions opt;
  opt.d_model = hp.hidden;
  opt.n_heads = hp.n_heads;
  opt.conv_kernel = hp.conv_kernel;
  opt.conv_pad_left = (hp.conv_kernel - 1) / 2;
  opt.conv_pad_right = hp.conv_kernel - 1 - (hp.conv_kernel - 1) / 2;
  opt.conv_norm = ConvNorm::batch_norm;
  opt.direct_depthwise = true;
  opt.direct_pointwise = use_direct_pointwise_conv(m.backend_name.c_str());
  opt.conv_time_mask = g.conv_mask;
  const float eps = hp.layer_norm_eps;
  for (size_t i = 0; i < w.blocks.size(); ++i) {
    const ConformerLayerWeights& l = w.blocks[i];
    ggml_tensor* x1 = ggml_add(ctx, weighted(ctx, x, hp.ff_residual_w0),
                               weighted(ctx, ffn(ctx, ln(ctx, x, l.ff1_norm_w, eps), l.ff1_w1, l.ff1_w2), hp.ff_residual_w1));
    ggml_tensor* x2 = ggml_add(ctx, x1, attention(ctx, ln(ctx, x1, l.attn_norm_w, eps), l, hp, g.positions, g.attn_mask, flash));
    ggml_tensor* x3 = ggml_add(ctx, weighted(ctx, x2, hp.conv_residual_w0),
                               weighted(ctx, conformer::conv_module(ctx, ln(ctx, x2, l.conv_norm_w, eps), l, opt),
                                        hp.conv_residual_w1));
    ggml_tensor* x4 = ggml_add(ctx, weighted(ctx, x3, hp.ff_residual_w0),
                               weighted(ctx, ffn(ctx, ln(ctx, x3, l.ff2_norm_w, eps), l.ff2_w1, l.ff2_w2), hp.ff_residual_w1));
    x = ln(ctx, x4, l.final_norm_w, eps);
    if (i == 0) {
      set_tensor_name(x1, "enc.block.0.post_ff1");
      set_tensor_name(x2, "enc.block.0.post_attn");
      set_tensor_name(x3, "enc.block.0.post_conv");
      set_tensor_name(x4, "enc.block.0.post_ff2");
    }
    char name[48];
    std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
    set_tensor_name(x, name);
  }
  x = set_tensor_name(ln(ctx, x, w.out_norm_w, eps), "enc.out_norm.out");
  g.logits = set_tensor_name(
      weight_product(ctx, ggml_reshape_2d(ctx, w.ctc_w, hp.hidden, hp.vocab_size), x, w.ctc_b),
      "enc.ctc_logits.raw");
  ggml_set_output(g.logits);
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "medasr encoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, g.logits);
  return g;
}

// What a single run dumps of its encoder graph; a batch dumps only each utterance's part of
// the output norm.
DumpTaps encoder_taps(const MedAsrModel& m, int B) {
  if (B > 1) return {{"enc.out_norm.out", "decoder.enc_out", ""}};
  DumpTaps taps = {{"mel.in", "encoder.mel", ""},
                   {"enc.subsampling.out", "encoder.subsampling", ""},
                   {"enc.block.0.post_ff1", "encoder.block.0", ""},
                   {"enc.block.0.post_attn", "encoder.block.0", ""},
                   {"enc.block.0.post_conv", "encoder.block.0", ""},
                   {"enc.block.0.post_ff2", "encoder.block.0", ""}};
  for (size_t i = 0; i < m.w.blocks.size(); ++i) taps.push_back({"enc.block." + std::to_string(i) + ".out", "encoder.block", ""});
  taps.push_back({"enc.out_norm.out", "encoder.out_norm", ""});
  taps.push_back({"enc.out_norm.out", "decoder.enc_out", "dec.enc_out"});
  return taps;
}

// The logits with time along the inner axis, as "enc.ctc_logits" [vocab, T''] holds them.
void dump_ctc_logits(const std::vector<float>& logits, int T, int V) {
  if (!debug_dump_enabled()) return;
  std::vector<float> out(logits.size());
  for (int t = 0; t < T; ++t)
    for (int k = 0; k < V; ++k) out[static_cast<size_t>(k) * T + t] = logits[static_cast<size_t>(t) * V + k];
  const int64_t shape[2] = {V, T};
  dump_host_f32("enc.ctc_logits", out.data(), static_cast<int64_t>(out.size()), shape, 2, "encoder.ctc_logits");
}

transcribe_status prepare(MedAsrSession& s, int frames, int B, bool masked, EncoderGraph& g) {
  MedAsrModel& m = s.mmodel();
  if (auto st = family::new_compute_context(s.compute_ctx, kComputeCtxBytes, kGraphStep)) return st;
  g = build_encoder_graph(s.compute_ctx, m, frames, B, masked);
  if (g.mel == nullptr || g.logits == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  mark_dump_taps(g.graph, encoder_taps(m, B));
  if (auto st = family::allocate_graph(s.sched, m.backends, g.graph, kGraphStep)) return st;
  std::vector<int32_t> pos(static_cast<size_t>(g.positions->ne[0]));
  for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
  upload(g.positions, pos.data(), pos.size() * sizeof(int32_t));
  return TRANSCRIBE_OK;
}

void warn_range(const MedAsrHParams& hp, int T, int index) {
  if (T <= hp.max_pos_emb) return;
  const double secs = static_cast<double>(T) * hp.frame_ms() / 1000.0;
  const char* tail =
      "audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range this model was trained on; transcription "
      "may be degraded past this point. See transcribe_capabilities.max_audio_ms.";
  const std::string fmt = index < 0 ? std::string("medasr run: ") + tail
                                    : "medasr run: utterance " + std::to_string(index) + ": " + tail;
  log_printf(TRANSCRIBE_LOG_WARN, fmt.c_str(), secs, T, hp.max_pos_emb);
}

// Mel features frame-major (frames × num_mels); 0 or the front end's failure.
transcribe_status features(const MedAsrModel& m, const float* pcm, int n, int threads, std::vector<float>& out,
                           int& frames) {
  std::vector<float> mel;
  int nm = 0;
  frames = 0;
  if (m.mel->compute(pcm, static_cast<size_t>(n), mel, nm, frames, threads)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  out.resize(mel.size());
  for (int j = 0; j < nm; ++j)
    for (int t = 0; t < frames; ++t) out[static_cast<size_t>(t) * nm + j] = mel[static_cast<size_t>(j) * frames + t];
  return TRANSCRIBE_OK;
}

void assemble(MedAsrSession& s, const float* logits, int T) {
  MedAsrModel& m = s.mmodel();
  const auto t0 = Clock::now();
  std::vector<int32_t> ids, frames;
  ctc_greedy_decode(logits, T, m.hp.vocab_size, m.hp.blank_id, ids, frames);
  ResultSet& r = s.result;
  r.raw_text = m.tok.decode(ids);
  r.full_text = !r.raw_text.empty() && r.raw_text[0] == ' ' ? r.raw_text.substr(1) : r.raw_text;
  r.present = 1;
  r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
  r.tokens.clear();
  // Token times follow the file's frame length (40 ms for a 160-sample hop at 16 kHz).
  const int64_t ms = m.hp.frame_ms();
  for (size_t i = 0; i < ids.size(); ++i) {
    Token tk;
    tk.id = ids[i];
    tk.text = m.tok.token_text(ids[i]);
    tk.start_ms = frames[i] * ms;
    tk.end_ms = tk.start_ms + ms;
    tk.word = -1;
    r.tokens.push_back(std::move(tk));
  }
  s.decode_us = us_since(t0);
}

// Refused before a graph is built: the two unpadded convolutions need this many frames.
bool long_enough(const MedAsrHParams& hp, int frames, int index) {
  if (hp.encoder_frames(frames) >= 1) return true;
  const int need = (hp.sub_kernel - 1) * hp.sub_stride + hp.sub_kernel;
  if (index < 0)
    log_printf(TRANSCRIBE_LOG_ERROR, "medasr run: input too short: %d mel frames leave no encoder frame (need %d)",
               frames, need);
  return false;
}

transcribe_status run_one(MedAsrSession& s, const float* pcm, int32_t n) {
  MedAsrModel& m = s.mmodel();
  if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
  debug_dump_init();
  auto t0 = Clock::now();
  int frames = 0;
  if (transcribe_status st = features(m, pcm, n, s.n_threads, s.features, frames)) return st;
  s.frontend_us = us_since(t0);
  if (frames < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!long_enough(m.hp, frames, -1)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  warn_range(m.hp, m.hp.encoder_frames(frames), -1);
  EncoderGraph g;
  if (transcribe_status st = prepare(s, frames, 1, false, g)) return st;
  upload(g.mel, s.features.data(), s.features.size() * sizeof(float));
  t0 = Clock::now();
  apply_thread_count(s.sched, s.n_threads);
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_ERROR, "medasr: graph_compute failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  s.encode_us = us_since(t0);
  const int V = static_cast<int>(g.logits->ne[0]), T = static_cast<int>(g.logits->ne[1]);
  if (V != m.hp.vocab_size || T < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "medasr: ctc_logits shape mismatch (vocab=%d T_enc=%d)", V, T);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  s.logits.resize(static_cast<size_t>(V) * T);
  ggml_backend_tensor_get(g.logits, s.logits.data(), 0, s.logits.size() * sizeof(float));
  write_dump_taps(g.graph, encoder_taps(m, 1));
  dump_ctc_logits(s.logits, T, V);
  assemble(s, s.logits.data(), T);
  return TRANSCRIBE_OK;
}

}  // namespace

void ctc_greedy_decode(const float* logits, int T, int vocab, int blank, std::vector<int32_t>& ids,
                       std::vector<int32_t>& frames) {
  ids.clear();
  frames.clear();
  int prev = -1;
  for (int t = 0; t < T; ++t) {
    const float* row = logits + static_cast<size_t>(t) * vocab;
    const int best = first_argmax(row, vocab);
    if (best == blank) {
      prev = -1;
      continue;
    }
    if (best != prev && (best < 1 || best > 3)) {
      ids.push_back(best);
      frames.push_back(t);
    }
    prev = best;
  }
}

transcribe_status medasr_run(transcribe_session* session, const float* pcm, int32_t n, const transcribe_run_params*) {
  if (session == nullptr || pcm == nullptr || n < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<MedAsrSession*>(session);
  if (s.mmodel().backends.backends.empty() || !s.mmodel().mel) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  return run_one(s, pcm, n);
}

transcribe_status medasr_run_batch(transcribe_session* session, const float* const* pcm, const int32_t* counts,
                                   int32_t n_utt, const transcribe_run_params*) {
  if (session == nullptr || pcm == nullptr || counts == nullptr || n_utt < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<MedAsrSession*>(session);
  MedAsrModel& m = s.mmodel();
  if (m.backends.backends.empty() || !m.mel) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  debug_dump_init();
  s.batch_results.clear();
  const size_t B = static_cast<size_t>(n_utt);
  std::vector<std::vector<float>> feats(B);
  std::vector<int> frames(B, 0);
  auto t0 = Clock::now();
  const bool all_ok = parallel_for(n_utt, s.n_threads, [&](int i) {
    const size_t k = static_cast<size_t>(i);
    if (pcm[k] == nullptr || counts[k] < 1) return false;
    return features(m, pcm[k], counts[k], 1, feats[k], frames[k]) == TRANSCRIBE_OK &&
           long_enough(m.hp, frames[k], i);
  });
  const std::int64_t fe_us = us_since(t0);
  if (!all_ok)
    return run_each_utterance(&s, pcm, counts, n_utt, [&](const float* x, int32_t c) { return run_one(s, x, c); });
  int F = 0;
  for (size_t i = 0; i < B; ++i) F = std::max(F, frames[i]);
  bool masked = false;
  for (size_t i = 0; i < B; ++i) masked = masked || frames[i] != F;
  const size_t M = static_cast<size_t>(m.hp.num_mels);
  s.features.assign(B * static_cast<size_t>(F) * M, 0.0f);
  for (size_t i = 0; i < B; ++i)
    std::copy(feats[i].begin(), feats[i].end(), s.features.begin() + static_cast<std::ptrdiff_t>(i * F * M));
  EncoderGraph g;
  if (transcribe_status st = prepare(s, F, n_utt, masked, g)) return st;
  upload(g.mel, s.features.data(), s.features.size() * sizeof(float));
  const int T = static_cast<int>(g.logits->ne[1]), V = static_cast<int>(g.logits->ne[0]);
  std::vector<int> lengths(B);
  for (size_t i = 0; i < B; ++i) {
    lengths[i] = std::min(m.hp.encoder_frames(frames[i]), T);
    warn_range(m.hp, lengths[i], static_cast<int>(i));
  }
  if (masked) {
    upload_additive_length_mask(g.attn_mask, lengths, T, n_utt);
    upload_binary_length_mask(g.conv_mask, lengths, T, n_utt);
  }
  t0 = Clock::now();
  apply_thread_count(s.sched, s.n_threads);
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_ERROR, "medasr run_batch: graph_compute failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const std::int64_t enc_us = us_since(t0);
  if (ggml_tensor* out_norm = find_graph_tensor(g.graph, "enc.out_norm.out"); out_norm != nullptr && debug_dump_enabled()) {
    const size_t H = static_cast<size_t>(m.hp.hidden);
    std::vector<float> rows(H * T * B);
    ggml_backend_tensor_get(out_norm, rows.data(), 0, std::min(ggml_nbytes(out_norm), rows.size() * sizeof(float)));
    for (size_t i = 0; i < B; ++i) {
      const int64_t shape[2] = {lengths[i], m.hp.hidden};
      const std::string name = "dec.enc_out.b" + std::to_string(i);
      dump_host_f32(name.c_str(), rows.data() + i * T * H, lengths[i] * m.hp.hidden, shape, 2, "decoder.enc_out");
    }
  }
  if (V != m.hp.vocab_size || T < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  s.logits.resize(B * static_cast<size_t>(T) * V);
  ggml_backend_tensor_get(g.logits, s.logits.data(), 0, s.logits.size() * sizeof(float));
  return run_batch_utterances(&s, n_utt, s.logits.data(), static_cast<size_t>(T) * V, enc_us, fe_us,
                              [&](int i, const float* lg) {
                                assemble(s, lg, lengths[static_cast<size_t>(i)]);
                                return TRANSCRIBE_OK;
                              });
}

}  // namespace transcribe::medasr
