// The whisper session and its run: log-mel features of the whole input cut into 30-second
// windows; per window the encoder, a one-off language detection, the prompt (previous text,
// start-of-transcript, language, task, no-timestamps), the cross K/V once, then decode attempts
// at rising temperatures until one passes the quality checks; the kept ids become segments,
// history and text. A run that fails leaves the result cleared; an aborted one keeps the text
// of the windows decoded before the abort.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "engine/native/core/dump_taps.hpp"
#include "engine/native/core/family_support.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/core/threads.hpp"
#include "engine/native/encdec/whisper/whisper.hpp"

namespace transcribe::whisper {
namespace {

constexpr size_t kMiB = 1u << 20;
constexpr int kMaxIdsPerAttempt = 256;

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n";
  const size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

transcribe_status err(transcribe_status st, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
transcribe_status err(transcribe_status st, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_vprintf(TRANSCRIBE_LOG_ERROR, fmt, ap);
  va_end(ap);
  return st;
}

bool ensure_compute_ctx(WhisperSession& s, size_t bytes) {
  if (s.compute_ctx != nullptr && s.compute_ctx_bytes >= bytes) {
    ggml_reset(s.compute_ctx);
    return true;
  }
  if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
  ggml_init_params ip{bytes, nullptr, true};
  s.compute_ctx = ggml_init(ip);
  s.compute_ctx_bytes = s.compute_ctx ? bytes : 0;
  return s.compute_ctx != nullptr;
}

bool enc_out_init(WhisperEncOut& e, ggml_backend_t backend, int64_t d0, int64_t d1) {
  e.release();
  ggml_init_params ip{ggml_tensor_overhead() + 256, nullptr, true};
  e.ctx = ggml_init(ip);
  if (e.ctx == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper enc_out: ggml_init failed");
    return false;
  }
  e.tensor = ggml_new_tensor_2d(e.ctx, GGML_TYPE_F32, d0, d1);
  ggml_set_name(e.tensor, "enc_out");
  e.buffer = ggml_backend_alloc_ctx_tensors(e.ctx, backend);
  if (e.buffer == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper enc_out: buffer alloc failed");
    e.release();
    return false;
  }
  e.d0 = d0;
  e.d1 = d1;
  return true;
}

// The scheduler's status, which a failure's line reports.
ggml_status compute_status(WhisperSession& s, ggml_cgraph* g) {
  apply_thread_count(s.sched, s.n_threads);
  return ggml_backend_sched_graph_compute(s.sched, g);
}

bool compute(WhisperSession& s, ggml_cgraph* g) { return compute_status(s, g) == GGML_STATUS_SUCCESS; }

bool alloc(WhisperSession& s, ggml_cgraph* g) {
  if (!ensure_scheduler(s.sched, s.wmodel().backends, "whisper run: ggml_backend_sched_new failed")) return false;
  ggml_backend_sched_reset(s.sched);
  return ggml_backend_sched_alloc_graph(s.sched, g);
}

void set_input(ggml_tensor* t, const void* data, size_t bytes) {
  if (t != nullptr) ggml_backend_tensor_set(t, data, 0, std::min(bytes, ggml_nbytes(t)));
}

// Additive mask of `cols` columns per row: 0 where column <= open_until(row), else -1e9.
template <typename Fn>
std::vector<float> mask_rows(int cols, int rows, Fn open_until) {
  std::vector<float> m(static_cast<size_t>(cols) * rows);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) m[static_cast<size_t>(r) * cols + c] = c <= open_until(r) ? 0.0f : -1e9f;
  return m;
}

// The time since `t`, which moves on to now.
int64_t lap(int64_t& t) {
  const int64_t now = family::now_us();
  const int64_t d = now - t;
  t = now;
  return d;
}

DumpTaps encoder_taps(size_t n_blocks) {
  DumpTaps taps = {{"enc.mel.in", "encoder.mel", ""},       {"enc.conv1.out", "encoder.conv1", ""},
                   {"enc.conv2.out", "encoder.conv2", ""},  {"enc.pos_emb", "encoder.pos_emb", ""},
                   {"enc.embed.out", "encoder.embed", ""}};
  for (size_t i = 0; i < n_blocks; ++i) {
    const std::string b = std::to_string(i);
    taps.push_back({"enc.block." + b + ".out", "encoder.block" + b + ".out", ""});
  }
  taps.push_back({"enc.final", "encoder.final", ""});
  return taps;
}

// The prompt pass's taps the graph holds: a pass that stops at the raw logits has no
// log-probabilities to dump.
DumpTaps prompt_taps(ggml_cgraph* graph, size_t n_blocks) {
  DumpTaps all = {{"dec.token_emb", "decoder.embedding", ""},
                  {"dec.pos_emb", "decoder.position_embedding", ""},
                  {"dec.embed_sum", "decoder.embed_sum", ""}};
  for (size_t i = 0; i < n_blocks; ++i) {
    const std::string b = std::to_string(i);
    all.push_back({"dec.block." + b + ".out", "decoder.block" + b + ".out", ""});
  }
  all.push_back({"dec.out_before_head", "decoder.output_before_head", ""});
  all.push_back({"dec.logits_raw", "decoder.logits_raw", ""});
  all.push_back({"dec.logits", "decoder.logits", ""});
  DumpTaps taps;
  for (DumpTap& t : all)
    if (find_graph_tensor(graph, t.tensor) != nullptr) taps.push_back(std::move(t));
  return taps;
}

// The decoder step whose logits are dumped, counted from 1.
constexpr int kDumpedStep = 20;
const DumpTaps kStepTaps = {{"dec.logits_raw", "decoder.logits_raw.gen20", "dec.logits_raw.gen20"}};

transcribe_status encode_window(WhisperSession& s, const float* mel, int n_mels, int frames, bool first_window,
                                int* T_enc) {
  WhisperModel& m = s.wmodel();
  WhisperPerf& pf = s.whisper_perf;
  int64_t t = family::now_us();
  if (!ensure_compute_ctx(s, 8 * kMiB)) return err(TRANSCRIBE_ERR_GGUF_LOAD, "whisper run: ensure_compute_ctx (encoder) failed");
  WhisperEncoderGraph g = build_encoder_graph(s.compute_ctx, m.w, m.hp, frames, s.flash_enc);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (s.enc_out.tensor == nullptr || s.enc_out.d0 != g.out->ne[0] || s.enc_out.d1 != g.out->ne[1])
    if (!enc_out_init(s.enc_out, m.backends.primary, g.out->ne[0], g.out->ne[1]))
      return err(TRANSCRIBE_ERR_GGUF_LOAD, "whisper run: enc_out_init failed");
  ggml_build_forward_expand(g.graph, ggml_cpy(s.compute_ctx, g.out, s.enc_out.tensor));
  const DumpTaps taps = first_window && debug_dump_enabled() ? encoder_taps(m.w.enc.size()) : DumpTaps{};
  mark_dump_taps(g.graph, taps);
  pf.enc_build.add(lap(t));
  if (!alloc(s, g.graph)) return err(TRANSCRIBE_ERR_GGUF_LOAD, "whisper run: ggml_backend_sched_alloc_graph failed (encoder)");
  set_input(g.mel, mel, static_cast<size_t>(n_mels) * frames * sizeof(float));
  pf.enc_alloc.add(lap(t));
  if (const ggml_status cs = compute_status(s, g.graph); cs != GGML_STATUS_SUCCESS)
    return err(TRANSCRIBE_ERR_GGUF_LOAD, "whisper run: encoder graph compute failed (%d)", static_cast<int>(cs));
  pf.enc_compute.add(lap(t));
  write_dump_taps(g.graph, taps);
  s.enc_out.T_enc = static_cast<int32_t>(g.out->ne[1]);
  *T_enc = s.enc_out.T_enc;
  return TRANSCRIBE_OK;
}

struct RunState {
  bool want_ts = false;
  int32_t V = 0, eot = 0, ts_begin = 0, n_text_ctx = 0, lang_id = -1, task_id = -1, prev_sot = -1;
  bool multilingual = false;
  std::vector<int32_t> all_tokens, text_tokens;
  std::vector<std::vector<int32_t>> history;
  std::vector<int32_t> prompt_ids;
  std::vector<float> temps;
  int32_t max_initial_index = -1;
  std::mt19937 rng;
  std::vector<float> logits;
  int64_t decode_start = 0;
};

void finalize_run(WhisperSession& s, RunState& r) {
  WhisperModel& m = s.wmodel();
  s.decode_us = r.decode_start > 0 ? family::now_us() - r.decode_start : 0;
  ResultSet& res = s.result;
  res.full_text = trim(m.tok.decode(r.text_tokens));
  if (!r.want_ts) {
    Segment seg;
    seg.text = res.full_text;
    res.segments.push_back(std::move(seg));
  }
  res.raw_text = render_raw_text(m.tok, r.all_tokens, r.ts_begin);
  res.timestamp_kind = r.want_ts ? TRANSCRIBE_TIMESTAMPS_SEGMENT : TRANSCRIBE_TIMESTAMPS_NONE;
  res.present = 1;
  if (env_flag("TRANSCRIBE_PERF_DEBUG")) {
    const std::string how = getenv_nonempty("TRANSCRIBE_PERF_DEBUG");
    const bool with_cpu = how.find("cpu") != std::string::npos || how.find("all") != std::string::npos;
    for (const std::string& line : perf_report(s.whisper_perf, with_cpu))
      log_printf(TRANSCRIBE_LOG_DEBUG, "%s", line.c_str());
  }
}

// One pass of the cached decoder over `ids` from position n_past; `rows` logits rows are read
// back from the end (the prompt pass also reads the start-of-transcript row by index).
// With `dump`, the pass's taps are written: every named stage of the prompt pass, the logits
// of a step.
transcribe_status decoder_pass(WhisperSession& s, const std::vector<int32_t>& ids, int n_past, int T_enc,
                               std::vector<float>& last_row, int sot_index, std::vector<float>* sot_row,
                               bool dump = false) {
  WhisperModel& m = s.wmodel();
  const int n = static_cast<int>(ids.size());
  const bool prompt = n_past == 0;
  WhisperPerf& pf = s.whisper_perf;
  int64_t t = family::now_us();
  if (!ensure_compute_ctx(s, (n_past == 0 ? 16 : 4) * kMiB))
    return err(TRANSCRIBE_ERR_GGUF_LOAD, "whisper run: graph context allocation failed");
  const int kv_align = (s.flash_dec && m.backends.primary_kind == kBackendMetal) ? 32 : 1;
  WhisperDecoderGraph g = build_decoder_kv_graph(s.compute_ctx, m.w, m.hp, s.kv, n, n_past, T_enc, kv_align,
                                                 1 | (s.flash_dec ? 0x100 : 0));
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  const DumpTaps taps = !dump || !debug_dump_enabled() ? DumpTaps{}
                        : prompt                       ? prompt_taps(g.graph, m.w.dec.size())
                                                       : kStepTaps;
  mark_dump_taps(g.graph, taps);
  (prompt ? pf.prompt_build : pf.step_build).add(lap(t));
  if (!alloc(s, g.graph))
    return err(TRANSCRIBE_ERR_GGUF_LOAD, n_past == 0 ? "whisper run: alloc_graph failed (prompt)"
                                                     : "whisper run: alloc_graph failed (step)");
  set_input(g.token_ids, ids.data(), ids.size() * sizeof(int32_t));
  std::vector<int32_t> pos(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = n_past + i;
  set_input(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), pos.data(), pos.size() * sizeof(int32_t));
  if (g.causal_mask != nullptr) {
    const auto mk = mask_rows(static_cast<int>(g.causal_mask->ne[0]), n, [&](int r) { return n_past + r; });
    set_input(g.causal_mask, mk.data(), mk.size() * sizeof(float));
  }
  if (g.cross_mask != nullptr) {
    const auto mk = mask_rows(static_cast<int>(g.cross_mask->ne[0]), n, [&](int) { return T_enc - 1; });
    set_input(g.cross_mask, mk.data(), mk.size() * sizeof(float));
  }
  (prompt ? pf.prompt_alloc : pf.step_alloc).add(lap(t));
  if (!compute(s, g.graph)) return err(TRANSCRIBE_ERR_GGUF_LOAD, "whisper run: decoder compute failed");
  (prompt ? pf.prompt_compute : pf.step_compute).add(lap(t));
  write_dump_taps(g.graph, taps);
  t = family::now_us();
  s.kv.n_past = n_past + n;
  const size_t V = static_cast<size_t>(m.hp.vocab_size);
  last_row.resize(V);
  ggml_backend_tensor_get(g.logits_raw, last_row.data(), static_cast<size_t>(n - 1) * V * sizeof(float),
                          V * sizeof(float));
  if (sot_row != nullptr && sot_index >= 0 && sot_index < n) {
    sot_row->resize(V);
    ggml_backend_tensor_get(g.logits_raw, sot_row->data(), static_cast<size_t>(sot_index) * V * sizeof(float),
                            V * sizeof(float));
  }
  (prompt ? pf.prompt_tget : pf.step_tget).add(lap(t));
  return TRANSCRIBE_OK;
}

void suppress_ids(std::vector<float>& row, const std::vector<int32_t>& ids) {
  for (int32_t id : ids)
    if (id >= 0 && static_cast<size_t>(id) < row.size()) row[static_cast<size_t>(id)] = -INFINITY;
}

// The host work on fetched logits: suppression (the begin list on the first pick only), the
// timestamp rules, the pick at temperature T and its log-probability.
int32_t choose(WhisperSession& s, RunState& r, Attempt& a, float T, bool first) {
  const WhisperHParams& hp = s.wmodel().hp;
  WhisperPerf& pf = s.whisper_perf;
  std::vector<float>& row = r.logits;
  const int64_t start = family::now_us();
  int64_t t = start;
  suppress_ids(row, hp.suppress_tokens);
  if (first) suppress_ids(row, hp.begin_suppress_tokens);
  (first ? pf.prompt_suppress : pf.step_suppress).add(lap(t));
  apply_timestamp_rules(row.data(), a.ids, r.want_ts, hp.no_timestamps_token_id, r.ts_begin, r.V, r.eot,
                        r.max_initial_index);
  (first ? pf.prompt_ts : pf.step_ts).add(lap(t));
  const float* b = row.data();
  const float* e = b + row.size();
  const int32_t id = T <= 0 ? pick_greedy(b, e, nullptr) : sample_token(b, static_cast<int>(row.size()), r.rng, &s.scratch, T);
  (first ? pf.prompt_sample : pf.step_sample).add(lap(t));
  a.logprob_sum += token_logprob(b, e, id, T);
  ++a.picks;
  (first ? pf.prompt_logprob : pf.step_logprob).add(lap(t));
  (first ? pf.prompt_cpu : pf.step_cpu).add(t - start);
  return id;
}

// The fixed-window step: one graph over a power-of-two window of cache rows (at least 256 and
// the prompt plus 256, at most the text context), built after the prompt pass; each step only
// sets its token, position and cache row and opens that row of the mask.
struct FixedStep {
  WhisperStepGraph g;
  std::vector<ggml_fp16_t> mask;

