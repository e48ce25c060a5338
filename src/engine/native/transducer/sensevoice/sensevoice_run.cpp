// Running a sensevoice model: filter-bank features on the host, one encoder graph with the
// query rows in front of the frames (padded and masked for a batch of unequal lengths), and
// the greedy CTC decoding that strips the control tags and reads the detected language.
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

#include <ggml-backend.h>

#include "engine/native/blocks/argmax.hpp"
#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/blocks/log_softmax.hpp"
#include "engine/native/blocks/q8_0_product.hpp"
#include "engine/native/core/dump_taps.hpp"
#include "engine/native/core/family_support.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/core/threads.hpp"
#include "engine/native/transducer/sensevoice/sensevoice.hpp"

namespace transcribe::sensevoice {
namespace {

using Clock = std::chrono::steady_clock;
std::int64_t us_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
}

constexpr size_t kComputeCtxBytes = 8u << 20;
constexpr int kMaxAudioMs = 30000;
#define SV_OOM " — out of memory. Split long audio into shorter segments (see transcribe_capabilities.max_audio_ms)."
const family::GraphStep kGraphStep{"sensevoice run: compute context allocation failed" SV_OOM,
                                   "sensevoice run: scheduler allocation failed" SV_OOM,
                                   "sensevoice run: encoder graph allocation failed" SV_OOM};

void set_i32(ggml_tensor* t, const std::vector<int32_t>& v) {
  if (t != nullptr) ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(int32_t));
}
void set_f32(ggml_tensor* t, const std::vector<float>& v) {
  if (t != nullptr) ggml_backend_tensor_set(t, v.data(), 0, std::min(ggml_nbytes(t), v.size() * sizeof(float)));
}

bool auto_language(const char* language) {
  return language == nullptr || *language == '\0' || std::strcmp(language, "auto") == 0;
}

std::string drop_one_space(std::string s) {
  if (!s.empty() && s[0] == ' ') s.erase(0, 1);
  return s;
}

// What a single run dumps of its encoder graph, under the stages its readers compare by.
DumpTaps encoder_taps(const SenseVoiceModel& m) {
  DumpTaps taps = {{"frontend.in", "frontend.lfr.cmvn", "frontend.fbank.lfr.cmvn.out"},
                   {"enc.prefix.lid_emb", "encoder.prefix.lid", ""},
                   {"enc.prefix.event_emo_emb", "encoder.prefix.event_emo", ""},
                   {"enc.prefix.textnorm_emb", "encoder.prefix.textnorm", ""},
                   {"enc.input.with_prefix", "encoder.input.with_prefix", ""},
                   {"enc.embed.out", "encoder.embed.pos_added", ""},
                   {"enc.encoders0.0.out", "encoder.encoders0.0", ""}};
  auto stack = [&](const char* prefix, const char* stage, size_t n) {
    for (int i : first_mid_last(static_cast<int>(n))) {
      const char* which = i == 0 ? "0" : i == static_cast<int>(n) / 2 ? "mid" : "last";
      taps.push_back({std::string(prefix) + "." + std::to_string(i) + ".out", std::string(stage) + "." + which, ""});
    }
  };
  stack("enc.encoders", "encoder.encoders", m.w.blocks.size());
  taps.push_back({"enc.after_norm.out", "encoder.after_norm", ""});
  stack("enc.tp_encoders", "encoder.tp_encoders", m.w.tp_blocks.size());
  taps.push_back({"enc.tp_norm.out", "encoder.tp_norm", ""});
  taps.push_back({"ctc.logits.raw", "ctc.logits.raw", ""});
  taps.push_back({"ctc.log_probs", "ctc.log_probs", ""});
  return taps;
}

