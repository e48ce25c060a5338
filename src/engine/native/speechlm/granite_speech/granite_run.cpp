// Running a granite_speech model: the instruction and prompt, the run-parameter check, the
// single run (stacked features, encoder, projector, the shared chat decoder), the batched run
// (one prefill and one step loop for all utterances) and the parsing of the generated text into
// word times or speaker turns.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include <ggml-backend.h>

#include "engine/native/core/dump_taps.hpp"
#include "engine/native/core/family_support.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/core/threads.hpp"
#include "engine/native/speechlm/granite_speech/granite.hpp"

namespace transcribe::granite {
namespace {

using Clock = std::chrono::steady_clock;
std::int64_t us_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
}

constexpr const char* kTag = "granite";

bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && white(s[a])) ++a;
  while (b > a && white(s[b - 1])) --b;
  return s.substr(a, b - a);
}

transcribe_status instruction(const GraniteModel& m, const transcribe_run_params* p, std::string& out) {
  if (m.variant == "granite-speech-4.1-2b") out = "transcribe the speech with proper punctuation and capitalization.";
  else if (m.variant == "granite-speech-4.1-2b-plus") out = " can you transcribe the speech into a written format?";
  else out = "can you transcribe the speech into a written format?";
  if (p == nullptr) return TRANSCRIBE_OK;
  if (p->task == TRANSCRIBE_TASK_TRANSLATE) {
    if (p->target_language == nullptr || *p->target_language == '\0') {
      log_printf(TRANSCRIBE_LOG_ERROR, "granite: translate task requires --target-language");
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const char* name = target_language_name(p->target_language);
    if (name == nullptr) {
      log_printf(TRANSCRIBE_LOG_ERROR, "granite: target_language '%s' is not advertised", p->target_language);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    out = std::string("can you translate the speech into ") + name + "?";
  } else if (p->timestamps == TRANSCRIBE_TIMESTAMPS_WORD) {
    if (diarize_requested(&m, p)) {
      log_printf(TRANSCRIBE_LOG_ERROR,
                 "granite: diarize=ON and timestamps=word are mutually exclusive tasks; request one or the other");
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    out = " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in "
          "centiseconds, e.g. hello [T:45] world [T:82]";
  } else if (diarize_requested(&m, p)) {
    out = " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and [Speaker 2]: tags "
          "before speaker turns.";
  }
  return TRANSCRIBE_OK;
}

// What a single run dumps of its encoder: the blocks the graph names (the first, the one at
// half the layer count and the last) between the input projection and the output.
DumpTaps encoder_taps(const GraniteModel& m) {
  DumpTaps taps = {{"enc.input_linear.out", "encoder", ""}};
  const int L = static_cast<int>(m.w.enc.size());
  for (int b = 0; b < L; ++b)
    if (b == 0 || b == m.hp.enc_n_layers / 2 || b == L - 1) taps.push_back({"enc.block." + std::to_string(b) + ".out", "encoder", ""});
  taps.push_back({"enc.out", "encoder", ""});
  return taps;
}

const DumpTaps kProjectorTaps = {{"proj.qformer.out", "projector", ""}, {"proj.out", "projector", ""}};

// The messages of one encoding; a null compute failure fails silently.
struct EncodeTexts {
  family::GraphStep encoder, projector;
  const char* encoder_compute;
  const char* projector_compute;
};

const EncodeTexts kRunTexts{{"granite run: compute context allocation failed — out of memory.",
                             "granite run: ggml_backend_sched_new failed",
                             "granite run: encoder graph allocation failed — out of memory."},
                            {"granite run: projector compute context allocation failed — out of memory.",
                             "granite run: ggml_backend_sched_new failed",
                             "granite run: projector graph allocation failed — out of memory."},
                            "granite run: encoder graph compute failed (%d)",
                            "granite run: projector graph compute failed (%d)"};

const EncodeTexts kBatchTexts{{"granite encode_one: compute context allocation failed — out of memory.",
                               "granite encode_one: ggml_backend_sched_new failed",
                               "granite encode_one: encoder graph allocation failed — out of memory."},
                              {"granite encode_one: projector compute context allocation failed — out of memory.",
                               "granite encode_one: ggml_backend_sched_new failed",
                               "granite encode_one: projector graph allocation failed — out of memory."},
                              nullptr,
                              nullptr};

// Encoder and projector over the T stacked frames in s.features: the audio vectors land in
// s.audio and their count in s.n_audio; `us` gets the time from the encoder's compute on.
transcribe_status encode_audio(GraniteSession& s, int T, const EncodeTexts& texts, std::int64_t& us) {
  GraniteModel& m = s.gmodel();
  const HParams& hp = m.hp;
  if (auto st = family::new_compute_context(s.compute_ctx, 32u << 20, texts.encoder)) return st;
  EncoderGraph eg = build_encoder_graph(s.compute_ctx, m, T);
  if (eg.out == nullptr || eg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  const DumpTaps enc_taps = encoder_taps(m);
  mark_dump_taps(eg.graph, enc_taps);
  if (auto st = family::allocate_graph(s.sched, m.backends, eg.graph, texts.encoder)) return st;
  upload_encoder_inputs(eg, s.features, hp.context_size, hp.enc_max_pos_emb);
  apply_thread_count(s.sched, s.n_threads);
  const auto t0 = Clock::now();
  if (const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, eg.graph); cs != GGML_STATUS_SUCCESS) {
    if (texts.encoder_compute != nullptr)
      log_printf(TRANSCRIBE_LOG_ERROR, texts.encoder_compute, static_cast<int>(cs));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  write_dump_taps(eg.graph, enc_taps);
  s.enc_out.resize(static_cast<size_t>(ggml_nelements(eg.out)));
  ggml_backend_tensor_get(eg.out, s.enc_out.data(), 0, ggml_nbytes(eg.out));

  if (auto st = family::new_compute_context(s.compute_ctx, 16u << 20, texts.projector)) return st;
  ProjectorGraph pg = build_projector_graph(s.compute_ctx, m, T);
  if (pg.out == nullptr || pg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  mark_dump_taps(pg.graph, kProjectorTaps);
  if (auto st = family::allocate_graph(s.sched, m.backends, pg.graph, texts.projector)) return st;
  ggml_backend_tensor_set(pg.enc, s.enc_out.data(), 0, ggml_nbytes(pg.enc));
  if (pg.pad != nullptr) {
    const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(pg.pad)), 0.0f);
    ggml_backend_tensor_set(pg.pad, zeros.data(), 0, ggml_nbytes(pg.pad));
  }
  apply_thread_count(s.sched, s.n_threads);
  if (const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, pg.graph); cs != GGML_STATUS_SUCCESS) {
    if (texts.projector_compute != nullptr)
      log_printf(TRANSCRIBE_LOG_ERROR, texts.projector_compute, static_cast<int>(cs));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  us = us_since(t0);
  write_dump_taps(pg.graph, kProjectorTaps);
  s.n_audio = pg.n_audio;
  s.audio.resize(static_cast<size_t>(ggml_nelements(pg.out)));
  ggml_backend_tensor_get(pg.out, s.audio.data(), 0, ggml_nbytes(pg.out));
  return TRANSCRIBE_OK;
}

// One utterance, after the caller's abort check.
transcribe_status run_body(GraniteSession& s, const float* pcm, int32_t n, const transcribe_run_params* p) {
  GraniteModel& m = s.gmodel();
  const HParams& hp = m.hp;
  debug_dump_init();
  reset_result_set(&s);
  s.frontend_us = s.encode_us = s.decode_us = 0;
  // The prompt first: a refused request does no work.
  std::vector<int32_t> prefix, suffix;
  if (transcribe_status st = build_prompt(m, p, prefix, suffix)) return st;

  auto t0 = Clock::now();
  int T = 0;
  if (transcribe_status st = compute_stacked_mel(*m.frontend, pcm, n, s.n_threads, s.features, T, kTag)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "granite run: mel/stack failed (%s)", transcribe_status_string(st));
    return st;
  }
  s.frontend_us = us_since(t0);
  if (debug_dump_enabled()) {
    const int64_t shape[2] = {T, hp.enc_input_dim};
    dump_host_f32("enc.mel.in", s.features.data(), static_cast<int64_t>(T) * hp.enc_input_dim, shape, 2, "encoder");
  }
  if (transcribe_status st = encode_audio(s, T, kRunTexts, s.encode_us)) return st;

  std::vector<int32_t> ids = prefix;
  ids.insert(ids.end(), static_cast<size_t>(s.n_audio), 0);
  ids.insert(ids.end(), suffix.begin(), suffix.end());
  const auto t_dec = Clock::now();
  speechlm::PromptRun pr;
  pr.audio_word = "n_audio";
  pr.cache_multiple = 256;
  pr.tag = kTag;
  pr.injected_name = "dec.audio_injected";
  pr.logits_name = "dec.logits_raw";
  pr.audio_name = "dec.audio_features";
  speechlm::PrefillSpec tapped;
  tapped.injected_name = pr.injected_name;
  tapped.logits_name = pr.logits_name;
  const DumpTaps dec_taps = speechlm::prefill_taps(tapped, static_cast<int32_t>(m.lm.w.layers.size()), "decoder");
  pr.taps = &dec_taps;
  pr.ids = &ids;
  pr.audio = s.audio.data();
  pr.prefix = static_cast<int>(prefix.size());
  pr.n_audio = s.n_audio;
  pr.limit = speechlm::context_limit(s.n_ctx, hp.max_position_embeddings);
  pr.flash = s.dec_flash;
  pr.prefill_bytes = 64u << 20;
  pr.step_bytes = 32u << 20;
  speechlm::DecodeResult dr;
  if (transcribe_status st =
          speechlm::transcribe_prompt(s, s.compute_ctx, s.sched, m.backends, m.lm, s.kv, pr, hp.eos_id, dr))
    return st;
  s.generated = static_cast<int>(dr.tokens.size());
  if (!dr.tokens.empty() && dr.tokens.back() == hp.eos_id) dr.tokens.pop_back();
  const std::string text = m.tok.decode(dr.tokens);
  s.decode_us = us_since(t_dec);
  const int64_t duration = hp.fe_sample_rate > 0 ? static_cast<int64_t>(n) * 1000 / hp.fe_sample_rate : 0;
  fill_result(m, p, text, duration, s.result);
  s.result.present = 1;
  return speechlm::prompt_run_status(s, dr);
}

transcribe_status run_one(GraniteSession& s, const float* pcm, int32_t n, const transcribe_run_params* p) {
  if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
  return run_body(s, pcm, n, p);
}

BatchResult empty_result(transcribe_status st) {
  BatchResult r;
  r.status = st;
  return r;
}

// Each utterance through the single run. A truncated one keeps its text beside status 18, as
// the single run does.
transcribe_status run_sequential(GraniteSession& s, const float* const* pcm, const int32_t* counts, int32_t n,
                                 const transcribe_run_params* p) {
  for (int32_t i = 0; i < n; ++i) {
    if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
    if (pcm[i] == nullptr || counts[i] <= 0) {
      s.batch_results.push_back(empty_result(TRANSCRIBE_ERR_INVALID_ARGUMENT));
      continue;
    }
    const transcribe_status st = run_body(s, pcm[i], counts[i], p);
    if (st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) s.batch_results.push_back(snapshot_batch_result(&s, st));
    else s.batch_results.push_back(empty_result(st));
  }
  return TRANSCRIBE_OK;
}

transcribe_status run_batched(GraniteSession& s, const float* const* pcm, const int32_t* counts, int32_t n,
                              const transcribe_run_params* p) {
  GraniteModel& m = s.gmodel();
  const HParams& hp = m.hp;
  const size_t N = static_cast<size_t>(n);
  std::vector<int32_t> prefix, suffix;
  if (build_prompt(m, p, prefix, suffix) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_INVALID_ARGUMENT;

  // Features of all utterances at once, one thread each. An utterance that has none keeps
  // the status that says why: no audio (1) or the front end's.
  std::vector<std::vector<float>> feats(N);
  std::vector<int> frames(N, 0);
  std::vector<transcribe_status> status(N, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  auto t0 = Clock::now();
  parallel_for(n, s.n_threads >= 1 ? s.n_threads : resolve_thread_count(8), [&](int i) {
    const size_t k = static_cast<size_t>(i);
    if (pcm[k] == nullptr || counts[k] <= 0) return true;
    status[k] = compute_stacked_mel(*m.frontend, pcm[k], counts[k], 1, feats[k], frames[k], kTag);
    if (status[k] != TRANSCRIBE_OK) frames[k] = 0;
    return true;
  });
  const std::int64_t fe_us = us_since(t0);

  // Encoder and projector per utterance. One that fails keeps the failure's status rather
  // than passing for an empty transcript.
  const int32_t L = speechlm::context_limit(s.n_ctx, hp.max_position_embeddings);
  std::vector<std::vector<int32_t>> ids(N);
  std::vector<std::vector<float>> audio(N);
  std::vector<int32_t> n_audio(N, 0);
  std::vector<uint8_t> active(N, 0);
  std::int64_t enc_us = 0;
  int32_t T = 0, A = 0, n_active = 0;
  for (size_t i = 0; i < N; ++i) {
    if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
    if (frames[i] == 0) continue;
    s.features = std::move(feats[i]);
    std::int64_t us = 0;
    status[i] = encode_audio(s, frames[i], kBatchTexts, us);
    enc_us += us;
    if (status[i] != TRANSCRIBE_OK) continue;
    audio[i] = s.audio;
    n_audio[i] = s.n_audio;
    ids[i] = prefix;
    ids[i].insert(ids[i].end(), static_cast<size_t>(s.n_audio), 0);
    ids[i].insert(ids[i].end(), suffix.begin(), suffix.end());
    const int32_t Tp = static_cast<int32_t>(ids[i].size());
    if (static_cast<int64_t>(Tp) + speechlm::kOutputReserve > L) {
      log_printf(TRANSCRIBE_LOG_ERROR,
                 "granite run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room for "
                 "output within the %d-token context (need %d). Shorten the audio (see "
                 "transcribe_capabilities.max_audio_ms) or split it.",
                 static_cast<int>(i), s.n_audio, Tp - s.n_audio, L, Tp + speechlm::kOutputReserve);
      status[i] = TRANSCRIBE_ERR_INPUT_TOO_LONG;
      continue;
    }
    active[i] = 1;
    ++n_active;
    T = std::max(T, Tp);
    A = std::max(A, s.n_audio);
  }
  if (n_active == 0) {
    for (size_t i = 0; i < N; ++i) s.batch_results.push_back(empty_result(status[i]));
    return TRANSCRIBE_OK;
  }

  const int32_t C = speechlm::pow2_window(static_cast<int64_t>(T) + speechlm::kOutputReserve, L);
  const int n_layers = static_cast<int>(m.lm.w.layers.size());
  if (s.kv_batch.k != nullptr && s.kv_batch.n_seq == n && s.kv_batch.n_ctx == C) {
    ggml_backend_buffer_clear(s.kv_batch.buffer, 0);
  } else {
    s.kv_batch.reset();
    if (!causal_lm::kv_init_batched(s.kv_batch, m.backends.primary, C, hp.dec_n_kv_heads, hp.dec_head_dim, n_layers, n,
                                    s.kv_precision == 1 ? 0 : 1)) {
      log_printf(TRANSCRIBE_LOG_ERROR,
                 "granite run_batch: batched KV cache allocation failed (n_ctx=%d, batch=%d) — out of memory.", C, n);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }

  // Prefill: every prompt padded to T positions; a padded position only ever sees itself and
  // what lies before it, and the steps overwrite its cache row before their mask opens it.
  const family::GraphStep pf{"granite run_batch: prefill compute context allocation failed — out of memory.",
                             "granite run_batch: ggml_backend_sched_new failed",
                             "granite run_batch: batched prefill graph allocation failed — out of memory."};
  if (auto st = family::new_compute_context(s.compute_ctx, 64u << 20, pf)) return st;
  const auto t_prefill = Clock::now();
  BatchedPrefillGraph pg = build_prefill_graph_batched(s.compute_ctx, m, s.kv_batch, T, A, n, s.dec_flash);
  if (pg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (auto st = family::allocate_graph(s.sched, m.backends, pg.graph, pf)) return st;
  const size_t D = static_cast<size_t>(hp.dec_hidden), TN = static_cast<size_t>(T) * N;
  std::vector<int32_t> in_ids(TN, 0), positions(TN), last(N, 0);
  std::vector<float> rows_audio(TN * D, 0.0f), keep(TN, 1.0f);
  std::vector<int64_t> kv_rows(TN);
  for (size_t b = 0; b < N; ++b) {
    for (size_t t = 0; t < static_cast<size_t>(T); ++t) {
      positions[b * T + t] = static_cast<int32_t>(t);
      kv_rows[b * T + t] = static_cast<int64_t>(t);
    }
    if (!active[b]) continue;
    std::copy(ids[b].begin(), ids[b].end(), in_ids.begin() + static_cast<long>(b * T));
    for (size_t k = 0; k < static_cast<size_t>(n_audio[b]); ++k) {
      const size_t at = b * T + prefix.size() + k;
      std::copy(audio[b].begin() + static_cast<long>(k * D), audio[b].begin() + static_cast<long>((k + 1) * D),
                rows_audio.begin() + static_cast<long>(at * D));
      keep[at] = 0.0f;
    }
    last[b] = static_cast<int32_t>(ids[b].size()) - 1;
  }
  const std::vector<ggml_fp16_t> mask = speechlm::causal_mask(T, T, 0);
  ggml_backend_tensor_set(pg.ids, in_ids.data(), 0, ggml_nbytes(pg.ids));
  ggml_backend_tensor_set(pg.audio, rows_audio.data(), 0, ggml_nbytes(pg.audio));
  ggml_backend_tensor_set(pg.keep, keep.data(), 0, ggml_nbytes(pg.keep));
  ggml_backend_tensor_set(pg.positions, positions.data(), 0, ggml_nbytes(pg.positions));
  ggml_backend_tensor_set(pg.mask, mask.data(), 0, ggml_nbytes(pg.mask));
  ggml_backend_tensor_set(pg.rows, kv_rows.data(), 0, ggml_nbytes(pg.rows));
  ggml_backend_tensor_set(pg.last, last.data(), 0, ggml_nbytes(pg.last));
  apply_thread_count(s.sched, s.n_threads);
  if (const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, pg.graph); cs != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_ERROR, "granite run_batch: batched prefill compute failed (%d)", static_cast<int>(cs));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  causal_lm::BatchState state;
  state.active = active;
  state.tokens.assign(N, 0);
  ggml_backend_tensor_get(pg.argmax, state.tokens.data(), 0, N * sizeof(int32_t));
  state.positions.assign(N, 0);
  for (size_t b = 0; b < N; ++b)
    if (active[b]) state.positions[b] = static_cast<int32_t>(ids[b].size());
  const double prefill_ms = static_cast<double>(us_since(t_prefill)) / 1000.0;

  const family::GraphStep sp{"granite run_batch: step compute context allocation failed — out of memory.",
                             "granite run_batch: ggml_backend_sched_new failed",
                             "granite run_batch: batched step graph allocation failed — out of memory."};
  if (auto st = family::new_compute_context(s.compute_ctx, 32u << 20, sp)) return st;
  BatchedStepGraph sg = build_step_graph_batched(s.compute_ctx, m, s.kv_batch, C, n, s.dec_flash);
  if (sg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (auto st = family::allocate_graph(s.sched, m.backends, sg.graph, sp)) return st;
  apply_thread_count(s.sched, s.n_threads);
  causal_lm::BatchIo io{sg.ids, sg.positions, sg.rows, sg.mask, sg.argmax, sg.graph};
  bool aborted = false;
  const causal_lm::AbortHook hook{s.abort_callback, s.abort_user, &aborted};
  std::vector<std::vector<int32_t>> outputs(N);
  std::vector<uint8_t> stopped;
  causal_lm::GenerateStats stats;
  // The first token counts against the output budget, as in the single run.
  const int32_t gst = causal_lm::generate_batched(hook, s.sched, io, n, C, hp.eos_id, speechlm::kMaxNewTokens - 1,
                                                  state, outputs, &stats, &stopped);
  if (aborted) s.aborted = 1;
  if (gst != TRANSCRIBE_OK) return static_cast<transcribe_status>(gst);

  if (env_flag("TRANSCRIBE_PERF_DEBUG")) {
    const double loop_ms = static_cast<double>(stats.elapsed_us) / 1000.0;
    log_printf(TRANSCRIBE_LOG_DEBUG,
               "granite run_batch: n=%d max_n_kv=%d steps=%d max_T_prompt=%d n_audio_max=%d\n  mel=%.1fms "
               "enc+proj=%.1fms (serial x%d)  prefill=%.1fms (batched)  step_loop=%.1fms (%.2fms/step, batched)",
               n, C, stats.evaluations, T, A, static_cast<double>(fe_us) / 1000.0,
               static_cast<double>(enc_us) / 1000.0, n, prefill_ms, loop_ms,
               stats.evaluations > 0 ? loop_ms / stats.evaluations : 0.0);
  }
  const std::int64_t share = std::max<int32_t>(n_active, 1);
  for (size_t b = 0; b < N; ++b) {
    if (!active[b]) {
      s.batch_results.push_back(empty_result(status[b]));
      continue;
    }
    std::vector<int32_t> tokens{state.tokens[b]};
    tokens.insert(tokens.end(), outputs[b].begin(), outputs[b].end());
    const bool truncated = stopped[b] != 0;
    if (tokens.back() == hp.eos_id) tokens.pop_back();
    BatchResult r;
    fill_result(m, p, m.tok.decode(tokens), speechlm::duration_ms(counts[b], hp.fe_sample_rate), r.result);
    r.result.present = 1;
    r.status = truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
    if (truncated) s.truncated = 1;
    r.frontend_us = fe_us / share;
    r.encode_us = enc_us / share;
    r.decode_us = stats.elapsed_us / share;
    s.batch_results.push_back(std::move(r));
  }
  return TRANSCRIBE_OK;
}

}  // namespace

bool diarize_requested(const transcribe_model* m, const transcribe_run_params* p) {
  return m != nullptr && p != nullptr && (m->features & (1ull << TRANSCRIBE_FEATURE_DIARIZATION)) != 0 &&
         p->diarize == TRANSCRIBE_CONTROL_ON;
}

const char* target_language_name(const char* target) {
  if (target == nullptr) return nullptr;
  std::string t(target);
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<std::vector<const char*>, const char*> rows[] = {
      {{"de", "deu", "ger", "german"}, "German"},
      {{"fr", "fra", "fre", "french"}, "French"},
      {{"es", "spa", "spanish"}, "Spanish"},
      {{"pt", "por", "portuguese"}, "Portuguese"},
      {{"ja", "jpn", "japanese"}, "Japanese"},
      {{"it", "ita", "italian"}, "Italian"},
      {{"zh", "zh-cn", "cmn", "mandarin", "chinese"}, "Mandarin"},
      {{"en", "eng", "english"}, "English"}};
  for (const auto& [texts, name] : rows)
    for (const char* x : texts)
      if (t == x) return name;
  return nullptr;
}

transcribe_status build_prompt(const GraniteModel& m, const transcribe_run_params* p, std::vector<int32_t>& prefix,
                               std::vector<int32_t>& suffix) {
  std::string instr;
  if (transcribe_status st = instruction(m, p, instr)) return st;
  prefix.clear();
  suffix.clear();
  std::vector<int32_t> part;
  const RoleTokenIds& r = m.roles;
  const bool chat = m.chat_template.find("<|start_of_role|>") != std::string::npos && r.start_of_role >= 0 &&
                    r.end_of_role >= 0;
  if (!chat) {
    if (int32_t st = m.tok.encode("USER: ", part)) {
      log_printf(TRANSCRIBE_LOG_ERROR, "granite: tokenize(prefix) failed");
      return static_cast<transcribe_status>(st);
    }
    prefix = part;
    if (int32_t st = m.tok.encode(instr + "\n ASSISTANT:", part)) {
      log_printf(TRANSCRIBE_LOG_ERROR, "granite: tokenize(suffix) failed");
      return static_cast<transcribe_status>(st);
    }
    suffix = part;
    return TRANSCRIBE_OK;
  }
  const char* system = m.variant == "granite-speech-4.1-2b-plus"
                           ? "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are Granite, "
                             "developed by IBM. You are a helpful AI assistant"
                           : "You are a helpful assistant. Please ensure responses are professional, accurate, and safe.";
  auto text = [&](std::vector<int32_t>& out, const std::string& t) -> int32_t {
    if (int32_t st = m.tok.encode(t, part)) return st;
    out.insert(out.end(), part.begin(), part.end());
    return 0;
  };
  int32_t st = 0;
  prefix.push_back(r.start_of_role);
  if ((st = text(prefix, "system"))) return static_cast<transcribe_status>(st);
  prefix.push_back(r.end_of_role);
  if ((st = text(prefix, system))) return static_cast<transcribe_status>(st);
  prefix.push_back(r.end_of_text);
  if ((st = text(prefix, "\n"))) return static_cast<transcribe_status>(st);
  prefix.push_back(r.start_of_role);
  if ((st = text(prefix, "user"))) return static_cast<transcribe_status>(st);
  prefix.push_back(r.end_of_role);
  if ((st = text(suffix, instr))) return static_cast<transcribe_status>(st);
  suffix.push_back(r.end_of_text);
  if ((st = text(suffix, "\n"))) return static_cast<transcribe_status>(st);
  suffix.push_back(r.start_of_role);
  if ((st = text(suffix, "assistant"))) return static_cast<transcribe_status>(st);
  suffix.push_back(r.end_of_role);
  return TRANSCRIBE_OK;
}

bool parse_word_timestamps(const std::string& s, int64_t duration, std::string& clean, std::vector<Word>& words,
                           std::vector<Segment>& segments) {
  words.clear();
  segments.clear();
  clean.clear();
  std::string buf;
  int64_t prev_tag = -1, wraps = 0, prev_end = 0;
  auto emit = [&](int64_t end) {
    const std::string t = trim(buf);
    if (!t.empty() && t != "_") {
      Word w;
      w.text = t;
      w.start_ms = prev_end;
      w.end_ms = end;
      words.push_back(std::move(w));
    }
    buf.clear();
  };
  for (size_t i = 0; i < s.size();) {
    if (s.compare(i, 3, "[T:") == 0) {
      size_t j = i + 3;
      while (j < s.size() && white(s[j])) ++j;
      const size_t d0 = j;
      int64_t v = 0;
      bool overflow = false;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) {
        if (v > (std::numeric_limits<int64_t>::max() - 9) / 100000) overflow = true;
        v = v * 10 + (s[j] - '0');
        ++j;
      }
      const bool digits = j > d0 && !overflow;
      while (j < s.size() && white(s[j])) ++j;
      if (digits && j < s.size() && s[j] == ']') {
        if (prev_tag >= 0 && v < prev_tag) ++wraps;
        const int64_t at = v * 10 + wraps * 10000;
        emit(at);
        prev_end = at;
        prev_tag = v;
        i = j + 1;
        continue;
      }
    }
    buf += s[i++];
  }
  emit(std::max(prev_end, duration));
  for (size_t k = 0; k < words.size(); ++k) clean += (k ? " " : "") + words[k].text;
  if (!words.empty()) {
    Segment seg;
    seg.text = clean;
    seg.start_ms = words.front().start_ms;
    seg.end_ms = words.back().end_ms;
    seg.first_word = 0;
    seg.n_words = static_cast<int32_t>(words.size());
    segments.push_back(std::move(seg));
  }
  return !words.empty();
}

bool parse_speaker_turns(const std::string& s, std::vector<Segment>& segments, std::vector<SpeakerSegment>& speakers,
                         std::string& full) {
  struct Turn {
    int32_t speaker;
    std::string text;
  };
  std::vector<Turn> turns{{0, {}}};
  bool found = false;
  static const std::string kTagText = "[Speaker ";
  for (size_t i = 0; i < s.size();) {
    if (s.compare(i, kTagText.size(), kTagText) == 0 && i + kTagText.size() < s.size() &&
        std::isdigit(static_cast<unsigned char>(s[i + kTagText.size()]))) {
      size_t j = i + kTagText.size();
      uint64_t d = 0;
      bool overflow = false;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) {
        d = d * 10 + static_cast<uint64_t>(s[j] - '0');
        if (d > 0xFFFFFFFFull) overflow = true;
        ++j;
      }
      if (!overflow && j < s.size() && s[j] == ']' && d >= 1 && d <= 0x7FFFFFFF) {
        ++j;
        if (j < s.size() && s[j] == ':') ++j;
        if (j < s.size() && s[j] == ' ') ++j;
        turns.push_back({static_cast<int32_t>(d), {}});
        found = true;
        i = j;
        continue;
      }
    }
    turns.back().text += s[i++];
  }
  if (!found) return false;
  segments.clear();
  speakers.clear();
  full.clear();
  for (const Turn& t : turns) {
    const std::string text = trim(t.text);
    if (t.speaker == 0 && text.empty()) continue;
    Segment seg;
    seg.text = text;
    seg.speaker = t.speaker;
    segments.push_back(seg);
    if (!full.empty() && !text.empty()) full += ' ';
    full += text;
    if (t.speaker > 0) speakers.push_back({0, 0, t.speaker, std::nanf("")});
  }
  return true;
}

void fill_result(const GraniteModel& m, const transcribe_run_params* p, const std::string& text, int64_t duration,
                 ResultSet& r) {
  r.raw_text = text;
  if (p != nullptr && p->timestamps == TRANSCRIBE_TIMESTAMPS_WORD) {
    std::string clean;
    const bool any = parse_word_timestamps(text, duration, clean, r.words, r.segments);
    r.full_text = clean;
    if (any) {
      r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_WORD;
      return;
    }
  }
  if (diarize_requested(&m, p) && parse_speaker_turns(text, r.segments, r.speaker_segments, r.full_text)) {
    r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    return;
  }
  r.full_text = text;
  r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  r.segments.clear();
  Segment seg;
  seg.text = text;
  seg.end_ms = duration;
  r.segments.push_back(std::move(seg));
}

transcribe_status validate_run(transcribe_session* session, const transcribe_run_params* p) {
  if (session == nullptr || p == nullptr || session->model == nullptr) return TRANSCRIBE_OK;
  if (!diarize_requested(session->model, p)) return TRANSCRIBE_OK;
  if (p->task != TRANSCRIBE_TASK_TRANSCRIBE) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (p->timestamps >= 2) return TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS;
  return TRANSCRIBE_OK;
}

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n, const transcribe_run_params* p) {
  if (session == nullptr || pcm == nullptr || n < 1 || session->model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<GraniteSession*>(session);
  if (!s.gmodel().frontend) {
    log_printf(TRANSCRIBE_LOG_ERROR, "granite run: model has no MelFrontend");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  return contain("granite run", [&] { return run_one(s, pcm, n, p); });
}

transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* counts, int32_t n,
                            const transcribe_run_params* p) {
  if (session == nullptr || pcm == nullptr || counts == nullptr || n < 1 || session->model == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<GraniteSession*>(session);
  const GraniteModel& m = s.gmodel();
  if (m.backends.backends.empty() || !m.frontend) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  s.batch_results.clear();
  return contain("granite run_batch", [&] {
    debug_dump_init();
    // The batched decoder attends with flash attention only, and a dump is of one utterance.
    if (!s.dec_flash || n == 1 || debug_dump_enabled()) return run_sequential(s, pcm, counts, n, p);
    return run_batched(s, pcm, counts, n, p);
  });
}

}  // namespace transcribe::granite
