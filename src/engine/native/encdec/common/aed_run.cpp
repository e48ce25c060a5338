// One greedy run of a conformer encoder-decoder model: features, the encoder graph, the cross
// caches once, the prompt pass, then one small graph per token on the host backend until the
// end id, the budget of min(positions - prompt, 512) tokens, or an abort.
#include <algorithm>
#include <cmath>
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
  ggml_backend_sched_reset(s.sched);
  return ggml_backend_sched_alloc_graph(s.sched, g);
}

ggml_status compute(AedSession& s, ggml_cgraph* g) {
  apply_thread_count(s.sched, s.n_threads);
  return ggml_backend_sched_graph_compute(s.sched, g);
}

// The family's text, which carries its own arguments.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
template <typename... A>
transcribe_status fail(transcribe_status st, const char* text, A... args) {
  log_printf(TRANSCRIBE_LOG_ERROR, text, args...);
  return st;
}
#pragma GCC diagnostic pop

void set(ggml_tensor* t, const void* data, size_t bytes) {
  if (t != nullptr) ggml_backend_tensor_set(t, data, 0, std::min(bytes, ggml_nbytes(t)));
}

FlashKv flash_kv_of(int32_t kv_precision) {
  if (kv_precision == TRANSCRIBE_KV_F32) return FlashKv::keep_f32;
  if (kv_precision == TRANSCRIBE_KV_F16) return FlashKv::f16;
  return FlashKv::auto_f16;
}

// One decoder pass over `ids` from n_past; the argmax of the last position. The prompt pass
// (`texts` set) reports each failure in the family's words; a step's failure is only its status.
transcribe_status decode_pass(AedSession& s, const std::vector<int32_t>& ids, int n_past, int T, const char* tag,
                              int32_t* next, const AedRunTexts* texts = nullptr, const DumpTaps* taps = nullptr) {
  AedModel& m = s.amodel();
  const int n = static_cast<int>(ids.size());
  if (!fresh_ctx(s, 4 * kMiB)) return texts ? fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, texts->prompt_ctx) : TRANSCRIBE_ERR_OUT_OF_MEMORY;
  // A dumped pass keeps its whole logits, so that they can be written; the pick is then made
  // on the host from the raw row.
  const bool full = taps != nullptr && debug_dump_enabled();
  AedDecoderGraph g = build_decoder_graph_kv(s.compute_ctx, m.w, m.hp, s.kv, n, n_past, T, !full, s.flash_dec, tag);
  if (g.graph == nullptr || (full ? g.logits == nullptr : g.argmax == nullptr))
    return texts ? fail(TRANSCRIBE_ERR_GGUF_LOAD, texts->prompt_graph) : TRANSCRIBE_ERR_GGUF_LOAD;
  if (taps != nullptr) mark_dump_taps(g.graph, *taps);
  // The raw row the pick reads must outlive the log-softmax computed after it.
  ggml_tensor* raw = full ? ggml_graph_get_tensor(g.graph, "dec.logits_raw") : nullptr;
  if (raw != nullptr) ggml_set_output(raw);
  if (!alloc(s, g.graph)) return texts ? fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, texts->prompt_alloc) : TRANSCRIBE_ERR_OUT_OF_MEMORY;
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
  if (const ggml_status cs = compute(s, g.graph); cs != GGML_STATUS_SUCCESS)
    return texts ? fail(TRANSCRIBE_ERR_GGUF_LOAD, texts->prompt_compute, static_cast<int>(cs)) : TRANSCRIBE_ERR_GGUF_LOAD;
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

// Sizes the scheduler's buffers once for the step at the last position, so that the growing
// steps after it reuse them instead of each allocating afresh. A failed reservation only
// costs that reuse.
void reserve_longest_step(AedSession& s, int positions, int T, const char* tag) {
  AedModel& m = s.amodel();
  if (!fresh_ctx(s, 4 * kMiB)) return;
  AedDecoderGraph g = build_decoder_graph_kv(s.compute_ctx, m.w, m.hp, s.kv, 1, positions - 1, T, true, s.flash_dec, tag);
  if (g.graph != nullptr) ggml_backend_sched_reserve(s.sched, g.graph);
}

