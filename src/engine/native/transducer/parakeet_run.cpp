// One buffer, or a batch of buffers in one padded graph: features on the host, the encoder
// on the model's backends, then the head and the result builder on the host.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

#include <ggml-alloc.h>
#include <ggml-backend.h>

#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/blocks/q8_0_product.hpp"
#include "engine/native/blocks/rel_pos_attention.hpp"
#include "engine/native/core/backend.hpp"
#include "engine/native/core/threads.hpp"
#include "engine/native/transducer/parakeet.hpp"
#include "engine/native/support/engine_log.hpp"
#include "engine/native/transducer/result_builder.hpp"

namespace transcribe::parakeet {
namespace {

using Clock = std::chrono::steady_clock;
std::int64_t us_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
}

constexpr size_t kComputeCtxBytes = 4u << 20;

// Inputs the graph does not read (a speaker mask without a background kernel) get no buffer.
void upload(ggml_tensor* t, const std::vector<float>& v) {
  if (t != nullptr && t->buffer != nullptr) ggml_backend_tensor_set(t, v.data(), 0, std::min(ggml_nbytes(t), v.size() * sizeof(float)));
}

// A long recording's host copy of an input is as large as the input itself: once the graph
// holds it, it is given back rather than kept beside the compute buffer for the whole run.
void release(std::vector<float>& v) { std::vector<float>().swap(v); }

bool ensure_sched(ParakeetSession& s, const char* message) {
  return ensure_scheduler(s.sched, s.pmodel().backends, message);
}

// Offline chunked mask: queries see their own chunk and `left / chunk` chunks before it.
// A negative context means no limit on that side (no right context: one chunk), so that no
// row is left without keys.
std::vector<float> chunked_mask(const ParakeetHparams& hp, int T) {
  const float ninf = -std::numeric_limits<float>::infinity();
  std::vector<float> m(static_cast<size_t>(T) * T, ninf);
  const int H = hp.att_context_right >= 0 ? hp.att_context_right + 1 : std::max(T, 1);
  const int e = hp.att_context_left >= 0 ? hp.att_context_left / H : T;
  for (int i = 0; i < T; ++i) {
    const int J = i / H;
    const int lo = std::max(J - e, 0) * H, hi = std::min((J + 1) * H, T);
    for (int j = lo; j < hi; ++j) m[static_cast<size_t>(i) * T + j] = 0.0f;
  }
  return m;
}

double position_centre(const ParakeetHparams& hp, int P) {
  if (hp.att_context_style == AttContextStyle::chunked_limited || hp.att_context_left < 0 || hp.att_context_right < 0)
    return (P - 1) / 2;
  return hp.att_context_left;
}

// Fills the graph's position, chunk-mask and prompt inputs; 0, 10 or 4.
transcribe_status fill_common_inputs(ParakeetSession& s, const ParakeetEncoderGraph& g, const char* language,
                                     const char* who) {
  const ParakeetHparams& hp = s.pmodel().hp;
  if (g.prompt_one_hot_in != nullptr) {
    const int id = prompt_id_for(hp, language);
    if (id < 0) {
      const bool has = language != nullptr;
      log_printf(log_error, "%s: language %s%s%s not in prompt dictionary", who, has ? "\"" : "", has ? language : "<null>",
           has ? "\"" : "");
      return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    if (id >= hp.prompt.num_prompts) {
      log_printf(log_error, "%s: prompt_id %d out of range [0, %d)", who, id, hp.prompt.num_prompts);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const int64_t frames = g.prompt_one_hot_in->ne[1] * g.prompt_one_hot_in->ne[2];
    std::vector<float> oh(static_cast<size_t>(frames * hp.prompt.num_prompts), 0.0f);
    for (int64_t t = 0; t < frames; ++t) oh[static_cast<size_t>(t * hp.prompt.num_prompts + id)] = 1.0f;
    upload(g.prompt_one_hot_in, oh);
  }
  if (g.pos_emb_in != nullptr) {
    const int P = static_cast<int>(g.pos_emb_in->ne[1]);
    fill_position_input(g.pos_emb_in, hp.d_model, position_centre(hp, P), s.n_threads, s.pos);
    release(s.pos);
  }
  if (g.chunked_mask_in != nullptr) upload(g.chunked_mask_in, chunked_mask(hp, static_cast<int>(g.chunked_mask_in->ne[0])));
  return TRANSCRIBE_OK;
}

void drop_run_positions(ParakeetSession& s) {
  guarded_buffer_free(s.run_positions_buf);
  s.run_positions_buf = nullptr;
  if (s.run_positions_ctx) ggml_free(s.run_positions_ctx);
  s.run_positions_ctx = nullptr;
  s.run_positions.clear();
  s.run_positions_frames = 0;
  s.run_positions_laid_out = false;
}

// Whether the CPU's own attention reads a run's positions: then they are kept as it reads them.
bool run_positions_laid_out(const ParakeetModel& m) {
  const ParakeetHparams& hp = m.hp;
  return !m.w.layers.empty() && hp.n_heads > 0 && hp.d_model % hp.n_heads == 0 && held_on_cpu(m.w.layers[0].q_w) &&
         held_on_cpu(m.w.layers[0].pos_w) && rel_pos_attention_available(hp.d_model / hp.n_heads);
}

// Past the last row of laid-out positions, what the attention reads beyond a row's (zeros).
constexpr int64_t kLaidOutSlack = 64;

// The most encoder frames whose projected positions fit in the session's allowance.
int run_positions_most(const ParakeetSession& s) {
  const ParakeetHparams& hp = s.pmodel().hp;
  const size_t per_position = static_cast<size_t>(std::max(hp.n_layers, 1)) * std::max(hp.d_model, 1) * sizeof(float);
  return static_cast<int>((s.run_positions_bytes / per_position + 1) / 2);
}

// Projects the positions of `frames` encoder frames into every layer's heads, with the same
// quantisation and products a run's graph would make of them, so that a shorter run's rows of
// them are its own, bit for bit.
transcribe_status fill_run_positions(ParakeetSession& s, int frames) {
  ParakeetModel& m = s.pmodel();
  const ParakeetHparams& hp = m.hp;
  const int d = hp.d_model, H = hp.n_heads, dk = d / H, P = 2 * frames - 1;
  const bool laid_out = run_positions_laid_out(m);
  drop_run_positions(s);
  ggml_init_params mp{ggml_tensor_overhead() * static_cast<size_t>(hp.n_layers), nullptr, true};
  s.run_positions_ctx = ggml_init(mp);
  if (s.run_positions_ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  char name[64];
  for (int i = 0; i < hp.n_layers; ++i) {
    // Laid out: rows of P positions one after another ([P, dk, H]), then the slack.
    ggml_tensor* t =
        laid_out ? ggml_new_tensor_1d(s.run_positions_ctx, GGML_TYPE_F32, static_cast<int64_t>(P) * d + kLaidOutSlack)
                 : ggml_new_tensor_3d(s.run_positions_ctx, GGML_TYPE_F32, dk, P, H);
    std::snprintf(name, sizeof name, "run.pos_proj.%d", i);
    ggml_set_name(t, name);
    s.run_positions.push_back(t);
  }
  s.run_positions_buf = ggml_backend_alloc_ctx_tensors(s.run_positions_ctx, m.backends.primary);
  if (s.run_positions_buf == nullptr) {
    drop_run_positions(s);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  if (laid_out)
    for (ggml_tensor* t : s.run_positions)
      ggml_backend_tensor_memset(t, 0, static_cast<size_t>(P) * d * sizeof(float), kLaidOutSlack * sizeof(float));
  ggml_init_params gp{4u << 20, nullptr, true};
  ggml_context* ctx = ggml_init(gp);
  if (ctx == nullptr) {
    drop_run_positions(s);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_cgraph* g = ggml_new_graph_custom(ctx, std::max(1024, 16 * hp.n_layers), false);
  ggml_tensor* in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, P);
  ggml_set_name(in, "run.pos_emb.in");
  ggml_set_input(in);
  std::vector<const ggml_tensor*> readers;
  for (const ParakeetLayerWeights& l : m.w.layers) readers.push_back(l.pos_w);
  ggml_tensor* q = shared_quantised_input(ctx, in, readers);
  for (int i = 0; i < hp.n_layers; ++i) {
    ggml_tensor* p = ggml_reshape_3d(ctx, weight_product(ctx, m.w.layers[static_cast<size_t>(i)].pos_w, q), dk, H, P);
    ggml_tensor* t = s.run_positions[static_cast<size_t>(i)];
    if (laid_out) {
      const size_t row = static_cast<size_t>(P) * sizeof(float);
      ggml_build_forward_expand(g, ggml_cpy(ctx, rel_pos_pack_positions(ctx, p, false),
                                            ggml_view_3d(ctx, t, P, dk, H, row, row * dk, 0)));
    } else {
      ggml_build_forward_expand(g, ggml_cpy(ctx, ggml_cont(ctx, ggml_permute(ctx, p, 0, 2, 1, 3)), t));
    }
  }
  // The last run's output lives in the scheduler's buffer, which this graph takes over.
  s.enc_out = nullptr;
  transcribe_status st = TRANSCRIBE_OK;
  if (!ensure_sched(s, "parakeet run: ggml_backend_sched_new failed")) {
    st = TRANSCRIBE_ERR_BACKEND;
  } else {
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g)) {
      st = TRANSCRIBE_ERR_BACKEND;
    } else {
      fill_position_input(in, d, frames - 1, s.n_threads, s.pos);
      release(s.pos);
      apply_thread_count(s.sched, s.n_threads);
      if (ggml_backend_sched_graph_compute(s.sched, g) != GGML_STATUS_SUCCESS) st = TRANSCRIBE_ERR_BACKEND;
    }
    ggml_backend_sched_reset(s.sched);
  }
  ggml_free(ctx);
  s.run_positions_fills += 1;
  if (st != TRANSCRIBE_OK) {
    drop_run_positions(s);
    return st;
  }
  s.run_positions_frames = frames;
  s.run_positions_laid_out = laid_out;
  return TRANSCRIBE_OK;
}

// The session's projected positions for a single run of T encoder frames, made or widened
// when it is short enough to keep them; null when it projects its own.
const std::vector<ggml_tensor*>* run_positions_for(ParakeetSession& s, int T, bool speaker_kernel) {
  const ParakeetModel& m = s.pmodel();
  if (!s.pos_memo || speaker_kernel || m.w.layers.empty() || !reads_every_position(m.hp) || T < 1 ||
      debug_dump_enabled())
    return nullptr;
  const int most = run_positions_most(s);
  if (T > s.run_positions_frames && T <= most) {
    // Twice as wide as before, so that lengths creeping up do not project again every run.
    const int frames = std::min(most, std::max(T, 2 * s.run_positions_frames));
    if (transcribe_status st = fill_run_positions(s, frames))
      log_printf(log_warn, "parakeet run: projecting positions ahead failed (%s); the run projects its own",
                 transcribe_status_string(st));
  }
  return T <= s.run_positions_frames ? &s.run_positions : nullptr;
}

bool language_ok_early(const ParakeetHparams& hp, const char* language, const char* who) {
  if (!hp.prompt.enabled || prompt_id_for(hp, language) >= 0) return true;
  const bool has = language != nullptr;
  log_printf(log_error, "%s: language %s%s%s not in prompt dictionary", who, has ? "\"" : "", has ? language : "<null>",
       has ? "\"" : "");
  return false;
}

}  // namespace

void dump_encoder(const ParakeetEncoderGraph& g) {
  if (!debug_dump_enabled()) return;
  dump_tensor("enc.mel.in", g.mel_in, "");
  if (g.pos_emb_in != nullptr) dump_tensor("enc.pos_emb", g.pos_emb_in, "");
  if (g.chunked_mask_in != nullptr) dump_tensor("enc.attn.chunked_mask", g.chunked_mask_in, "");
  dump_tensor("enc.pre_encode.out", g.pre_encode_out, "");
  static const char* const kStages[5] = {"enc.block.0.ff1", "enc.block.0.attn", "enc.block.0.conv", "enc.block.0.ff2",
                                         "enc.block.0.out"};
  for (int i = 0; i < 5; ++i)
    if (g.block0_stages[i] != nullptr) dump_tensor(kStages[i], g.block0_stages[i], "");
  char name[64];
  for (auto [t, index] : {std::pair{g.middle_out, g.middle_index}, std::pair{g.last_out, g.last_index}}) {
    if (t == nullptr || index <= 0) continue;  // block 0's output is dumped above
    std::snprintf(name, sizeof name, "enc.block.%d.out", index);
    dump_tensor(name, t, "");
  }
  if (g.enc_final != nullptr) dump_tensor("enc.final", g.enc_final, "");
  if (g.prompted != nullptr) dump_tensor("enc.prompted", g.prompted, "");
}

// The head and the result builder over host encoder frames [T, d]; `batch` is the
// utterance's index in a batch, -1 for a single buffer.
transcribe_status decode_step(ParakeetSession& s, const transcribe_run_params* p, const float* enc, int T, int d,
                              int batch) {
  ParakeetModel& m = s.pmodel();
  if (debug_dump_enabled()) {
    std::string name = m.hp.prompt.enabled ? "dec.enc_out_prompted" : "dec.enc_out";
    if (batch >= 0) name += ".b" + std::to_string(batch);
    const int64_t shape[2] = {T, d};
    dump_host_f32(name.c_str(), enc, static_cast<int64_t>(T) * d, shape, 2, "");
  }
  s.tokens.clear();
  const auto t0 = Clock::now();
  transcribe_status st = TRANSCRIBE_OK;
  switch (m.hp.head_kind) {
    case HeadKind::tdt: st = decode_tdt(m.decoder, enc, T, d, s.n_threads, s.tokens); break;
    case HeadKind::rnnt: st = decode_rnnt(m.decoder, enc, T, d, s.n_threads, s.tokens); break;
    case HeadKind::ctc: st = decode_ctc(m.decoder, enc, T, d, s.tokens); break;
  }
  if (st != TRANSCRIBE_OK) return st;
  s.decode_us = us_since(t0);
  const bool keep = p != nullptr && p->keep_special_tokens != 0;
  const std::int32_t ts = p != nullptr ? p->timestamps : TRANSCRIBE_TIMESTAMPS_DEFAULT;
  build_offline_result(m.vocab, s.tokens, m.ms_per_frame(), keep, ts, m.caps.timestamp_granularity, s.result);
  return TRANSCRIBE_OK;
}

void mask_features(std::vector<float>& mel, int n_mels, int frames, int sub, const SpeakerSupervision& sup) {
  const int f = sub < 1 ? 8 : sub;
  for (int j = 0; j < frames; ++j) {
    const size_t e = static_cast<size_t>(j / f);
    const bool active = e < sup.target.size() && sup.target[e] > sup.threshold;
    for (int b = 0; b < n_mels; ++b) {
      float& v = mel[static_cast<size_t>(b) * frames + static_cast<size_t>(j)];
      if (v == 0.0f)
        v = sup.fill;
      else if (!active)
        v = 0.0f;
    }
  }
}

std::vector<float> align_activity(const std::vector<float>& v, int T, float pad, const std::vector<std::int32_t>& kept) {
  std::vector<float> full(static_cast<size_t>(std::max(T, 0)), pad);
  const std::int64_t shift = static_cast<std::int64_t>(T) - static_cast<std::int64_t>(v.size());
  for (int t = 0; t < T; ++t) {
    const std::int64_t i = t - shift;
    if (i >= 0 && i < static_cast<std::int64_t>(v.size())) full[static_cast<size_t>(t)] = v[static_cast<size_t>(i)];
  }
  if (kept.empty()) return full;
  std::vector<float> out;
  out.reserve(kept.size());
  for (std::int32_t k : kept) out.push_back(full[static_cast<size_t>(k)]);
  return out;
}

transcribe_status run_single(ParakeetSession& s, const float* pcm, int32_t n, const transcribe_run_params* p,
                             const SpeakerSupervision* sup) {
  ParakeetModel& m = s.pmodel();
  if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
  debug_dump_init();
  if (!m.mel) {
    log_printf(log_error, "parakeet run: model has no MelFrontend (load skipped?)");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto t0 = Clock::now();
  int nm = 0, nf = 0;
  if (m.mel->compute(pcm, static_cast<size_t>(n), s.mel, nm, nf, s.n_threads)) {
    log_printf(log_error, "parakeet run: MelFrontend::compute failed (%s)", transcribe_status_string(1));
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  s.frontend_us = us_since(t0);
  const bool kernel_mode = sup != nullptr && sup->mode == SpeakerSupervision::speaker_kernel;
  if (sup != nullptr && !kernel_mode) mask_features(s.mel, nm, nf, m.hp.subsampling_factor, *sup);
  const char* language = p != nullptr ? p->language : nullptr;
  // An unknown prompt language is refused before any compute.
  if (!language_ok_early(m.hp, language, "parakeet run")) return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  s.replace_compute_ctx(kComputeCtxBytes);
  if (s.compute_ctx == nullptr) {
    log_printf(log_error, "parakeet run: ggml_init for compute_ctx failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // The encoder frames the speaker keeps, within the encoder's length.
  std::vector<std::int32_t> kept;
  int T_full = nf;
  for (int k = 0; k < 3; ++k) T_full = subsample_once(T_full, m.hp.causal_subsampling());
  if (kernel_mode)
    for (std::int32_t k : sup->kept)
      if (k >= 0 && k < T_full) kept.push_back(k);
  const std::vector<ggml_tensor*>* positions = run_positions_for(s, T_full, kernel_mode);
  ParakeetEncoderGraph g = build_encoder_graph(
      s.compute_ctx, m.w, m.hp, nf, flash_kv_of(s.kv_precision), m.backend_name.c_str(), nullptr, 1,
      EncoderExtras{.multitalker = kernel_mode, .keep_rows = static_cast<std::uint32_t>(kept.size()),
                    .pre_encode_slice = s.pre_encode_slice, .positions = positions,
                    .position_frames = s.run_positions_frames, .positions_laid_out = s.run_positions_laid_out});
  if (g.mel_in == nullptr || g.out == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (kernel_mode && (g.spk_mask_in == nullptr || g.bg_mask_in == nullptr)) {
    log_printf(log_error, "parakeet run: speaker supervision requested but model has no spk kernel");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (!ensure_sched(s, "parakeet run: ggml_backend_sched_new failed")) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    log_printf(log_error, "parakeet run: ggml_backend_sched_alloc_graph failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // A first run's compute buffer is fresh memory, first touched by the graph's own steps.
  prefer_huge_pages(g.out->buffer);
  upload(g.mel_in, s.mel);
  release(s.mel);
  if (kernel_mode) {
    if (g.keep_rows_in != nullptr) ggml_backend_tensor_set(g.keep_rows_in, kept.data(), 0, kept.size() * sizeof(std::int32_t));
    upload(g.spk_mask_in, align_activity(sup->target, T_full, 1.0f, kept));
    upload(g.bg_mask_in, align_activity(sup->background, T_full, 0.0f, kept));
  }
  if (transcribe_status st = fill_common_inputs(s, g, language, "parakeet run")) return st;
  t0 = Clock::now();
  apply_thread_count(s.sched, s.n_threads);
  ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
  if (cs != GGML_STATUS_SUCCESS) {
    log_printf(log_error, "parakeet run: ggml_backend_sched_graph_compute failed (%d)", static_cast<int>(cs));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  s.encode_us = us_since(t0);
  s.decode_us = 0;
  s.enc_out = g.out;
  const int d = static_cast<int>(g.out->ne[0]), T = static_cast<int>(g.out->ne[1]);
  if (d <= 0 || T <= 0) {
    log_printf(log_error, "parakeet run: encoder output has degenerate shape [%d, %d]", d, T);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  dump_encoder(g);
  // The decoder reads the output where the compute left it when that is host memory.
  if (g.out->buffer != nullptr && ggml_backend_buffer_is_host(g.out->buffer) && ggml_is_contiguous(g.out)) {
    release(s.enc_host);
    return decode_step(s, p, static_cast<const float*>(g.out->data), T, d, -1);
  }
  s.enc_host.resize(static_cast<size_t>(d) * T);
  ggml_backend_tensor_get(g.out, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
  return decode_step(s, p, s.enc_host.data(), T, d, -1);
}

transcribe_status parakeet_run(transcribe_session* session, const float* pcm, int32_t n, const transcribe_run_params* p) {
  if (session == nullptr || pcm == nullptr || n < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<ParakeetSession*>(session);
  if (s.pmodel().backends.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  reset_result_set(&s);
  if (p != nullptr && p->diarize == TRANSCRIBE_CONTROL_ON && s.pmodel().diarizer) return run_multitalker(s, pcm, n, p);
  return run_single(s, pcm, n, p);
}

transcribe_status parakeet_run_batch(transcribe_session* session, const float* const* pcm, const int32_t* counts,
                                     int32_t n_utt, const transcribe_run_params* p) {
  if (session == nullptr || pcm == nullptr || counts == nullptr || n_utt < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<ParakeetSession*>(session);
  ParakeetModel& m = s.pmodel();
  if (m.backends.backends.empty() || !m.mel) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  s.batch_results.clear();
  if (p != nullptr && p->diarize == TRANSCRIBE_CONTROL_ON && m.diarizer)
    log_printf(log_warn, "parakeet: diarize=ON is not yet supported in transcribe_run_batch; utterances are decoded "
                         "single-speaker (use transcribe_run for multitalker)");
  const size_t B = static_cast<size_t>(n_utt);
  std::vector<std::vector<float>> feats(B);
  std::vector<int> frames(B, 0), mels(B, 0);
  auto t0 = Clock::now();
  const bool all_ok = parallel_for(n_utt, s.n_threads, [&](int i) {
    const size_t k = static_cast<size_t>(i);
    if (pcm[k] == nullptr || counts[k] < 1) return false;
    if (m.mel->compute(pcm[k], static_cast<size_t>(counts[k]), feats[k], mels[k], frames[k], 0)) return false;
    return frames[k] > 0;
  });
  const std::int64_t fe_us = us_since(t0);
  if (!all_ok) {
    // Some utterance cannot be featurised: give each its own run and its own status.
    for (size_t i = 0; i < B; ++i) {
      if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
      reset_result_set(&s);
      transcribe_status st = TRANSCRIBE_ERR_INVALID_ARGUMENT;
      if (pcm[i] != nullptr && counts[i] >= 1) st = run_single(s, pcm[i], counts[i], p);
      if (st != TRANSCRIBE_OK) reset_result_set(&s);
      s.batch_results.push_back(snapshot_batch_result(&s, st));
    }
    return TRANSCRIBE_OK;
  }
  const char* language = p != nullptr ? p->language : nullptr;
  if (!language_ok_early(m.hp, language, "parakeet run_batch")) return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  int F = 0, rows = 0;
  bool differ = false;
  for (size_t i = 0; i < B; ++i) {
    F = std::max(F, frames[i]);
    rows = std::max(rows, mels[i]);
    differ = differ || frames[i] != frames[0];
  }
  std::vector<float> packed;
  pack_batch_features(packed, feats, frames, rows, F);
  s.replace_compute_ctx(kComputeCtxBytes);
  if (s.compute_ctx == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ParakeetEncoderGraph g = build_encoder_graph(s.compute_ctx, m.w, m.hp, F, flash_kv_of(s.kv_precision),
                                               m.backend_name.c_str(), nullptr, n_utt, EncoderExtras{.length_masks = differ});
  if (g.mel_in == nullptr || g.out == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!ensure_sched(s, "parakeet run_batch: ggml_backend_sched_new failed")) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
  upload(g.mel_in, packed);
  const int d = static_cast<int>(g.out->ne[0]), T = static_cast<int>(g.out->ne[1]);
  if (d < 1 || T < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  std::vector<int> lengths(B, T);
  if (differ) {
    const bool causal = m.hp.causal_subsampling();
    std::vector<std::vector<int>> stage(3, std::vector<int>(B));
    for (size_t i = 0; i < B; ++i) {
      int v = frames[i];
      for (int k = 0; k < 3; ++k) {
        v = subsample_once(v, causal);
        stage[static_cast<size_t>(k)][i] = v;
      }
      lengths[i] = std::min(v, T);
    }
    upload_additive_length_mask(g.attn_pad_mask_in, lengths, T, n_utt);
    upload_binary_length_mask(g.conv_pad_mask_in, lengths, T, n_utt);
    for (int k = 0; k < 3; ++k) {
      ggml_tensor* mt = g.valid_mask_in[k];
      if (mt == nullptr) continue;
      const int width = static_cast<int>(mt->ne[1]);
      std::vector<int> l(B);
      for (size_t i = 0; i < B; ++i) l[i] = std::min(stage[static_cast<size_t>(k)][i], width);
      upload_binary_length_mask(mt, l, width, n_utt);
    }
  }
  if (transcribe_status st = fill_common_inputs(s, g, language, "parakeet run_batch")) return st;
  t0 = Clock::now();
  apply_thread_count(s.sched, s.n_threads);
  ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
  if (cs != GGML_STATUS_SUCCESS) {
    log_printf(log_error, "parakeet run_batch: graph_compute failed (%d)", static_cast<int>(cs));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const std::int64_t enc_us = us_since(t0);
  s.encode_us = enc_us;
  s.enc_host.resize(B * static_cast<size_t>(T) * d);
  ggml_backend_tensor_get(g.out, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
  dump_encoder(g);
  return run_batch_utterances(&s, n_utt, s.enc_host.data(), static_cast<size_t>(T) * d, enc_us, fe_us,
                              [&](int i, const float* enc) {
                                return decode_step(s, p, enc, lengths[static_cast<size_t>(i)], d, i);
                              });
}

}  // namespace transcribe::parakeet
