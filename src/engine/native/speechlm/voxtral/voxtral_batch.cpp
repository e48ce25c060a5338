// voxtral batched runs: the features of every clip in parallel, one encoder graph over all
// their windows, one prefill over every prompt at once (each padded after its end to the
// longest, so the causal mask keeps the padding out of its own rows), then one step graph
// advancing every utterance per token. Each utterance keeps its own budget, truncation and
// status; one that fails leaves the others alone.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/native/blocks/conv_helpers.hpp"
#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/blocks/q8_0_product.hpp"
#include "engine/native/core/family_support.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/core/threads.hpp"
#include "engine/native/speechlm/voxtral/voxtral.hpp"

namespace transcribe::voxtral {
namespace {

using namespace family;
constexpr int32_t kReserve = 448;

ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x, int stride) {
  ggml_tensor* y = conv1d_im2col(ctx, w, x, stride, 1, 1);  // [T', d, n]
  return ggml_gelu_erf(ctx, ggml_add(ctx, y, ggml_reshape_2d(ctx, b, 1, b->ne[0])));
}

// One encoder block over n windows at once, x [d, T, n]; every frame sees its own window.
ggml_tensor* encoder_block_windows(ggml_context* ctx, ggml_tensor* x, const speechlm::EncoderBlock& b,
                                   int32_t n_heads) {
  const int64_t D = x->ne[0], T = x->ne[1], n = x->ne[2], hd = D / n_heads;
  ggml_tensor* y = quantised_input(ctx, layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b), {b.q_w, b.k_w, b.v_w});
  auto heads = [&](ggml_tensor* t) { return ggml_permute(ctx, ggml_reshape_4d(ctx, t, hd, n_heads, T, n), 0, 2, 1, 3); };
  ggml_tensor* q = heads(weight_product(ctx, b.q_w, y, b.q_b));
  ggml_tensor* k = heads(weight_product(ctx, b.k_w, y, b.k_b));
  ggml_tensor* v = heads(weight_product(ctx, b.v_w, y, b.v_b));
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* a = ggml_flash_attn_ext(ctx, q, ggml_cast(ctx, k, GGML_TYPE_F16), ggml_cast(ctx, v, GGML_TYPE_F16),
                                       nullptr, scale, 0.0f, 0.0f);
  ggml_prec_set_acc(a, GGML_PREC_F32);  // [hd, H, T, n]
  a = ggml_reshape_3d(ctx, a, D, T, n);
  x = residual_product(ctx, b.out_w, a, b.out_b, x);
  y = layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b);
  y = ggml_gelu_erf(ctx, weight_product(ctx, b.fc1_w, y, b.fc1_b));
  return residual_product(ctx, b.fc2_w, y, b.fc2_b, x);
}

bool batched_cache_fits(const causal_lm::KvCache& cache, int32_t B, int32_t n) {
  return cache.k != nullptr && cache.n_seq == B && cache.n_ctx >= n;
}

// The final norm, the head and the argmax over x [h, B].
void head_batched(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp, ggml_tensor* x,
                  ggml_tensor*& logits, ggml_tensor*& argmax) {
  x = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec.rms_eps), w.dec.output_norm);
  logits = causal_lm::product(ctx, w.dec.head(), x);  // [V, B]
  argmax = ggml_argmax(ctx, logits);
  ggml_set_output(logits);
  ggml_set_output(argmax);
}

ggml_tensor* input(ggml_context* ctx, ggml_type type, std::initializer_list<int64_t> ne) {
  ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(ne.size()), ne.begin());
  ggml_set_input(t);
  return t;
}

bool computed(ggml_backend_sched_t sched, ggml_cgraph* g, const char* failure) {
  const ggml_status cs = ggml_backend_sched_graph_compute(sched, g);
  if (cs == GGML_STATUS_SUCCESS) return true;
  log_printf(TRANSCRIBE_LOG_ERROR, failure, static_cast<int>(cs));
  return false;
}

struct Utterance {
  bool ok = false;
  transcribe_status status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::vector<float> mel;
  int32_t windows = 0, frames = 0;
  speechlm::Prompt prompt;
  int32_t budget = 0;
  int32_t first = -1;
  std::vector<int32_t> tokens;
};

void append_empty(VoxtralSession& s, transcribe_status st) {
  reset_result_set(&s);
  BatchResult r = snapshot_batch_result(&s, st);
  r.frontend_us = r.encode_us = r.decode_us = 0;
  s.batch_results.push_back(std::move(r));
}

transcribe_status run_serially(VoxtralSession& s, const float* const* pcm, const int32_t* counts, int32_t n,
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

}  // namespace

