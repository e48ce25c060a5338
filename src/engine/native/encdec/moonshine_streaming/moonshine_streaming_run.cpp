// The moonshine_streaming session outside live streams: encoding a whole number of frames,
// the adapter (bounded by its position table), the cache, greedy decoding with a token budget
// of 6.5 tokens per second plus 24, and the whole-buffer run built from them.
#include <cstdio>

#include "engine/native/core/family_support.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/core/threads.hpp"
#include "engine/native/encdec/moonshine_streaming/moonshine_streaming.hpp"

namespace transcribe::moonshine_streaming {

using family::now_us;

#define MSS_OOM " — out of memory."

transcribe_status encode_window(MoonshineStreamingSession& s, const float* pcm, int32_t n, bool dump,
                                std::vector<float>& out, int32_t& T) {
  MoonshineStreamingModel& m = s.mmodel();
  const int32_t L = m.hp.frame_len;
  if (n < 1 || L < 1 || n % L != 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine_streaming encode_window: invalid n_samples=%d (frame_len=%d)", n, L);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const std::int64_t t0 = now_us();
  const family::GraphStep texts{"moonshine_streaming encode_window: compute context allocation failed" MSS_OOM,
                                "moonshine_streaming: ggml_backend_sched_new failed",
                                "moonshine_streaming encode_window: encoder graph allocation failed" MSS_OOM};
  if (auto st = family::new_compute_context(s.compute_ctx, 16u << 20, texts)) return st;
  std::vector<ggml_tensor*> masks;
  moonshine::EncoderGraph g = build_encoder_graph(s.compute_ctx, m.w, m.hp, n, s.enc_flash, &masks);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!ensure_scheduler(s.sched, m.backends, texts.scheduler_failure)) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (auto st = family::allocate_graph(s.sched, m.backends, g.graph, texts)) return st;
  ggml_backend_tensor_set(g.audio, pcm, 0, static_cast<size_t>(n) * sizeof(float));
  std::vector<float> mask(static_cast<size_t>(g.T) * g.T);
  for (size_t k = 0; k < masks.size(); ++k) {
    fill_window_mask(g.T, m.hp.sliding_windows[2 * k], m.hp.sliding_windows[2 * k + 1], mask.data());
    ggml_backend_tensor_set(masks[k], mask.data(), 0, mask.size() * sizeof(float));
  }
  apply_thread_count(s.sched, s.n_threads);
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine_streaming encode_window: encoder compute failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (dump && debug_dump_enabled()) {
    static const char* const kNames[][2] = {{"enc.audio.in", "encoder.audio.in"},
                                            {"enc.embedder.cmvn.out", "encoder.embedder.cmvn"},
                                            {"enc.embedder.comp.out", "encoder.embedder.comp"},
                                            {"enc.embedder.linear.out", "encoder.embedder.linear"},
                                            {"enc.embedder.conv1.out", "encoder.embedder.conv1"},
                                            {"enc.embedder.conv2.out", "encoder.embedder.conv2"}};
    for (const auto& nm : kNames) dump_tensor(nm[0], ggml_graph_get_tensor(g.graph, nm[0]), nm[1]);
    for (int32_t k : named_blocks(m.hp.enc_n_layers)) {
      char name[40], label[40];
      std::snprintf(name, sizeof name, "enc.block.%d.out", k);
      std::snprintf(label, sizeof label, "encoder.block%d.out", k);
      dump_tensor(name, ggml_graph_get_tensor(g.graph, name), label);
    }
    dump_tensor("enc.final", g.out, "encoder.final");
  }
  T = g.T;
  out.resize(static_cast<size_t>(m.hp.enc_d_model) * g.T);
  ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
  s.encode_us += now_us() - t0;
  return TRANSCRIBE_OK;
}

transcribe_status run_adapter(MoonshineStreamingSession& s, const float* frames, int32_t T, int32_t first, bool dump,
                              std::vector<float>& out) {
  MoonshineStreamingModel& m = s.mmodel();
  if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
  if (T < 1 || first < 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int32_t P = m.hp.max_position_embeddings;
  if (static_cast<int64_t>(first) + T > P) {
    // Each frame reads its row of the position table; there is none past the last.
    log_printf(TRANSCRIBE_LOG_ERROR,
               "moonshine_streaming adapter: audio reaches encoder frame %lld but the position table has %d rows "
               "(%lld ms of audio); transcribe shorter audio. See transcribe_capabilities.max_audio_ms.",
               static_cast<long long>(first) + T, P,
               static_cast<long long>(P) * m.hp.samples_per_frame() / 16);
    return TRANSCRIBE_ERR_INPUT_TOO_LONG;
  }
  const std::int64_t t0 = now_us();
  const family::GraphStep texts{"moonshine_streaming adapter: compute context allocation failed" MSS_OOM,
                                "moonshine_streaming: ggml_backend_sched_new failed",
                                "moonshine_streaming adapter: graph allocation failed" MSS_OOM};
  if (auto st = family::new_compute_context(s.compute_ctx, 4u << 20, texts)) return st;
  AdapterGraph g = build_adapter_graph(s.compute_ctx, m.w, m.hp, T);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (auto st = family::allocate_graph(s.sched, m.backends, g.graph, texts)) return st;
  ggml_backend_tensor_set(g.encoder_in, frames, 0, static_cast<size_t>(m.hp.enc_d_model) * T * sizeof(float));
  std::vector<int32_t> pos(static_cast<size_t>(T));
  for (int32_t i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = first + i;
  ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine_streaming adapter: compute failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (dump && debug_dump_enabled()) {
    dump_tensor("adapter.pos_emb", g.pos_emb, "adapter.pos_emb");
    dump_tensor("adapter.out", g.out, "adapter.out");
  }
  out.resize(static_cast<size_t>(m.hp.dec_d_model) * T);
  ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
  s.decode_us += now_us() - t0;
  return TRANSCRIBE_OK;
}

transcribe_status ensure_kv_cache(MoonshineStreamingSession& s, int32_t T) {
  MoonshineStreamingModel& m = s.mmodel();
  const int32_t type = s.kv_precision == 2 ? 1 : 0;
  if (s.cache.self_k != nullptr && s.cache.cross_len == T && s.cache.type == type) {
    s.cache.n_self_k = s.cache.n_self_v = 0;
    s.cache.cross_ready = 0;
    return TRANSCRIBE_OK;
  }
  moonshine::kv_cache_free(s.cache);
  const int32_t cap = m.hp.max_position_embeddings < 1 ? 512 : m.hp.max_position_embeddings;
  if (!moonshine::kv_cache_init(s.cache, m.backends.primary, cap, T, m.hp.dec_d_model, m.hp.dec_n_layers, type,
                                "moonshine_streaming")) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine_streaming: KV cache allocation failed" MSS_OOM);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  return TRANSCRIBE_OK;
}

transcribe_status greedy_decode(MoonshineStreamingSession& s, int32_t T, bool dump) {
  MoonshineStreamingModel& m = s.mmodel();
  if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
  if (!s.cache.cross_ready) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const std::int64_t t0 = now_us();
  const int32_t P = m.hp.max_position_embeddings;
  int64_t g = static_cast<int64_t>(T) * m.hp.frame_len * 13 / 8000 + 24;
  if (g < 1 || (P >= 1 && g >= P)) g = P;
  const auto budget = static_cast<int32_t>(g);
  const int all_threads = apply_thread_count(nullptr, s.n_threads);
  StepThreads threads(std::min(all_threads, moonshine::kMaxStepThreads));
  RestoreThreads restore{s.sched, all_threads};
  moonshine::StepContext c{s.compute_ctx, s.sched, m.backends, m.decoder, s.cache, T, s.dec_flash, dump,
                           "moonshine_streaming decode", &threads};
  const int32_t eos = m.hp.eos_token_id;
  std::vector<int32_t> out;
  int32_t last = 0;
  // With dumps the first step takes the host argmax of the log-probabilities, as in moonshine.
  if (auto st = moonshine::decode_step(c, 0, m.hp.decoder_start_token_id, dump, nullptr, &last)) return st;
  if (last != eos) out.push_back(last);
  int32_t n_past = 1;
  while (last != eos && n_past < budget) {
    if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
    if (auto st = moonshine::decode_step(c, n_past, last, false, n_past == 20 ? "dec.logits_raw.gen20" : nullptr, &last))
      return st;
    ++n_past;
    if (last == eos) break;
    out.push_back(last);
  }
  if (last != eos) {
    s.truncated = 1;
    log_printf(TRANSCRIBE_LOG_WARN,
               "moonshine run: output truncated at %d tokens — decode reached the %s (%d) before end-of-stream; the "
               "transcript may be incomplete. See transcribe_capabilities.max_audio_ms.",
               static_cast<int32_t>(out.size()), budget == P ? "position cap" : "generation budget", budget);
  }
  s.decode_us += now_us() - t0;
  s.tokens = out;
  if (!out.empty()) {
    ResultSet& r = s.result;
    r.raw_text = m.tok.decode(out);
    r.full_text = !r.raw_text.empty() && r.raw_text[0] == ' ' ? r.raw_text.substr(1) : r.raw_text;
    for (int32_t id : out) {
      Token tk;
      tk.id = id;
      tk.text = m.tok.decode(&id, 1);
      tk.word = -1;
      r.tokens.push_back(std::move(tk));
    }
    Segment seg;
    seg.text = r.full_text;
    seg.n_tokens = static_cast<int32_t>(out.size());
    r.segments.push_back(std::move(seg));
    r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    r.present = 1;
  }
  return TRANSCRIBE_OK;
}

namespace {

transcribe_status run_buffer(MoonshineStreamingSession& s, const float* pcm, int32_t n) {
  MoonshineStreamingModel& m = s.mmodel();
  reset_result_set(&s);
  if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
  debug_dump_init();
  s.frontend_us = s.encode_us = s.decode_us = 0;
  const int32_t L = m.hp.frame_len;
  const int64_t padded = (static_cast<int64_t>(n) + L - 1) / L * L;
  // Refused before any work when the encoder frames would pass the position table.
  const int64_t T_need = MoonshineStreamingHparams::encoder_frames(static_cast<int32_t>(padded / L));
  if (padded > INT32_MAX || T_need > m.hp.max_position_embeddings) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "moonshine_streaming run: %d samples make %lld encoder frames but the position table has %d rows "
               "(%lld ms of audio); transcribe shorter audio. See transcribe_capabilities.max_audio_ms.",
               n, static_cast<long long>(T_need), m.hp.max_position_embeddings,
               static_cast<long long>(m.hp.max_position_embeddings) * m.hp.samples_per_frame() / 16);
    return TRANSCRIBE_ERR_INPUT_TOO_LONG;
  }
  std::vector<float> buf(pcm, pcm + n);
  buf.resize(static_cast<size_t>(padded), 0.0f);
  int32_t T = 0;
  if (auto st = encode_window(s, buf.data(), static_cast<int32_t>(padded), true, s.frames, T)) return st;
  if (T < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (auto st = run_adapter(s, s.frames.data(), T, 0, true, s.adapted)) return st;
  s.cross_T = T;
  if (auto st = ensure_kv_cache(s, T)) return st;
  if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
  const std::int64_t t0 = now_us();
  const family::GraphStep texts{"moonshine_streaming decode: compute context allocation failed (cross_kv)" MSS_OOM,
                                "moonshine_streaming: ggml_backend_sched_new failed",
                                "moonshine_streaming decode: cross_kv graph allocation failed" MSS_OOM};
  if (auto st = family::new_compute_context(s.compute_ctx, 4u << 20, texts)) return st;
  moonshine::CrossKvGraph g =
      moonshine::build_cross_kv_graph(s.compute_ctx, m.decoder, s.cache, T, "dec.encoder_in_adapted");
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (auto st = family::allocate_graph(s.sched, m.backends, g.graph, texts)) return st;
  ggml_backend_tensor_set(g.encoder_out, s.adapted.data(), 0, s.adapted.size() * sizeof(float));
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine_streaming decode: cross_kv compute failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  s.cache.cross_ready = 1;
  s.decode_us += now_us() - t0;
  if (auto st = greedy_decode(s, T, true)) return st;
  return s.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n, const transcribe_run_params*) {
  if (session == nullptr || pcm == nullptr || n < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<MoonshineStreamingSession*>(session);
  if (s.mmodel().backends.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const transcribe_status st = run_buffer(s, pcm, n);
  if (st != TRANSCRIBE_OK && st != TRANSCRIBE_ERR_OUTPUT_TRUNCATED) reset_result_set(&s);
  return st;
}

}  // namespace transcribe::moonshine_streaming