// Context, graph, scheduler and allocation of one encoder run; 0, 4 or 7.
transcribe_status prepare_graph(SenseVoiceSession& s, int T, int B, bool padded, SenseVoiceGraph& g) {
  SenseVoiceModel& m = s.smodel();
  if (auto st = family::new_compute_context(s.compute_ctx, kComputeCtxBytes, kGraphStep)) return st;
  g = build_encoder_graph(s.compute_ctx, m, T, B, padded);
  if (g.log_probs == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (B == 1) mark_dump_taps(g.graph, encoder_taps(m));
  if (auto st = family::allocate_graph(s.sched, m.backends, g.graph, kGraphStep)) return st;
  return TRANSCRIBE_OK;
}

// Query rows and the position table; 0 or 4.
transcribe_status set_common_inputs(SenseVoiceSession& s, const SenseVoiceGraph& g, int N,
                                    const transcribe_run_params* p) {
  const SenseVoiceHParams& hp = s.smodel().hp;
  set_i32(g.lid, {language_row(hp, p != nullptr ? p->language : nullptr)});
  set_i32(g.event_emo, {1, 2});
  set_i32(g.textnorm, {textnorm_row(hp, p != nullptr ? p->itn : TRANSCRIBE_CONTROL_DEFAULT)});
  if (g.pe == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "sensevoice run: pe.in not found in graph");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  sinusoidal_position_table(s.pos, hp.d_input, N);
  set_f32(g.pe, s.pos);
  return TRANSCRIBE_OK;
}

void warn_long(int64_t ms, int index) {
  if (ms <= kMaxAudioMs) return;
  const char* tail =
      "audio is %.1f s, beyond the ~%d s window this model was trained on; accuracy may degrade and memory use grows "
      "quadratically. Split long audio into <=%d s segments (e.g. with VAD). See transcribe_capabilities.max_audio_ms.";
  std::string fmt = index < 0 ? std::string("sensevoice run: ") + tail
                              : std::string("sensevoice run: utterance ") + std::to_string(index) + ": " + tail;
  log_printf(TRANSCRIBE_LOG_WARN, fmt.c_str(), ms / 1000.0, kMaxAudioMs / 1000, kMaxAudioMs / 1000);
}

// The log-probabilities where the graph left them when that is host memory (a vocabulary-wide
// head's rows over 20 s are tens of megabytes), else a copy in the session.
const float* host_log_probs(SenseVoiceSession& s, const ggml_tensor* t, size_t n) {
  if (t->buffer != nullptr && ggml_backend_buffer_is_host(t->buffer) && ggml_is_contiguous(t) &&
      static_cast<size_t>(ggml_nelements(t)) >= n) {
    std::vector<float>().swap(s.log_probs_copy);
    s.log_probs = {static_cast<const float*>(t->data), n};
  } else {
    s.log_probs_copy.resize(n);
    ggml_backend_tensor_get(t, s.log_probs_copy.data(), 0, n * sizeof(float));
    s.log_probs = s.log_probs_copy;
  }
  return s.log_probs.data();
}

int64_t duration_ms(const SenseVoiceHParams& hp, int64_t n) { return n * 1000 / std::max(hp.sample_rate, 1); }

transcribe_status run_one(SenseVoiceSession& s, const float* pcm, int32_t n, const transcribe_run_params* p) {
  SenseVoiceModel& m = s.smodel();
  if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
  debug_dump_init();
  reset_result_set(&s);
  s.log_probs = {};
  s.frontend_us = s.encode_us = s.decode_us = 0;
  warn_long(duration_ms(m.hp, n), -1);
  auto t0 = Clock::now();
  const int T = m.fbank->compute(pcm, static_cast<size_t>(n), s.features, apply_thread_count(nullptr, s.n_threads));
  s.frontend_us = us_since(t0);
  if (T <= 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "sensevoice run: input too short for kaldi fbank (n_samples=%d → T_lfr=0)", n);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  SenseVoiceGraph g;
  if (transcribe_status st = prepare_graph(s, T, 1, false, g)) return st;
  set_f32(g.features, s.features);
  const int N = T + kPrefix;
  if (transcribe_status st = set_common_inputs(s, g, N, p)) return st;
  if (debug_dump_enabled()) dump_tensor("frontend.in", g.features, "frontend.in");
  t0 = Clock::now();
  apply_thread_count(s.sched, s.n_threads);
  const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
  if (cs != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_ERROR, "sensevoice run: graph compute failed (%d)", static_cast<int>(cs));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  s.encode_us = us_since(t0);
  const float* lp = host_log_probs(s, g.log_probs, static_cast<size_t>(N) * m.hp.n_vocab);
  write_dump_taps(g.graph, encoder_taps(m));
  decode_ctc_result(s, lp, N, p, n);
  return TRANSCRIBE_OK;
}

}  // namespace

