// The voxtral_realtime live stream. Fed audio is read as a virtual signal (n_left tokens of
// silence, the received samples, then silence): new mel frames go through the convolution
// stem with its carried state, new stem frames through the encoder layers against a bounded
// cache with sliding-window attention, and each new audio embedding drives one decoder
// position against a ring cache. Tokens are decided once, so the text only grows; the core
// splits it into committed and tentative text.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/native/core/family_support.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/core/threads.hpp"
#include "engine/native/speechlm/voxtral_realtime/voxtral_realtime.hpp"

namespace transcribe::voxtral_realtime {
namespace {

using namespace family;
constexpr int32_t kEncoderSlots = 1536;
constexpr int32_t kMaxChunk = 512;

transcribe_status check_ext(const transcribe_stream_params* p, int32_t& delay, int32_t& interval) {
  if (p == nullptr || p->ext == nullptr) return TRANSCRIBE_OK;
  const auto* e = static_cast<const StreamExt*>(p->ext);
  if (e->struct_size < sizeof(StreamExt)) return TRANSCRIBE_ERR_STRUCT_SIZE;
  if (e->tag != kStreamTag) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int32_t d = e->num_delay_tokens, i = e->interval_ms;
  if (d != -1 && !(d >= 1 && d <= 15) && d != 30) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (i < -1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (d != -1) delay = d;
  if (i != -1) interval = i;
  return TRANSCRIBE_OK;
}

bool run_graph(Session& s, const Model& m, ggml_cgraph* g, const std::function<void()>& set_inputs, int64_t* us) {
  if (!speechlm::ensure_scheduler(s.sched, m.backends, "voxtral_realtime: ggml_backend_sched_new failed")) return false;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral_realtime: stream graph allocation failed \xE2\x80\x94 out of memory.");
    return false;
  }
  set_inputs();
  apply_thread_count(s.sched, s.n_threads);
  const int64_t t0 = now_us();
  const bool ok = ggml_backend_sched_graph_compute(s.sched, g) == GGML_STATUS_SUCCESS;
  if (us != nullptr) *us += now_us() - t0;
  return ok;
}

// Copies the K and V rows of slots write_slot - keep .. write_slot - 1 to slots 0 .. keep - 1.
void shift_encoder_cache(Session& s, const Model& m, int32_t keep, int32_t write_slot) {
  const causal_lm::KvCache& c = s.st.enc_cache;
  const size_t row = static_cast<size_t>(m.hp.enc_n_heads) * m.hp.enc_head_dim * sizeof(float);
  std::vector<uint8_t> host(row * static_cast<size_t>(keep));
  for (int l = 0; l < m.hp.enc_n_layers; ++l) {
    const size_t base = static_cast<size_t>(l) * c.n_ctx * row;
    for (ggml_tensor* t : {c.k, c.v}) {
      ggml_backend_tensor_get(t, host.data(), base + static_cast<size_t>(write_slot - keep) * row, host.size());
      ggml_backend_tensor_set(t, host.data(), base, host.size());
    }
  }
}

transcribe_status stream_process(Session& s, const Model& m, bool final, bool& changed) {
  changed = false;
  StreamState& st = s.st;
  const HParams& hp = m.hp;
  if (!m.frontend) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (st.pcm.empty() && !final) return TRANSCRIBE_OK;
  const int64_t spt = hp.samples_per_token(), hop = hp.fe.hop_length, pad = m.n_left * spt;
  const int64_t total = st.dropped + static_cast<int64_t>(st.pcm.size());
  const int64_t start = std::max<int64_t>(st.mel_consumed - 4, 0), start_sample = start * hop;
  const int64_t end = final ? (total + spt - 1) / spt * spt + spt * (m.n_left + st.n_delay + 11) : total + pad;
  const int32_t k = hp.downsample_factor;
  const int32_t T_prompt = 1 + m.n_left + st.n_delay;

  // Mel window over the virtual signal.
  if (end > start_sample) {
    const int64_t t0 = now_us();
    std::vector<float> window(static_cast<size_t>(end - start_sample), 0.0f);
    for (int64_t v = std::max(start_sample, pad); v < std::min(end, pad + total); ++v)
      window[static_cast<size_t>(v - start_sample)] = st.pcm[static_cast<size_t>(v - pad - st.dropped)];
    int nm = 0, nf = 0;
    const bool failed = m.frontend->compute(window.data(), window.size(), s.mel, nm, nf, s.n_threads);
    st.mel_us += now_us() - t0;
    if (failed) nf = 0;
    // Samples before this window's start are never read again.
    const int64_t drop = std::min<int64_t>(std::max<int64_t>(start_sample - pad - st.dropped, 0),
                                           static_cast<int64_t>(st.pcm.size()));
    st.pcm.erase(st.pcm.begin(), st.pcm.begin() + drop);
    st.dropped += drop;
    if (nf > 0 && nm != hp.num_mel_bins) return TRANSCRIBE_OK;
    int64_t v;
    if (final) {
      v = nf + start;
      if (v > 4) st.final_tokens = ((v - 2) / 2 + 1) / k;
    } else {
      v = std::min<int64_t>(nf + start, (end - hp.fe.win_length) / hop + 1);
    }
    const int64_t N = v > 4 ? (v - st.mel_consumed) / (2 * k) * (2 * k) : 0;
    if (N >= 1) {
      if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
      // Stem over the new frames with the carried convolution state.
      if (!speechlm::new_context(s.compute_ctx, 64u << 20, kNoContext)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
      const EmbedderChunkGraph eg = build_embedder_chunk_graph(s.compute_ctx, m.w, hp, static_cast<int32_t>(N));
      if (eg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
      const int64_t M = hp.num_mel_bins, d = hp.enc_d_model;
      std::vector<float> frames(static_cast<size_t>(N * M));
      const int64_t first = st.mel_consumed - start;
      for (int64_t t = 0; t < N; ++t)
        for (int64_t b = 0; b < M; ++b)
          frames[static_cast<size_t>(t * M + b)] = s.mel[static_cast<size_t>(b * nf + first + t)];
      if (!run_graph(s, m, eg.graph, [&] {
            ggml_backend_tensor_set(eg.mel_in, frames.data(), 0, frames.size() * sizeof(float));
            ggml_backend_tensor_set(eg.conv0_cache, st.conv0_cache.data(), 0, st.conv0_cache.size() * sizeof(float));
            ggml_backend_tensor_set(eg.conv1_cache, st.conv1_cache.data(), 0, st.conv1_cache.size() * sizeof(float));
          }, &st.stem_us))
        return TRANSCRIBE_ERR_GGUF_LOAD;
      std::copy(frames.end() - 2 * M, frames.end(), st.conv0_cache.begin());
      st.conv1_cache = speechlm::read_f32(eg.conv1_next);
      const std::vector<float> stem = speechlm::read_f32(eg.out);  // [d, N / 2]
      st.mel_consumed += N;

      // Encoder over the new stem frames, at most 512 at a time.
      const int32_t chunk_max = kMaxChunk / k * k;
      for (int64_t at = 0; at < N / 2; at += chunk_max) {
        if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
        const int32_t n_new = static_cast<int32_t>(std::min<int64_t>(chunk_max, N / 2 - at));
        if (st.write_slot + n_new > kEncoderSlots) {
          const int32_t keep = std::min(hp.enc_sliding_window, st.write_slot);
          shift_encoder_cache(s, m, keep, st.write_slot);
          st.slot_offset += st.write_slot - keep;
          st.write_slot = keep;
        }
        const int32_t read_start = std::max(st.write_slot - hp.enc_sliding_window + 1, 0);
        const int32_t read_len = st.write_slot + n_new - read_start;
        if (!speechlm::new_context(s.compute_ctx, 256u << 20, kNoContext)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        const EncoderChunkGraph cg = build_encoder_chunk_graph(s.compute_ctx, m.w, hp, st.enc_cache, n_new, st.write_slot,
                                                               read_start, read_len, s.enc_flash);
        if (cg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
        const int64_t t1 = now_us();
        const bool ok = run_graph(s, m, cg.graph, [&] {
          ggml_backend_tensor_set(cg.embed_in, stem.data() + at * d, 0, static_cast<size_t>(n_new * d) * sizeof(float));
          std::vector<int32_t> pos(static_cast<size_t>(n_new));
          for (int32_t i = 0; i < n_new; ++i) pos[static_cast<size_t>(i)] = static_cast<int32_t>(st.enc_frames + i);
          ggml_backend_tensor_set(cg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
          const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), ninf = ggml_fp32_to_fp16(-INFINITY);
          std::vector<ggml_fp16_t> mask(static_cast<size_t>(read_len) * n_new);
          for (int32_t r = 0; r < n_new; ++r)
            for (int32_t c = 0; c < read_len; ++c) {
              const int64_t key = read_start + c + st.slot_offset, query = st.enc_frames + r;
              mask[static_cast<size_t>(r) * read_len + c] = key <= query && query - key < hp.enc_sliding_window ? zero : ninf;
            }
          ggml_backend_tensor_set(cg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        }, &st.enc_compute_us);
        st.enc_us += now_us() - t1;
        if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
        const std::vector<float> e = speechlm::read_f32(cg.out);
        st.embeds.insert(st.embeds.end(), e.begin(), e.end());
        st.write_slot += n_new;
        st.enc_frames += n_new;
        st.embeds_made += n_new / k;
      }
    }
  }

  const int64_t t_dec = now_us();
  const int64_t H = hp.dec.hidden;
  auto embed_at = [&](int64_t p) { return st.embeds.data() + static_cast<size_t>(p - st.first_embed) * H; };
  // Prime the decoder once the prompt's embeddings exist.
  if (!st.primed && st.embeds_made >= T_prompt) {
    if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
    ggml_backend_buffer_clear(s.kv.buffer, 0);
    std::vector<int32_t> prompt(static_cast<size_t>(T_prompt), m.pad);
    prompt[0] = m.bos;
    if (!speechlm::new_context(s.compute_ctx, 64u << 20, kNoContext)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const auto layers = ada_layers(s.compute_ctx, s, m);
    speechlm::PrefillSpec ps;
    ps.T = T_prompt;
    ps.injection = speechlm::Injection::add;
    ps.flash = s.dec_flash;
    ps.layers = &layers;
    const speechlm::PrefillGraph pg = speechlm::build_prefill_graph(s.compute_ctx, m.w.dec, hp.dec, s.kv, ps, "voxtral_realtime");
    if (pg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!run_graph(s, m, pg.graph, [&] {
          ggml_backend_tensor_set(pg.ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
          ggml_backend_tensor_set(pg.audio, embed_at(0), 0, static_cast<size_t>(T_prompt * H) * sizeof(float));
          std::vector<int32_t> pos(static_cast<size_t>(T_prompt));
          for (int32_t i = 0; i < T_prompt; ++i) pos[static_cast<size_t>(i)] = i;
          ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
          const auto mask = speechlm::causal_mask(T_prompt, T_prompt, 0);
          ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        }, nullptr))
      return TRANSCRIBE_ERR_GGUF_LOAD;
    const std::vector<float> logits = speechlm::read_f32(pg.logits);
    if (debug_dump_enabled()) st.prime_logits = logits;
    st.last_token = speechlm::argmax(logits.data(), hp.dec.vocab);
    if (st.last_token == m.eos) st.finished = true;
    else st.tokens.push_back(st.last_token);
    st.next_pos = T_prompt;
    st.primed = true;
  }

  // Decode every position that has its embedding.
  if (st.primed && !st.finished && st.next_pos < st.embeds_made) {
    const int32_t C = s.kv.n_ctx;
    if (!speechlm::new_context(s.compute_ctx, 64u << 20, kNoContext)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const auto layers = ada_layers(s.compute_ctx, s, m);
    const speechlm::StepGraph sg =
        speechlm::build_step_graph(s.compute_ctx, m.w.dec, hp.dec, s.kv, C, s.dec_flash, true, "voxtral_realtime", &layers);
    if (sg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!speechlm::ensure_scheduler(s.sched, m.backends, "voxtral_realtime: ggml_backend_sched_new failed"))
      return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, sg.graph)) {
      log_printf(TRANSCRIBE_LOG_ERROR, "voxtral_realtime: stream step graph allocation failed \xE2\x80\x94 out of memory.");
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    apply_thread_count(s.sched, s.n_threads);
    int64_t limit = st.embeds_made;
    if (final && st.final_tokens >= 0) limit = std::min(limit, st.final_tokens);
    const bool capped = limit > hp.dec.max_pos;
    limit = std::min<int64_t>(limit, hp.dec.max_pos);
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), ninf = ggml_fp32_to_fp16(-INFINITY);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(C));
    for (int64_t p = st.next_pos; p < limit && !st.finished; ++p) {
      if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
      std::fill(mask.begin(), mask.end(), ninf);
      for (int64_t q = std::max<int64_t>(p - hp.dec_sliding_window + 1, 0); q <= p; ++q)
        mask[static_cast<size_t>(q % C)] = zero;
      const int32_t id = st.last_token, pos = static_cast<int32_t>(p);
      const int64_t row = p % C;
      ggml_backend_tensor_set(sg.id, &id, 0, sizeof id);
      ggml_backend_tensor_set(sg.audio, embed_at(p), 0, static_cast<size_t>(H) * sizeof(float));
      ggml_backend_tensor_set(sg.position, &pos, 0, sizeof pos);
      ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
      ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
      if (ggml_backend_sched_graph_compute(s.sched, sg.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF_LOAD;
      if (p == T_prompt + 7 && debug_dump_enabled()) st.gen8_logits = speechlm::read_f32(sg.logits);
      int32_t next = 0;
      ggml_backend_tensor_get(sg.argmax, &next, 0, sizeof next);
      st.last_token = next;
      st.next_pos = p + 1;
      if (next == m.eos) st.finished = true;
      else st.tokens.push_back(next);
    }
    if (capped && !st.finished && st.next_pos >= hp.dec.max_pos && s.truncated == 0) {
      s.truncated = 1;
      log_printf(TRANSCRIBE_LOG_WARN,
                 "voxtral_realtime: output truncated at the %d-token context cap before end-of-stream; transcript may "
                 "be incomplete.",
                 hp.dec.max_pos);
    }
  }
  st.dec_us += now_us() - t_dec;
  // Embeddings before the next decoder position are not read again.
  if (st.primed && !debug_dump_enabled()) {
    const int64_t drop = std::min<int64_t>(st.next_pos, st.embeds_made) - st.first_embed;
    if (drop > 0) {
      st.embeds.erase(st.embeds.begin(), st.embeds.begin() + drop * H);
      st.first_embed += drop;
    }
  }
  if (final && env_flag("TRANSCRIBE_VOXTRAL_REALTIME_STREAM_TIMING")) {
    const double sum = (st.mel_us + st.stem_us + st.enc_us + st.dec_us) / 1000.0;
    auto share = [&](int64_t us) { return sum > 0 ? us / 10.0 / sum : 0.0; };
    log_printf(TRANSCRIBE_LOG_DEBUG,
               "[stream-timing] mel=%.0fms (%.1f%%)  conv=%.0fms (%.1f%%)  enc=%.0fms (%.1f%%) [compute=%.0f "
               "overhead=%.0f]  dec=%.0fms (%.1f%%)  sum=%.0fms",
               st.mel_us / 1000.0, share(st.mel_us), st.stem_us / 1000.0, share(st.stem_us), st.enc_us / 1000.0,
               share(st.enc_us), st.enc_compute_us / 1000.0, (st.enc_us - st.enc_compute_us) / 1000.0,
               st.dec_us / 1000.0, share(st.dec_us), sum);
    log_printf(TRANSCRIBE_LOG_DEBUG, "[stream-mem] retained PCM=%zu samples (%.1fs)  audio-embeds=%zu frames  (vs %d total tokens)",
               st.pcm.size(), static_cast<double>(st.pcm.size()) / hp.fe.sample_rate,
               st.embeds.size() / static_cast<size_t>(H), static_cast<int>(st.embeds_made));
  }
  if (final && debug_dump_enabled()) {
    const int64_t n_embeds = static_cast<int64_t>(st.embeds.size()) / H;
    if (n_embeds > 0) {
      const int64_t shape[2] = {n_embeds, H};
      dump_host_f32("proj.out", st.embeds.data(), n_embeds * H, shape, 2, "proj");
    }
    const int64_t V = hp.dec.vocab, shape[1] = {V};
    if (static_cast<int64_t>(st.prime_logits.size()) == V)
      dump_host_f32("stream.logits_raw", st.prime_logits.data(), V, shape, 1, "stream");
    if (static_cast<int64_t>(st.gen8_logits.size()) == V)
      dump_host_f32("stream.logits_raw.gen8", st.gen8_logits.data(), V, shape, 1, "stream");
  }
  const std::string text = tokens_to_text(m, st.tokens);
  changed = final || text != s.result.full_text;
  speechlm::set_single_segment(&s, text, m.tok.decode(st.tokens), total * 1000 / hp.fe.sample_rate);
  return TRANSCRIBE_OK;
}

void clear_state(Session& s, const Model& m) {
  StreamState& st = s.st;
  st.enc_cache.reset();
  st = StreamState{};
  st.conv0_cache.assign(static_cast<size_t>(m.hp.num_mel_bins) * 2, 0.0f);
  st.conv1_cache.assign(static_cast<size_t>(m.hp.enc_d_model), 0.0f);
}

}  // namespace

bool ext_supported(const transcribe_model*, int kind, uint32_t tag) { return kind == 1 && tag == kStreamTag; }

transcribe_status stream_prepare(transcribe_session* session, const transcribe_run_params*, const transcribe_stream_params* p) {
  auto& s = *static_cast<Session*>(session);
  if (s.rmodel().backends.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  int32_t d = 0, i = 0;
  return check_ext(p, d, i);
}

transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params*, const transcribe_stream_params* p) {
  auto& s = *static_cast<Session*>(session);
  const Model& m = s.rmodel();
  if (m.backends.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  int32_t delay = m.hp.default_num_delay_tokens, interval = 1000;
  if (transcribe_status st = check_ext(p, delay, interval)) return st;
  clear_state(s, m);
  s.st.n_delay = delay;
  s.st.interval_ms = interval;
  if (!causal_lm::kv_init(s.st.enc_cache, m.backends.primary, kEncoderSlots, m.hp.enc_n_heads, m.hp.enc_head_dim,
                          m.hp.enc_n_layers, 0)) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "voxtral_realtime stream_begin: encoder KV cache allocation failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  const auto& d = m.hp.dec;
  if (s.kv.n_ctx < m.hp.dec_sliding_window &&
      !causal_lm::kv_init(s.kv, m.backends.primary, m.hp.dec_sliding_window, d.n_kv_heads, d.head_dim, d.n_layers,
                          s.kv_precision == 1 ? 0 : 1)) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "voxtral_realtime stream_begin: decoder KV cache allocation failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_buffer_clear(s.kv.buffer, 0);
  s.kv.n_past = s.kv.n_aux = 0;
  if (transcribe_status st = ensure_ada_scale(s, m, delay)) return st;
  debug_dump_init();
  return TRANSCRIBE_OK;
}

transcribe_status stream_feed(transcribe_session* session, const float* pcm, int32_t n, transcribe_stream_update* u) {
  auto& s = *static_cast<Session*>(session);
  const Model& m = s.rmodel();
  if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
  s.st.pcm.insert(s.st.pcm.end(), pcm, pcm + n);
  const int64_t total = s.st.dropped + static_cast<int64_t>(s.st.pcm.size());
  bool changed = false;
  if (total - s.st.processed >= int64_t{m.hp.fe.sample_rate} * s.st.interval_ms / 1000) {
    if (transcribe_status st = stream_process(s, m, false, changed)) return st;
    s.st.processed = total;
  }
  if (u != nullptr) {
    u->changed = changed ? 1 : 0;
    u->audio_ms = total * 1000 / m.hp.fe.sample_rate;
  }
  return TRANSCRIBE_OK;
}

transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* u) {
  auto& s = *static_cast<Session*>(session);
  const Model& m = s.rmodel();
  if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
  bool changed = false;
  if (transcribe_status st = stream_process(s, m, true, changed)) return st;
  const int64_t total = s.st.dropped + static_cast<int64_t>(s.st.pcm.size());
  if (u != nullptr) {
    u->changed = 1;
    u->audio_ms = total * 1000 / m.hp.fe.sample_rate;
  }
  return TRANSCRIBE_OK;
}

void stream_reset(transcribe_session* session) {
  auto& s = *static_cast<Session*>(session);
  clear_state(s, s.rmodel());
}

}  // namespace transcribe::voxtral_realtime