  transcribe_status build(WhisperSession& s, int prompt_len, int n_text_ctx, int T_enc) {
    WhisperModel& m = s.wmodel();
    int window = 256;
    while (window < prompt_len + 256) window *= 2;
    const int max_n_kv = std::min(window, n_text_ctx);
    if (!ensure_compute_ctx(s, 8 * kMiB)) return err(TRANSCRIBE_ERR_GGUF_LOAD, "whisper run: graph context allocation failed");
    g = build_step_graph(s.compute_ctx, m.w, m.hp, s.kv, max_n_kv, T_enc, s.flash_dec);
    if (g.graph == nullptr) return err(TRANSCRIBE_ERR_GGUF_LOAD, "whisper run: build_step_graph failed");
    if (!alloc(s, g.graph)) {
      g = WhisperStepGraph{};
      return err(TRANSCRIBE_ERR_GGUF_LOAD, "whisper run: sched_alloc_graph failed (step)");
    }
    mask.assign(static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
    for (int i = 0; i < prompt_len && i < max_n_kv; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
    if (g.cross_mask != nullptr) {
      const auto cm = mask_rows(static_cast<int>(g.cross_mask->ne[0]), 1, [&](int) { return T_enc - 1; });
      set_input(g.cross_mask, cm.data(), cm.size() * sizeof(float));
    }
    return TRANSCRIBE_OK;
  }

  transcribe_status step(WhisperSession& s, int32_t id, int32_t n_past, std::vector<float>& row) {
    const int64_t kv_row = n_past;
    set_input(g.token_id, &id, sizeof id);
    set_input(g.pos_id, &n_past, sizeof n_past);
    set_input(g.kv_idx, &kv_row, sizeof kv_row);
    mask[static_cast<size_t>(n_past)] = ggml_fp32_to_fp16(0.0f);
    set_input(g.mask, mask.data(), mask.size() * sizeof(ggml_fp16_t));
    if (!compute(s, g.graph)) return err(TRANSCRIBE_ERR_GGUF_LOAD, "whisper run: decoder compute failed");
    s.kv.n_past = n_past + 1;
    row.resize(static_cast<size_t>(g.logits->ne[0]));
    ggml_backend_tensor_get(g.logits, row.data(), 0, row.size() * sizeof(float));
    return TRANSCRIBE_OK;
  }
};

// One attempt at temperature T: the prompt pass, then up to 256 kept ids.
transcribe_status decode_attempt(WhisperSession& s, RunState& r, const std::vector<int32_t>& prompt, int sot_index,
                                 int T_enc, float T, bool first_attempt, bool dump, float* no_speech, Attempt& a) {
  WhisperModel& m = s.wmodel();
  const WhisperHParams& hp = m.hp;
  a = Attempt{};
  std::vector<float> sot_row;
  if (auto st = decoder_pass(s, prompt, 0, T_enc, r.logits, sot_index, first_attempt ? &sot_row : nullptr, dump))
    return st;
  if (first_attempt && !sot_row.empty())
    *no_speech = no_speech_probability(sot_row.data(), r.V, hp.no_timestamps_token_id);
  int32_t id = choose(s, r, a, T, true);
  int n_past = static_cast<int>(prompt.size());
  std::vector<int32_t> one(1);
  FixedStep fixed;
  const int kind = m.backends.primary_kind;
  const bool cpu_like = kind == kBackendUnknown || kind == kBackendCpu || kind == kBackendAccel;
  if ((!cpu_like || s.fixed_window) && !debug_dump_enabled())
    if (auto st = fixed.build(s, n_past, r.n_text_ctx, T_enc)) return st;
  for (int iter = 0; iter < kMaxIdsPerAttempt; ++iter) {
    if (id == r.eot) {
      a.ended_by_eot = true;
      break;
    }
    if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
    push_token(a, id, r.ts_begin, r.V);
    if (n_past >= r.n_text_ctx) break;
    if (fixed.g.graph != nullptr) {
      if (n_past >= fixed.g.max_n_kv) {
        log_printf(TRANSCRIBE_LOG_INFO, "whisper run: hit max_n_kv=%d at n_past=%d", fixed.g.max_n_kv, n_past);
        break;
      }
      if (auto st = fixed.step(s, id, n_past, r.logits)) return st;
    } else {
      one[0] = id;
      if (auto st = decoder_pass(s, one, n_past, T_enc, r.logits, -1, nullptr, dump && iter + 1 == kDumpedStep))
        return st;
    }
    id = choose(s, r, a, T, false);
    ++n_past;
  }
  return TRANSCRIBE_OK;
}

transcribe_status detect_language(WhisperSession& s, RunState& r, int T_enc) {
  WhisperModel& m = s.wmodel();
  const size_t D = static_cast<size_t>(m.hp.dec_d_model);
  s.enc_out_host.resize(D * static_cast<size_t>(T_enc));
  ggml_backend_tensor_get(s.enc_out.tensor, s.enc_out_host.data(), 0, s.enc_out_host.size() * sizeof(float));
  if (!ensure_compute_ctx(s, 16 * kMiB)) return err(TRANSCRIBE_ERR_GGUF_LOAD, "whisper run: graph context allocation failed");
  WhisperDecoderGraph g = build_decoder_graph(s.compute_ctx, m.w, m.hp, 1, T_enc, s.flash_dec);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!alloc(s, g.graph)) return err(TRANSCRIBE_ERR_GGUF_LOAD, "whisper run: alloc_graph failed (language)");
  const int32_t sot = m.hp.decoder_start_token_id;
  set_input(g.token_ids, &sot, sizeof sot);
  set_input(g.encoder_out, s.enc_out_host.data(), s.enc_out_host.size() * sizeof(float));
  if (!compute(s, g.graph)) return err(TRANSCRIBE_ERR_GGUF_LOAD, "whisper run: language detection compute failed");
  std::vector<float> scores(static_cast<size_t>(r.V));
  ggml_backend_tensor_get(g.out, scores.data(), 0, scores.size() * sizeof(float));
  int best = -1;
  for (size_t i = 0; i < m.language_token_ids.size(); ++i) {
    const int32_t id = m.language_token_ids[i];
    if (id < 0 || id >= r.V) continue;
    if (best < 0 || scores[static_cast<size_t>(id)] > scores[static_cast<size_t>(m.language_token_ids[static_cast<size_t>(best)])])
      best = static_cast<int>(i);
  }
  if (best >= 0) {
    r.lang_id = m.language_token_ids[static_cast<size_t>(best)];
    s.result.language = m.language_codes[static_cast<size_t>(best)];
  }
  return TRANSCRIBE_OK;
}

bool is_ts(int32_t id, const RunState& r) { return id >= r.ts_begin && id < r.V; }

std::vector<int32_t> build_prompt(const WhisperModel& m, const RunState& r, const transcribe_whisper_run_ext& e,
                                  bool cond, int64_t seek, int* sot_index) {
  std::vector<int32_t> p;
  const int32_t max_prompt = e.max_prompt_tokens < 1 ? m.hp.max_target_positions / 2 - 1 : e.max_prompt_tokens;
  if (cond && !r.history.empty() && r.prev_sot >= 0) {
    p.push_back(r.prev_sot);
    if (e.prompt_condition == 1) p.insert(p.end(), r.prompt_ids.begin(), r.prompt_ids.end());
    std::vector<int32_t> joined;
    for (const auto& h : r.history) {
      size_t n = h.size();
      if (n >= 3 && is_ts(h.back(), r)) --n;
      joined.insert(joined.end(), h.begin(), h.begin() + static_cast<std::ptrdiff_t>(n));
    }
    const size_t keep = std::min(joined.size(), static_cast<size_t>(std::max(max_prompt, 0)));
    p.insert(p.end(), joined.end() - static_cast<std::ptrdiff_t>(keep), joined.end());
  } else if (!r.prompt_ids.empty() && r.prev_sot >= 0 && (seek == 0 || e.prompt_condition == 1)) {
    p.push_back(r.prev_sot);
    p.insert(p.end(), r.prompt_ids.begin(), r.prompt_ids.end());
  }
  *sot_index = static_cast<int>(p.size());
  p.push_back(m.hp.decoder_start_token_id);
  if (r.multilingual) {
    p.push_back(r.lang_id);
    p.push_back(r.task_id);
  }
  if (!r.want_ts) p.push_back(m.hp.no_timestamps_token_id);
  return p;
}

// The prompt ids from the extension: caller ids (range-checked) or the encoded initial prompt.
transcribe_status prompt_material(const WhisperModel& m, RunState& r, const transcribe_whisper_run_ext& e) {
  if (e.prompt_condition == 1 && !e.condition_on_prev_tokens)
    return err(TRANSCRIBE_ERR_INVALID_ARGUMENT,
               "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)");
  r.prev_sot = m.hp.prev_sot_token_id >= 0 ? m.hp.prev_sot_token_id : m.tok.find_token("<|startofprev|>");
  if (r.prev_sot >= r.V) r.prev_sot = -1;
  const char* no_prev =
      "whisper run: model has no <|startofprev|> token; initial_prompt / condition_on_prev_tokens unavailable";
  if (e.prompt_tokens != nullptr && e.n_prompt_tokens > 0) {
    if (r.prev_sot < 0) return err(TRANSCRIBE_ERR_GGUF_LOAD, "%s", no_prev);
    if (e.prompt_tokens[0] == r.prev_sot)
      return err(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                 "whisper run: prompt_tokens must not include <|startofprev|> (id %d) at index 0; the library prepends "
                 "it. See transcribe_whisper_run_ext docs.",
                 r.prev_sot);
    // The decoder's context bounds any useful prompt; longer lists are cut below anyway.
    const uint64_t n = std::min<uint64_t>(e.n_prompt_tokens, static_cast<uint64_t>(r.n_text_ctx) * 4);
    for (uint64_t i = 0; i < n; ++i) {
      const int32_t id = e.prompt_tokens[e.n_prompt_tokens - n + i];
      if (id < 0 || id >= r.V)
        return err(TRANSCRIBE_ERR_INVALID_ARGUMENT, "whisper run: prompt_tokens[%llu]=%d is outside the vocabulary (%d)",
                   static_cast<unsigned long long>(e.n_prompt_tokens - n + i), id, r.V);
      r.prompt_ids.push_back(id);
    }
  } else {
    const bool has_prompt = e.initial_prompt != nullptr && e.initial_prompt[0] != '\0';
    if ((has_prompt || e.condition_on_prev_tokens) && r.prev_sot < 0) return err(TRANSCRIBE_ERR_GGUF_LOAD, "%s", no_prev);
    const std::string t = has_prompt ? trim(e.initial_prompt) : std::string();
    if (!t.empty()) {
      const std::string text = " " + t;
      for (size_t at = text.find("<|"); at != std::string::npos; at = text.find("<|", at + 2)) {
        const size_t close = text.find("|>", at + 2);
        if (close == std::string::npos) break;
        const std::string piece = text.substr(at, close + 2 - at);
        const int32_t id = m.tok.find_token(piece);
        if (id >= r.eot)
          return err(TRANSCRIBE_ERR_INVALID_ARGUMENT, "whisper run: initial_prompt contains disallowed special token \"%s\" (id %d)",
                     piece.c_str(), id);
      }
      std::vector<int32_t> ids;
      int32_t st = 0;
      try {
        st = m.tok.encode(text, ids);
      } catch (const std::invalid_argument&) {
        st = 1;
      }
      if (st != 0) return err(TRANSCRIBE_ERR_GGUF_LOAD, "whisper run: tokenizer.encode failed on initial_prompt");
      for (int32_t id : ids)
        if (id >= r.eot || id < 0)
          return err(TRANSCRIBE_ERR_INVALID_ARGUMENT, "whisper run: initial_prompt contains disallowed special token id %d", id);
      r.prompt_ids = std::move(ids);
    }
  }
  const int32_t max_prompt = e.max_prompt_tokens < 1 ? m.hp.max_target_positions / 2 - 1 : e.max_prompt_tokens;
  if (r.prompt_ids.size() > static_cast<size_t>(std::max(max_prompt, 0)))
    r.prompt_ids.erase(r.prompt_ids.begin(),
                       r.prompt_ids.end() - static_cast<std::ptrdiff_t>(std::max(max_prompt, 0)));
  if (e.prompt_condition == 0 && !r.prompt_ids.empty()) r.history.push_back(r.prompt_ids);
  return TRANSCRIBE_OK;
}

transcribe_status run_impl(WhisperSession& s, const float* pcm, int32_t n_samples, const transcribe_run_params* p) {
  WhisperModel& m = s.wmodel();
  const WhisperHParams& hp = m.hp;
  if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
  debug_dump_init();
  s.whisper_perf = WhisperPerf{};
  if (!m.mel) return err(TRANSCRIBE_ERR_GGUF_LOAD, "whisper run: model has no MelFrontend (load skipped?)");
  const int64_t t0 = family::now_us();
  const int32_t win_samples = hp.n_samples > 0 ? hp.n_samples : 480000;
  const int32_t win_frames = hp.nb_max_frames > 0 ? hp.nb_max_frames : 3000;
  std::vector<float> feats;
  int nm = 0, frames = 0;
  bool fe_failed;
  const bool short_input = n_samples <= win_samples;
  if (short_input) {
    std::vector<float> padded(static_cast<size_t>(win_samples), 0.0f);
    std::copy(pcm, pcm + n_samples, padded.begin());
    fe_failed = m.mel->compute(padded.data(), padded.size(), feats, nm, frames, 0);
  } else {
    fe_failed = m.mel->compute(pcm, static_cast<size_t>(n_samples), feats, nm, frames, 0);
  }
  // The front end says only that it failed: its status is that of bad input, logged as returned.
  if (fe_failed) {
    const transcribe_status st = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    return err(st, "whisper run: MelFrontend::compute failed (%d)", static_cast<int>(st));
  }
  if (nm != hp.num_mel_bins) return err(TRANSCRIBE_ERR_GGUF_LOAD, "whisper run: mel n_mels %d != expected %d", nm, hp.num_mel_bins);
  if (short_input && frames != win_frames)
    return err(TRANSCRIBE_ERR_GGUF_LOAD, "whisper run: short-form mel has %d frames, expected %d", frames, win_frames);
  if (frames < 1) return err(TRANSCRIBE_ERR_GGUF_LOAD, "whisper run: mel has no frames");
  s.mel.resize(feats.size());
  for (int j = 0; j < nm; ++j)
    for (int t = 0; t < frames; ++t)
      s.mel[static_cast<size_t>(t) * nm + j] = feats[static_cast<size_t>(j) * frames + t];
  s.frontend_us = family::now_us() - t0;

  RunState r;
  r.V = hp.vocab_size;
  r.n_text_ctx = hp.max_target_positions;
  r.eot = m.tok.eos_id() >= 0 ? m.tok.eos_id() : 50257;
  r.ts_begin = hp.no_timestamps_token_id + 1;
  r.multilingual = m.caps.lang_detect != 0;
  const int ts_req = p ? p->timestamps : 0;
  if (ts_req == 3) return TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS;
  r.want_ts = ts_req == 1 || ts_req == 2;
  const int task = p ? p->task : 0;
  if (r.multilingual) {
    r.task_id = task == 1 ? hp.translate_token_id : hp.transcribe_token_id;
    if (r.task_id < 0) return err(TRANSCRIBE_ERR_GGUF_LOAD, "whisper run: model has no token for the requested task");
  } else if (task == 1) {
    return err(TRANSCRIBE_ERR_INVALID_ARGUMENT, "whisper run: this model does not support translate (non-multilingual variant)");
  }
  const char* lang = p ? p->language : nullptr;
  if (lang != nullptr && lang[0] != '\0') {
    if (!r.multilingual) {
      if (std::strcmp(lang, "en") != 0)
        return err(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                   "whisper run: language '%s' is not supported by this non-multilingual model (only 'en')", lang);
    } else {
      auto it = std::find(m.language_codes.begin(), m.language_codes.end(), lang);
      if (it == m.language_codes.end() || static_cast<size_t>(it - m.language_codes.begin()) >= m.language_token_ids.size())
        return err(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                   "whisper run: language '%s' not in model's language table — cannot build decoder prompt", lang);
      r.lang_id = m.language_token_ids[static_cast<size_t>(it - m.language_codes.begin())];
    }
  }
  reset_result_set(&s);
  s.chunk_traces.clear();
  r.logits.assign(static_cast<size_t>(r.V), 0.0f);
  r.all_tokens.reserve(256);
  r.text_tokens.reserve(256);

  transcribe_whisper_run_ext e;
  transcribe_whisper_run_ext_init(&e);
  if (p != nullptr && p->ext != nullptr) {
    if (auto st = transcribe_ext_check(p->ext, TRANSCRIBE_EXT_WHRN, sizeof(transcribe_whisper_run_ext))) return st;
    std::memcpy(&e, p->ext, sizeof e);
  }
  // Seed 0 stands for a fixed seed, so that fallback decodes repeat from run to run.
  r.rng.seed(e.seed != 0 ? e.seed : std::mt19937::default_seed);
  if (auto st = prompt_material(m, r, e)) return st;
  r.temps = temperature_schedule(e.temperature, e.temperature_inc);
  // A limit past every timestamp of the vocabulary is no limit (and keeps the cast in range).
  r.max_initial_index = std::isfinite(e.max_initial_timestamp) && e.max_initial_timestamp >= 0 &&
                                e.max_initial_timestamp / 0.02f < static_cast<float>(r.V)
                            ? static_cast<int32_t>(std::floor(e.max_initial_timestamp / 0.02f))
                            : -1;
  bool cond = e.condition_on_prev_tokens != 0;

  int64_t seek = 0;
  const int64_t total = frames;
  std::vector<float> window(static_cast<size_t>(win_frames) * nm);
  while (seek < total) {
    if (session_should_abort(&s)) {
      finalize_run(s, r);
      return TRANSCRIBE_ERR_ABORTED;
    }
    const int64_t n_frames = std::min<int64_t>(win_frames, total - seek);
    std::fill(window.begin(), window.end(), 0.0f);
    std::copy(s.mel.begin() + static_cast<std::ptrdiff_t>(seek * nm),
              s.mel.begin() + static_cast<std::ptrdiff_t>((seek + n_frames) * nm), window.begin());
    int T_enc = 0;
    const int64_t te = family::now_us();
    if (auto st = encode_window(s, window.data(), nm, win_frames, seek == 0, &T_enc)) return st;
    ++s.whisper_perf.windows;
    if (seek == 0) {
      s.encode_us = family::now_us() - te;
      r.decode_start = family::now_us();
    }
    if (seek == 0 && r.lang_id < 0 && r.multilingual && !m.language_codes.empty())
      if (auto st = detect_language(s, r, T_enc)) return st;
    if (r.multilingual && r.lang_id < 0)
      return err(TRANSCRIBE_ERR_GGUF_LOAD, "whisper run: could not resolve a decoder language token");
    int sot_index = 0;
    const std::vector<int32_t> prompt = build_prompt(m, r, e, cond, seek, &sot_index);
    if (static_cast<int64_t>(prompt.size()) >= r.n_text_ctx)
      return err(TRANSCRIBE_ERR_INVALID_ARGUMENT, "whisper run: prefix length %d exceeds decoder context %lld",
                 static_cast<int>(prompt.size()), static_cast<long long>(r.n_text_ctx));
    if (s.kv.ctx == nullptr || s.kv.n_batch != 1 || s.kv.n_ctx != r.n_text_ctx || s.kv.n_audio != T_enc) {
      int type = 1;
      if (s.kv_precision == TRANSCRIBE_KV_F32) type = 0;
      else if (s.kv_precision == 0 && !m.w.dec.empty() && m.w.dec[0].self_attn.q_w->type == GGML_TYPE_F32) type = 0;
      if (!kv_cache_init(s.kv, m.backends.primary, type, r.n_text_ctx, hp.dec_d_model, hp.dec_n_layers, T_enc))
        return err(TRANSCRIBE_ERR_BACKEND, "whisper run: KV cache init failed");
    }
    int64_t tc = family::now_us();
    if (!ensure_compute_ctx(s, 8 * kMiB)) return err(TRANSCRIBE_ERR_GGUF_LOAD, "whisper run: ggml_init for cross_kv failed");
    WhisperDecoderGraph cg = build_cross_kv_graph(s.compute_ctx, m.w, hp, s.kv, s.enc_out.tensor, T_enc);
    if (cg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    s.whisper_perf.cross_build.add(lap(tc));
    if (!alloc(s, cg.graph)) return err(TRANSCRIBE_ERR_GGUF_LOAD, "whisper run: alloc_graph failed (cross_kv)");
    s.whisper_perf.cross_alloc.add(lap(tc));
    if (const ggml_status cs = compute_status(s, cg.graph); cs != GGML_STATUS_SUCCESS)
      return err(TRANSCRIBE_ERR_GGUF_LOAD, "whisper run: cross_kv compute failed (%d)", static_cast<int>(cs));
    s.whisper_perf.cross_compute.add(lap(tc));
    s.kv.cross_ready = true;

    float no_speech = 0.0f;
    Attempt kept;
    size_t kept_index = 0;
    bool skipped = false;
    float kept_cr = 0, kept_avg = 0;
    for (size_t ti = 0; ti < r.temps.size(); ++ti) {
      Attempt a;
      const bool dump = seek == 0 && ti == 0 && debug_dump_enabled();
      const transcribe_status st =
          decode_attempt(s, r, prompt, sot_index, T_enc, r.temps[ti], ti == 0, dump, &no_speech, a);
      if (st == TRANSCRIBE_ERR_ABORTED) {
        finalize_run(s, r);
        return st;
      }
      if (st) return st;
      std::vector<int32_t> cr_ids = a.ids;
      if (a.ended_by_eot) cr_ids.push_back(r.eot);
      const float cr = token_compression_ratio(cr_ids, r.V);
      const float avg = a.picks > 0 ? static_cast<float>(a.logprob_sum / a.picks) : -INFINITY;
      kept = std::move(a);
      kept_index = ti;
      kept_cr = cr;
      kept_avg = avg;
      if (avg < e.logprob_threshold && no_speech > e.no_speech_threshold) {
        skipped = true;
        break;
      }
      if (avg >= e.logprob_threshold && cr <= e.compression_ratio_threshold) break;
    }
    transcribe_whisper_chunk_trace tr;
    transcribe_whisper_chunk_trace_init(&tr);
    tr.start_ms = seek * 10;
    tr.end_ms = (seek + n_frames) * 10;
    tr.temperature = r.temps[kept_index];
    tr.compression_ratio = kept_cr;
    tr.avg_logprob = kept_avg;
    tr.no_speech_prob = no_speech;
    tr.skipped = skipped ? 1 : 0;
    tr.temperature_index = static_cast<int32_t>(kept_index);
    s.chunk_traces.push_back(tr);
    if (skipped) kept = Attempt{};
    SplitResult sr = split_segments(kept.ids, m.tok, seek * 10, static_cast<int32_t>(n_frames), r.want_ts, r.ts_begin, r.V);
    for (Segment& seg : sr.segments) s.result.segments.push_back(std::move(seg));
    if (!skipped)
      for (auto& l : sr.id_lists) r.history.push_back(std::move(l));
    r.text_tokens.insert(r.text_tokens.end(), kept.text_ids.begin(), kept.text_ids.end());
    r.all_tokens.insert(r.all_tokens.end(), kept.ids.begin(), kept.ids.end());
    seek += (skipped || sr.seek_advance < 1) ? n_frames : sr.seek_advance;
    cond = e.condition_on_prev_tokens != 0 && r.temps[kept_index] < 0.5f;
  }
  finalize_run(s, r);
  return TRANSCRIBE_OK;
}

}  // namespace

std::vector<std::string> perf_report(const WhisperPerf& p, bool with_cpu) {
  auto ms = [](const PerfTimer& t) { return static_cast<double>(t.us) / 1000.0; };
  auto avg = [](const PerfTimer& t) { return t.count > 0 ? static_cast<double>(t.us) / t.count : 0.0; };
  auto sum = [&](std::initializer_list<const PerfTimer*> ts) {
    double v = 0;
    for (const PerfTimer* t : ts) v += ms(*t);
    return v;
  };
  std::vector<std::string> out;
  char b[256];
  auto line = [&](int n) { out.emplace_back(b, static_cast<size_t>(std::max(0, std::min<int>(n, sizeof b - 1)))); };
  line(std::snprintf(b, sizeof b, "[whisper-perf] chunks=%d  encs=%d  crosses=%d  prompts=%d  steps=%d", p.windows,
                     p.enc_compute.count, p.cross_compute.count, p.prompt_compute.count, p.step_compute.count));
  line(std::snprintf(b, sizeof b, "[whisper-perf] enc    total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f",
                     sum({&p.enc_build, &p.enc_alloc, &p.enc_compute, &p.enc_tget}), ms(p.enc_build), ms(p.enc_alloc),
                     ms(p.enc_compute), ms(p.enc_tget)));
  line(std::snprintf(b, sizeof b, "[whisper-perf] cross  total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f",
                     sum({&p.cross_build, &p.cross_alloc, &p.cross_compute}), ms(p.cross_build), ms(p.cross_alloc),
                     ms(p.cross_compute)));
  line(std::snprintf(b, sizeof b,
                     "[whisper-perf] prompt total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
                     sum({&p.prompt_build, &p.prompt_alloc, &p.prompt_compute, &p.prompt_tget, &p.prompt_cpu}),
                     ms(p.prompt_build), ms(p.prompt_alloc), ms(p.prompt_compute), ms(p.prompt_tget), ms(p.prompt_cpu)));
  line(std::snprintf(b, sizeof b,
                     "[whisper-perf] step   total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
                     sum({&p.step_build, &p.step_alloc, &p.step_compute, &p.step_tget, &p.step_cpu}), ms(p.step_build),
                     ms(p.step_alloc), ms(p.step_compute), ms(p.step_tget), ms(p.step_cpu)));
  line(std::snprintf(b, sizeof b,
                     "[whisper-perf] step avg us  build=%6.1f  alloc=%6.1f  compute=%6.1f  tget=%6.1f  cpu=%6.1f",
                     avg(p.step_build), avg(p.step_alloc), avg(p.step_compute), avg(p.step_tget), avg(p.step_cpu)));
  if (with_cpu) {
    line(std::snprintf(b, sizeof b,
                       "[whisper-perf] prompt cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
                       ms(p.prompt_suppress), ms(p.prompt_ts), ms(p.prompt_sample), ms(p.prompt_logprob)));
    line(std::snprintf(b, sizeof b,
                       "[whisper-perf] step   cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
                       ms(p.step_suppress), ms(p.step_ts), ms(p.step_sample), ms(p.step_logprob)));
    line(std::snprintf(b, sizeof b, "[whisper-perf] step avg us  suppress=%6.1f  ts=%6.1f  sample=%6.1f  logprob=%6.1f",
                       avg(p.step_suppress), avg(p.step_ts), avg(p.step_sample), avg(p.step_logprob)));
  }
  return out;
}

void WhisperKvCache::release() {
  guarded_buffer_free(buffer);
  buffer = nullptr;
  if (ctx) ggml_free(ctx);
  ctx = nullptr;
  self_k = self_v = cross_k = cross_v = nullptr;
  n_ctx = n_batch = n_past = n_audio = n_audio_padded = 0;
  cross_ready = false;
}

void WhisperEncOut::release() {
  guarded_buffer_free(buffer);
  buffer = nullptr;
  if (ctx) ggml_free(ctx);
  ctx = nullptr;
  tensor = nullptr;
  d0 = d1 = 0;
}

bool kv_cache_init(WhisperKvCache& kv, ggml_backend_t backend, int type, int n_ctx, int d_model, int n_layers,
                   int n_audio) {
  kv.release();
  if (type != 0 && type != 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper kv_cache: unsupported kv_type=%d (only F16/F32)", type);
    return false;
  }
  ggml_init_params ip{4 * ggml_tensor_overhead() + 256, nullptr, true};
  kv.ctx = ggml_init(ip);
  if (kv.ctx == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper kv_cache: ggml_init failed");
    return false;
  }
  const ggml_type t = type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  const int padded = (n_audio + 255) / 256 * 256;
  const int64_t self_n = static_cast<int64_t>(n_ctx) * d_model * n_layers;
  const int64_t cross_n = static_cast<int64_t>(padded) * d_model * n_layers;
  kv.self_k = ggml_new_tensor_1d(kv.ctx, t, self_n);
  kv.self_v = ggml_new_tensor_1d(kv.ctx, t, self_n);
  kv.cross_k = ggml_new_tensor_1d(kv.ctx, t, cross_n);
  kv.cross_v = ggml_new_tensor_1d(kv.ctx, t, cross_n);
  ggml_set_name(kv.self_k, "kv_self_k");
  ggml_set_name(kv.self_v, "kv_self_v");
  ggml_set_name(kv.cross_k, "kv_cross_k");
  ggml_set_name(kv.cross_v, "kv_cross_v");
  kv.buffer = ggml_backend_alloc_ctx_tensors(kv.ctx, backend);
  if (kv.buffer == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper kv_cache: buffer alloc failed");
    kv.release();
    return false;
  }
  ggml_backend_buffer_clear(kv.buffer, 0);
  kv.type = type;
  kv.n_ctx = n_ctx;
  kv.n_batch = 1;
  kv.n_audio = n_audio;
  kv.n_audio_padded = padded;
  return true;
}

WhisperSession::~WhisperSession() {
  kv.release();
  enc_out.release();
  guarded_sched_free(sched);
  if (compute_ctx) ggml_free(compute_ctx);
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (model == nullptr || model->ops != whisper_ops() || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto* s = new WhisperSession();
  s->model = model;
  s->n_threads = params ? params->n_threads : 0;
  s->kv_precision = params ? params->kv_precision : 0;
  s->flash_enc = s->flash_dec = true;
  apply_flash_attn_env(&s->flash_enc, &s->flash_dec);
  *out = s;
  return TRANSCRIBE_OK;
}

bool ext_supported(const transcribe_model*, int kind, uint32_t tag) { return kind == 0 && tag == TRANSCRIBE_EXT_WHRN; }

transcribe_status validate_run(transcribe_session*, const transcribe_run_params* params) {
  return transcribe_ext_check(params ? params->ext : nullptr, TRANSCRIBE_EXT_WHRN, sizeof(transcribe_whisper_run_ext));
}

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params) {
  if (session == nullptr || pcm == nullptr || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<WhisperSession*>(session);
  if (s.model == nullptr || s.wmodel().backends.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const transcribe_status st = run_impl(s, pcm, n_samples, params);
  if (st != TRANSCRIBE_OK && st != TRANSCRIBE_ERR_ABORTED) reset_result_set(&s);
  return st;
}

}  // namespace transcribe::whisper
