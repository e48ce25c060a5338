// Transcribing one buffer with a moonshine model: the encoder over the raw samples, the cross
// keys and values into the session's cache, then greedy decoding from the start token until
// end-of-stream or the position cap, per step (CPU) or through one fixed-window graph (GPU).
#include <chrono>
#include <cmath>
#include <cstdio>

#include "engine/native/core/family_support.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/core/threads.hpp"
#include "engine/native/encdec/moonshine/moonshine.hpp"

namespace transcribe::moonshine {
namespace {

using family::now_us;

#define MS_OOM " — out of memory."

void warn_truncated(int32_t tokens, int32_t R) {
  log_printf(TRANSCRIBE_LOG_WARN,
             "moonshine run: output truncated at %d tokens — decode reached the position cap (%d) before "
             "end-of-stream; the transcript may be incomplete. This model is intended for short utterances. See "
             "transcribe_capabilities.max_audio_ms.",
             tokens, R);
}

transcribe_status encode(MoonshineSession& s, const float* pcm, int32_t n) {
  MoonshineModel& m = s.mmodel();
  const family::GraphStep texts{"moonshine run: compute context allocation failed (encoder)" MS_OOM,
                                "moonshine run: ggml_backend_sched_new failed",
                                "moonshine run: encoder graph allocation failed" MS_OOM};
  if (auto st = family::new_compute_context(s.compute_ctx, 8u << 20, texts)) return st;
  EncoderGraph g = build_encoder_graph(s.compute_ctx, m.w, m.hp, n, s.enc_flash);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!ensure_scheduler(s.sched, m.backends, texts.scheduler_failure)) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (auto st = family::allocate_graph(s.sched, m.backends, g.graph, texts)) return st;
  ggml_backend_tensor_set(g.audio, pcm, 0, static_cast<size_t>(n) * sizeof(float));
  std::vector<int32_t> pos(static_cast<size_t>(g.T));
  for (int32_t i = 0; i < g.T; ++i) pos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
  apply_thread_count(s.sched, s.n_threads);
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine run: encoder compute failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (debug_dump_enabled()) {
    static const char* const kNames[][2] = {{"enc.audio.in", "encoder.audio.in"},
                                            {"enc.conv1.out", "encoder.conv1"},
                                            {"enc.groupnorm.out", "encoder.groupnorm"},
                                            {"enc.conv2.out", "encoder.conv2"},
                                            {"enc.conv3.out", "encoder.conv3"}};
    for (const auto& nm : kNames) dump_tensor(nm[0], ggml_graph_get_tensor(g.graph, nm[0]), nm[1]);
    for (size_t i = 0; i < m.w.enc.size(); ++i) {
      char name[40], label[40];
      std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
      std::snprintf(label, sizeof label, "encoder.block%zu.out", i);
      dump_tensor(name, ggml_graph_get_tensor(g.graph, name), label);
    }
    dump_tensor("enc.final", g.out, "encoder.final");
  }
  s.T_enc = g.T;
  s.encoder_out.resize(static_cast<size_t>(m.hp.dec_d_model) * g.T);
  ggml_backend_tensor_get(g.out, s.encoder_out.data(), 0, s.encoder_out.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

transcribe_status prepare_cache(MoonshineSession& s, const DecoderSpec& spec) {
  MoonshineModel& m = s.mmodel();
  const int32_t type = s.kv_precision == 2 ? 1 : 0;
  if (s.cache.self_k != nullptr && s.cache.cross_len == s.T_enc && s.cache.type == type) {
    s.cache.n_self_k = s.cache.n_self_v = 0;
    s.cache.cross_ready = 0;
  } else {
    kv_cache_free(s.cache);
    const int32_t cap = m.hp.max_position_embeddings < 1 ? 512 : m.hp.max_position_embeddings;
    if (!kv_cache_init(s.cache, m.backends.primary, cap, s.T_enc, m.hp.dec_d_model, m.hp.dec_n_layers, type)) {
      log_printf(TRANSCRIBE_LOG_ERROR, "moonshine run: KV cache allocation failed" MS_OOM);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }
  const family::GraphStep texts{"moonshine run: compute context allocation failed (cross_kv)" MS_OOM,
                                "moonshine run: ggml_backend_sched_new failed",
                                "moonshine run: cross_kv graph allocation failed" MS_OOM};
  if (auto st = family::new_compute_context(s.compute_ctx, 4u << 20, texts)) return st;
  CrossKvGraph g = build_cross_kv_graph(s.compute_ctx, spec, s.cache, s.T_enc);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (auto st = family::allocate_graph(s.sched, m.backends, g.graph, texts)) return st;
  ggml_backend_tensor_set(g.encoder_out, s.encoder_out.data(), 0, s.encoder_out.size() * sizeof(float));
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine run: cross_kv compute failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  s.cache.cross_ready = 1;
  return TRANSCRIBE_OK;
}

transcribe_status per_step(MoonshineSession& s, StepContext& c, int32_t R, int32_t last, std::vector<int32_t>& out) {
  const int32_t eos = s.mmodel().hp.eos_token_id;
  int32_t n_past = 1;
  while (last != eos && n_past < R) {
    if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
    int32_t next = 0;
    if (auto st = decode_step(c, n_past, last, false, n_past == 20 ? "dec.logits_raw.gen20" : nullptr, &next))
      return st;
    ++n_past;
    last = next;
    if (last == eos) break;
    out.push_back(last);
  }
  if (last != eos) {
    s.truncated = 1;
    warn_truncated(static_cast<int32_t>(out.size()), R);
  }
  return TRANSCRIBE_OK;
}

transcribe_status fixed_window(MoonshineSession& s, const DecoderSpec& spec, int32_t R, int32_t last,
                               std::vector<int32_t>& out) {
  MoonshineModel& m = s.mmodel();
  const int32_t eos = m.hp.eos_token_id;
  int32_t n_kv = 64;
  while (n_kv < R) n_kv *= 2;
  n_kv = std::min(n_kv, s.cache.capacity);
  const family::GraphStep texts{"moonshine run: compute context allocation failed (step)" MS_OOM,
                                "moonshine run: ggml_backend_sched_new failed",
                                "moonshine run: step graph allocation failed" MS_OOM};
  if (auto st = family::new_compute_context(s.compute_ctx, 8u << 20, texts)) return st;
  StepGraph g = build_step_graph(s.compute_ctx, spec, s.cache, n_kv, s.T_enc, s.dec_flash);
  if (g.graph == nullptr || g.argmax == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine run: build_step_graph failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (auto st = family::allocate_graph(s.sched, m.backends, g.graph, texts)) return st;
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
  mask[0] = ggml_fp32_to_fp16(0.0f);
  int32_t n_past = 1;
  bool stopped_early = false;
  while (last != eos && n_past < R) {
    if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
    if (n_past >= n_kv) {
      log_printf(TRANSCRIBE_LOG_INFO, "moonshine run: hit max_n_kv=%d at n_past=%d", n_kv, n_past);
      stopped_early = true;
      break;
    }
    const int64_t row = n_past;
    ggml_backend_tensor_set(g.token_id, &last, 0, sizeof last);
    ggml_backend_tensor_set(g.pos_id, &n_past, 0, sizeof n_past);
    ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
    mask[static_cast<size_t>(n_past)] = ggml_fp32_to_fp16(0.0f);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
      log_printf(TRANSCRIBE_LOG_ERROR, "moonshine run: step compute failed (n_past=%d)", n_past);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ++n_past;
    s.cache.n_self_k = s.cache.n_self_v = n_past;
    ggml_backend_tensor_get(g.argmax, &last, 0, sizeof last);
    if (last == eos) break;
    out.push_back(last);
  }
  if (last != eos || stopped_early) {
    s.truncated = 1;
    warn_truncated(static_cast<int32_t>(out.size()), R);
  }
  return TRANSCRIBE_OK;
}

transcribe_status run_buffer(MoonshineSession& s, const float* pcm, int32_t n) {
  MoonshineModel& m = s.mmodel();
  if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
  debug_dump_init();
  reset_result_set(&s);
  s.frontend_us = s.encode_us = s.decode_us = 0;
  const std::int64_t t0 = now_us();
  if (auto st = encode(s, pcm, n)) return st;
  const DecoderSpec spec = decoder_spec(m.hp, m.w);
  if (auto st = prepare_cache(s, spec)) return st;
  s.encode_us = now_us() - t0;
  const std::int64_t t1 = now_us();
  const int32_t R = m.hp.max_position_embeddings;
  const int all_threads = apply_thread_count(nullptr, s.n_threads);
  StepThreads threads(std::min(all_threads, kMaxStepThreads));
  RestoreThreads restore{s.sched, all_threads};
  StepContext c{s.compute_ctx, s.sched, m.backends, spec, s.cache, s.T_enc, s.dec_flash, true, "moonshine run", &threads};
  std::vector<int32_t> out;
  int32_t first = 0;
  if (auto st = decode_step(c, 0, m.hp.decoder_start_token_id, true, nullptr, &first)) return st;
  if (first != m.hp.eos_token_id) out.push_back(first);
  const bool cpu_like = m.backends.primary_kind == kBackendUnknown || m.backends.primary_kind == kBackendCpu ||
                        m.backends.primary_kind == kBackendAccel;
  const bool step_path = debug_dump_enabled() || (cpu_like && !s.fixed_window);
  transcribe_status st = TRANSCRIBE_OK;
  if (first != m.hp.eos_token_id) st = step_path ? per_step(s, c, R, first, out) : fixed_window(s, spec, R, first, out);
  s.decode_us = now_us() - t1;
  if (st) return st;
  if (!out.empty()) {
    ResultSet& r = s.result;
    r.raw_text = m.tok.decode(out);
    r.full_text = !r.raw_text.empty() && r.raw_text[0] == ' ' ? r.raw_text.substr(1) : r.raw_text;
    Segment seg;
    seg.text = r.full_text;
    r.segments.push_back(std::move(seg));
    r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    r.present = 1;
  }
  return s.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n, const transcribe_run_params*) {
  if (session == nullptr || pcm == nullptr || n < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<MoonshineSession*>(session);
  if (s.mmodel().backends.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const transcribe_status st = run_buffer(s, pcm, n);
  if (st != TRANSCRIBE_OK && st != TRANSCRIBE_ERR_OUTPUT_TRUNCATED) reset_result_set(&s);
  return st;
}

}  // namespace transcribe::moonshine
