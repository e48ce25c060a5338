#include "engine/native/speechlm/common/batched_prompts.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/core/family_support.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/core/threads.hpp"

namespace transcribe::speechlm {
namespace {

ggml_tensor* new_input(ggml_context* ctx, ggml_type type, int64_t ne0, int64_t ne1, const char* name) {
  ggml_tensor* t = ggml_new_tensor_2d(ctx, type, ne0, ne1);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// RMS norm, the output norm and the head over [hidden, n] rows -> logits [vocab, n].
ggml_tensor* head(ggml_context* ctx, const ChatDecoder& lm, ggml_tensor* x) {
  x = ggml_rms_norm(ctx, x, lm.s.rms_eps);
  if (lm.w.output_norm != nullptr) x = ggml_mul(ctx, x, lm.w.output_norm);
  ggml_tensor* y = causal_lm::product(ctx, lm.w.head(), x);
  return lm.s.logit_scale == 1.0f ? y : ggml_scale(ctx, y, lm.s.logit_scale);
}

bool cache_fits(const causal_lm::KvCache& cache, int32_t n, int32_t positions) {
  return cache.k != nullptr && cache.v != nullptr && cache.n_seq == n && cache.n_ctx >= positions;
}

}  // namespace

BatchedPrefillGraph build_batched_prefill_graph(ggml_context* ctx, const ChatDecoder& lm,
                                                const causal_lm::KvCache& cache, int32_t T, int32_t A, int32_t n,
                                                bool flash, const char* refusal) {
  BatchedPrefillGraph g;
  if (!flash || ctx == nullptr || T < 1 || A < 1 || n < 1 || !cache_fits(cache, n, T)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s", refusal);
    return g;
  }
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 16384, false);
  if (graph == nullptr) return g;
  const int64_t E = lm.s.hidden, Tn = static_cast<int64_t>(T) * n;
  g.ids = new_input(ctx, GGML_TYPE_I32, T, n, "dec.batched.ids");
  g.audio = new_input(ctx, GGML_TYPE_F32, E, Tn, "dec.batched.audio");
  g.keep = new_input(ctx, GGML_TYPE_F32, 1, Tn, "dec.batched.keep");
  // The blocks fold the sequences into the token axis for the rotation: one position per row.
  g.positions = new_input(ctx, GGML_TYPE_I32, Tn, 1, "dec.batched.positions");
  g.mask = new_input(ctx, GGML_TYPE_F16, T, T, "dec.batched.mask");
  g.rows = new_input(ctx, GGML_TYPE_I64, T, n, "dec.batched.kv_idx");
  g.last = new_input(ctx, GGML_TYPE_I32, 1, n, "dec.batched.last_idx");
  ggml_tensor* x = ggml_get_rows(ctx, lm.w.token_embd, ggml_reshape_1d(ctx, g.ids, Tn));  // [E, T * n]
  x = ggml_add(ctx, ggml_mul(ctx, x, g.keep), g.audio);
  if (lm.s.embed_scale != 1.0f) x = ggml_scale(ctx, x, lm.s.embed_scale);
  x = ggml_reshape_3d(ctx, x, E, T, n);
  const causal_lm::BlockParams bp = block_params(lm.s);
  for (size_t l = 0; l < lm.w.layers.size(); ++l) {
    x = causal_lm::block_prefill_batched(ctx, graph, x, lm.w.layers[l], bp, cache, static_cast<int>(l), T, n, g.mask,
                                         g.positions, g.rows, 1);
    if (x == nullptr) return g;
  }
  x = ggml_reshape_3d(ctx, x, E, T, n);
  ggml_tensor* last = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last), E, n);  // [E, 1, n] -> [E, n]
  g.logits = set_tensor_name(head(ctx, lm, last), "dec.batched.logits");
  g.argmax = set_tensor_name(ggml_argmax(ctx, g.logits), "dec.batched.argmax");
  ggml_set_output(g.logits);
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
  g.T = T;
  g.A = A;
  g.n = n;
  return g;
}

