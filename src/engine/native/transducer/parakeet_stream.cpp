// Streaming for RNN-T heads. Cache-aware: each chunk is encoded once with per-layer caches
// of keys, values and convolution state; the sample buffer is trimmed behind the next window.
// Buffered: every chunk is encoded again inside a window of left and right context audio and
// only the chunk's own frames are decoded. Decoded tokens are final in both styles.
#include <algorithm>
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
#include "engine/native/transducer/parakeet_stream.hpp"
#include "engine/native/support/engine_log.hpp"
#include "engine/native/transducer/result_builder.hpp"

namespace transcribe::parakeet {

namespace {

using Clock = std::chrono::steady_clock;
std::int64_t us_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
}

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

ParakeetSession& S(transcribe_session* s) { return *static_cast<ParakeetSession*>(s); }

// Inputs the graph does not read (a speaker mask without a background kernel) get no buffer.
void upload(ggml_tensor* t, const std::vector<float>& v) {
  if (t != nullptr && t->buffer != nullptr) ggml_backend_tensor_set(t, v.data(), 0, std::min(ggml_nbytes(t), v.size() * sizeof(float)));
}

transcribe_status validate_cache_aware(const ParakeetHparams& hp, const transcribe_stream_params* sp, int& L, int& R) {
  L = hp.att_context_left;
  R = hp.att_context_right;
  const void* ext = sp != nullptr ? sp->ext : nullptr;
  if (ext == nullptr) return TRANSCRIBE_OK;
  if (transcribe_status st = transcribe_ext_check(ext, kTagPKST, 24)) return st;
  const auto* e = static_cast<const transcribe_parakeet_stream_ext*>(ext);
  if (e->att_context_right < -1) {
    log_printf(log_error,
         "parakeet: att_context_right=%d is invalid; use -1 for the model default or >=0 to pick an entry from the "
         "model's training menu",
         e->att_context_right);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (e->att_context_right == -1) return TRANSCRIBE_OK;
  for (const auto& [l, r] : hp.att_context_choices) {
    if (r == e->att_context_right) {
      L = l;
      R = r;
      return TRANSCRIBE_OK;
    }
  }
  std::string list;
  for (const auto& c : hp.att_context_choices) list += std::to_string(c.second) + " ";
  log_printf(log_error, "parakeet: requested att_context_right=%d not in model's training menu; available: %s",
       e->att_context_right, list.c_str());
  return TRANSCRIBE_ERR_INVALID_ARGUMENT;
}

int frame_ms(const ParakeetHparams& hp) {
  const int sr = hp.frontend.sample_rate < 2 ? 1 : hp.frontend.sample_rate;
  return std::max(1, hp.subsampling_factor * hp.frontend.hop_length * 1000 / sr);
}

transcribe_status validate_buffered(const ParakeetHparams& hp, const transcribe_stream_params* sp, int& L, int& C,
                                    int& R) {
  auto max_of = [](const std::vector<std::int32_t>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); };
  L = max_of(hp.att_chunk_left_choices);
  C = max_of(hp.att_chunk_chunk_choices);
  R = max_of(hp.att_chunk_right_choices);
  const void* ext = sp != nullptr ? sp->ext : nullptr;
  if (ext != nullptr) {
    if (transcribe_status st = transcribe_ext_check(ext, kTagPKBS, 32)) return st;
    const auto* e = static_cast<const transcribe_parakeet_buffered_ext*>(ext);
    const int fm = frame_ms(hp);
    bool ok = true;
    auto take = [&](std::int32_t ms, int& out) {
      if (ms == -1) return;
      if (ms < 0 || ms % fm != 0) {
        ok = false;
        return;
      }
      out = ms / fm;
    };
    take(e->left_ms, L);
    take(e->chunk_ms, C);
    take(e->right_ms, R);
    if (!ok) {
      log_printf(log_error,
           "parakeet buffered: requested (L, C, R)_ms = (%d, %d, %d) is invalid. Use -1 on any field to select the "
           "model default; otherwise the value must be 0 or a positive exact multiple of the %d ms encoder frame.",
           e->left_ms, e->chunk_ms, e->right_ms, fm);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
  }
  auto in = [](const std::vector<std::int32_t>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); };
  if (!in(hp.att_chunk_left_choices, L) || !in(hp.att_chunk_chunk_choices, C) || !in(hp.att_chunk_right_choices, R)) {
    std::string list = "L=";
    for (int v : hp.att_chunk_left_choices) list += std::to_string(v) + ",";
    list += " C=";
    for (int v : hp.att_chunk_chunk_choices) list += std::to_string(v) + ",";
    list += " R=";
    for (int v : hp.att_chunk_right_choices) list += std::to_string(v) + ",";
    log_printf(log_error, "parakeet buffered: requested (L, C, R) = (%d, %d, %d) encoder frames not in model menu. Allowed %s",
         L, C, R, list.c_str());
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (C == 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  return TRANSCRIBE_OK;
}

bool ensure_sched(ParakeetSession& s, const char* message) {
  return ensure_scheduler(s.sched, s.pmodel().backends, message);
}

int cache_time_len(const ParakeetHparams& hp) {
  return hp.conv_context_left >= 0 ? hp.conv_context_left : hp.conv_kernel - 1;
}

transcribe_status init_caches(ParakeetSession& s) {
  const ParakeetHparams& hp = s.pmodel().hp;
  if (s.cache_ctx != nullptr) return TRANSCRIBE_OK;
  const int nl = hp.n_layers, d = hp.d_model, T = hp.att_context_left, K = cache_time_len(hp);
  if (nl <= 0 || d <= 0 || T <= 0 || K <= 0) {
    log_printf(log_error, "parakeet stream init_caches: degenerate sizes (n_layer=%d, d_model=%d, T_cache=%d, k-1=%d)", nl, d,
         T, K);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // A half-built cache must not stay behind: the next stream would take it as ready.
  auto abandon = [&s](transcribe_status st) {
    if (s.cache_ctx != nullptr) ggml_free(s.cache_ctx);
    s.cache_ctx = nullptr;
    s.cache_channel.clear();
    s.cache_time.clear();
    s.cache_k.clear();
    s.cache_v.clear();
    return st;
  };
  ggml_init_params ip{ggml_tensor_overhead() * static_cast<size_t>(4 * nl + 1), nullptr, true};
  s.cache_ctx = ggml_init(ip);
  if (s.cache_ctx == nullptr) {
    log_printf(log_error, "parakeet stream init_caches: ggml_init failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  char name[64];
  for (int i = 0; i < nl; ++i) {
    ggml_tensor* ch = ggml_new_tensor_2d(s.cache_ctx, GGML_TYPE_F32, d, T);
    ggml_tensor* tm = ggml_new_tensor_2d(s.cache_ctx, GGML_TYPE_F32, K, d);
    ggml_tensor* k = ggml_new_tensor_2d(s.cache_ctx, GGML_TYPE_F32, d, T);
    ggml_tensor* v = ggml_new_tensor_2d(s.cache_ctx, GGML_TYPE_F32, d, T);
    if (!ch || !tm || !k || !v) return abandon(TRANSCRIBE_ERR_OUT_OF_MEMORY);
    std::snprintf(name, sizeof name, "stream.cache.last_channel.%d", i);
    ggml_set_name(ch, name);
    std::snprintf(name, sizeof name, "stream.cache.last_time.%d", i);
    ggml_set_name(tm, name);
    std::snprintf(name, sizeof name, "stream.cache.last_k.%d", i);
    ggml_set_name(k, name);
    std::snprintf(name, sizeof name, "stream.cache.last_v.%d", i);
    ggml_set_name(v, name);
    s.cache_channel.push_back(ch);
    s.cache_time.push_back(tm);
    s.cache_k.push_back(k);
    s.cache_v.push_back(v);
  }
  s.cache_buf = ggml_backend_alloc_ctx_tensors(s.cache_ctx, s.pmodel().backends.primary);
  if (s.cache_buf == nullptr) {
    log_printf(log_error, "parakeet stream init_caches: backend buffer alloc failed");
    return abandon(TRANSCRIBE_ERR_BACKEND);
  }
  prefer_huge_pages(s.cache_buf);
  return TRANSCRIBE_OK;
}

void reset_decoder(ParakeetSession& s) {
  const ParakeetModel& m = s.pmodel();
  LstmState::init(s.lstm, m.decoder.lstm_layers(), m.decoder.P);
  s.last_token = -1;
  s.frame_offset = 0;
}

void keep_run_params(ParakeetSession& s, const transcribe_run_params* run) {
  s.stream_language = run != nullptr && run->language != nullptr ? run->language : "";
  s.stream_run = run != nullptr ? *run : transcribe_run_params{};
  s.stream_run.language = run != nullptr && run->language != nullptr ? s.stream_language.c_str() : nullptr;
}

void rebuild_result(ParakeetSession& s) {
  const ParakeetModel& m = s.pmodel();
  build_stream_result(m.vocab, s.tokens, m.ms_per_frame(), s.stream_run.keep_special_tokens != 0, s.result);
  s.stream.final_tokens = static_cast<std::int32_t>(s.result.tokens.size());
  s.stream.revision += 1;
}

void fill_update(ParakeetSession& s, transcribe_stream_update* u, bool changed) {
  if (u == nullptr) return;
  u->changed = changed ? 1 : 0;
  u->revision = s.stream.revision;
  u->audio_ms = s.stream.audio_fed_us / 1000;
  u->committed_audio_ms = s.stream.audio_committed_us / 1000;
  u->pending_audio_ms = u->audio_ms - u->committed_audio_ms;
}

// Attention over [T cached frames, chunk frames] for the chunk's queries. A negative left
// context limits the keys only to the valid cache, so that no row is left without keys.
std::vector<float> stream_mask(int Tc, int T, int valid, int L, int R) {
  const int Tkv = Tc + T, S = R + 1, B = L >= 0 ? L / std::max(S, 1) : Tkv;
  std::vector<float> m(static_cast<size_t>(Tkv) * T, kNegInf);
  for (int q = 0; q < T; ++q) {
    const int k = Tc + q, c = k / S;
    const int lo = std::max({Tc - valid, std::max(c - B, 0) * S, 0}), hi = std::min((c + 1) * S, Tkv);
    for (int u = lo; u < hi; ++u) m[static_cast<size_t>(q) * Tkv + u] = 0.0f;
  }
  return m;
}

transcribe_status fill_pos_memo(ParakeetSession& s, int P);

// A cache-aware chunk's window, encoder output, valid cache length and, for the middle and
// the last layer, the caches it read and wrote; before the caches move.
void dump_chunk(const ParakeetSession& s, const ParakeetStreamCacheIo& io, const std::vector<float>& window, int W,
                int d, int T) {
  const int c = s.chunk_counter, n_layers = static_cast<int>(s.cache_time.size());
  char name[96];
  const int64_t mel_shape[2] = {static_cast<int64_t>(window.size()) / std::max(W, 1), W};
  std::snprintf(name, sizeof name, "stream.chunk.%d.mel_in", c);
  dump_host_f32(name, window.data(), static_cast<int64_t>(window.size()), mel_shape, 2, "");
  const int64_t enc_shape[2] = {T, d};
  std::snprintf(name, sizeof name, "stream.chunk.%d.enc_out", c);
  dump_host_f32(name, s.enc_host.data(), static_cast<int64_t>(T) * d, enc_shape, 2, "");
  const float valid = static_cast<float>(s.cache_valid);
  const int64_t one = 1;
  std::snprintf(name, sizeof name, "stream.chunk.%d.channel_len", c);
  dump_host_f32(name, &valid, 1, &one, 1, "");
  const int layers[2] = {n_layers / 2, n_layers - 1};
  for (int k = 0; k < 2; ++k) {
    const int layer = layers[k];
    if (layer < 0 || (k == 1 && layer == layers[0])) continue;
    const size_t i = static_cast<size_t>(layer);
    // In key/value mode the keys are the attention cache that is carried.
    const bool kv = i < io.k_out.size() && io.k_out[i] != nullptr;
    const std::pair<const char*, const ggml_tensor*> caches[4] = {
        {"cache_lc_in", kv ? s.cache_k[i] : s.cache_channel[i]},
        {"cache_lt_in", s.cache_time[i]},
        {"cache_lc_out", kv ? io.k_out[i] : io.attn_out[i]},
        {"cache_lt_out", io.conv_out[i]}};
    for (const auto& [what, t] : caches) {
      if (t == nullptr || t->buffer == nullptr) continue;  // the cache move reports it
      std::snprintf(name, sizeof name, "stream.chunk.%d.%s_%d", c, what, layer);
      dump_tensor(name, t, "");
    }
  }
}

void drop_chunk_graph(ParakeetSession& s) {
  s.chunk_key.clear();
  s.chunk_graph = ParakeetEncoderGraph{};
  s.chunk_io = ParakeetStreamCacheIo{};
}

// Builds and allocates the chunk graph of one shape over the session's current caches.
transcribe_status build_chunk_graph(ParakeetSession& s, int W, int drop, bool in_place, bool multitalker) {
  ParakeetModel& m = s.pmodel();
  drop_chunk_graph(s);
  if (s.chunk_ctx != nullptr) {
    ggml_reset(s.chunk_ctx);
  } else {
    ggml_init_params ip{16u << 20, nullptr, true};
    s.chunk_ctx = ggml_init(ip);
  }
  if (s.chunk_ctx == nullptr) {
    log_printf(log_error, "parakeet stream: ggml_init compute_ctx failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ParakeetStreamCacheIo io;
  io.attn_in = s.cache_channel;
  io.conv_in = s.cache_time;
  io.k_in = s.cache_k;
  io.v_in = s.cache_v;
  io.in_place = in_place;
  if (s.pos_memo) {
    io.pos_proj = s.memo;
    io.pos_proj_packed = s.memo_packed;
    io.pos_proj_len = s.memo_len;
    io.pos_proj_wide = s.memo_wide;
    io.pos_proj_wide_frames = s.memo_wide_frames;
  }
  ParakeetEncoderGraph g = build_stream_encoder_graph(s.chunk_ctx, m.w, m.hp, W, drop, io,
                                                      flash_kv_of(s.kv_precision), m.backend_name.c_str(),
                                                      multitalker);
  if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (multitalker && (g.spk_mask_in == nullptr || g.bg_mask_in == nullptr)) {
    log_printf(log_error, "parakeet stream: speaker supervision requested but model has no spk kernel");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (!ensure_scheduler(s.chunk_sched, m.backends, "parakeet stream: sched_new failed")) return TRANSCRIBE_ERR_BACKEND;
  ggml_backend_sched_reset(s.chunk_sched);
  if (!ggml_backend_sched_alloc_graph(s.chunk_sched, g.graph)) {
    log_printf(log_error, "parakeet stream: alloc_graph failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  s.memo_wide_reads += io.read_wide ? 1 : 0;
  s.chunk_graph = g;
  s.chunk_io = std::move(io);
  s.chunk_graph_builds += 1;
  return TRANSCRIBE_OK;
}

// One chunk through the encoder and the decoder. `keep`: the graph may stay for the next
// chunk of the same shape (only over the session's own caches, never a speaker's).
transcribe_status chunk_step(ParakeetSession& s, const std::vector<float>& window, int W, int drop, int N,
                             const SpeakerTargets* spk = nullptr, bool keep = false) {
  ParakeetModel& m = s.pmodel();
  const ParakeetHparams& hp = m.hp;
  keep = keep && s.keep_chunk_graph;
  // Dumps read the caches a chunk read beside the ones it wrote: separate outputs then.
  const bool in_place = s.keep_chunk_graph && !debug_dump_enabled();
  const std::vector<std::intptr_t> key{W,
                                       drop,
                                       s.pos_memo ? s.memo_len : -1,
                                       s.kv_precision,
                                       in_place ? 1 : 0,
                                       reinterpret_cast<std::intptr_t>(s.cache_ctx)};
  const bool reuse = keep && spk == nullptr && s.chunk_graph.graph != nullptr && s.chunk_key == key;
  if (!reuse) {
    if (transcribe_status st = build_chunk_graph(s, W, drop, in_place, spk != nullptr)) {
      drop_chunk_graph(s);
      return st;
    }
    if (keep && spk == nullptr) s.chunk_key = key;
  }
  const ParakeetEncoderGraph& g = s.chunk_graph;
  const ParakeetStreamCacheIo& io = s.chunk_io;
  upload(g.mel_in, window);
  const int T = static_cast<int>(g.out->ne[1]);
  const int Tc = static_cast<int>(s.cache_channel[0]->ne[1]);
  if (spk != nullptr) {
    upload(g.spk_mask_in, align_activity(spk->target, T, 1.0f, {}));
    upload(g.bg_mask_in, align_activity(spk->background, T, 0.0f, {}));
  }
  if (g.pos_emb_in != nullptr) {
    const int P = static_cast<int>(g.pos_emb_in->ne[1]);
    fill_position_table(s.pos, P, hp.d_model, Tc + T - 1);
    upload(g.pos_emb_in, s.pos);
  }
  upload(g.chunked_mask_in, stream_mask(Tc, T, s.cache_valid, s.ctx_left, s.ctx_right));
  if (g.prompt_one_hot_in != nullptr) {
    const int id = prompt_id_for(hp, s.stream_run.language);
    if (id < 0) {
      const char* lang = s.stream_run.language;
      log_printf(log_error, "parakeet stream: language %s%s%s not in prompt dictionary", lang ? "\"" : "",
           lang ? lang : "<null>", lang ? "\"" : "");
      return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    if (id >= hp.prompt.num_prompts) {
      log_printf(log_error, "parakeet stream: prompt_id %d out of range [0, %d)", id, hp.prompt.num_prompts);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    std::vector<float> oh(static_cast<size_t>(T) * hp.prompt.num_prompts, 0.0f);
    for (int t = 0; t < T; ++t) oh[static_cast<size_t>(t) * hp.prompt.num_prompts + id] = 1.0f;
    upload(g.prompt_one_hot_in, oh);
  }
  // A chunk's graph is hundreds of short steps: on CPUs shared with other work, half the
  // threads may finish it sooner, which the policy tries and keeps only while it holds.
  if (const int n = apply_thread_count(nullptr, s.n_threads); s.chunk_threads.configured() != n) s.chunk_threads.reset(n);
  const TimedCompute timed = timed_compute(s.chunk_sched, g.graph, s.chunk_threads.threads());
  s.chunk_threads.observe(timed.wall_s, timed.cpu_s, W);
  const ggml_status cs = timed.status;
  if (cs != GGML_STATUS_SUCCESS) {
    // A failed compute may have left the caches half written.
    drop_chunk_graph(s);
    log_printf(log_error, "parakeet stream: graph_compute failed (%d)", static_cast<int>(cs));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int d = static_cast<int>(g.out->ne[0]);
  s.enc_host.resize(static_cast<size_t>(d) * T);
  ggml_backend_tensor_get(g.out, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
  if (debug_dump_enabled()) dump_chunk(s, io, window, W, d, T);
  if (!io.in_place) {
    for (size_t i = 0; i < s.cache_time.size(); ++i) {
      const bool kv = i < io.k_out.size() && io.k_out[i] != nullptr && io.v_out[i] != nullptr;
      ggml_tensor* outs[3] = {io.conv_out[i], kv ? io.k_out[i] : io.attn_out[i], kv ? io.v_out[i] : nullptr};
      for (ggml_tensor* o : outs) {
        if (o == outs[2] && !kv) continue;
        if (o == nullptr || o->buffer == nullptr) {
          log_printf(log_error, "parakeet stream: cache_out unallocated at layer %d (att_context_right=%d) — builder bug",
               static_cast<int>(i), s.ctx_right);
          return TRANSCRIBE_ERR_BACKEND;
        }
      }
      ggml_backend_tensor_copy(io.conv_out[i], s.cache_time[i]);
      if (kv) {
        ggml_backend_tensor_copy(io.k_out[i], s.cache_k[i]);
        ggml_backend_tensor_copy(io.v_out[i], s.cache_v[i]);
      } else {
        ggml_backend_tensor_copy(io.attn_out[i], s.cache_channel[i]);
      }
    }
  }
  s.cache_valid = std::min(s.cache_valid + T, Tc);
  // Only the repeating shape comes back: projecting for the first or the last chunk would
  // cost a pass over every layer's position weights (in the last chunk's case while the user
  // waits for the text) and drop the kept graph, for positions no later chunk reads.
  // A repeating chunk that read the wide table was made for another repeating length (an
  // earlier stream's context choice): its own positions are kept now.
  const int P = Tc + 2 * T - 1;
  if (s.pos_memo && W == s.window_later && P != s.memo_len && (g.pos_emb_in != nullptr || s.chunk_io.read_wide)) {
    if (g.pos_emb_in == nullptr) fill_position_table(s.pos, P, hp.d_model, Tc + T - 1);
    if (transcribe_status mst = fill_pos_memo(s, P))
      log_printf(log_warn, "parakeet stream: pos_proj cache fill failed (%s) — continuing without memoization",
           transcribe_status_string(mst));
  }
  s.chunk_counter += 1;
  const auto t0 = Clock::now();
  transcribe_status st = decode_rnnt_stream(m.decoder, s.enc_host.data(), T, d, s.lstm, s.last_token, s.frame_offset,
                                            s.n_threads, s.tokens, &s.stream_decoder);
  s.decode_us += us_since(t0);
  if (st != TRANSCRIBE_OK) return st;
  s.frame_offset += T;
  s.mel_consumed += N;
  s.last_chunk_frames = T;
  return TRANSCRIBE_OK;
}

// Projects the position table into every layer's head space once, for chunks of the same
// length to reuse.
transcribe_status fill_pos_memo(ParakeetSession& s, int P) {
  ParakeetModel& m = s.pmodel();
  const ParakeetHparams& hp = m.hp;
  const int d = hp.d_model, H = hp.n_heads, dk = d / H;
  if (s.pos.size() < static_cast<size_t>(d) * P) {
    log_printf(log_error, "parakeet stream: pos_proj cache fill without pos_buf (%zu < %d*%d)", s.pos.size(), d, P);
    return TRANSCRIBE_ERR_BACKEND;
  }
  // The kept chunk graph may read the old projections and owns the scheduler's allocation.
  drop_chunk_graph(s);
  if (!ensure_scheduler(s.chunk_sched, m.backends, "parakeet stream: sched_new failed")) return TRANSCRIBE_ERR_BACKEND;
  guarded_buffer_free(s.memo_buf);
  s.memo_buf = nullptr;
  if (s.memo_ctx) ggml_free(s.memo_ctx);
  s.memo.clear();
  s.memo_packed.clear();
  s.memo_wide.clear();
  s.memo_wide_frames = 0;
  s.memo_len = -1;
  // The wide table: chunks of up to twice the repeating one's frames over the same cache.
  const int Tc = s.cache_channel.empty() ? -1 : static_cast<int>(s.cache_channel[0]->ne[1]);
  const int T = (P - Tc + 1) / 2, Tw = 2 * T, Pw = Tc + 2 * Tw - 1;
  const bool wide = Tc >= 0 && T >= 1 && Tc + 2 * T - 1 == P;
  // Where the CPU's own attention takes these heads, they are also kept as it reads them.
  const bool packed = !m.w.layers.empty() && held_on_cpu(m.w.layers[0].pos_w) && rel_pos_attention_available(dk);
  ggml_init_params mp{ggml_tensor_overhead() * static_cast<size_t>(3 * hp.n_layers + 1), nullptr, true};
  s.memo_ctx = ggml_init(mp);
  if (s.memo_ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  char name[64];
  for (int i = 0; i < hp.n_layers; ++i) {
    ggml_tensor* t = ggml_new_tensor_3d(s.memo_ctx, GGML_TYPE_F32, dk, P, H);
    if (t == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    std::snprintf(name, sizeof name, "stream.pos_proj.%d", i);
    ggml_set_name(t, name);
    s.memo.push_back(t);
    if (wide) {
      ggml_tensor* w = ggml_new_tensor_3d(s.memo_ctx, GGML_TYPE_F32, dk, Pw, H);
      if (w == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
      std::snprintf(name, sizeof name, "stream.pos_proj_wide.%d", i);
      ggml_set_name(w, name);
      s.memo_wide.push_back(w);
    }
    if (!packed) continue;
    ggml_tensor* l = ggml_new_tensor_3d(s.memo_ctx, GGML_TYPE_F32, rel_pos_packed_length(P), dk, H);
    if (l == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    std::snprintf(name, sizeof name, "stream.pos_proj_packed.%d", i);
    ggml_set_name(l, name);
    s.memo_packed.push_back(l);
  }
  s.memo_buf = ggml_backend_alloc_ctx_tensors(s.memo_ctx, m.backends.primary);
  if (s.memo_buf == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_init_params gp{4u << 20, nullptr, true};
  ggml_context* ctx = ggml_init(gp);
  if (ctx == nullptr) return TRANSCRIBE_ERR_BACKEND;
  ggml_cgraph* g = ggml_new_graph_custom(ctx, 1024, false);
  ggml_tensor* in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, P);
  ggml_set_name(in, "pos_proj.pos_emb.in");
  ggml_set_input(in);
  ggml_tensor* in_wide = nullptr;
  if (wide) {
    in_wide = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, Pw);
    ggml_set_name(in_wide, "pos_proj.pos_emb_wide.in");
    ggml_set_input(in_wide);
  }
  for (int i = 0; i < hp.n_layers; ++i) {
    // The product the chunk graph itself would use, so that kept positions are its own, bit for bit.
    ggml_tensor* p = ggml_reshape_3d(ctx, weight_product(ctx, m.w.layers[static_cast<size_t>(i)].pos_w, in), dk, H, P);
    ggml_build_forward_expand(g, ggml_cpy(ctx, ggml_cont(ctx, ggml_permute(ctx, p, 0, 2, 1, 3)),
                                          s.memo[static_cast<size_t>(i)]));
    if (packed)
      ggml_build_forward_expand(g, ggml_cpy(ctx, rel_pos_pack_positions(ctx, p), s.memo_packed[static_cast<size_t>(i)]));
    if (wide) {
      ggml_tensor* q = ggml_reshape_3d(ctx, weight_product(ctx, m.w.layers[static_cast<size_t>(i)].pos_w, in_wide), dk, H, Pw);
      ggml_build_forward_expand(g, ggml_cpy(ctx, ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3)),
                                            s.memo_wide[static_cast<size_t>(i)]));
    }
  }
  transcribe_status st = TRANSCRIBE_OK;
  ggml_backend_sched_reset(s.chunk_sched);
  if (!ggml_backend_sched_alloc_graph(s.chunk_sched, g)) {
    st = TRANSCRIBE_ERR_BACKEND;
  } else {
    ggml_backend_tensor_set(in, s.pos.data(), 0, sizeof(float) * static_cast<size_t>(d) * P);
    if (wide) {
      std::vector<float> table;
      fill_position_table(table, Pw, d, Tc + Tw - 1, s.n_threads);
      ggml_backend_tensor_set(in_wide, table.data(), 0, sizeof(float) * table.size());
    }
    apply_thread_count(s.chunk_sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.chunk_sched, g) != GGML_STATUS_SUCCESS) st = TRANSCRIBE_ERR_BACKEND;
  }
  ggml_backend_sched_reset(s.chunk_sched);
  ggml_free(ctx);
  if (st == TRANSCRIBE_OK) {
    s.memo_len = P;
    if (wide) s.memo_wide_frames = Tw;
  } else {
    s.memo_wide.clear();
  }
  s.memo_fills += 1;
  return st;
}

// The W - N frames before global frame G (zeros before the stream) and the N from G, with
// E frames already dropped from the front of the feature matrix of H frames.
std::vector<float> chunk_window(const ParakeetSession& s, int M, int H, std::int64_t E, std::int64_t G, int W, int N) {
  std::vector<float> win(static_cast<size_t>(M) * W, 0.0f);
  for (int m = 0; m < M; ++m)
    for (int k = 0; k < W; ++k) {
      const std::int64_t global = G - (W - N) + k;
      const std::int64_t local = global - E;
      if (global < 0 || local < 0 || local >= H) continue;
      win[static_cast<size_t>(m) * W + k] = s.mel[static_cast<size_t>(m) * H + static_cast<size_t>(local)];
    }
  return win;
}

// As chunk_window, from the stream's own features.
std::vector<float> stream_window(const MelStream& ms, std::int64_t G, int W, int N) {
  const int M = ms.n_mels();
  std::vector<float> win(static_cast<size_t>(M) * W, 0.0f);
  for (int k = 0; k < W; ++k) {
    const std::int64_t global = G - (W - N) + k;
    if (global < ms.first_kept() || global >= ms.frames()) continue;
    const float* f = ms.frame(global);
    for (int m = 0; m < M; ++m) win[static_cast<size_t>(m) * W + k] = f[m];
  }
  return win;
}

// The dump stage of one buffered chunk, popped on every way out.
struct DumpStage {
  explicit DumpStage(int chunk) {
    if (!debug_dump_enabled()) return;
    char name[48];
    std::snprintf(name, sizeof name, "stream.chunk.%d.", chunk);
    debug_dump_push_stage(name);
    pushed = true;
  }
  ~DumpStage() {
    if (pushed) debug_dump_pop_stage();
  }
  DumpStage(const DumpStage&) = delete;
  DumpStage& operator=(const DumpStage&) = delete;
  bool pushed = false;
};

transcribe_status buffered_chunk(ParakeetSession& s, std::int64_t b, bool final) {
  ParakeetModel& m = s.pmodel();
  const ParakeetHparams& hp = m.hp;
  if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
  if (!m.mel) {
    log_printf(log_error, "parakeet buffered: model has no MelFrontend");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const std::int64_t frame = static_cast<std::int64_t>(hp.subsampling_factor) * hp.frontend.hop_length;
  if (frame <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const std::int64_t u = b + s.buf_carry, p = s.buf_last_chunk + s.buf_left_held;
  const std::int64_t last_chunk = final ? u : s.buf_chunk_s;
  const std::int64_t carry = final ? 0 : u - s.buf_chunk_s;
  const std::int64_t v = std::max<std::int64_t>(u + p - s.buf_chunk_s - s.buf_left_s - s.buf_right_s, 0);
  const std::int64_t held = p - v;
  const std::int64_t len = u + p - v, end = s.buf_consumed + b;
  std::vector<float> win(static_cast<size_t>(len), 0.0f);
  for (std::int64_t i = 0; i < len; ++i) {
    const std::int64_t src = end - len + i;
    if (src >= 0 && src < static_cast<std::int64_t>(s.samples.size())) win[static_cast<size_t>(i)] = s.samples[static_cast<size_t>(src)];
  }
  DumpStage stage(s.chunk_counter);
  if (debug_dump_enabled()) {
    const int64_t shape = len;
    dump_host_f32("audio_in", win.data(), len, &shape, 1, "");
  }
  auto t0 = Clock::now();
  int nm = 0, nf = 0;
  if (m.mel->compute(win.data(), win.size(), s.mel, nm, nf, 0)) {
    log_printf(log_error, "parakeet buffered: MelFrontend::compute failed (%s)", transcribe_status_string(1));
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  s.frontend_us += us_since(t0);
  s.replace_compute_ctx(4u << 20);
  if (s.compute_ctx == nullptr) {
    log_printf(log_error, "parakeet buffered: ggml_init for compute_ctx failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  BufferedWindow bw{s.buf_left, s.buf_chunk, s.buf_right, static_cast<int>(len / frame)};
  ParakeetEncoderGraph g = build_encoder_graph(s.compute_ctx, m.w, hp, nf, flash_kv_of(s.kv_precision),
                                               m.backend_name.c_str(), &bw, 1);
  if (g.graph == nullptr || g.out == nullptr || g.mel_in == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!ensure_sched(s, "parakeet buffered: sched_new failed")) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
  upload(g.mel_in, s.mel);
  if (g.pos_emb_in != nullptr) {
    const int P = static_cast<int>(g.pos_emb_in->ne[1]);
    fill_position_input(g.pos_emb_in, hp.d_model, (P - 1) / 2, s.n_threads, s.pos);
  }
  const int G = bw.valid_frames;
  if (g.conv_pad_mask_in != nullptr) {
    const int n = static_cast<int>(g.conv_pad_mask_in->ne[0]);
    std::vector<float> cm(static_cast<size_t>(n), 0.0f);
    for (int i = 0; i < std::min(G, n); ++i) cm[static_cast<size_t>(i)] = 1.0f;
    upload(g.conv_pad_mask_in, cm);
  }
  if (g.chunked_mask_in != nullptr) {
    const int J = static_cast<int>(g.chunked_mask_in->ne[0]), C = s.buf_chunk, L = s.buf_left, R = s.buf_right;
    std::vector<float> am(static_cast<size_t>(J) * J, kNegInf);
    for (int i = 0; i < std::min(G, J); ++i) {
      const int h = C * (i / C);
      for (int j = std::max(h - L, 0); j <= std::min(h + C + R - 1, J - 1); ++j)
        if (j < G) am[static_cast<size_t>(i) * J + j] = 0.0f;
    }
    upload(g.chunked_mask_in, am);
  }
  t0 = Clock::now();
  apply_thread_count(s.sched, s.n_threads);
  ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
  if (cs != GGML_STATUS_SUCCESS) {
    log_printf(log_error, "parakeet buffered: sched_graph_compute failed (%d)", static_cast<int>(cs));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  s.encode_us += us_since(t0);
  const int d = static_cast<int>(g.out->ne[0]), Tout = static_cast<int>(g.out->ne[1]);
  if (Tout < 1) {
    log_printf(log_error, "parakeet buffered: encoder produced %d frames", Tout);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  s.enc_host.resize(static_cast<size_t>(d) * Tout);
  ggml_backend_tensor_get(g.out, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
  if (debug_dump_enabled()) {
    if (g.conv_pad_mask_in != nullptr) dump_tensor("enc.conv.pad_mask", g.conv_pad_mask_in, "");
    dump_encoder(g);
    const int64_t shape[2] = {Tout, d};
    dump_host_f32("enc_out", s.enc_host.data(), static_cast<int64_t>(Tout) * d, shape, 2, "");
  }
  const int skip = static_cast<int>(held / frame);
  const int rest = std::max(Tout - skip, 0);
  const int chunk_frames = static_cast<int>(last_chunk / frame);
  const int n = (final || rest < chunk_frames) ? rest : chunk_frames;
  if (n > 0) {
    t0 = Clock::now();
    transcribe_status st = decode_rnnt_stream(m.decoder, s.enc_host.data() + static_cast<size_t>(skip) * d, n, d, s.lstm,
                                              s.last_token, s.frame_offset, s.n_threads, s.tokens, &s.stream_decoder);
    s.decode_us += us_since(t0);
    if (st != TRANSCRIBE_OK) return st;
    s.frame_offset += n;
  }
  s.buf_last_chunk = last_chunk;
  s.buf_carry = carry;
  s.buf_left_held = held;
  s.buf_consumed += b;
  s.chunk_counter += 1;
  s.buf_first_done = true;
  return TRANSCRIBE_OK;
}

transcribe_status feed_buffered(ParakeetSession& s, transcribe_stream_update* u) {
  const size_t before = s.tokens.size();
  for (;;) {
    if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
    const std::int64_t need = s.buf_chunk_s + (s.buf_first_done ? 0 : s.buf_right_s);
    if (static_cast<std::int64_t>(s.samples.size()) < s.buf_consumed + need) break;
    if (transcribe_status st = buffered_chunk(s, need, false)) return st;
  }
  const bool changed = s.tokens.size() != before;
  if (changed) {
    rebuild_result(s);
    const int sr = s.pmodel().hp.frontend.sample_rate < 2 ? 1 : s.pmodel().hp.frontend.sample_rate;
    s.stream.audio_committed_us = s.buf_consumed * 1000000 / sr;
  }
  fill_update(s, u, changed);
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status stream_init_caches(ParakeetSession& s) { return init_caches(s); }
void stream_reset_decoder(ParakeetSession& s) { reset_decoder(s); }
void stream_keep_run_params(ParakeetSession& s, const transcribe_run_params* run) { keep_run_params(s, run); }
std::vector<float> stream_chunk_window(const ParakeetSession& s, int n_mels, int H, std::int64_t G, int W, int N) {
  return chunk_window(s, n_mels, H, 0, G, W, N);
}
transcribe_status stream_chunk_step(ParakeetSession& s, const std::vector<float>& window, int W, int drop, int N,
                                    const SpeakerTargets* spk) {
  return chunk_step(s, window, W, drop, N, spk);
}

transcribe_status parakeet_stream_prepare(transcribe_session* session, const transcribe_run_params*,
                                          const transcribe_stream_params* sp) {
  ParakeetSession& s = S(session);
  const ParakeetHparams& hp = s.pmodel().hp;
  if (s.pmodel().backends.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (hp.att_context_style == AttContextStyle::chunked_limited) {
    int L = 0, R = 0;
    return validate_cache_aware(hp, sp, L, R);
  }
  if (hp.att_context_style == AttContextStyle::chunked_limited_with_rc) {
    int L = 0, C = 0, R = 0;
    return validate_buffered(hp, sp, L, C, R);
  }
  return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
}

transcribe_status parakeet_stream_begin(transcribe_session* session, const transcribe_run_params* run,
                                        const transcribe_stream_params* sp) {
  ParakeetSession& s = S(session);
  const ParakeetHparams& hp = s.pmodel().hp;
  debug_dump_init();
  s.chunk_counter = 0;
  if (run != nullptr && run->diarize == TRANSCRIBE_CONTROL_ON && s.pmodel().diarizer)
    log_printf(log_warn, "parakeet: diarize=ON is not yet supported on the streaming API; the stream is decoded "
                         "single-speaker (use transcribe_run for multitalker)");
  if (hp.att_context_style == AttContextStyle::chunked_limited_with_rc) {
    int L = 0, C = 0, R = 0;
    if (transcribe_status st = validate_buffered(hp, sp, L, C, R)) return st;
    const std::int64_t frame = static_cast<std::int64_t>(hp.subsampling_factor) * hp.frontend.hop_length;
    s.buf_left = L;
    s.buf_chunk = C;
    s.buf_right = R;
    s.buf_left_s = L * frame;
    s.buf_chunk_s = C * frame;
    s.buf_right_s = R * frame;
    s.buf_consumed = s.buf_left_held = s.buf_last_chunk = s.buf_carry = 0;
    s.buf_first_done = false;
    s.buffered = true;
    s.samples.clear();
    s.tokens.clear();
    keep_run_params(s, run);
    reset_decoder(s);
    return TRANSCRIBE_OK;
  }
  if (hp.att_context_style != AttContextStyle::chunked_limited) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  s.buffered = false;
  int L = 0, R = 0;
  if (transcribe_status st = validate_cache_aware(hp, sp, L, R)) return st;
  s.samples.clear();
  s.tokens.clear();
  keep_run_params(s, run);
  if (transcribe_status st = init_caches(s)) return st;
  ggml_backend_buffer_clear(s.cache_buf, 0);
  s.cache_valid = 0;
  s.mel_consumed = 0;
  s.samples_dropped = 0;
  if (s.incremental_features && s.pmodel().mel && MelStream::supports(s.pmodel().mel->config())) {
    s.mel_stream.emplace(*s.pmodel().mel);
  } else {
    s.mel_stream.reset();
  }
  reset_decoder(s);
  const int sub = hp.subsampling_factor, F = hp.sampling_frames_first, P = hp.pre_encode_cache_size,
            D = hp.drop_extra_pre_encoded;
  s.ctx_left = L;
  s.ctx_right = R;
  s.new_first = (F > 0 ? F : sub) + sub * R;
  s.new_later = sub + sub * R;
  const int Pp = P > 0 ? P : sub + 1;
  s.window_first = s.new_first;
  s.window_later = s.new_later + Pp;
  s.drop_first = 0;
  s.drop_later = D > 0 ? D : (Pp - 1) / std::max(sub, 1) + 1;
  s.first_chunk = true;
  return TRANSCRIBE_OK;
}

transcribe_status parakeet_stream_feed(transcribe_session* session, const float* pcm, int32_t n,
                                       transcribe_stream_update* u) {
  ParakeetSession& s = S(session);
  ParakeetModel& m = s.pmodel();
  if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
  MelStream* ms = s.buffered || !s.mel_stream ? nullptr : &*s.mel_stream;
  if (ms == nullptr) s.samples.insert(s.samples.end(), pcm, pcm + n);
  s.stream.audio_fed_us += static_cast<std::int64_t>(n) * 1000000 / 16000;
  if (m.backends.backends.empty() || !m.mel) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (s.buffered) return feed_buffered(s, u);
  const size_t before = s.tokens.size();
  const int hop = m.hp.frontend.hop_length;
  auto t0 = Clock::now();
  int nm = 0, H = 0;
  bool fe_failed = false;
  if (ms != nullptr) {
    ms->push(pcm, n > 0 ? static_cast<size_t>(n) : 0, s.n_threads);
  } else {
    fe_failed = m.mel->compute(s.samples.data(), s.samples.size(), s.mel, nm, H, s.n_threads);
  }
  s.frontend_us += us_since(t0);
  if (fe_failed) {
    fill_update(s, u, false);
    return TRANSCRIBE_OK;
  }
  const std::int64_t E = s.samples_dropped / hop;
  // Frames that the end of the audio so far still reaches wait for more audio (the stream's
  // complete frames are those already).
  const int margin = (m.hp.frontend.n_fft / 2 + hop - 1) / hop;
  const std::int64_t known = ms != nullptr ? ms->signal_frames() : E + H;
  for (;;) {
    const int one = s.first_chunk ? s.new_first : s.new_later;
    auto ready = [&](std::int64_t n) {
      return known - s.mel_consumed >= n + margin && (ms == nullptr || ms->frames() >= s.mel_consumed + n);
    };
    if (!ready(one)) break;
    if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
    // Later chunks that are all ready share one pass: a chunk's pass costs about one read of
    // the weights whatever its width, and the mask keeps each chunk's own attention span. At
    // most as many as the attention cache holds frames for, so that its update stays a window.
    const int per_chunk = std::max(1, s.new_later / std::max(1, m.hp.subsampling_factor));
    const int most = s.first_chunk ? 1
                                   : std::clamp(std::min(s.chunks_per_pass, static_cast<int>(s.cache_channel[0]->ne[1]) /
                                                                                per_chunk),
                                                1, 64);
    int k = 1;
    while (k < most && ready(static_cast<std::int64_t>(k + 1) * one)) ++k;
    const int N = k * one;
    const int W = (s.first_chunk ? s.window_first : s.window_later) + (k - 1) * one;
    const int drop = s.first_chunk ? s.drop_first : s.drop_later;
    std::vector<float> win = ms != nullptr ? stream_window(*ms, s.mel_consumed, W, N)
                                           : chunk_window(s, nm, H, E, s.mel_consumed, W, N);
    s.first_chunk = false;
    t0 = Clock::now();
    const std::int64_t decoded = s.decode_us;
    transcribe_status st = chunk_step(s, win, W, drop, N, nullptr, true);
    s.encode_us += us_since(t0) - (s.decode_us - decoded);  // the step's decode is counted apart
    if (st != TRANSCRIBE_OK) return st;
  }
  const bool changed = s.tokens.size() != before;
  if (changed) rebuild_result(s);
  // Keep only what the next window needs (its first frame's analysis window included).
  const std::int64_t next_start = s.mel_consumed - (s.window_later - s.new_later);
  const std::int64_t first_needed = next_start * hop - m.hp.frontend.n_fft / 2;
  if (ms != nullptr) {
    ms->drop_before(next_start);
  } else if (first_needed > 0) {
    const std::int64_t target = first_needed / hop * hop;
    const std::int64_t drop = target - s.samples_dropped;
    if (drop > 0 && drop <= static_cast<std::int64_t>(s.samples.size())) {
      s.samples.erase(s.samples.begin(), s.samples.begin() + drop);
      s.samples_dropped += drop;
    }
  }
  s.stream.audio_committed_us = s.mel_consumed * 1000000 * hop / std::max(1, m.hp.frontend.sample_rate);
  fill_update(s, u, changed);
  return TRANSCRIBE_OK;
}

transcribe_status parakeet_stream_finalize(transcribe_session* session, transcribe_stream_update* u) {
  ParakeetSession& s = S(session);
  ParakeetModel& m = s.pmodel();
  if (m.backends.backends.empty() || !m.mel) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const size_t before = s.tokens.size();
  if (s.buffered) {
    const std::int64_t rest = static_cast<std::int64_t>(s.samples.size()) - s.buf_consumed;
    if (rest > 0) {
      if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
      if (transcribe_status st = buffered_chunk(s, rest, true)) return st;
    }
  } else if (s.mel_stream ? s.mel_stream->samples_pushed() > 0 : !s.samples.empty()) {
    MelStream* ms = s.mel_stream ? &*s.mel_stream : nullptr;
    int nm = 0, H = 0;
    auto t0 = Clock::now();
    const bool failed = ms != nullptr ? !ms->finish(s.n_threads)
                                      : m.mel->compute(s.samples.data(), s.samples.size(), s.mel, nm, H, s.n_threads);
    s.frontend_us += us_since(t0);
    const std::int64_t E = s.samples_dropped / m.hp.frontend.hop_length;
    const std::int64_t remaining = failed ? 0 : (ms != nullptr ? ms->frames() : E + H) - s.mel_consumed;
    if (remaining > 0) {
      const int N = static_cast<int>(remaining);
      const int cached = s.first_chunk ? 0 : s.window_later - s.new_later;
      const int drop = s.first_chunk ? s.drop_first : s.drop_later;
      std::vector<float> win = ms != nullptr ? stream_window(*ms, s.mel_consumed, cached + N, N)
                                             : chunk_window(s, nm, H, E, s.mel_consumed, cached + N, N);
      s.first_chunk = false;
      t0 = Clock::now();
      const std::int64_t decoded = s.decode_us;
      transcribe_status st = chunk_step(s, win, cached + N, drop, N, nullptr, true);
      s.encode_us += us_since(t0) - (s.decode_us - decoded);
      if (st != TRANSCRIBE_OK) return st;
    }
  }
  if (s.tokens.size() != before || !s.result.present) {
    build_stream_result(m.vocab, s.tokens, m.ms_per_frame(), s.stream_run.keep_special_tokens != 0, s.result);
    s.stream.final_tokens = static_cast<std::int32_t>(s.result.tokens.size());
  }
  s.stream.audio_committed_us = s.stream.audio_fed_us;
  s.stream.revision += 1;
  if (u != nullptr) {
    u->changed = s.result.present;
    u->revision = s.stream.revision;
    u->audio_ms = s.stream.audio_fed_us / 1000;
    u->committed_audio_ms = u->audio_ms;
    u->pending_audio_ms = 0;
  }
  return TRANSCRIBE_OK;
}

void parakeet_stream_reset(transcribe_session* session) {
  if (session == nullptr) return;
  S(session).samples.clear();
  if (S(session).mel_stream) S(session).mel_stream->reset();
}

}  // namespace transcribe::parakeet
