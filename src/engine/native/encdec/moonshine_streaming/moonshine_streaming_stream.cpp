// The moonshine_streaming live stream. Fed audio is cut into encoder frames as soon as enough
// right context exists (the sliding windows make a slice with context encode like the whole
// recording); new frames are adapted and their cross keys and values projected once and kept
// on the host; every decode interval the whole committed audio is decoded again from the start
// token, and the tokens on which the last N hypotheses agree are committed.
//
// The adapter's position table bounds a stream: a flush that would reach past its last row
// fails the feed (or the finalize) with status 17 and the stream is over.
#include <cmath>

#include "engine/native/core/family_support.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/core/records.hpp"
#include "engine/native/encdec/moonshine_streaming/moonshine_streaming.hpp"

namespace transcribe::moonshine_streaming {
namespace {

using family::now_us;

#define MSS_OOM " — out of memory."

MoonshineStreamingSession& of(transcribe_session* s) { return *static_cast<MoonshineStreamingSession*>(s); }

transcribe_status check_stream_params(MoonshineStreamingSession& s, const transcribe_stream_params* p,
                                      int32_t* interval_ms) {
  if (s.mmodel().backends.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *interval_ms = -1;
  if (p == nullptr || p->ext == nullptr) return TRANSCRIBE_OK;
  if (auto st = transcribe_ext_check(p->ext, TRANSCRIBE_EXT_MSST, 24)) return st;
  const auto* ext = static_cast<const transcribe_moonshine_streaming_stream_ext*>(p->ext);
  if (ext->decode_interval_ms <= -2) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *interval_ms = ext->decode_interval_ms;
  return TRANSCRIBE_OK;
}

// Projects n new adapted frames into every layer's host keys and values.
transcribe_status cross_kv_proj(MoonshineStreamingSession& s, const float* frames, int32_t n) {
  MoonshineStreamingModel& m = s.mmodel();
  if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
  if (n < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int32_t Ld = m.hp.dec_n_layers;
  if (s.host_k.size() != static_cast<size_t>(Ld) || s.host_v.size() != static_cast<size_t>(Ld)) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "moonshine_streaming cross_kv_proj: per-layer buffer size mismatch (got K=%zu V=%zu, expected %d)",
               s.host_k.size(), s.host_v.size(), Ld);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const std::int64_t t0 = now_us();
  const family::GraphStep texts{"moonshine_streaming cross_kv_proj: compute context allocation failed" MSS_OOM,
                                "moonshine_streaming: ggml_backend_sched_new failed",
                                "moonshine_streaming cross_kv_proj: graph allocation failed" MSS_OOM};
  if (auto st = family::new_compute_context(s.compute_ctx, 8u << 20, texts)) return st;
  CrossProjGraph g = build_cross_kv_proj_graph(s.compute_ctx, m.decoder, n);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (auto st = family::allocate_graph(s.sched, m.backends, g.graph, texts)) return st;
  const size_t count = static_cast<size_t>(m.hp.dec_d_model) * n;
  ggml_backend_tensor_set(g.in, frames, 0, count * sizeof(float));
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_proj: compute failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  for (int32_t j = 0; j < Ld; ++j) {
    for (auto [t, host] : {std::pair{g.k[static_cast<size_t>(j)], &s.host_k[static_cast<size_t>(j)]},
                           std::pair{g.v[static_cast<size_t>(j)], &s.host_v[static_cast<size_t>(j)]}}) {
      const size_t at = host->size();
      host->resize(at + count);
      ggml_backend_tensor_get(t, host->data() + at, 0, count * sizeof(float));
    }
  }
  s.decode_us += now_us() - t0;
  return TRANSCRIBE_OK;
}

// Encodes frames [a, b) (with up to 4 frames of history before a) and commits c..d-1.
transcribe_status flush(MoonshineStreamingSession& s, int32_t a, int32_t b, int32_t c, int32_t d) {
  MoonshineStreamingModel& m = s.mmodel();
  const int32_t margin = std::min(a, s.margin);
  if (!(c < d && a >= 0 && a <= c && b >= d)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t spf = s.spf;
  const int64_t start = static_cast<int64_t>(a - margin) * spf;
  if (start < s.trimmed) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "moonshine_streaming flush: slice underruns trimmed PCM (slice_start_abs=%lld, pcm_start=%lld)",
               static_cast<long long>(start), static_cast<long long>(s.trimmed));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int64_t end = static_cast<int64_t>(b) * spf;
  if (end > s.trimmed + static_cast<int64_t>(s.audio.size())) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t len = end - start;
  if (len <= 0 || len % m.hp.frame_len != 0 || len > INT32_MAX) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The frames to commit must have rows in the position table; checked before the encoder runs.
  if (d > m.hp.max_position_embeddings) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "moonshine_streaming stream: audio reaches encoder frame %d but the position table has %d rows "
               "(%lld ms of audio); the stream is refused past that point. See transcribe_capabilities.max_audio_ms.",
               d, m.hp.max_position_embeddings,
               static_cast<long long>(m.hp.max_position_embeddings) * m.hp.samples_per_frame() / 16);
    return TRANSCRIBE_ERR_INPUT_TOO_LONG;
  }
  std::vector<float> enc;
  int32_t T = 0;
  if (auto st = encode_window(s, s.audio.data() + (start - s.trimmed), static_cast<int32_t>(len), false, enc, T))
    return st;
  if (T != b - a + margin) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine_streaming flush: slice T_enc mismatch (got %d, expected %d)", T,
               b - a + margin);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const size_t E = static_cast<size_t>(m.hp.enc_d_model);
  std::vector<float> adapted;
  if (auto st = run_adapter(s, enc.data() + static_cast<size_t>(c - a + margin) * E, d - c, c, false, adapted))
    return st;
  if (adapted.size() != static_cast<size_t>(m.hp.dec_d_model) * (d - c)) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (auto st = cross_kv_proj(s, adapted.data(), d - c)) return st;
  s.stream_adapted.insert(s.stream_adapted.end(), adapted.begin(), adapted.end());
  s.E = d;
  return TRANSCRIBE_OK;
}

