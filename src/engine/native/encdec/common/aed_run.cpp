// One greedy run of a conformer encoder-decoder model: features, the encoder graph, the cross
// caches once, the prompt pass, then one small graph per token on the host backend until the
// end id, the budget of min(positions - prompt, 512) tokens, or an abort.
#include <algorithm>
#include <cstdarg>

#include "engine/native/core/log.hpp"
#include "engine/native/core/threads.hpp"
#include "engine/native/encdec/common/aed.hpp"

namespace transcribe::encdec {
namespace {

constexpr size_t kMiB = 1u << 20;
constexpr int kMaxTokens = 512;

transcribe_status err(transcribe_status st, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
transcribe_status err(transcribe_status st, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_vprintf(TRANSCRIBE_LOG_ERROR, fmt, ap);
  va_end(ap);
  return st;
}

bool fresh_ctx(AedSession& s, size_t bytes) {
  if (s.compute_ctx) ggml_free(s.compute_ctx);
  ggml_init_params ip{bytes, nullptr, true};
  s.compute_ctx = ggml_init(ip);
  return s.compute_ctx != nullptr;
}

bool alloc(AedSession& s, ggml_cgraph* g) {
  if (!ensure_scheduler(s.sched, s.amodel().backends, "aed run: ggml_backend_sched_new failed")) return false;
  ggml_backend_sched_reset(s.sched);
  return ggml_backend_sched_alloc_graph(s.sched, g);
}

bool compute(AedSession& s, ggml_cgraph* g) {
  apply_thread_count(s.sched, s.n_threads);
  return ggml_backend_sched_graph_compute(s.sched, g) == GGML_STATUS_SUCCESS;
}

void set(ggml_tensor* t, const void* data, size_t bytes) {
  if (t != nullptr) ggml_backend_tensor_set(t, data, 0, std::min(bytes, ggml_nbytes(t)));
}

FlashKv flash_kv_of(int32_t kv_precision) {
  if (kv_precision == TRANSCRIBE_KV_F32) return FlashKv::keep_f32;
  if (kv_precision == TRANSCRIBE_KV_F16) return FlashKv::f16;
  return FlashKv::auto_f16;
}

// One decoder pass over `ids` from n_past; the argmax of the last position.
transcribe_status decode_pass(AedSession& s, const std::vector<int32_t>& ids, int n_past, int T, const char* tag,
                              int32_t* next, const DumpTaps* taps = nullptr) {
  AedModel& m = s.amodel();
  const int n = static_cast<int>(ids.size());
  if (!fresh_ctx(s, 4 * kMiB)) return err(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s run: decoder context allocation failed — out of memory.", tag);
  // A dumped pass keeps its whole logits, so that they can be written; the pick is then made
  // on the host from the raw row.
  const bool full = taps != nullptr && debug_dump_enabled();
  AedDecoderGraph g = build_decoder_graph_kv(s.compute_ctx, m.w, m.hp, s.kv, n, n_past, T, !full, s.flash_dec, tag);
  if (g.graph == nullptr || (full ? g.logits == nullptr : g.argmax == nullptr)) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (taps != nullptr) mark_dump_taps(g.graph, *taps);
  // The raw row the pick reads must outlive the log-softmax computed after it.
  ggml_tensor* raw = full ? ggml_graph_get_tensor(g.graph, "dec.logits_raw") : nullptr;
  if (raw != nullptr) ggml_set_output(raw);
  if (!alloc(s, g.graph)) return err(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s run: decoder graph allocation failed — out of memory.", tag);
  set(g.token_ids, ids.data(), ids.size() * sizeof(int32_t));
  std::vector<int32_t> pos(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = n_past + i;
  set(g.pos_ids, pos.data(), pos.size() * sizeof(int32_t));
  if (g.causal_mask != nullptr) {
    const int cols = n_past + n;
    std::vector<float> mk(static_cast<size_t>(cols) * n);
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < cols; ++c) mk[static_cast<size_t>(r) * cols + c] = c <= n_past + r ? 0.0f : -1e9f;
    set(g.causal_mask, mk.data(), mk.size() * sizeof(float));
  }
  if (!compute(s, g.graph)) return err(TRANSCRIBE_ERR_GGUF_LOAD, "%s run: decoder compute failed (%d)", tag, 1);
  s.kv.n_past = n_past + n;
  if (taps != nullptr) write_dump_taps(g.graph, *taps);
  if (full) {
    if (raw == nullptr) raw = g.logits;
    const int64_t V = raw->ne[0];
    std::vector<float> row(static_cast<size_t>(V));
    ggml_backend_tensor_get(raw, row.data(), static_cast<size_t>(n - 1) * raw->nb[1], row.size() * sizeof(float));
    // The first index holding the maximum, as the device's argmax picks.
    *next = static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin());
    return TRANSCRIBE_OK;
  }
  ggml_backend_tensor_get(g.argmax, next, 0, sizeof(int32_t));
  return TRANSCRIBE_OK;
}

}  // namespace

void init_session(AedSession& s, const transcribe_session_params* p) {
  s.n_threads = p ? p->n_threads : 0;
  s.kv_precision = p ? p->kv_precision : 0;
  s.n_ctx = (p != nullptr && p->struct_size >= 20) ? p->n_ctx : 0;
  s.flash_enc = s.amodel().backends.primary_kind != kBackendMetal;
  s.flash_dec = true;
  apply_flash_attn_env(&s.flash_enc, &s.flash_dec);
}

int32_t cache_positions(const AedSession& s) {
  const int32_t max = s.amodel().hp.dec_max_pos > 0 ? s.amodel().hp.dec_max_pos : 1024;
  return s.n_ctx > 0 && s.n_ctx < max ? s.n_ctx : max;
}

AedSession::~AedSession() {
  kv.release();
  guarded_sched_free(sched);
  if (compute_ctx) ggml_free(compute_ctx);
}

transcribe_status run_greedy(AedSession& s, const float* pcm, int32_t n, const std::vector<int32_t>& prompt,
                             const char* tag, AedDecodeOutcome& out, int64_t* decode_start,
                             const AedDumpTaps* taps) {
  AedModel& m = s.amodel();
  const AedHParams& hp = m.hp;
  out = AedDecodeOutcome{};
  *decode_start = 0;
  if (!m.mel) return err(TRANSCRIBE_ERR_INVALID_ARGUMENT, "%s run: model has no MelFrontend", tag);
  int64_t t0 = family::now_us();
  int nm = 0, frames = 0;
  if (m.mel->compute(pcm, static_cast<size_t>(n), s.features, nm, frames, 0))
    return err(TRANSCRIBE_ERR_INVALID_ARGUMENT, "%s run: MelFrontend::compute failed (%s)", tag,
               transcribe_status_string(TRANSCRIBE_ERR_INVALID_ARGUMENT));
  s.frontend_us = family::now_us() - t0;
  const int32_t T_expect = encoder_frames(frames, hp.subsampling_factor);
  if (hp.pos_emb_max_len > 0 && T_expect > hp.pos_emb_max_len)
    return err(TRANSCRIBE_ERR_INPUT_TOO_LONG,
               "%s run: input too long — %d encoder frames exceed the %d the model supports (~%.0f s max). See "
               "transcribe_capabilities.max_audio_ms.",
               tag, T_expect, hp.pos_emb_max_len, static_cast<double>(m.caps.max_audio_ms) / 1000.0);
  if (!fresh_ctx(s, 8 * kMiB)) return err(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s run: compute context allocation failed — out of memory.", tag);
  AedEncoderGraph eg = build_encoder_graph(s.compute_ctx, m.w, hp, frames, flash_kv_of(s.kv_precision), s.flash_enc,
                                           m.backend_name.c_str(), tag);
  if (eg.mel == nullptr || eg.out == nullptr || eg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (taps != nullptr) mark_dump_taps(eg.graph, taps->encoder);
  if (!alloc(s, eg.graph)) return err(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s run: encoder graph allocation failed — out of memory.", tag);
  set(eg.mel, s.features.data(), s.features.size() * sizeof(float));
  if (eg.pos != nullptr) {
    const int T = static_cast<int>((eg.pos->ne[1] + 1) / 2);
    fill_position_table(hp.enc_d_model, T, s.inv_freq, s.pos_table);
    set(eg.pos, s.pos_table.data(), s.pos_table.size() * sizeof(float));
  }
  t0 = family::now_us();
  if (!compute(s, eg.graph)) return err(TRANSCRIBE_ERR_GGUF_LOAD, "%s run: encoder compute failed (%d)", tag, 1);
  s.encode_us = family::now_us() - t0;
  if (taps != nullptr) write_dump_taps(eg.graph, taps->encoder);
  const int D = static_cast<int>(eg.out->ne[0]), T = static_cast<int>(eg.out->ne[1]);
  if (D < 1 || T < 1 || D != hp.dec_d_model)
    return err(TRANSCRIBE_ERR_GGUF_LOAD, "%s run: encoder output has degenerate shape [%d, %d]", tag, D, T);
  s.enc_out.resize(static_cast<size_t>(D) * T);
  ggml_backend_tensor_get(eg.out, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));

  const int W = static_cast<int>(prompt.size());
  const int32_t positions = cache_positions(s);
  if (W < 1 || W > positions) return err(TRANSCRIBE_ERR_INVALID_ARGUMENT, "%s run: prompt of %d ids does not fit %d positions", tag, W, positions);
  if (s.kv.ctx != nullptr && (s.kv.T_enc != T || s.kv.n_ctx != positions)) s.kv.release();
  if (s.kv.ctx == nullptr) {
    const int type = s.kv_precision == TRANSCRIBE_KV_F32 ? 0 : 1;
    if (!kv_cache_init(s.kv, m.backends.primary, positions, T, hp.dec_d_model, hp.dec_layers, type, tag))
      return err(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                 "%s run: KV cache allocation failed — out of memory. Lower transcribe_session_params.n_ctx or shorten "
                 "the audio.",
                 tag);
  }
  s.kv.n_past = 0;
  *decode_start = family::now_us();
  if (!fresh_ctx(s, 4 * kMiB)) return err(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s run: ggml_init for cross_kv failed — out of memory.", tag);
  AedDecoderGraph cg = build_cross_kv_graph(s.compute_ctx, m.w, hp, s.kv, T, tag);
  if (cg.graph == nullptr) return err(TRANSCRIBE_ERR_GGUF_LOAD, "%s run: build_cross_kv_graph failed", tag);
  if (!alloc(s, cg.graph)) return err(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s run: cross_kv graph allocation failed — out of memory.", tag);
  set(cg.encoder_out, s.enc_out.data(), s.enc_out.size() * sizeof(float));
  if (!compute(s, cg.graph)) return err(TRANSCRIBE_ERR_GGUF_LOAD, "%s run: cross_kv compute failed (%d)", tag, 1);

  for (int32_t id : prompt)
    if (id < 0 || id >= static_cast<int32_t>(m.w.token_embd->ne[1]))
      return err(TRANSCRIBE_ERR_INVALID_ARGUMENT, "%s run: prompt id %d is outside the vocabulary", tag, id);
  int32_t next = -1;
  if (auto st = decode_pass(s, prompt, 0, T, tag, &next, taps != nullptr ? &taps->prompt : nullptr)) return st;
  reset_result_set(&s);
  const int budget = std::min(positions - W, kMaxTokens);
  if (next == m.eos_id) {
    out.reached_eos = true;
    return TRANSCRIBE_OK;
  }
  out.tokens.push_back(next);
  std::vector<int32_t> one(1);
  while (static_cast<int>(out.tokens.size()) < budget) {
    if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
    const int p = W + static_cast<int>(out.tokens.size()) - 1;
    if (p >= positions) break;
    one[0] = out.tokens.back();
    // A failed step ends the decode; the caller reports it as truncated.
    if (decode_pass(s, one, p, T, tag, &next) != TRANSCRIBE_OK) break;
    if (next == m.eos_id) {
      out.reached_eos = true;
      break;
    }
    out.tokens.push_back(next);
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::encdec