SenseVoiceGraph build_encoder_graph(ggml_context* ctx, const SenseVoiceModel& m, int T, int B, bool padded) {
  SenseVoiceGraph g;
  if (ctx == nullptr || T <= 0 || B <= 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "sensevoice encoder: invalid arg (ctx=%p, n_lfr_frames=%d, n_batch=%d)",
               static_cast<void*>(ctx), T, B);
    return g;
  }
  const SenseVoiceHParams& hp = m.hp;
  const SenseVoiceWeights& w = m.w;
  const int64_t N = T + kPrefix, din = hp.d_input;
  g.features = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, din, T, B);
  set_tensor_name(g.features, "frontend.in");
  ggml_set_input(g.features);
  if (padded && B > 1) {
    g.attn_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, N, 1, 1, B);
    set_tensor_name(g.attn_mask, "batch.attn_pad_mask");
    ggml_set_input(g.attn_mask);
    g.conv_mask = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, N, B);
    set_tensor_name(g.conv_mask, "batch.conv_pad_mask");
    ggml_set_input(g.conv_mask);
  }
  auto index_input = [&](const char* name, int n) {
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
    set_tensor_name(t, name);
    ggml_set_input(t);
    return t;
  };
  g.lid = index_input("prefix.lid_idx", 1);
  g.event_emo = index_input("prefix.event_emo_idx", 2);
  g.textnorm = index_input("prefix.textnorm_idx", 1);
  g.pe = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, din, N);
  set_tensor_name(g.pe, "pe.in");
  ggml_set_input(g.pe);

  ggml_tensor* lid = set_tensor_name(ggml_get_rows(ctx, w.embed, g.lid), "enc.prefix.lid_emb");
  ggml_tensor* ee =
      set_tensor_name(ggml_get_rows(ctx, w.embed, g.event_emo), "enc.prefix.event_emo_emb");
  ggml_tensor* tn =
      set_tensor_name(ggml_get_rows(ctx, w.embed, g.textnorm), "enc.prefix.textnorm_emb");
  ggml_tensor* prefix = ggml_concat(ctx, ggml_concat(ctx, lid, ee, 1), tn, 1);  // [din, 4]
  prefix = ggml_reshape_3d(ctx, prefix, din, kPrefix, 1);
  if (B > 1) prefix = ggml_repeat(ctx, prefix, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, din, kPrefix, B));
  ggml_tensor* x = ggml_concat(ctx, prefix, g.features, 1);  // [din, N, B]
  set_tensor_name(x, "enc.input.with_prefix");
  x = ggml_add(ctx, ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model))), g.pe);
  set_tensor_name(x, "enc.embed.out");

  SanmOptions opt;
  opt.n_heads = hp.n_heads;
  opt.d_model = hp.d_model;
  opt.fsmn_kernel = hp.kernel_size;
  opt.score_mask = g.attn_mask;
  opt.fsmn_mask = g.conv_mask;
  x = sanm::encoder_layer_first(ctx, x, w.first, opt);
  set_tensor_name(x, "enc.encoders0.0.out");
  auto stack = [&](const std::vector<SanmLayerWeights>& layers, const char* prefix_name) {
    const size_t L = layers.size();
    for (size_t i = 0; i < L; ++i) {
      x = sanm::encoder_layer(ctx, x, layers[i], opt);
      if (i == 0 || i == L / 2 || i + 1 == L) {
        char name[64];
        std::snprintf(name, sizeof name, "%s.%zu.out", prefix_name, i);
        set_tensor_name(x, name);
      }
    }
  };
  stack(w.blocks, "enc.encoders");
  x = set_tensor_name(sanm::layer_norm(ctx, x, w.after_norm_w, w.after_norm_b), "enc.after_norm.out");
  stack(w.tp_blocks, "enc.tp_encoders");
  x = set_tensor_name(sanm::layer_norm(ctx, x, w.tp_norm_w, w.tp_norm_b), "enc.tp_norm.out");
  ggml_tensor* logits = weight_product(ctx, w.ctc_w, x, w.ctc_b);
  set_tensor_name(logits, "ctc.logits.raw");
  // Over the logits' own memory, unless they are dumped too.
  g.log_probs = set_tensor_name(log_softmax_rows(ctx, logits, !debug_dump_enabled()), "ctc.log_probs");
  ggml_set_output(g.log_probs);
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "sensevoice encoder: ggml_new_graph_custom failed");
    g.log_probs = nullptr;
    return g;
  }
  ggml_build_forward_expand(g.graph, g.log_probs);
  return g;
}