void clear_result(MoonshineStreamingSession& s) {
  ResultSet& r = s.result;
  r.tokens.clear();
  r.words.clear();
  r.segments.clear();
  r.full_text.clear();
  r.raw_text.clear();
  r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  r.present = 0;
}

void fill_update(MoonshineStreamingSession& s, transcribe_stream_update* u, bool changed) {
  if (u == nullptr) return;
  u->changed = changed ? 1 : 0;
  u->revision = s.stream.revision;
  u->audio_ms = s.stream.audio_fed_us / 1000;
  u->committed_audio_ms = s.stream.audio_committed_us / 1000;
  u->pending_audio_ms = u->audio_ms - u->committed_audio_ms;
}

}  // namespace

transcribe_status commit_and_decode(MoonshineStreamingSession& s, bool final) {
  MoonshineStreamingModel& m = s.mmodel();
  const int32_t T = s.E;
  if (T <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  clear_result(s);
  if (auto st = ensure_kv_cache(s, T)) return st;
  if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
  const int32_t Ld = m.hp.dec_n_layers;
  if (s.host_k.size() != static_cast<size_t>(Ld) || s.host_v.size() != static_cast<size_t>(Ld))
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const size_t want = static_cast<size_t>(T) * m.hp.dec_d_model;
  for (int32_t j = 0; j < Ld; ++j)
    if (s.host_k[static_cast<size_t>(j)].size() != want || s.host_v[static_cast<size_t>(j)].size() != want) {
      log_printf(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_commit: layer %d size mismatch (K=%zu V=%zu, expected %zu)",
                 j, s.host_k[static_cast<size_t>(j)].size(), s.host_v[static_cast<size_t>(j)].size(), want);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
  const std::int64_t t0 = now_us();
  const family::GraphStep texts{"moonshine_streaming cross_kv_commit: compute context allocation failed" MSS_OOM,
                                "moonshine_streaming: ggml_backend_sched_new failed",
                                "moonshine_streaming cross_kv_commit: graph allocation failed" MSS_OOM};
  if (auto st = family::new_compute_context(s.compute_ctx, 8u << 20, texts)) return st;
  CrossProjGraph g = build_cross_kv_commit_graph(s.compute_ctx, m.decoder, s.cache, T);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (auto st = family::allocate_graph(s.sched, m.backends, g.graph, texts)) return st;
  for (int32_t j = 0; j < Ld; ++j) {
    ggml_backend_tensor_set(g.k[static_cast<size_t>(j)], s.host_k[static_cast<size_t>(j)].data(), 0, want * sizeof(float));
    ggml_backend_tensor_set(g.v[static_cast<size_t>(j)], s.host_v[static_cast<size_t>(j)].data(), 0, want * sizeof(float));
  }
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_commit: compute failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  s.cache.cross_ready = 1;
  s.decode_us += now_us() - t0;
  if (auto st = greedy_decode(s, T, final)) return st;
  s.H = T;
  s.cross_T = T;
  return TRANSCRIBE_OK;
}

int32_t committed_token_count(MoonshineStreamingSession& s, const std::vector<int32_t>& tokens) {
  const int32_t N = s.stream.agreement == 0 ? 3 : s.stream.agreement;
  if (N == 1) return static_cast<int32_t>(tokens.size());
  s.hypotheses.push_back(tokens);
  while (s.hypotheses.size() > static_cast<size_t>(N)) s.hypotheses.pop_front();
  if (s.hypotheses.size() < static_cast<size_t>(N)) return 0;
  const auto& oldest = s.hypotheses.front();
  size_t n = oldest.size();
  for (const auto& h : s.hypotheses) {
    size_t k = 0;
    while (k < n && k < h.size() && h[k] == oldest[k]) ++k;
    n = k;
  }
  return static_cast<int32_t>(n);
}

transcribe_status stream_prepare(transcribe_session* session, const transcribe_run_params*,
                                 const transcribe_stream_params* stream) {
  int32_t interval = 0;
  return check_stream_params(of(session), stream, &interval);
}

transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params* run,
                               const transcribe_stream_params* stream) {
  auto& s = of(session);
  int32_t interval_ms = -1;
  if (auto st = check_stream_params(s, stream, &interval_ms)) return st;
  MoonshineStreamingModel& m = s.mmodel();
  debug_dump_init();
  s.audio.clear();
  s.trimmed = 0;
  s.stream_adapted.clear();
  s.host_k.assign(static_cast<size_t>(m.hp.dec_n_layers), {});
  s.host_v.assign(static_cast<size_t>(m.hp.dec_n_layers), {});
  s.E = s.H = 0;
  s.hypotheses.clear();
  int64_t left = 0, right = 0;
  for (size_t k = 0; k + 1 < m.hp.sliding_windows.size(); k += 2) {
    left += std::max(m.hp.sliding_windows[k], 1) - 1;
    right += std::max(m.hp.sliding_windows[k + 1], 1) - 1;
  }
  // A damaged window only delays commits; the sums are kept in range.
  s.left_context = static_cast<int32_t>(std::min<int64_t>(left, 1 << 24));
  s.right_context = static_cast<int32_t>(std::min<int64_t>(right, 1 << 24));
  s.margin = 4;
  s.spf = m.hp.samples_per_frame();
  const int64_t ms = interval_ms == -1 ? 240 : interval_ms;
  const int64_t per = static_cast<int64_t>(s.spf) * 1000;
  s.interval_frames = static_cast<int32_t>(std::max<int64_t>(1, (ms * 16000 + per - 1) / per));
  transcribe_run_params_init(&s.run_copy);
  if (run != nullptr) s.run_copy = read_in(run, s.run_copy);
  s.cache.n_self_k = s.cache.n_self_v = 0;
  s.cache.cross_ready = 0;
  s.frontend_us = s.encode_us = s.decode_us = 0;
  return TRANSCRIBE_OK;
}

transcribe_status stream_feed(transcribe_session* session, const float* pcm, int32_t n, transcribe_stream_update* u) {
  auto& s = of(session);
  if (s.mmodel().backends.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
  s.audio.insert(s.audio.end(), pcm, pcm + n);
  s.stream.audio_fed_us += static_cast<int64_t>(n) * 1000000 / 16000;
  const int64_t B64 = (s.trimmed + static_cast<int64_t>(s.audio.size())) / s.spf;
  const auto B = static_cast<int32_t>(std::min<int64_t>(B64, INT32_MAX));
  bool changed = false;
  if (s.E < B - s.right_context) {
    if (auto st = flush(s, std::max(s.E - s.left_context, 0), B, s.E, B - s.right_context)) return st;
    s.stream.audio_committed_us = static_cast<int64_t>(s.spf) * 1000000 * s.E / 16000;
    const int64_t drop = static_cast<int64_t>(std::max(s.E - s.left_context - 4, 0)) * s.spf;
    if (s.trimmed < drop) {
      const int64_t k = std::min<int64_t>(drop - s.trimmed, static_cast<int64_t>(s.audio.size()));
      s.audio.erase(s.audio.begin(), s.audio.begin() + static_cast<std::ptrdiff_t>(k));
      s.trimmed += k;
    }
  }
  if (s.E > s.H && s.E - s.H >= s.interval_frames) {
    const std::string before = s.result.full_text;
    if (auto st = commit_and_decode(s, false)) return st;
    const int32_t c = committed_token_count(s, s.tokens);
    s.stream.final_tokens = std::max(s.stream.final_tokens, c);
    if (s.result.full_text != before) {
      ++s.stream.revision;
      changed = true;
    }
  }
  fill_update(s, u, changed);
  return TRANSCRIBE_OK;
}

transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* u) {
  auto& s = of(session);
  MoonshineStreamingModel& m = s.mmodel();
  if (m.backends.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto failed = [&](transcribe_status st) {
    fill_update(s, u, s.result.present != 0);
    return st;
  };
  if (!s.audio.empty() || s.trimmed > 0) {
    // Padded to a whole encoder frame, not only to a whole input frame, so that the tail is
    // transcribed as a whole-buffer run of the same audio transcribes it.
    const int64_t L = s.spf;
    const int64_t total = s.trimmed + static_cast<int64_t>(s.audio.size());
    s.audio.resize(s.audio.size() + static_cast<size_t>((L - total % L) % L), 0.0f);
    const auto F = static_cast<int32_t>(
        std::min<int64_t>((s.trimmed + static_cast<int64_t>(s.audio.size())) / s.spf, INT32_MAX));
    if (s.E < F)
      if (auto st = flush(s, std::max(s.E - s.left_context, 0), F, s.E, F)) return failed(st);
    if (s.E > 0) {
      if (s.H < s.E || !s.result.present)
        if (auto st = commit_and_decode(s, true)) return failed(st);
      s.stream.audio_committed_us = s.stream.audio_fed_us;
      s.stream.final_tokens = static_cast<int32_t>(s.result.tokens.size());
      s.stream.final_words = static_cast<int32_t>(s.result.words.size());
      s.stream.final_segments = static_cast<int32_t>(s.result.segments.size());
      s.hypotheses.clear();
      ++s.stream.revision;
      fill_update(s, u, s.result.present != 0);
      return TRANSCRIBE_OK;
    }
  }
  s.stream.audio_committed_us = s.stream.audio_fed_us;
  ++s.stream.revision;
  fill_update(s, u, false);
  return TRANSCRIBE_OK;
}

void stream_reset(transcribe_session* session) {
  auto& s = of(session);
  s.audio.clear();
  s.trimmed = 0;
  s.stream_adapted.clear();
  for (auto& k : s.host_k) k.clear();
  for (auto& v : s.host_v) v.clear();
  s.E = s.H = 0;
  s.hypotheses.clear();
}

}  // namespace transcribe::moonshine_streaming