// The decode after the first token through one step graph over a window of cache rows: the
// smallest of 1024, 2048, ... that holds the prompt and the budget, at most the cache. Only
// the inputs change from step to step; the mask opens one more row each time.
transcribe_status fixed_window(AedSession& s, const AedRunTexts& texts, int W, int budget, int positions, int T,
                               AedDecodeOutcome& out) {
  AedModel& m = s.amodel();
  int n_kv = 1024;
  while (n_kv < W + budget) n_kv *= 2;
  n_kv = std::min(n_kv, positions);
  if (!fresh_ctx(s, 8 * kMiB)) return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, texts.step_ctx);
  AedStepGraph g = build_step_graph(s.compute_ctx, m.w, m.hp, s.kv, n_kv, T, s.flash_dec, texts.tag);
  if (g.graph == nullptr || g.argmax == nullptr) return fail(TRANSCRIBE_ERR_GGUF_LOAD, texts.step_graph);
  if (!alloc(s, g.graph)) return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, texts.step_alloc);
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
  for (int i = 0; i < W && i < n_kv; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
  while (static_cast<int>(out.tokens.size()) < budget) {
    if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
    const int32_t p = W + static_cast<int>(out.tokens.size()) - 1;
    if (p >= std::max(n_kv, W)) {
      if (texts.window_full != nullptr) log_printf(TRANSCRIBE_LOG_WARN, texts.window_full, n_kv, p);
      break;
    }
    const int32_t last = out.tokens.back();
    const int64_t row = p;
    set(g.token_id, &last, sizeof last);
    set(g.pos_id, &p, sizeof p);
    set(g.kv_idx, &row, sizeof row);
    mask[static_cast<size_t>(p)] = ggml_fp32_to_fp16(0.0f);
    set(g.mask, mask.data(), mask.size() * sizeof(ggml_fp16_t));
    if (const ggml_status cs = compute(s, g.graph); cs != GGML_STATUS_SUCCESS) {
      if (texts.step_compute == nullptr) break;
      return fail(TRANSCRIBE_ERR_GGUF_LOAD, texts.step_compute, static_cast<int>(cs), p);
    }
    s.kv.n_past = p + 1;
    int32_t next = -1;
    ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
    if (next == m.eos_id) {
      out.reached_eos = true;
      break;
    }
    out.tokens.push_back(next);
  }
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
                             const AedRunTexts& texts, AedDecodeOutcome& out, int64_t* decode_start,
                             const AedDumpTaps* taps) {
  AedModel& m = s.amodel();
  const AedHParams& hp = m.hp;
  const char* tag = texts.tag;
  out = AedDecodeOutcome{};
  *decode_start = 0;
  if (!m.mel) return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, texts.no_frontend);
  int64_t t0 = family::now_us();
  int nm = 0, frames = 0;
  // The front end says only that it failed: its status is that of bad input.
  if (m.mel->compute(pcm, static_cast<size_t>(n), s.features, nm, frames, 0))
    return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, texts.frontend_failed,
                transcribe_status_string(TRANSCRIBE_ERR_INVALID_ARGUMENT));
  s.frontend_us = family::now_us() - t0;
  const int32_t T_expect = encoder_frames(frames, hp.subsampling_factor);
  if (hp.pos_emb_max_len > 0 && T_expect > hp.pos_emb_max_len)
    return err(TRANSCRIBE_ERR_INPUT_TOO_LONG,
               "%s run: input too long — %d encoder frames exceed the %d the model supports (~%.0f s max). See "
               "transcribe_capabilities.max_audio_ms.",
               tag, T_expect, hp.pos_emb_max_len, static_cast<double>(m.caps.max_audio_ms) / 1000.0);
  if (!fresh_ctx(s, 8 * kMiB)) return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, texts.encoder_ctx);
  AedEncoderGraph eg = build_encoder_graph(s.compute_ctx, m.w, hp, frames, flash_kv_of(s.kv_precision), s.flash_enc,
                                           m.backend_name.c_str(), tag);
  if (eg.mel == nullptr || eg.out == nullptr || eg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (taps != nullptr) mark_dump_taps(eg.graph, taps->encoder);
  if (!ensure_scheduler(s.sched, m.backends, texts.scheduler_failed)) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!alloc(s, eg.graph)) return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, texts.encoder_alloc);
  set(eg.mel, s.features.data(), s.features.size() * sizeof(float));
  if (eg.pos != nullptr) {
    const int T = static_cast<int>((eg.pos->ne[1] + 1) / 2);
    fill_position_table(hp.enc_d_model, T, s.inv_freq, s.pos_table);
    set(eg.pos, s.pos_table.data(), s.pos_table.size() * sizeof(float));
  }
  t0 = family::now_us();
  if (const ggml_status cs = compute(s, eg.graph); cs != GGML_STATUS_SUCCESS)
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, texts.encoder_compute, static_cast<int>(cs));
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
  // The self cache holds the rows a decode can reach, the prompt and the token budget: past
  // them the model's positions are never written or read.
  const int32_t rows = std::min(positions, W + kMaxTokens);
  if (s.kv.ctx != nullptr && (s.kv.T_enc != T || s.kv.n_ctx != rows)) s.kv.release();
  if (s.kv.ctx == nullptr) {
    const int type = s.kv_precision == TRANSCRIBE_KV_F32 ? 0 : 1;
    if (!kv_cache_init(s.kv, m.backends.primary, rows, T, hp.dec_d_model, hp.dec_layers, type, tag))
      return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, texts.kv_cache, rows, T, hp.dec_d_model, hp.dec_layers);
  }
  s.kv.n_past = 0;
  *decode_start = family::now_us();
  if (!fresh_ctx(s, 4 * kMiB)) return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, texts.cross_ctx);
  AedDecoderGraph cg = build_cross_kv_graph(s.compute_ctx, m.w, hp, s.kv, T, tag);
  if (cg.graph == nullptr) return fail(TRANSCRIBE_ERR_GGUF_LOAD, texts.cross_graph);
  if (!alloc(s, cg.graph)) return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, texts.cross_alloc);
  set(cg.encoder_out, s.enc_out.data(), s.enc_out.size() * sizeof(float));
  if (const ggml_status cs = compute(s, cg.graph); cs != GGML_STATUS_SUCCESS)
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, texts.cross_compute, static_cast<int>(cs));

  for (int32_t id : prompt)
    if (id < 0 || id >= static_cast<int32_t>(m.w.token_embd->ne[1]))
      return err(TRANSCRIBE_ERR_INVALID_ARGUMENT, "%s run: prompt id %d is outside the vocabulary", tag, id);
  int32_t next = -1;
  if (auto st = decode_pass(s, prompt, 0, T, tag, &next, &texts, taps != nullptr ? &taps->prompt : nullptr)) return st;
  reset_result_set(&s);
  const int budget = std::min(positions - W, kMaxTokens);
  if (next == m.eos_id) {
    out.reached_eos = true;
    return TRANSCRIBE_OK;
  }
  out.tokens.push_back(next);
  const int kind = m.backends.primary_kind;
  const bool cpu_like = kind == kBackendUnknown || kind == kBackendCpu || kind == kBackendAccel;
  if (!cpu_like || s.fixed_window) return fixed_window(s, texts, W, budget, rows, T, out);
  reserve_longest_step(s, rows, T, tag);
  std::vector<int32_t> one(1);
  while (static_cast<int>(out.tokens.size()) < budget) {
    if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
    const int p = W + static_cast<int>(out.tokens.size()) - 1;
    if (p >= rows) {
      if (texts.kv_full != nullptr) log_printf(TRANSCRIBE_LOG_WARN, texts.kv_full, p);
      break;
    }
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