BatchedStepGraph build_batched_step_graph(ggml_context* ctx, const ChatDecoder& lm, const causal_lm::KvCache& cache,
                                          int32_t n_kv, int32_t n, bool flash, const char* refusal) {
  BatchedStepGraph g;
  if (!flash || ctx == nullptr || n_kv < 1 || n < 1 || !cache_fits(cache, n, n_kv)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s", refusal);
    return g;
  }
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 8192, false);
  if (graph == nullptr) return g;
  causal_lm::BatchIo& io = g.io;
  io.tokens = new_input(ctx, GGML_TYPE_I32, n, 1, "step.batched.ids");
  io.positions = new_input(ctx, GGML_TYPE_I32, n, 1, "step.batched.positions");
  io.rows = new_input(ctx, GGML_TYPE_I64, 1, n, "step.batched.kv_idx");
  io.mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, n);
  ggml_set_name(io.mask, "step.batched.mask");
  ggml_set_input(io.mask);
  ggml_tensor* x = ggml_get_rows(ctx, lm.w.token_embd, ggml_reshape_1d(ctx, io.tokens, n));  // [E, n]
  if (lm.s.embed_scale != 1.0f) x = ggml_scale(ctx, x, lm.s.embed_scale);
  const causal_lm::BlockParams bp = block_params(lm.s);
  for (size_t l = 0; l < lm.w.layers.size(); ++l) {
    x = causal_lm::block_step_batched(ctx, graph, x, lm.w.layers[l], bp, cache, static_cast<int>(l), n_kv, n, io.mask,
                                      ggml_reshape_1d(ctx, io.positions, n), io.rows, 1);
    if (x == nullptr) return g;
  }
  g.logits = set_tensor_name(head(ctx, lm, ggml_reshape_2d(ctx, x, lm.s.hidden, n)), "step.batched.logits");
  io.next_tokens = set_tensor_name(ggml_argmax(ctx, g.logits), "step.batched.argmax");
  ggml_set_output(g.logits);
  ggml_set_output(io.next_tokens);
  ggml_build_forward_expand(graph, io.next_tokens);
  ggml_build_forward_expand(graph, g.logits);
  io.graph = graph;
  g.n_kv = n_kv;
  g.n = n;
  return g;
}