BatchedEncoderGraph build_encoder_graph_batched(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                                int32_t n_mel_frames, int32_t n_chunks, bool flash) {
  BatchedEncoderGraph g;
  if (ctx == nullptr || n_mel_frames <= 0 || n_mel_frames % 2 != 0 || !flash || n_chunks < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral encoder(batched): invalid arg (n_mel_frames=%d, n_chunks=%d, use_flash=%d)",
               n_mel_frames, n_chunks, flash ? 1 : 0);
    return g;
  }
  const int32_t T = n_mel_frames / 2, P = hp.max_source_positions, k = hp.downsample_factor;
  if (T != P) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral encoder(batched): T_enc=%d != max_source_positions=%d", T, P);
    return g;
  }
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 8192, false);
  if (graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral encoder(batched): ggml_new_graph_custom failed");
    return g;
  }
  const int64_t d = hp.enc_d_model;
  g.mel_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.num_mel_bins, n_mel_frames, n_chunks);
  ggml_set_name(g.mel_in, "enc.mel.in.batched");
  ggml_set_input(g.mel_in);
  ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, g.mel_in));  // [frames, M, n]
  x = conv_gelu(ctx, w.conv0_w, w.conv0_b, x, 1);
  x = conv_gelu(ctx, w.conv1_w, w.conv1_b, x, 2);  // [T, d, n]
  x = ggml_cont(ctx, ggml_transpose(ctx, x));      // [d, T, n]
  x = ggml_add(ctx, x, w.pos_emb);
  for (const auto& b : w.blocks) x = encoder_block_windows(ctx, x, b, hp.enc_n_heads);
  x = layer_norm(ctx, x, w.ln_post_w, w.ln_post_b);
  x = ggml_reshape_3d(ctx, x, d * k, T / k, n_chunks);
  x = ggml_gelu_erf(ctx, weight_product(ctx, w.proj_linear_1, x));
  g.out = set_tensor_name(weight_product(ctx, w.proj_linear_2, x), "proj.out.batched");
  ggml_set_output(g.out);
  ggml_build_forward_expand(graph, g.out);
  g.n_chunks = n_chunks;
  g.graph = graph;
  return g;
}

BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                                const causal_lm::KvCache& cache, int32_t T_prompt, int32_t n_audio,
                                                int32_t B, bool flash) {
  BatchedPrefillGraph g;
  if (!flash || ctx == nullptr || T_prompt < 1 || n_audio < 1 || B < 1 || !batched_cache_fits(cache, B, T_prompt)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral prefill(batched): invalid arg");
    return g;
  }
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 16384, false);
  if (graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral prefill(batched): ggml_new_graph_custom failed");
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

BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                          const causal_lm::KvCache& cache, int32_t max_n_kv, int32_t B, bool flash) {
  BatchedStepGraph g;
  if (!flash || ctx == nullptr || max_n_kv < 1 || B < 1 || !batched_cache_fits(cache, B, max_n_kv)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral step(batched): invalid arg");
    return g;
  }
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 8192, false);
  if (graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral step(batched): ggml_new_graph_custom failed");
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
  auto& s = *static_cast<VoxtralSession*>(session);
  const VoxtralModel& m = s.vmodel();
  if (m.backends.backends.empty() || !m.frontend) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  s.batch_results.clear();
  const bool dumps = debug_dump_init();
  // The batched encoder and decoder graphs use fused attention only.
  if (!s.dec_flash || !s.enc_flash || n == 1 || dumps) return run_serially(s, pcm, counts, n, p);

  const bool translate = p != nullptr && p->task == TRANSCRIBE_TASK_TRANSLATE;
  const char* language = p != nullptr ? p->language : nullptr;
  if (language != nullptr && std::strcmp(language, "auto") == 0) language = nullptr;
  const VoxtralHParams& hp = m.hp;
  const int64_t S = hp.chunk_samples();
  const int32_t F = hp.chunk_frames(), A = hp.tokens_per_chunk(), H = hp.dec.hidden, M = hp.num_mel_bins;
  const int32_t W = speechlm::context_limit(s.n_ctx, hp.dec.max_pos);
  const size_t B = static_cast<size_t>(n);
  std::vector<Utterance> u(B);

  // Clips whose placeholders alone leave no room are refused before any audio work.
  for (size_t i = 0; i < B; ++i) {
    if (pcm[i] == nullptr || counts[i] <= 0) continue;
    const int64_t windows = std::max<int64_t>(1, (counts[i] + S - 1) / S);
    if (windows * A + 5 + kReserve > W) {
      log_printf(TRANSCRIBE_LOG_ERROR,
                 "voxtral run_batch: utterance %d input too long \xE2\x80\x94 %lld audio tokens + %d prompt exceed the "
                 "%d-token context (need %lld incl. generation reserve). Shorten the audio (see "
                 "transcribe_capabilities.max_audio_ms) or split it into segments.",
                 static_cast<int>(i), static_cast<long long>(windows * A), 5, W,
                 static_cast<long long>(windows * A + 5 + kReserve));
      u[i].status = TRANSCRIBE_ERR_INPUT_TOO_LONG;
      continue;
    }
    u[i].ok = true;
  }

  // The features of every clip, one clip per job.
  const int64_t t_mel = now_us();
  parallel_for(n, s.n_threads >= 1 ? s.n_threads : resolve_thread_count(8), [&](int i) {
    Utterance& x = u[static_cast<size_t>(i)];
    if (!x.ok) return true;
    x.ok = false;
    const int64_t c = std::max<int64_t>(1, (counts[i] + S - 1) / S);
    std::vector<float> padded(static_cast<size_t>(c * S), 0.0f);
    std::memcpy(padded.data(), pcm[i], static_cast<size_t>(counts[i]) * sizeof(float));
    int nm = 0, nf = 0;
    if (m.frontend->compute(padded.data(), padded.size(), x.mel, nm, nf, 1)) return true;
    if (nm != M || nf < c * F) return true;
    x.windows = static_cast<int32_t>(c);
    x.frames = nf;
    x.ok = true;
    return true;
  });
  const int64_t fe_us = now_us() - t_mel;

  // Every window of every clip through one encoder graph.
  int32_t n_windows = 0;
  for (const Utterance& x : u) n_windows += x.ok ? x.windows : 0;
  int64_t enc_us = 0;
  if (n_windows > 0) {
    if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
    if (!speechlm::ensure_scheduler(s.sched, m.backends, "voxtral run: ggml_backend_sched_new failed"))
      return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!speechlm::new_context(s.compute_ctx, 32u << 20, "voxtral run_batch: ggml_init (encoder) failed \xE2\x80\x94 out of memory."))
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const BatchedEncoderGraph eg = build_encoder_graph_batched(s.compute_ctx, m.w, hp, F, n_windows, s.enc_flash);
    if (eg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!speechlm::alloc_graph(s.sched, eg.graph, "voxtral run_batch: encoder graph allocation failed \xE2\x80\x94 out of memory."))
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    std::vector<float> frames(static_cast<size_t>(M) * F * n_windows);
    size_t at = 0;
    for (const Utterance& x : u) {
      if (!x.ok) continue;
      for (int32_t c = 0; c < x.windows; ++c, at += static_cast<size_t>(M) * F)
        for (int32_t t = 0; t < F; ++t)
          for (int32_t b = 0; b < M; ++b)
            frames[at + static_cast<size_t>(t) * M + b] = x.mel[static_cast<size_t>(b) * x.frames + c * F + t];
    }
    ggml_backend_tensor_set(eg.mel_in, frames.data(), 0, frames.size() * sizeof(float));
    apply_thread_count(s.sched, s.n_threads);
    const int64_t t0 = now_us();
    if (!computed(s.sched, eg.graph, "voxtral run_batch: encoder compute failed (%d)")) return TRANSCRIBE_ERR_GGUF_LOAD;
    enc_us = now_us() - t0;
    const std::vector<float> all = speechlm::read_f32(eg.out);
    size_t from = 0;
    for (Utterance& x : u) {
      if (!x.ok) continue;
      x.mel.clear();
      const size_t len = static_cast<size_t>(x.windows) * A * H;
      std::vector<float> audio(all.begin() + static_cast<std::ptrdiff_t>(from),
                               all.begin() + static_cast<std::ptrdiff_t>(from + len));
      from += len;
      const int32_t n_audio = x.windows * A;
      transcribe_status st =
          translate ? build_translate_prompt(m, "Translate this to " + language_name(p->target_language) + ".", n_audio,
                                             x.prompt)
                    : build_transcribe_prompt(m, language, n_audio, x.prompt);
      if (st != TRANSCRIBE_OK) {
        x.ok = false;
        x.status = st;
        continue;
      }
      const int32_t T = static_cast<int32_t>(x.prompt.ids.size());
      if (int64_t{T} + kReserve > W) {
        log_printf(TRANSCRIBE_LOG_ERROR,
                   "voxtral run_batch: utterance %d input too long \xE2\x80\x94 %d audio tokens + %d prompt exceed the "
                   "%d-token context (need %d incl. generation reserve). Shorten the audio (see "
                   "transcribe_capabilities.max_audio_ms) or split it into segments.",
                   static_cast<int>(&x - u.data()), n_audio, T - n_audio, W, T + kReserve);
        x.ok = false;
        x.status = TRANSCRIBE_ERR_INPUT_TOO_LONG;
        continue;
      }
      x.budget = std::min(std::max(n_audio, kReserve), W - T);
      x.mel = std::move(audio);  // the audio vectors from here on
    }
  }

  int32_t T_max = 0, A_max = 0, need = 0, G_max = 0, live = 0;
  for (const Utterance& x : u) {
    if (!x.ok) continue;
    const int32_t T = static_cast<int32_t>(x.prompt.ids.size());
    T_max = std::max(T_max, T);
    A_max = std::max(A_max, x.prompt.n_audio);
    need = std::max(need, T + x.budget);
    G_max = std::max(G_max, x.budget);
    ++live;
  }
  if (live == 0) {
    for (const Utterance& x : u) append_empty(s, x.status);
    return TRANSCRIBE_OK;
  }

  // One cache slot per utterance, the failed ones included.
  const int32_t cap = causal_lm::kv_capacity(need, W);
  const auto& d = hp.dec;
  if (s.kv_batched.k == nullptr || s.kv_batched.n_seq != n || s.kv_batched.n_ctx < cap) {
    s.kv_batched.reset();
    if (!causal_lm::kv_init_batched(s.kv_batched, m.backends.primary, cap, d.n_kv_heads, d.head_dim, d.n_layers, n,
                                    s.kv_precision == 1 ? 0 : 1)) {
      log_printf(TRANSCRIBE_LOG_ERROR,
                 "voxtral run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) \xE2\x80\x94 out of "
                 "memory. Lower transcribe_session_params.n_ctx or the batch size.",
                 cap, n);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }
  ggml_backend_buffer_clear(s.kv_batched.buffer, 0);

  // Every prompt through the decoder at once, each from position 0.
  const int64_t t_dec = now_us();
  {
    if (!speechlm::new_context(s.compute_ctx, 64u << 20, "voxtral run_batch: ggml_init (prefill) failed \xE2\x80\x94 out of memory."))
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const BatchedPrefillGraph pg =
        build_prefill_graph_batched(s.compute_ctx, m.w, hp, s.kv_batched, T_max, std::max(A_max, 1), n, s.dec_flash);
    if (pg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!speechlm::alloc_graph(s.sched, pg.graph,
               "voxtral run_batch: prefill graph allocation failed \xE2\x80\x94 out of memory. Lower "
               "transcribe_session_params.n_ctx or the batch size."))
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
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
    if (!computed(s.sched, pg.graph, "voxtral run_batch: prefill compute failed (%d)")) return TRANSCRIBE_ERR_GGUF_LOAD;
    std::vector<int32_t> first(B);
    ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));
    for (size_t i = 0; i < B; ++i) u[i].first = first[i];
  }

  // One step graph for every utterance; each one's list is cut to its own budget afterwards
  // (the steps of one utterance do not depend on the others).
  if (!speechlm::new_context(s.compute_ctx, 16u << 20, "voxtral run_batch: ggml_init (step) failed \xE2\x80\x94 out of memory."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const BatchedStepGraph sg = build_step_graph_batched(s.compute_ctx, m.w, hp, s.kv_batched, cap, n, s.dec_flash);
  if (sg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!speechlm::alloc_graph(s.sched, sg.graph,
             "voxtral run_batch: step graph allocation failed \xE2\x80\x94 out of memory. Lower "
             "transcribe_session_params.n_ctx or the batch size."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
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
    state.tokens.push_back(x.ok ? x.first : m.ids.eos);
    state.positions.push_back(x.ok ? static_cast<int32_t>(x.prompt.ids.size()) : 0);
  }
  bool aborted = false;
  const causal_lm::AbortHook hook{s.abort_callback, s.abort_user, &aborted};
  std::vector<std::vector<int32_t>> outputs(B);
  apply_thread_count(s.sched, s.n_threads);
  const int32_t gst = causal_lm::generate_batched(hook, s.sched, io, n, cap, m.ids.eos, std::max(G_max - 1, 0), state,
                                                  outputs, nullptr, nullptr);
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
    const auto eos = std::find(list.begin(), list.end(), m.ids.eos);
    const bool hit = eos - list.begin() < x.budget && eos != list.end();
    list.resize(hit ? static_cast<size_t>(eos - list.begin()) : std::min(list.size(), static_cast<size_t>(x.budget)));
    if (!hit) {
      s.truncated = 1;
      log_printf(TRANSCRIBE_LOG_WARN,
                 "voxtral run_batch: utterance %d output truncated at %d tokens \xE2\x80\x94 decode reached the "
                 "generation budget before end-of-stream; the transcript may be incomplete.",
                 static_cast<int>(i), static_cast<int>(list.size()));
    }
    reset_result_set(&s);
    const std::string raw = m.tok.decode(list);
    speechlm::set_single_segment(&s, speechlm::trim_space(raw), raw, speechlm::duration_ms(counts[i], hp.fe.sample_rate));
    BatchResult r = snapshot_batch_result(&s, hit ? TRANSCRIBE_OK : TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    r.frontend_us = fe_us / live;
    r.encode_us = enc_us / live;
    r.decode_us = dec_us / live;
    s.batch_results.push_back(std::move(r));
  }
  reset_result_set(&s);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral
