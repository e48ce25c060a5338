#include "engine/native/speechlm/funasr_nano/chat_lm.hpp"

#include <algorithm>
#include <cmath>
#include <climits>
#include <cstdio>

#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/core/backend.hpp"
#include "engine/native/core/family_support.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/core/threads.hpp"

namespace transcribe::chat_lm {
namespace {

ggml_tensor* input(ggml_context* ctx, ggml_type type, const char* name, int64_t ne0, int64_t ne1 = 1) {
  ggml_tensor* t = ne1 == 1 && type != GGML_TYPE_F16 ? ggml_new_tensor_1d(ctx, type, ne0)
                                                      : ggml_new_tensor_2d(ctx, type, ne0, ne1);
  set_tensor_name(t, name);
  ggml_set_input(t);
  return t;
}

ggml_tensor* rows_view(ggml_context* ctx, ggml_tensor* x, int64_t first, int64_t count) {
  return ggml_cont(ctx, ggml_view_2d(ctx, x, x->ne[0], count, x->nb[1], static_cast<size_t>(first) * x->nb[1]));
}

ggml_tensor* head(ggml_context* ctx, const ChatLm& lm, ggml_tensor* x) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, lm.params.rms_eps), lm.output_norm);
}

ggml_tensor* logits_of(ggml_context* ctx, const ChatLm& lm, ggml_tensor* x) {
  ggml_tensor* y = ggml_mul_mat(ctx, lm.output != nullptr ? lm.output : lm.token_embd, x);
  return lm.logit_scale == 1.0f ? y : ggml_scale(ctx, y, lm.logit_scale);
}

ggml_tensor* scaled(ggml_context* ctx, const ChatLm& lm, ggml_tensor* x) {
  return lm.embed_scale == 1.0f ? x : ggml_scale(ctx, x, lm.embed_scale);
}

}  // namespace

PrefillGraph build_prefill_graph(ggml_context* ctx, const ChatLm& lm, const causal_lm::KvCache& cache,
                                 int T_prompt, int T_audio, int prefix_len, int suffix_len, uint32_t flags,
                                 const PrefillNames& nm) {
  PrefillGraph g;
  if (ctx == nullptr || T_prompt <= 0 || T_audio < 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s decoder: invalid arg (T_prompt=%d, T_audio=%d)", nm.tag, T_prompt, T_audio);
    return g;
  }
  if (prefix_len < 0 || suffix_len < 0 || static_cast<int64_t>(prefix_len) + T_audio + suffix_len != T_prompt) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)",
               nm.tag, prefix_len, T_audio, suffix_len, T_prompt);
    return g;
  }
  if (cache.k == nullptr || cache.v == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s decoder: kv_cache not initialized", nm.tag);
    return g;
  }
  if (cache.n_ctx < T_prompt) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", nm.tag, T_prompt,
               cache.n_ctx);
    return g;
  }
  g.ids = input(ctx, GGML_TYPE_I32, "dec.input_ids", T_prompt);
  if (T_audio > 0) g.audio = input(ctx, GGML_TYPE_F32, "dec.audio_in", lm.hidden, T_audio);
  g.positions = input(ctx, GGML_TYPE_I32, "dec.positions", T_prompt);
  g.mask = input(ctx, GGML_TYPE_F16, "dec.attn_mask", T_prompt, T_prompt);
  g.graph = ggml_new_graph_custom(ctx, 16384, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s decoder: ggml_new_graph_custom failed", nm.tag);
    return g;
  }
  std::vector<ggml_tensor*> marked;
  auto mark = [&](ggml_tensor* t, const char* name) {
    set_tensor_name(t, name);
    marked.push_back(debug_dump_mark_output(t));
    return t;
  };
  ggml_tensor* x = ggml_get_rows(ctx, lm.token_embd, g.ids);  // [E, T_prompt]
  if (nm.token_emb != nullptr) mark(x, nm.token_emb);
  if (T_audio > 0) {
    ggml_tensor* s = g.audio;
    if (prefix_len > 0) s = ggml_concat(ctx, rows_view(ctx, x, 0, prefix_len), s, 1);
    if (suffix_len > 0) s = ggml_concat(ctx, s, rows_view(ctx, x, prefix_len + T_audio, suffix_len), 1);
    x = mark(ggml_cont(ctx, s), nm.spliced);
  }
  x = scaled(ctx, lm, x);
  const int L = static_cast<int>(lm.layers.size());
  const bool last_only = ((flags >> 8) & 0xFFu) != 0;
  for (int i = 0; i < L; ++i) {
    uint64_t f = flags & 1u;
    if (last_only && i + 1 == L) f |= 0x100u;
    x = causal_lm::block_prefill(ctx, g.graph, x, lm.layers[static_cast<size_t>(i)], lm.params, cache, i, T_prompt,
                                 g.mask, g.positions, f, 1);
    if (x == nullptr) {
      g.graph = nullptr;
      return g;
    }
    char name[48];
    if (i == 0 || (nm.name_middle_block && L > 1 && i == L / 2) || i == L - 1) {
      std::snprintf(name, sizeof name, "dec.block.%d.out", i);
      mark(x, name);
    }
  }
  x = mark(head(ctx, lm, x), "dec.out_before_head");
  if (x->ne[1] > 1) x = rows_view(ctx, x, x->ne[1] - 1, 1);
  g.logits = ggml_reshape_1d(ctx, logits_of(ctx, lm, x), lm.vocab);
  mark(g.logits, nm.logits);
  ggml_set_output(g.logits);
  ggml_build_forward_expand(g.graph, g.logits);
  for (ggml_tensor* t : marked) ggml_build_forward_expand(g.graph, t);
  return g;
}

StepGraph build_step_graph(ggml_context* ctx, const ChatLm& lm, const causal_lm::KvCache& cache, int n_kv,
                           bool flash, const char* tag) {
  StepGraph g;
  if (ctx == nullptr || n_kv <= 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s step: invalid arg (max_n_kv=%d)", tag, n_kv);
    return g;
  }
  if (cache.k == nullptr || cache.v == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s step: kv_cache not initialized", tag);
    return g;
  }
  if (n_kv > cache.n_ctx) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", tag, n_kv, cache.n_ctx);
    return g;
  }
  g.n_kv = n_kv;
  g.id = input(ctx, GGML_TYPE_I32, "step.input_id", 1);
  g.position = input(ctx, GGML_TYPE_I32, "step.position", 1);
  g.kv_idx = input(ctx, GGML_TYPE_I64, "step.kv_idx", 1);
  g.mask = input(ctx, GGML_TYPE_F16, "step.mask", n_kv, 1);
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s step: ggml_new_graph_custom failed", tag);
    return g;
  }
  ggml_tensor* x = scaled(ctx, lm, ggml_get_rows(ctx, lm.token_embd, g.id));
  for (size_t i = 0; i < lm.layers.size(); ++i) {
    x = causal_lm::block_step(ctx, g.graph, x, lm.layers[i], lm.params, cache, static_cast<int>(i), n_kv, g.mask,
                              g.position, g.kv_idx, flash ? 1 : 0);
    if (x == nullptr) {
      g.graph = nullptr;
      return g;
    }
  }
  ggml_tensor* logits = logits_of(ctx, lm, head(ctx, lm, x));  // [V, 1]
  g.logits = set_tensor_name(ggml_reshape_1d(ctx, logits, lm.vocab), "step.logits");
  g.argmax = set_tensor_name(ggml_argmax(ctx, logits), "step.argmax");
  ggml_set_output(g.logits);
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(g.graph, g.argmax);
  return g;
}

int context_limit(int session_n_ctx, int model_limit) {
  return session_n_ctx > 0 && session_n_ctx < model_limit ? session_n_ctx : model_limit;
}

int doubling_capacity(int needed, int limit) {
  int64_t cap = 1024;
  while (cap < needed) cap *= 2;
  return static_cast<int>(std::min<int64_t>(cap, limit));
}

std::vector<ggml_fp16_t> causal_mask(int T) {
  const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), ninf = ggml_fp32_to_fp16(-INFINITY);
  std::vector<ggml_fp16_t> m(static_cast<size_t>(T) * T);
  for (int r = 0; r < T; ++r)
    for (int c = 0; c < T; ++c) m[static_cast<size_t>(r) * T + c] = c <= r ? zero : ninf;
  return m;
}

int32_t first_argmax(const float* v, int n) {
  int32_t best = 0;
  for (int i = 1; i < n; ++i)
    if (v[i] > v[best]) best = i;
  return best;
}

transcribe_status greedy_decode(transcribe_session& s, ggml_backend_sched_t sched, const StepGraph& g,
                                int32_t first, int T_prompt, int32_t eos, const char* tag, DecodeResult& out) {
  out = {};
  out.tokens.push_back(first);
  if (first == eos) return TRANSCRIBE_OK;
  const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(g.n_kv), ggml_fp32_to_fp16(-INFINITY));
  int p = T_prompt;
  while (true) {
    if (out.tokens.size() >= static_cast<size_t>(kMaxNewTokens) || out.steps >= g.n_kv - T_prompt) {
      out.truncated = true;
      log_printf(TRANSCRIBE_LOG_WARN,
                 "%s run: output truncated at %d tokens — decode reached the generation budget before "
                 "end-of-stream; the transcript may be incomplete.",
                 tag, static_cast<int>(out.tokens.size()));
      return TRANSCRIBE_OK;
    }
    if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
    const int32_t id = out.tokens.back();
    const int64_t row = p;
    ggml_backend_tensor_set(g.id, &id, 0, sizeof id);
    ggml_backend_tensor_set(g.position, &p, 0, sizeof p);
    ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
    if (out.steps == 0)
      std::fill(mask.begin(), mask.begin() + std::min(T_prompt + 1, g.n_kv), zero);
    else
      mask[static_cast<size_t>(p)] = zero;
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    const ggml_status cs = ggml_backend_sched_graph_compute(sched, g.graph);
    if (cs != GGML_STATUS_SUCCESS) {
      log_printf(TRANSCRIBE_LOG_ERROR, "%s run: step compute failed (%d)", tag, static_cast<int>(cs));
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    int32_t next = 0;
    ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
    out.tokens.push_back(next);
    ++out.steps;
    ++p;
    if (next == eos) return TRANSCRIBE_OK;
  }
}

transcribe_status transcribe_prompt(transcribe_session& s, ggml_context*& compute_ctx, ggml_backend_sched_t& sched,
                                    const BackendSelection& backends, const ChatLm& lm, causal_lm::KvCache& kv,
                                    const PromptRun& r, int32_t eos, DecodeResult& out) {
  const char* tag = r.tag;
  const std::vector<int32_t>& ids = *r.ids;
  const int T_prompt = static_cast<int>(ids.size());
  if (r.limit < T_prompt + kOutputReserve) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "%s run: input too long — %d audio + %d prompt tokens leave no room for output within the %d-token "
               "context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it into "
               "segments.",
               tag, r.T_audio, T_prompt - r.T_audio, r.limit, T_prompt + kOutputReserve);
    return TRANSCRIBE_ERR_INPUT_TOO_LONG;
  }
  const int layers = static_cast<int>(lm.layers.size());
  const int X = doubling_capacity(T_prompt + kOutputReserve, r.limit);
  const int kv_type = s.kv_precision == 1 ? 0 : 1;
  if (kv.k != nullptr && kv.n_ctx >= X) {
    ggml_backend_buffer_clear(kv.buffer, 0);
    kv.n_past = 0;
  } else {
    kv.reset();
    if (!causal_lm::kv_init(kv, backends.primary, X, lm.params.n_kv_heads, lm.params.head_dim, layers, kv_type)) {
      log_printf(TRANSCRIBE_LOG_ERROR,
                 "%s run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out of "
                 "memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
                 tag, X, lm.params.n_kv_heads, lm.params.head_dim, layers);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }

  char ctx_oom[160], sched_fail[160], prefill_oom[240], step_ctx_oom[160], step_oom[240];
  std::snprintf(ctx_oom, sizeof ctx_oom, "%s run: prefill compute context allocation failed — out of memory.", tag);
  std::snprintf(sched_fail, sizeof sched_fail, "%s run: ggml_backend_sched_new failed", tag);
  std::snprintf(prefill_oom, sizeof prefill_oom,
                "%s run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
                "transcribe_session_params.n_ctx or shorten the audio.",
                tag, T_prompt);
  std::snprintf(step_ctx_oom, sizeof step_ctx_oom, "%s step: compute context allocation failed — out of memory.", tag);
  std::snprintf(step_oom, sizeof step_oom,
                "%s step: decode graph allocation failed — out of memory. Lower transcribe_session_params.n_ctx or "
                "shorten the audio.",
                tag);
  const family::GraphStep pf{ctx_oom, sched_fail, prefill_oom};
  if (auto st = family::new_compute_context(compute_ctx, r.prefill_bytes, pf)) return st;
  const uint32_t flags = (r.flash ? 1u : 0u) | (debug_dump_enabled() ? 0u : 0x100u);
  PrefillGraph pg = build_prefill_graph(compute_ctx, lm, kv, T_prompt, r.T_audio, r.prefix_len,
                                        T_prompt - r.prefix_len - r.T_audio, flags, r.names);
  if (pg.logits == nullptr || pg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (auto st = family::allocate_graph(sched, backends, pg.graph, pf)) return st;
  ggml_backend_tensor_set(pg.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  if (pg.audio != nullptr) ggml_backend_tensor_set(pg.audio, r.audio, 0, ggml_nbytes(pg.audio));
  std::vector<int32_t> positions(static_cast<size_t>(T_prompt));
  for (int i = 0; i < T_prompt; ++i) positions[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  const std::vector<ggml_fp16_t> mask = causal_mask(T_prompt);
  ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  apply_thread_count(sched, s.n_threads);
  if (const ggml_status cs = ggml_backend_sched_graph_compute(sched, pg.graph); cs != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s run: prefill compute failed (%d)", tag, static_cast<int>(cs));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  kv.n_past = static_cast<uint32_t>(T_prompt);
  std::vector<float> logits(static_cast<size_t>(lm.vocab));
  ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
  const int32_t first = first_argmax(logits.data(), lm.vocab);

  const family::GraphStep st_texts{step_ctx_oom, sched_fail, step_oom};
  if (auto st = family::new_compute_context(compute_ctx, r.step_bytes, st_texts)) return st;
  const int n_kv = std::min(doubling_capacity(T_prompt + kOutputReserve, INT32_MAX), kv.n_ctx);
  StepGraph sg = build_step_graph(compute_ctx, lm, kv, n_kv, r.flash, tag);
  if (sg.graph == nullptr || sg.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (auto st = family::allocate_graph(sched, backends, sg.graph, st_texts)) return st;
  apply_thread_count(sched, s.n_threads);
  return greedy_decode(s, sched, sg, first, T_prompt, eos, tag, out);
}

}  // namespace transcribe::chat_lm
