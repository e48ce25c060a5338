// qwen3_asr batched runs: the features of every clip in parallel, each clip's encoder as in
// a single run, then one prefill over every chat prompt at once (each padded after its end to
// the longest, so the causal mask keeps the padding out of its own rows) and one step graph
// advancing every utterance per token. Each utterance keeps its own text, language, status
// and truncation; one that fails leaves the others alone.
#include <algorithm>
#include <cstring>

#include "engine/native/blocks/f16_step_product.hpp"
#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/core/family_support.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/core/threads.hpp"
#include "engine/native/speechlm/qwen3_asr/qwen3_asr.hpp"

namespace transcribe::qwen3_asr {
namespace {

using namespace family;
constexpr int32_t kBudget = 256;

bool batched_cache_fits(const causal_lm::KvCache& cache, int32_t B, int32_t n) {
  return cache.k != nullptr && cache.n_seq == B && cache.n_ctx >= n;
}

// The final norm, the head and the argmax over x [h, B].
void head_batched(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp, ggml_tensor* x,
                  ggml_tensor*& logits, ggml_tensor*& argmax) {
  x = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec.rms_eps), w.dec.output_norm);
  logits = step_product(ctx, w.dec.head(), x);  // [V, B]
  argmax = ggml_argmax(ctx, logits);
  ggml_set_output(logits);
  ggml_set_output(argmax);
}

ggml_tensor* input(ggml_context* ctx, ggml_type type, std::initializer_list<int64_t> ne) {
  ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(ne.size()), ne.begin());
  ggml_set_input(t);
  return t;
}

struct Utterance {
  bool ok = false;
  transcribe_status status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::vector<float> mel;  // [bins][frames], then the encoder's vectors
  int32_t frames = 0;
  speechlm::Prompt prompt;
  int32_t first = -1;
};

void append_empty(QwenAsrSession& s, transcribe_status st) {
  reset_result_set(&s);
  BatchResult r = snapshot_batch_result(&s, st);
  r.frontend_us = r.encode_us = r.decode_us = 0;
  s.batch_results.push_back(std::move(r));
}

transcribe_status run_serially(QwenAsrSession& s, const float* const* pcm, const int32_t* counts, int32_t n,
                               const transcribe_run_params* p) {
  for (int32_t i = 0; i < n; ++i) {
    if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
    reset_result_set(&s);
    transcribe_status st = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (pcm[i] != nullptr && counts[i] > 0) st = run(&s, pcm[i], counts[i], p);
    // A truncated text is still the utterance's text.
    if (st != TRANSCRIBE_OK && st != TRANSCRIBE_ERR_OUTPUT_TRUNCATED) reset_result_set(&s);
    s.batch_results.push_back(snapshot_batch_result(&s, st));
  }
  return TRANSCRIBE_OK;
}

// One clip's encoder exactly as a single run computes it; false (without a line) when a graph
// cannot be built, allocated or computed.
bool encode(QwenAsrSession& s, const QwenAsrModel& m, Utterance& x, int64_t& compute_us) {
  const EncoderTiming t = compute_encoder_timing(x.frames, m.hp);
  if (t.n_chunks < 1) return false;
  if (!speechlm::new_context(s.compute_ctx, 16u << 20, "qwen3_asr run: ggml_init for compute_ctx failed")) return false;
  const EncoderGraph eg = build_encoder_graph(s.compute_ctx, m.w, m.hp, t, s.enc_flash);
  if (eg.graph == nullptr) return false;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, eg.graph)) return false;
  const int64_t W = t.chunk_frames, M = m.hp.enc_num_mel_bins, nf = x.frames;
  std::vector<float> chunked(static_cast<size_t>(W * M * t.n_chunks), 0.0f);
  for (int64_t k = 0; k < t.n_chunks; ++k)
    for (int64_t mb = 0; mb < M; ++mb)
      for (int64_t i = 0; i < W && k * W + i < nf; ++i)
        chunked[static_cast<size_t>((k * M + mb) * W + i)] = x.mel[static_cast<size_t>(mb * nf + k * W + i)];
  ggml_backend_tensor_set(eg.mel_in, chunked.data(), 0, chunked.size() * sizeof(float));
  const auto pos = sinusoid_table(m.hp.enc_d_model, t.tokens_per_chunk);
  ggml_backend_tensor_set(eg.pos_emb, pos.data(), 0, pos.size() * sizeof(float));
  apply_thread_count(s.sched, s.n_threads);
  const int64_t t0 = now_us();
  if (ggml_backend_sched_graph_compute(s.sched, eg.graph) != GGML_STATUS_SUCCESS) return false;
  compute_us += now_us() - t0;
  x.mel = speechlm::read_f32(eg.out);
  x.frames = t.T_enc;
  return true;
}

}  // namespace

BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                                const causal_lm::KvCache& cache, int32_t T_prompt, int32_t n_audio,
                                                int32_t B, bool flash) {
  BatchedPrefillGraph g;
  if (!flash || ctx == nullptr || T_prompt < 1 || n_audio < 1 || B < 1 || !batched_cache_fits(cache, B, T_prompt)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr prefill(batched): invalid arg");
    return g;
  }
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 16384, false);
  if (graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr prefill(batched): ggml_new_graph_custom failed");
    return g;
  }
  const int64_t h = hp.dec.hidden, T = T_prompt, TB = T * B;
  g.ids = input(ctx, GGML_TYPE_I32, {T, B});
  g.audio = input(ctx, GGML_TYPE_F32, {h, TB});
  g.gate = input(ctx, GGML_TYPE_F32, {1, TB});
  g.positions = input(ctx, GGML_TYPE_I32, {TB});
  g.mask = input(ctx, GGML_TYPE_F16, {T, T});
  g.kv_idx = input(ctx, GGML_TYPE_I64, {T, B});
  g.last_idx = input(ctx, GGML_TYPE_I32, {1, B});
  ggml_tensor* x = ggml_get_rows(ctx, w.dec.token_embd, ggml_reshape_1d(ctx, g.ids, TB));  // [h, T * B]
  x = ggml_reshape_3d(ctx, ggml_add(ctx, ggml_mul(ctx, x, g.gate), g.audio), h, T, B);
  const causal_lm::BlockParams bp = speechlm::block_params(hp.dec);
  for (size_t l = 0; l < w.dec.layers.size(); ++l) {
    x = causal_lm::block_prefill_batched(ctx, graph, x, w.dec.layers[l], bp, cache, static_cast<int>(l), T_prompt, B,
                                         g.mask, g.positions, g.kv_idx, 1);
    if (x == nullptr) return BatchedPrefillGraph{};
  }
  x = ggml_reshape_2d(ctx, ggml_get_rows(ctx, ggml_reshape_3d(ctx, x, h, T, B), g.last_idx), h, B);
  head_batched(ctx, w, hp, x, g.logits, g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.T = T_prompt;
  g.n_audio = n_audio;
  g.B = B;
  g.graph = graph;
  return g;
}

BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                          const causal_lm::KvCache& cache, int32_t max_n_kv, int32_t B, bool flash) {
  BatchedStepGraph g;
  if (!flash || ctx == nullptr || max_n_kv < 1 || B < 1 || !batched_cache_fits(cache, B, max_n_kv)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): invalid arg");
    return g;
  }
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 8192, false);
  if (graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): ggml_new_graph_custom failed");
    return g;
  }
  g.ids = input(ctx, GGML_TYPE_I32, {B});
  g.positions = input(ctx, GGML_TYPE_I32, {B});
  g.kv_idx = input(ctx, GGML_TYPE_I64, {1, B});
  g.mask = input(ctx, GGML_TYPE_F16, {max_n_kv, 1, 1, B});
  ggml_tensor* x = ggml_get_rows(ctx, w.dec.token_embd, g.ids);  // [h, B]
  const causal_lm::BlockParams bp = speechlm::block_params(hp.dec);
  for (size_t l = 0; l < w.dec.layers.size(); ++l) {
    x = causal_lm::block_step_batched(ctx, graph, x, w.dec.layers[l], bp, cache, static_cast<int>(l), max_n_kv, B,
                                      g.mask, g.positions, g.kv_idx, 1);
    if (x == nullptr) return BatchedStepGraph{};
  }
  head_batched(ctx, w, hp, x, g.logits, g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.max_n_kv = max_n_kv;
  g.B = B;
  g.graph = graph;
  return g;
}

transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* counts, int32_t n,
                            const transcribe_run_params* p) {
  if (session == nullptr || pcm == nullptr || counts == nullptr || n < 1 || session->model == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<QwenAsrSession*>(session);
  const QwenAsrModel& m = s.qmodel();
  if (m.backends.backends.empty() || !m.frontend) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  s.batch_results.clear();
  const bool dumps = debug_dump_init();
  if (!s.dec_flash || n == 1 || dumps) return run_serially(s, pcm, counts, n, p);

  std::string language = p != nullptr && p->language != nullptr ? p->language : "";
  if (language == "auto") language.clear();
  std::vector<int32_t> hint;
  if (!language.empty())
    if (transcribe_status st = render_language_hint(m.tok, language, hint)) return st;
  const QwenAsrHParams& hp = m.hp;
  const int32_t L = speechlm::context_limit(s.n_ctx, hp.dec.max_pos), H = hp.dec.hidden;
  const size_t B = static_cast<size_t>(n);
  std::vector<Utterance> u(B);

  // The features of every clip, one clip per job.
  const int64_t t_mel = now_us();
  parallel_for(n, s.n_threads >= 1 ? s.n_threads : resolve_thread_count(8), [&](int i) {
    Utterance& x = u[static_cast<size_t>(i)];
    if (pcm[i] == nullptr || counts[i] <= 0) return true;
    int nm = 0, nf = 0;
    if (m.frontend->compute(pcm[i], static_cast<size_t>(counts[i]), x.mel, nm, nf, 1)) return true;
    if (nm != hp.enc_num_mel_bins || nf < 1) return true;
    x.frames = nf;
    x.ok = true;
    return true;
  });
  const int64_t fe_us = now_us() - t_mel;

  // Each clip's encoder, then its prompt.
  int64_t enc_us = 0;
  if (!speechlm::ensure_scheduler(s.sched, m.backends, "qwen3_asr run: ggml_backend_sched_new failed"))
    return TRANSCRIBE_ERR_GGUF_LOAD;
  for (size_t i = 0; i < B; ++i) {
    if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
    Utterance& x = u[i];
    if (!x.ok) continue;
    if (!encode(s, m, x, enc_us)) {
      x.ok = false;
      continue;
    }
    x.prompt = build_prompt(hp, m.chat_ids, x.frames, hint.empty() ? nullptr : &hint);
    const int32_t T = static_cast<int32_t>(x.prompt.ids.size());
    if (L < T + kBudget) {
      log_printf(TRANSCRIBE_LOG_ERROR,
                 "qwen3_asr run_batch: utterance %d input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no room "
                 "for output within the %d-token context (need %d). Shorten the audio (see "
                 "transcribe_capabilities.max_audio_ms) or split it into segments.",
                 static_cast<int>(i), x.frames, T - x.frames, L, T + kBudget);
      x.ok = false;
      x.status = TRANSCRIBE_ERR_INPUT_TOO_LONG;
    }
  }

  int32_t T_max = 0, A_max = 0, live = 0;
  for (const Utterance& x : u) {
    if (!x.ok) continue;
    T_max = std::max(T_max, static_cast<int32_t>(x.prompt.ids.size()));
    A_max = std::max(A_max, x.prompt.n_audio);
    ++live;
  }
  if (live == 0) {
    for (const Utterance& x : u) append_empty(s, x.status);
    return TRANSCRIBE_OK;
  }

  // One cache slot per utterance, the failed ones included.
  const int32_t cap = speechlm::pow2_window(int64_t{T_max} + kBudget, L);
  const auto& d = hp.dec;
  if (s.kv_batched.k == nullptr || s.kv_batched.n_seq != n || s.kv_batched.n_ctx < cap) {
    s.kv_batched.reset();
    if (!causal_lm::kv_init_batched(s.kv_batched, m.backends.primary, cap, d.n_kv_heads, d.head_dim, d.n_layers, n,
                                    s.kv_precision == 1 ? 0 : 1)) {
      log_printf(TRANSCRIBE_LOG_ERROR,
                 "qwen3_asr run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) \xE2\x80\x94 out of "
                 "memory. Lower transcribe_session_params.n_ctx or the batch size.",
                 cap, n);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }
  ggml_backend_buffer_clear(s.kv_batched.buffer, 0);

  // Every prompt through the decoder at once, each from position 0.
  const int64_t t_dec = now_us();
  {
    if (!speechlm::new_context(s.compute_ctx, 32u << 20,
                               "qwen3_asr run_batch: prefill compute context allocation failed \xE2\x80\x94 out of memory."))
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const BatchedPrefillGraph pg =
        build_prefill_graph_batched(s.compute_ctx, m.w, hp, s.kv_batched, T_max, std::max(A_max, 1), n, s.dec_flash);
    if (pg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, pg.graph)) {
      log_printf(TRANSCRIBE_LOG_ERROR,
                 "qwen3_asr run_batch: prefill graph allocation failed (T_prompt=%d x %d utterances) \xE2\x80\x94 out of "
                 "memory. Lower transcribe_session_params.n_ctx or the batch size.",
                 T_max, n);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const size_t T = static_cast<size_t>(T_max);
    std::vector<int32_t> ids(T * B, 0), pos(T * B), last(B, 0);
    std::vector<int64_t> rows(T * B);
    std::vector<float> audio(T * B * static_cast<size_t>(H), 0.0f), gate(T * B, 1.0f);
    for (size_t i = 0; i < B; ++i) {
      for (size_t t = 0; t < T; ++t) {
        pos[i * T + t] = static_cast<int32_t>(t);
        rows[i * T + t] = static_cast<int64_t>(t);
      }
      const Utterance& x = u[i];
      if (!x.ok) continue;
      std::copy(x.prompt.ids.begin(), x.prompt.ids.end(), ids.begin() + static_cast<std::ptrdiff_t>(i * T));
      last[i] = static_cast<int32_t>(x.prompt.ids.size()) - 1;
      const size_t a0 = i * T + static_cast<size_t>(x.prompt.audio_start);
      std::copy(x.mel.begin(), x.mel.end(), audio.begin() + static_cast<std::ptrdiff_t>(a0 * H));
      std::fill_n(gate.begin() + static_cast<std::ptrdiff_t>(a0), x.prompt.n_audio, 0.0f);
    }
    ggml_backend_tensor_set(pg.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.audio, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(pg.gate, gate.data(), 0, gate.size() * sizeof(float));
    ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(pg.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
    const auto mask = speechlm::causal_mask(T_max, T_max, 0);
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    apply_thread_count(s.sched, s.n_threads);
    if (const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, pg.graph); cs != GGML_STATUS_SUCCESS) {
      log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr run_batch: prefill graph compute failed (%d)", static_cast<int>(cs));
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    std::vector<int32_t> first(B);
    ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));
    for (size_t i = 0; i < B; ++i) u[i].first = first[i];
  }

  // One step graph for every utterance.
  if (!speechlm::new_context(s.compute_ctx, 16u << 20,
                             "qwen3_asr step: compute context allocation failed \xE2\x80\x94 out of memory."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const BatchedStepGraph sg = build_step_graph_batched(s.compute_ctx, m.w, hp, s.kv_batched, cap, n, s.dec_flash);
  if (sg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, sg.graph)) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "qwen3_asr run_batch: step graph allocation failed \xE2\x80\x94 out of memory. Lower "
               "transcribe_session_params.n_ctx or the batch size.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  causal_lm::BatchIo io;
  io.tokens = sg.ids;
  io.positions = sg.positions;
  io.rows = sg.kv_idx;
  io.mask = sg.mask;
  io.next_tokens = sg.argmax;
  io.graph = sg.graph;
  causal_lm::BatchState state;
  for (const Utterance& x : u) {
    state.active.push_back(x.ok ? 1 : 0);
    state.tokens.push_back(x.ok ? x.first : m.eos_id);
    state.positions.push_back(x.ok ? static_cast<int32_t>(x.prompt.ids.size()) : 0);
  }
  bool aborted = false;
  const causal_lm::AbortHook hook{s.abort_callback, s.abort_user, &aborted};
  std::vector<std::vector<int32_t>> outputs(B);
  std::vector<uint8_t> stopped;
  apply_thread_count(s.sched, s.n_threads);
  // The first token came from the prefill: kBudget - 1 more at most.
  const int32_t gst = causal_lm::generate_batched(hook, s.sched, io, n, cap, m.eos_id, kBudget - 1, state, outputs,
                                                  nullptr, &stopped);
  if (aborted) s.aborted = 1;
  if (gst != 0) return static_cast<transcribe_status>(gst);
  const int64_t dec_us = now_us() - t_dec;

  for (size_t i = 0; i < B; ++i) {
    Utterance& x = u[i];
    if (!x.ok) {
      append_empty(s, x.status);
      continue;
    }
    std::vector<int32_t> list = {x.first};
    list.insert(list.end(), outputs[i].begin(), outputs[i].end());
    const bool truncated = stopped[i] != 0;
    if (truncated) {
      s.truncated = 1;
      log_printf(TRANSCRIBE_LOG_WARN,
                 "qwen3_asr run_batch: utterance %d output truncated at %d tokens \xE2\x80\x94 decode reached the "
                 "generation budget before end-of-stream; the transcript may be incomplete.",
                 static_cast<int>(i), static_cast<int>(list.size()));
    } else {
      list.pop_back();  // the end-of-stream token
    }
    reset_result_set(&s);
    const std::string raw = m.tok.decode(list);
    const Answer a = parse_answer(raw, language.empty());
    speechlm::set_single_segment(&s, a.transcript, raw, speechlm::duration_ms(counts[i], hp.fe.sample_rate), a.language);
    BatchResult r = snapshot_batch_result(&s, truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK);
    r.frontend_us = fe_us / live;
    r.encode_us = enc_us / live;
    r.decode_us = dec_us / live;
    s.batch_results.push_back(std::move(r));
  }
  reset_result_set(&s);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::qwen3_asr