transcribe_status decode_batched_prompts(transcribe_session& s, ggml_context*& compute_ctx, ggml_backend_sched_t& sched,
                                         const BackendSelection& backends, const ChatDecoder& lm,
                                         causal_lm::KvCache& kv, const BatchedDecodeSpec& spec,
                                         std::vector<BatchedPrompt>& prompts, int64_t& generation_us) {
  generation_us = 0;
  const int32_t n = static_cast<int32_t>(prompts.size());
  const size_t N = prompts.size();
  const size_t E = static_cast<size_t>(lm.s.hidden);
  int32_t T = 0, A = 0;
  for (const BatchedPrompt& p : prompts) {
    if (!p.ok) continue;
    // The audio rows are written in place of the prompt's own: they must lie inside it.
    const int64_t len = static_cast<int64_t>(p.ids.size());
    if (len < 1 || p.prefix < 0 || p.n_audio < 0 || int64_t{p.prefix} + p.n_audio > len ||
        p.audio.size() < static_cast<size_t>(p.n_audio) * E) {
      log_printf(TRANSCRIBE_LOG_ERROR, "%s run_batch: audio rows outside the prompt", spec.tag);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    T = std::max(T, static_cast<int32_t>(len));
    A = std::max(A, p.n_audio);
  }
  if (T < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  A = std::max(A, 1);

  const int32_t X = pow2_window(static_cast<int64_t>(T) + kOutputReserve, spec.limit);
  if (kv.k != nullptr && kv.n_seq == n && kv.n_ctx == X) {
    ggml_backend_buffer_clear(kv.buffer, 0);
  } else {
    kv.reset();
    if (!causal_lm::kv_init_batched(kv, backends.primary, X, lm.s.n_kv_heads, lm.s.head_dim,
                                    static_cast<int>(lm.w.layers.size()), n, s.kv_precision == 1 ? 0 : 1)) {
      kv.reset();
      log_printf(TRANSCRIBE_LOG_ERROR,
                 "%s run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of memory. Lower "
                 "transcribe_session_params.n_ctx or the batch size.",
                 spec.tag, X, n);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }
  kv.n_past = 0;

  // Graph failures of the batched decode all end the call with status 4.
  char ctx_fail[160], sched_fail[160], prefill_fail[160], step_fail[160];
  std::snprintf(ctx_fail, sizeof ctx_fail, "%s run_batch: compute context allocation failed — out of memory.", spec.tag);
  std::snprintf(sched_fail, sizeof sched_fail, "%s run_batch: ggml_backend_sched_new failed", spec.tag);
  std::snprintf(prefill_fail, sizeof prefill_fail, "%s run_batch: batched prefill graph allocation failed", spec.tag);
  std::snprintf(step_fail, sizeof step_fail, "%s run_batch: batched step graph allocation failed", spec.tag);
  const family::GraphStep prefill_texts{ctx_fail, sched_fail, prefill_fail};
  if (family::new_compute_context(compute_ctx, spec.prefill_bytes, prefill_texts)) return TRANSCRIBE_ERR_GGUF_LOAD;
  BatchedPrefillGraph pg = spec.prefill(compute_ctx, kv, T, A, n);
  if (pg.graph == nullptr || pg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (family::allocate_graph(sched, backends, pg.graph, prefill_texts)) return TRANSCRIBE_ERR_GGUF_LOAD;

  const size_t Tz = static_cast<size_t>(T);
  std::vector<int32_t> ids(Tz * N, 0), last(N, 0), positions(Tz * N);
  std::vector<float> audio(E * Tz * N, 0.0f), keep(Tz * N, 1.0f);
  std::vector<int64_t> rows(Tz * N);
  for (size_t i = 0; i < N; ++i) {
    for (size_t t = 0; t < Tz; ++t) {
      positions[i * Tz + t] = static_cast<int32_t>(t);
      rows[i * Tz + t] = static_cast<int64_t>(t);
    }
    const BatchedPrompt& p = prompts[i];
    if (!p.ok) continue;
    std::copy(p.ids.begin(), p.ids.end(), ids.begin() + static_cast<std::ptrdiff_t>(i * Tz));
    last[i] = static_cast<int32_t>(p.ids.size()) - 1;
    for (int32_t a = 0; a < p.n_audio; ++a) {
      const size_t at = i * Tz + static_cast<size_t>(p.prefix + a);
      keep[at] = 0.0f;
      std::copy_n(p.audio.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(a) * E), E,
                  audio.begin() + static_cast<std::ptrdiff_t>(at * E));
    }
  }
  ggml_backend_tensor_set(pg.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  ggml_backend_tensor_set(pg.audio, audio.data(), 0, audio.size() * sizeof(float));
  ggml_backend_tensor_set(pg.keep, keep.data(), 0, keep.size() * sizeof(float));
  ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  const std::vector<ggml_fp16_t> mask = causal_mask(T, T, 0);
  ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  ggml_backend_tensor_set(pg.rows, rows.data(), 0, rows.size() * sizeof(int64_t));
  ggml_backend_tensor_set(pg.last, last.data(), 0, last.size() * sizeof(int32_t));
  apply_thread_count(sched, s.n_threads);
  if (const ggml_status cs = ggml_backend_sched_graph_compute(sched, pg.graph); cs != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s run_batch: batched prefill compute failed (%d)", spec.tag,
               static_cast<int>(cs));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  std::vector<int32_t> first(N, 0);
  ggml_backend_tensor_get(pg.argmax, first.data(), 0, N * sizeof(int32_t));

  causal_lm::BatchState state;
  state.active.assign(N, 0);
  state.tokens.assign(N, 0);
  state.positions.assign(N, 0);
  std::vector<std::vector<int32_t>> outputs(N);
  for (size_t i = 0; i < N; ++i) {
    if (!prompts[i].ok) continue;
    state.active[i] = 1;
    state.tokens[i] = first[i];
    state.positions[i] = static_cast<int32_t>(prompts[i].ids.size());
    outputs[i].push_back(first[i]);
  }

  const family::GraphStep step_texts{ctx_fail, sched_fail, step_fail};
  if (family::new_compute_context(compute_ctx, spec.step_bytes, step_texts)) return TRANSCRIBE_ERR_GGUF_LOAD;
  BatchedStepGraph sg = spec.step(compute_ctx, kv, X, n);
  if (sg.io.graph == nullptr || sg.io.next_tokens == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (family::allocate_graph(sched, backends, sg.io.graph, step_texts)) return TRANSCRIBE_ERR_GGUF_LOAD;
  apply_thread_count(sched, s.n_threads);
  bool aborted = false;
  const causal_lm::AbortHook hook{s.abort_callback, s.abort_user, &aborted};
  causal_lm::GenerateStats stats;
  std::vector<uint8_t> stopped;
  const int32_t st = causal_lm::generate_batched(hook, sched, sg.io, n, X, spec.eos, kMaxNewTokens, state, outputs,
                                                 &stats, &stopped);
  if (aborted) s.aborted = 1;
  if (st != 0) return static_cast<transcribe_status>(st);
  generation_us = stats.elapsed_us;
  for (size_t i = 0; i < N; ++i) {
    if (!prompts[i].ok) continue;
    prompts[i].tokens = std::move(outputs[i]);
    prompts[i].truncated = i < stopped.size() && stopped[i] != 0;
  }
  return TRANSCRIBE_OK;
}

transcribe_status run_batch_in_turn(transcribe_session& s, const float* const* pcm, const int32_t* counts, int32_t n,
                                    const std::function<transcribe_status(const float*, int32_t)>& run) {
  for (int32_t i = 0; i < n; ++i) {
    if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
    if (pcm[i] == nullptr || counts[i] < 1) {
      BatchResult empty;
      empty.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
      s.batch_results.push_back(std::move(empty));
      continue;
    }
    const transcribe_status st = run(pcm[i], counts[i]);
    if (st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) {
      s.batch_results.push_back(snapshot_batch_result(&s, st));
    } else {
      BatchResult empty;
      empty.status = st;
      s.batch_results.push_back(std::move(empty));
    }
  }
  return TRANSCRIBE_OK;
}

void append_batched_results(transcribe_session& s, const Tokenizer& tok, int32_t eos, int32_t sample_rate,
                            const int32_t* counts, const std::vector<BatchedPrompt>& prompts,
                            const std::vector<transcribe_status>& statuses, const BatchTimes& times) {
  int64_t n_ok = 0;
  for (const BatchedPrompt& p : prompts) n_ok += p.ok ? 1 : 0;
  n_ok = std::max<int64_t>(n_ok, 1);
  for (size_t i = 0; i < prompts.size(); ++i) {
    const BatchedPrompt& p = prompts[i];
    BatchResult b;
    if (!p.ok) {
      b.status = i < statuses.size() ? statuses[i] : TRANSCRIBE_ERR_INVALID_ARGUMENT;
      s.batch_results.push_back(std::move(b));
      continue;
    }
    std::vector<int32_t> tokens = p.tokens;
    if (!tokens.empty() && tokens.back() == eos) tokens.pop_back();
    const std::string text = tok.decode(tokens);
    ResultSet& r = b.result;
    r.full_text = text;
    r.raw_text = text;
    r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    Segment seg;
    seg.text = text;
    seg.start_ms = 0;
    seg.end_ms = duration_ms(counts[i], sample_rate);
    r.segments.push_back(seg);
    r.present = 1;
    b.status = TRANSCRIBE_OK;
    if (p.truncated) {
      b.status = TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
      s.truncated = 1;
    }
    b.frontend_us = times.frontend_us / n_ok;
    b.encode_us = times.encode_us / n_ok;
    b.decode_us = times.generation_us / n_ok;
    s.batch_results.push_back(std::move(b));
  }
}

}  // namespace transcribe::speechlm
