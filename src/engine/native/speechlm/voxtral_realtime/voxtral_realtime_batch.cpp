// voxtral_realtime batched runs: every clip padded and featurised as in the one-shot run, one
// encoder graph over all of them (zero frames after the shorter ones: the encoder is causal,
// so they change nothing before them), one prefill over the shared prompt, then one step graph
// for all utterances per position until each reached end-of-stream or its last audio token.
// An utterance that fails stays in the batch as a dead slot; the others go on.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/native/core/family_support.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/core/threads.hpp"
#include "engine/native/speechlm/voxtral_realtime/voxtral_realtime.hpp"

namespace transcribe::voxtral_realtime {

using namespace family;

namespace {

struct Utterance {
  bool alive = false;
  transcribe_status status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::vector<float> mel;  // [bins][frames]
  int32_t frames = 0;
  int32_t n_audio = 0;
  std::vector<float> audio;  // n_audio embeddings
  std::vector<int32_t> tokens;
  int32_t position = 0;
  bool done = false;
};

transcribe_status run_serially(Session& s, const float* const* pcm, const int32_t* counts, int32_t n,
                               const transcribe_run_params* p) {
  for (int32_t i = 0; i < n; ++i) {
    if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
    reset_result_set(&s);
    transcribe_status st = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (pcm[i] != nullptr && counts[i] > 0) st = run(&s, pcm[i], counts[i], p);
    if (st != TRANSCRIBE_OK) reset_result_set(&s);
    s.batch_results.push_back(snapshot_batch_result(&s, st));
  }
  return TRANSCRIBE_OK;
}

void log_too_long(size_t i, int64_t n_audio, int32_t cap) {
  log_printf(TRANSCRIBE_LOG_ERROR,
             "voxtral_realtime run_batch: utterance %d input too long \xE2\x80\x94 %lld audio tokens exceed the model's "
             "%d-token absolute position cap (dec_max_position, ~2.9 h). Shorten the audio. See "
             "transcribe_capabilities.max_audio_ms.",
             static_cast<int>(i), static_cast<long long>(n_audio), cap);
}

void append_results(Session& s, const Model& m, std::vector<Utterance>& u, const int32_t* counts, int64_t fe_us,
                    int64_t enc_us, int64_t dec_us) {
  int64_t live = 0;
  for (const Utterance& x : u) live += x.alive ? 1 : 0;
  live = std::max<int64_t>(live, 1);
  for (size_t i = 0; i < u.size(); ++i) {
    reset_result_set(&s);
    BatchResult r;
    if (u[i].alive) {
      speechlm::set_single_segment(&s, tokens_to_text(m, u[i].tokens), m.tok.decode(u[i].tokens),
                                   speechlm::duration_ms(counts[i], m.hp.fe.sample_rate));
      r = snapshot_batch_result(&s, TRANSCRIBE_OK);
      r.frontend_us = fe_us / live;
      r.encode_us = enc_us / live;
      r.decode_us = dec_us / live;
    } else {
      r = snapshot_batch_result(&s, u[i].status);
      r.frontend_us = r.encode_us = r.decode_us = 0;
    }
    s.batch_results.push_back(std::move(r));
  }
  reset_result_set(&s);
}

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* counts, int32_t n,
                            const transcribe_run_params* p) {
  if (session == nullptr || pcm == nullptr || counts == nullptr || n < 1 || session->model == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<Session*>(session);
  const Model& m = s.rmodel();
  if (m.backends.backends.empty() || !m.frontend) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  s.batch_results.clear();
  const bool dumps = debug_dump_init();
  if (!s.dec_flash || dumps || n == 1) return run_serially(s, pcm, counts, n, p);

  const HParams& hp = m.hp;
  const int32_t n_delay = hp.default_num_delay_tokens;
  const int64_t spt = hp.samples_per_token(), H = hp.dec.hidden, M = hp.num_mel_bins;
  const size_t B = static_cast<size_t>(n);
  std::vector<Utterance> u(B);

  // Features of each clip, padded as the one-shot run pads it.
  const int64_t t_mel = now_us();
  int32_t n_mel = 0;
  for (size_t i = 0; i < B; ++i) {
    if (pcm[i] == nullptr || counts[i] <= 0) continue;
    const int64_t n_tok_total = (counts[i] + spt - 1) / spt + m.n_left + n_delay + 11;
    // The clip's audio tokens are known from its length: one beyond the position cap is
    // refused before its features and the shared encoder graph (whose mask grows with the
    // square of the longest clip) take any memory.
    if (n_tok_total >= hp.dec.max_pos) {
      log_too_long(i, n_tok_total, hp.dec.max_pos);
      u[i].status = TRANSCRIBE_ERR_INPUT_TOO_LONG;
      continue;
    }
    std::vector<float> padded(static_cast<size_t>(n_tok_total * spt), 0.0f);
    std::memcpy(padded.data() + m.n_left * spt, pcm[i], static_cast<size_t>(counts[i]) * sizeof(float));
    int nm = 0, nf = 0;
    if (m.frontend->compute(padded.data(), padded.size(), u[i].mel, nm, nf, s.n_threads) || nm != M) continue;
    u[i].alive = true;
    u[i].frames = nf;
    n_mel = std::max(n_mel, nf);
  }
  const int64_t fe_us = now_us() - t_mel;
  if (n_mel <= 4) {
    append_results(s, m, u, counts, 0, 0, 0);
    return TRANSCRIBE_OK;
  }
  if (!speechlm::ensure_scheduler(s.sched, m.backends, "voxtral_realtime: ggml_backend_sched_new failed"))
    return TRANSCRIBE_ERR_GGUF_LOAD;

  // One encoder graph over every clip, the shorter ones followed by zero frames.
  if (!speechlm::new_context(s.compute_ctx, 64u << 20, kNoContext)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const BatchedEncoderGraph eg = build_encoder_graph_batched(s.compute_ctx, m.w, hp, n_mel, n, s.enc_flash);
  if (eg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!speechlm::alloc_graph(s.sched, eg.graph, "voxtral_realtime run_batch: encoder graph allocation failed \xE2\x80\x94 out of memory."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  {
    std::vector<float> frames(static_cast<size_t>(M) * n_mel * B, 0.0f);
    for (size_t i = 0; i < B; ++i) {
      if (!u[i].alive) continue;
      float* dst = frames.data() + i * static_cast<size_t>(M) * n_mel;
      const int32_t nf = u[i].frames;
      for (int32_t t = 0; t < nf; ++t)
        for (int64_t b = 0; b < M; ++b) dst[static_cast<size_t>(t) * M + b] = u[i].mel[static_cast<size_t>(b) * nf + t];
    }
    ggml_backend_tensor_set(eg.mel_in, frames.data(), 0, frames.size() * sizeof(float));
    const int32_t T = eg.T_enc;
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int32_t i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(eg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), ninf = ggml_fp32_to_fp16(-INFINITY);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T);
    for (int32_t i = 0; i < T; ++i)
      for (int32_t j = 0; j < T; ++j)
        mask[static_cast<size_t>(i) * T + j] = j <= i && i - j < hp.enc_sliding_window ? zero : ninf;
    ggml_backend_tensor_set(eg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  }
  apply_thread_count(s.sched, s.n_threads);
  const int64_t t_enc = now_us();
  if (!computed(s.sched, eg.graph, "voxtral_realtime run_batch: encoder compute failed")) return TRANSCRIBE_ERR_GGUF_LOAD;
  {
    const std::vector<float> all = speechlm::read_f32(eg.out);
    const size_t per_clip = static_cast<size_t>(eg.n_tok) * H;
    for (size_t i = 0; i < B; ++i) {
      if (!u[i].alive) continue;
      u[i].n_audio = std::min(((u[i].frames - 2) / 2 + 1) / hp.downsample_factor, eg.n_tok);
      if (u[i].n_audio <= 0) {
        u[i].alive = false;
        continue;
      }
      const float* src = all.data() + i * per_clip;
      u[i].audio.assign(src, src + static_cast<size_t>(u[i].n_audio) * H);
      u[i].mel.clear();
    }
  }
  const int64_t enc_us = now_us() - t_enc;

  if (transcribe_status st = ensure_ada_scale(s, m, n_delay)) return st;
  const int32_t T_prompt = 1 + m.n_left + n_delay;
  int32_t longest = 0;
  for (size_t i = 0; i < B; ++i) {
    if (!u[i].alive) continue;
    if (u[i].n_audio <= T_prompt) {
      u[i].alive = false;
      u[i].status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    } else if (u[i].n_audio >= hp.dec.max_pos) {
      log_too_long(i, u[i].n_audio, hp.dec.max_pos);
      u[i].alive = false;
      u[i].status = TRANSCRIBE_ERR_INPUT_TOO_LONG;
    } else {
      longest = std::max(longest, u[i].n_audio);
    }
  }
  if (longest == 0) {
    append_results(s, m, u, counts, 0, 0, 0);
    return TRANSCRIBE_OK;
  }

  // One cache slot per utterance.
  int64_t cap = 1024;
  while (cap <= longest) cap *= 2;
  const int32_t capacity = static_cast<int32_t>(std::min<int64_t>(cap, hp.dec.max_pos));
  const int32_t max_n_kv = std::min(capacity, longest);
  if (s.kv_batched.k == nullptr || s.kv_batched.n_seq != n || s.kv_batched.n_ctx < capacity) {
    s.kv_batched.reset();
    const auto& d = hp.dec;
    if (!causal_lm::kv_init_batched(s.kv_batched, m.backends.primary, capacity, d.n_kv_heads, d.head_dim, d.n_layers, n,
                                    s.kv_precision == 1 ? 0 : 1)) {
      log_printf(TRANSCRIBE_LOG_ERROR,
                 "voxtral_realtime run_batch: batched KV cache allocation failed \xE2\x80\x94 out of memory.");
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }
  ggml_backend_buffer_clear(s.kv_batched.buffer, 0);

  // The prompt through every slot at once.
  const int64_t t_dec = now_us();
  if (!speechlm::new_context(s.compute_ctx, 64u << 20, kNoContext)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  {
    const auto layers = ada_layers(s.compute_ctx, s, m);
    const BatchedPrefillGraph pg =
        build_prefill_graph_batched(s.compute_ctx, m.w, hp, s.kv_batched, layers, T_prompt, n, s.dec_flash);
    if (pg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!speechlm::alloc_graph(s.sched, pg.graph, "voxtral_realtime run_batch: prefill graph allocation failed \xE2\x80\x94 out of memory."))
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const size_t T = static_cast<size_t>(T_prompt);
    std::vector<int32_t> ids(T * B, m.pad), pos(T * B), last(B, T_prompt - 1);
    std::vector<int64_t> rows(T * B);
    std::vector<float> audio(T * B * static_cast<size_t>(H), 0.0f);
    for (size_t i = 0; i < B; ++i) {
      ids[i * T] = m.bos;
      for (size_t t = 0; t < T; ++t) {
        pos[i * T + t] = static_cast<int32_t>(t);
        rows[i * T + t] = static_cast<int64_t>(t);
      }
      if (u[i].alive) std::copy_n(u[i].audio.data(), T * H, audio.data() + i * T * H);
    }
    ggml_backend_tensor_set(pg.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.audio, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(pg.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
    const auto mask = speechlm::causal_mask(T_prompt, T_prompt, 0);
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    apply_thread_count(s.sched, s.n_threads);
    if (!computed(s.sched, pg.graph, "voxtral_realtime run_batch: prefill compute failed")) return TRANSCRIBE_ERR_GGUF_LOAD;
    std::vector<int32_t> first(B);
    ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));
    for (size_t i = 0; i < B; ++i) {
      u[i].position = T_prompt;
      u[i].done = !u[i].alive || first[i] == m.eos;
      if (u[i].alive && first[i] != m.eos) u[i].tokens.push_back(first[i]);
    }
  }

  // One position of every utterance per step.
  if (!speechlm::new_context(s.compute_ctx, 32u << 20, kNoContext)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const auto layers = ada_layers(s.compute_ctx, s, m);
  const BatchedStepGraph sg = build_step_graph_batched(s.compute_ctx, m.w, hp, s.kv_batched, layers, max_n_kv, n, s.dec_flash);
  if (sg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!speechlm::alloc_graph(s.sched, sg.graph, "voxtral_realtime run_batch: step graph allocation failed \xE2\x80\x94 out of memory."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
  const size_t K = static_cast<size_t>(max_n_kv);
  std::vector<ggml_fp16_t> mask(K * B, ggml_fp32_to_fp16(-INFINITY));
  for (size_t i = 0; i < B; ++i)
    for (int32_t j = 0; j <= std::min(u[i].position, max_n_kv - 1); ++j) mask[i * K + static_cast<size_t>(j)] = zero;
  std::vector<int32_t> ids(B), pos(B), next(B);
  std::vector<int64_t> rows(B);
  std::vector<float> audio(B * static_cast<size_t>(H));
  auto all_done = [&] { return std::all_of(u.begin(), u.end(), [](const Utterance& x) { return x.done; }); };
  while (!all_done()) {
    if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
    for (size_t i = 0; i < B; ++i) {
      ids[i] = u[i].tokens.empty() ? m.pad : u[i].tokens.back();
      pos[i] = u[i].position;
      rows[i] = std::clamp<int64_t>(u[i].position, 0, max_n_kv - 1);
      float* dst = audio.data() + i * static_cast<size_t>(H);
      if (u[i].n_audio > 0 && !u[i].audio.empty())
        std::copy_n(u[i].audio.data() + static_cast<size_t>(std::min(u[i].position, u[i].n_audio - 1)) * H, H, dst);
      else
        std::fill_n(dst, H, 0.0f);
    }
    ggml_backend_tensor_set(sg.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(sg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(sg.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(sg.audio, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (!computed(s.sched, sg.graph, "voxtral_realtime run_batch: step compute failed")) return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_backend_tensor_get(sg.argmax, next.data(), 0, next.size() * sizeof(int32_t));
    for (size_t i = 0; i < B; ++i) {
      Utterance& x = u[i];
      if (x.done) continue;
      ++x.position;
      if (next[i] == m.eos) {
        x.done = true;
        continue;
      }
      x.tokens.push_back(next[i]);
      if (x.position >= x.n_audio || x.position >= max_n_kv)
        x.done = true;
      else
        mask[i * K + static_cast<size_t>(x.position)] = zero;
    }
  }
  const int64_t dec_us = now_us() - t_dec;
  append_results(s, m, u, counts, fe_us, enc_us, dec_us);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral_realtime