void decode_ctc_result(SenseVoiceSession& s, const float* lp, int F, const transcribe_run_params* p, int64_t n_samples) {
  SenseVoiceModel& m = s.smodel();
  const int V = m.hp.n_vocab;
  const auto t0 = Clock::now();
  std::vector<int32_t>& ids = s.ids;
  ids.clear();
  if (V >= 2) {
    // Each frame's best class over the whole vocabulary, runs of frames on the session's
    // threads (a run per 32 frames at most); then the collapse, in order.
    std::vector<int>& best = s.best;
    best.assign(static_cast<size_t>(F), 0);
    parallel_runs(F, s.n_threads, 32, [&](int first, int end) {
      for (int t = first; t < end; ++t)
        best[static_cast<size_t>(t)] = first_argmax(lp + static_cast<size_t>(t) * V, V);
      return true;
    });
    int prev = -1;
    for (int t = 0; t < F; ++t) {
      const int b = best[static_cast<size_t>(t)];
      if (b != 0 && b != prev) ids.push_back(b);
      prev = b;
    }
  }
  ResultSet& r = s.result;
  if (ids.empty()) {
    s.decode_us = us_since(t0);
    return;
  }
  const char* language = p != nullptr ? p->language : nullptr;
  if (auto_language(language) && m.tok.is_control(ids[0])) {
    const std::string tag = drop_one_space(m.tok.decode(&ids[0], 1));
    if (tag.size() >= 5 && tag.compare(0, 2, "<|") == 0 && tag.compare(tag.size() - 2, 2, "|>") == 0) {
      const std::string inner = tag.substr(2, tag.size() - 4);
      for (const char* code : {"zh", "en", "yue", "ja", "ko"})
        if (inner == code) r.language = inner;
    }
  }
  const bool keep = p != nullptr && p->keep_special_tokens != 0;
  std::vector<int32_t> kept;
  for (int32_t id : ids) {
    Token tk;
    tk.id = id;
    tk.text = m.tok.decode(&id, 1);
    tk.word = -1;
    r.tokens.push_back(std::move(tk));
    if (keep || !m.tok.is_control(id)) kept.push_back(id);
  }
  const std::string text = kept.empty() ? std::string() : drop_one_space(m.tok.decode(kept));
  r.raw_text = m.tok.decode(ids);
  Segment seg;
  seg.text = text;
  seg.start_ms = 0;
  seg.end_ms = std::llround(static_cast<double>(n_samples) * 1000.0 / std::max(m.hp.sample_rate, 1));
  seg.first_token = 0;
  seg.n_tokens = static_cast<int32_t>(r.tokens.size());
  r.segments.push_back(std::move(seg));
  r.full_text = text;
  r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  r.present = 1;
  s.decode_us = us_since(t0);
}

transcribe_status sensevoice_run(transcribe_session* session, const float* pcm, int32_t n,
                                 const transcribe_run_params* p) {
  if (session == nullptr || pcm == nullptr || n < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<SenseVoiceSession*>(session);
  if (s.smodel().backends.backends.empty() || !s.smodel().fbank) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  return run_one(s, pcm, n, p);
}

transcribe_status sensevoice_run_batch(transcribe_session* session, const float* const* pcm, const int32_t* counts,
                                       int32_t n_utt, const transcribe_run_params* p) {
  if (session == nullptr || pcm == nullptr || counts == nullptr || n_utt < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<SenseVoiceSession*>(session);
  SenseVoiceModel& m = s.smodel();
  if (m.backends.backends.empty() || !m.fbank) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  debug_dump_init();
  s.batch_results.clear();
  s.log_probs = {};
  const size_t B = static_cast<size_t>(n_utt);
  std::vector<std::vector<float>> feats(B);
  std::vector<int> frames(B, 0);
  auto t0 = Clock::now();
  const bool all_ok = parallel_for(n_utt, s.n_threads, [&](int i) {
    const size_t k = static_cast<size_t>(i);
    if (pcm[k] == nullptr || counts[k] < 1) return false;
    frames[k] = m.fbank->compute(pcm[k], static_cast<size_t>(counts[k]), feats[k]);
    return frames[k] > 0;
  });
  const std::int64_t fe_us = us_since(t0);
  if (!all_ok)
    return run_each_utterance(&s, pcm, counts, n_utt, [&](const float* x, int32_t c) { return run_one(s, x, c, p); });
  int T = 0;
  for (size_t i = 0; i < B; ++i) T = std::max(T, frames[i]);
  bool padded = false;
  for (size_t i = 0; i < B; ++i) {
    padded = padded || frames[i] != T;
    warn_long(duration_ms(m.hp, counts[i]), static_cast<int>(i));
  }
  const size_t din = static_cast<size_t>(m.hp.d_input);
  s.features.assign(B * static_cast<size_t>(T) * din, 0.0f);
  for (size_t i = 0; i < B; ++i)
    std::copy(feats[i].begin(), feats[i].end(), s.features.begin() + static_cast<std::ptrdiff_t>(i * T * din));
  SenseVoiceGraph g;
  if (transcribe_status st = prepare_graph(s, T, n_utt, padded, g)) return st;
  set_f32(g.features, s.features);
  const int N = T + kPrefix;
  if (transcribe_status st = set_common_inputs(s, g, N, p)) return st;
  std::vector<int> lengths(B);
  for (size_t i = 0; i < B; ++i) lengths[i] = frames[i] + kPrefix;
  upload_additive_length_mask(g.attn_mask, lengths, N, n_utt);
  upload_binary_length_mask(g.conv_mask, lengths, N, n_utt);
  t0 = Clock::now();
  apply_thread_count(s.sched, s.n_threads);
  const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
  if (cs != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_ERROR, "sensevoice run_batch: graph compute failed (%d)", static_cast<int>(cs));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const std::int64_t enc_us = us_since(t0);
  const size_t stride = static_cast<size_t>(N) * static_cast<size_t>(m.hp.n_vocab);
  const float* log_probs = host_log_probs(s, g.log_probs, B * stride);
  return run_batch_utterances(&s, n_utt, log_probs, stride, enc_us, fe_us, [&](int i, const float* lp) {
    const int F = frames[static_cast<size_t>(i)] + kPrefix;
    if (debug_dump_enabled()) {
      const int64_t shape[2] = {F, m.hp.n_vocab};
      const std::string name = "ctc.log_probs.b" + std::to_string(i);
      dump_host_f32(name.c_str(), lp, static_cast<int64_t>(F) * m.hp.n_vocab, shape, 2, "ctc.log_probs");
    }
    decode_ctc_result(s, lp, F, p, counts[static_cast<size_t>(i)]);
    return TRANSCRIBE_OK;
  });
}

}  // namespace transcribe::sensevoice
