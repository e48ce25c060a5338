// A moss run: windowed encoding and the adaptor, the prompt with time markers between the
// audio tokens, prefill (in chunks when the prompt is long), greedy steps with a budget that
// grows with the audio, and the answer's times and speaker tags turned into segments.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "engine/native/blocks/conv_helpers.hpp"
#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/blocks/q8_0_product.hpp"
#include "engine/native/core/family_support.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/core/op_profile.hpp"
#include "engine/native/core/threads.hpp"
#include "engine/native/speechlm/moss/moss.hpp"

namespace transcribe::moss {
namespace {

using namespace family;

ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x, int stride) {
  ggml_tensor* y = conv1d_im2col(ctx, w, x, stride, 1, 1);
  return ggml_gelu_erf(ctx, ggml_add(ctx, y, ggml_reshape_2d(ctx, b, 1, b->ne[0])));
}

bool computed(ggml_backend_sched_t sched, ggml_cgraph* g) {
  return ggml_backend_sched_graph_compute(sched, g) == GGML_STATUS_SUCCESS;
}

// "[" digits ("." digits)? "]" at i: the time in ms and the index after it.
bool read_time(const std::string& t, size_t i, int64_t& ms, size_t& end) {
  if (i >= t.size() || t[i] != '[') return false;
  size_t j = i + 1;
  const size_t d0 = j;
  int64_t secs = 0;
  bool overflow = false;
  while (j < t.size() && t[j] >= '0' && t[j] <= '9') {
    if (secs > (std::numeric_limits<int64_t>::max() / 1000 - 9) / 10) overflow = true;
    else secs = secs * 10 + (t[j] - '0');
    ++j;
  }
  if (j == d0) return false;
  int64_t frac = 0;
  if (j < t.size() && t[j] == '.') {
    ++j;
    const size_t f0 = j;
    while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
    if (j == f0) return false;
    // The first three digits are milliseconds; the fourth rounds; the rest are ignored.
    for (size_t k = 0; k < 3; ++k) frac = frac * 10 + (f0 + k < j ? t[f0 + k] - '0' : 0);
    if (f0 + 3 < j && t[f0 + 3] >= '5') frac += 1;
  }
  if (j >= t.size() || t[j] != ']' || overflow) return false;
  ms = secs * 1000 + frac;
  end = j + 1;
  return true;
}

// "[S" digits "]" at i with 1 <= n <= INT32_MAX.
bool read_speaker(const std::string& t, size_t i, int32_t& n, size_t& end) {
  if (i + 1 >= t.size() || t[i] != '[' || t[i + 1] != 'S') return false;
  size_t j = i + 2;
  int64_t v = 0;
  const size_t d0 = j;
  while (j < t.size() && t[j] >= '0' && t[j] <= '9') {
    v = std::min<int64_t>(v * 10 + (t[j] - '0'), int64_t{1} << 40);
    ++j;
  }
  if (j == d0 || j >= t.size() || t[j] != ']' || v < 1 || v > std::numeric_limits<int32_t>::max()) return false;
  n = static_cast<int32_t>(v);
  end = j + 1;
  return true;
}

std::string trim_ws(const std::string& s) {
  size_t a = 0, b = s.size();
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (a < b && ws(s[a])) ++a;
  while (b > a && ws(s[b - 1])) --b;
  return s.substr(a, b - a);
}

}  // namespace

int32_t generation_budget(int32_t T_enc) { return T_enc <= 64 ? 256 : 2 * T_enc + 128; }

std::vector<int32_t> layout_audio_tokens(const MossHParams& hp, int32_t T_enc, std::vector<int32_t>* positions) {
  std::vector<int32_t> out;
  const int32_t a = hp.audio_token_id, s = hp.time_marker_every_seconds;
  const float r = hp.audio_tokens_per_second;
  int32_t emitted = 0;
  auto emit_audio = [&](int64_t until) {
    while (emitted < until && emitted < T_enc) {
      if (positions != nullptr) positions->push_back(static_cast<int32_t>(out.size()));
      out.push_back(a);
      ++emitted;
    }
  };
  // Float products truncated toward zero, held within int32 for a damaged rate or spacing.
  auto trunc = [](float v) { return v >= 2147483647.0f ? INT32_MAX : v > 0.0f ? static_cast<int32_t>(v) : 0; };
  const int32_t per = s > 0 ? trunc(r * static_cast<float>(s)) : 0;
  if (hp.enable_time_marker && s > 0 && per >= 1) {
    const int32_t secs = trunc(static_cast<float>(T_enc) / r);
    for (int64_t c = s; c <= secs; c += s) {
      emit_audio(c / s * per);
      const std::string digits = std::to_string(c);
      for (char ch : digits) out.push_back(hp.digit_tokens[static_cast<size_t>(ch - '0')]);
    }
  }
  emit_audio(T_enc);
  return out;
}

std::vector<int32_t> build_prompt(const MossHParams& hp, int32_t T_enc, std::vector<int32_t>& positions) {
  std::vector<int32_t> ids = hp.prefix_tokens;
  std::vector<int32_t> at;
  const std::vector<int32_t> audio = layout_audio_tokens(hp, T_enc, &at);
  positions.clear();
  for (int32_t p : at) positions.push_back(p + static_cast<int32_t>(ids.size()));
  ids.insert(ids.end(), audio.begin(), audio.end());
  ids.insert(ids.end(), hp.suffix_tokens.begin(), hp.suffix_tokens.end());
  return ids;
}

bool parse_answer(const std::string& text, int64_t duration_ms, std::vector<Segment>& segments,
                  std::vector<SpeakerSegment>& speakers, std::string& full_text) {
  struct Open {
    int64_t start = -1, end = -1;
    int32_t speaker = 0;
    std::string text;
  };
  std::vector<Open> parsed;
  std::string preamble;
  bool open = false;
  auto current = [&]() -> std::string& { return open ? parsed.back().text : preamble; };
  auto close = [&](int64_t end) {
    if (open) parsed.back().end = end;
    open = false;
  };
  auto start = [&](int64_t at, int32_t speaker) {
    parsed.push_back(Open{at, -1, speaker, {}});
    open = true;
  };
  size_t i = 0;
  while (i < text.size()) {
    int64_t t1 = 0, t2 = 0;
    int32_t n = 0;
    size_t e1 = 0, e2 = 0, e3 = 0;
    if (read_time(text, i, t1, e1)) {
      if (read_speaker(text, e1, n, e2)) {
        close(t1);
        start(t1, n);
        i = e2;
      } else if (read_time(text, e1, t2, e2) && read_speaker(text, e2, n, e3)) {
        if (open) {
          close(t1);
          start(t2, n);
          i = e3;
        } else {
          preamble += text.substr(i, e1 - i);
          i = e1;
        }
      } else if (e1 == text.size() && open) {
        close(t1);
        i = e1;
      } else {
        current() += text.substr(i, e1 - i);
        i = e1;
      }
      continue;
    }
    if (read_speaker(text, i, n, e1)) {
      close(-1);
      start(-1, n);
      i = e1;
      continue;
    }
    current() += text[i++];
  }
  close(-1);
  segments.clear();
  speakers.clear();
  if (parsed.empty()) {
    full_text = text;
    Segment s;
    s.text = text;
    s.end_ms = duration_ms;
    segments.push_back(s);
    return false;
  }
  if (parsed[0].start < 0) parsed[0].start = 0;
  for (size_t k = 1; k < parsed.size(); ++k) {
    if (parsed[k].start == -1) parsed[k].start = parsed[k - 1].end != -1 ? parsed[k - 1].end : parsed[k - 1].start;
    if (parsed[k].start < 0) parsed[k].start = 0;
  }
  for (size_t k = parsed.size(); k-- > 0;) {
    if (parsed[k].end == -1) parsed[k].end = k + 1 == parsed.size() ? duration_ms : parsed[k + 1].start;
    if (parsed[k].end < parsed[k].start) parsed[k].end = parsed[k].start;
  }
  full_text.clear();
  auto append = [&](const std::string& t) {
    if (t.empty()) return;
    if (!full_text.empty()) full_text += ' ';
    full_text += t;
  };
  const std::string pre = trim_ws(preamble);
  if (!pre.empty()) {
    Segment s;
    s.text = pre;
    s.end_ms = parsed[0].start;
    segments.push_back(s);
    append(pre);
  }
  for (const Open& o : parsed) {
    Segment s;
    s.text = trim_ws(o.text);
    s.start_ms = o.start;
    s.end_ms = o.end;
    s.speaker = o.speaker;
    segments.push_back(s);
    speakers.push_back({o.start, o.end, o.speaker, std::numeric_limits<float>::quiet_NaN()});
    append(s.text);
  }
  return true;
}

void apply_run_options(const transcribe_run_params* p, std::vector<Segment>& segments,
                       std::vector<SpeakerSegment>& speakers) {
  if (p == nullptr || p->diarize != TRANSCRIBE_CONTROL_ON) {
    speakers.clear();
    for (Segment& s : segments) s.speaker = 0;
  }
  if (p != nullptr && p->timestamps == TRANSCRIBE_TIMESTAMPS_NONE) {
    for (Segment& s : segments) s.start_ms = s.end_ms = 0;
    for (SpeakerSegment& s : speakers) s.start_ms = s.end_ms = 0;
  }
}

transcribe_timestamp_kind returned_timestamp_kind(const transcribe_run_params* p) {
  return p != nullptr && p->timestamps == TRANSCRIBE_TIMESTAMPS_NONE ? TRANSCRIBE_TIMESTAMPS_NONE
                                                                      : TRANSCRIBE_TIMESTAMPS_SEGMENT;
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp, int32_t frames,
                                 bool flash) {
  EncoderGraph g;
  if (ctx == nullptr || frames <= 0 || frames % 2 != 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moss encoder: invalid n_mel_frames=%d", frames);
    return g;
  }
  const int32_t T = frames / 2;
  if (T > hp.max_source_positions) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moss encoder: T_enc=%d exceeds max_source_positions=%d", T, hp.max_source_positions);
    return g;
  }
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 8192, false);
  if (graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moss encoder: ggml_new_graph_custom failed");
    return g;
  }
  const int64_t D = hp.enc_d_model;
  g.mel_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, frames, hp.num_mel_bins);
  ggml_set_name(g.mel_in, "enc.mel.in");
  ggml_set_input(g.mel_in);
  ggml_tensor* x = conv_gelu(ctx, w.conv0_w, w.conv0_b, g.mel_in, 1);
  x = conv_gelu(ctx, w.conv1_w, w.conv1_b, x, 2);
  x = ggml_cont(ctx, ggml_transpose(ctx, x));  // [D, T]
  x = ggml_add(ctx, x, ggml_view_2d(ctx, w.pos_emb, D, T, w.pos_emb->nb[1], 0));
  set_tensor_name(x, "enc.pos_add.out");
  for (size_t i = 0; i < w.blocks.size(); ++i) {
    x = speechlm::encoder_block(ctx, x, w.blocks[i], hp.enc_n_heads, nullptr, flash);
    if (i == 0 || i + 1 == w.blocks.size()) set_tensor_name(x, ("enc.block." + std::to_string(i) + ".out").c_str());
  }
  g.out = set_tensor_name(layer_norm(ctx, x, w.final_norm_w, w.final_norm_b), "enc.ln_post.out");
  ggml_set_output(g.out);
  ggml_build_forward_expand(graph, g.out);
  g.graph = graph;
  return g;
}

AdaptorGraph build_adaptor_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp, int32_t T_trim) {
  AdaptorGraph g;
  const int32_t k = hp.audio_merge_size;
  if (ctx == nullptr || T_trim < 1 || k < 1 || T_trim % k != 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moss adaptor: invalid T_trim=%d (merge=%d)", T_trim, k);
    return g;
  }
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 2048, false);
  if (graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moss adaptor: ggml_new_graph_custom failed");
    return g;
  }
  const int64_t D = hp.enc_d_model;
  g.in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, T_trim);
  ggml_set_name(g.in, "enc.merge.in");
  ggml_set_input(g.in);
  ggml_tensor* x = set_tensor_name(ggml_reshape_2d(ctx, g.in, D * k, T_trim / k), "enc.merge.out");
  x = ggml_silu(ctx, weight_product(ctx, w.fc1_w, x, w.fc1_b));
  x = weight_product(ctx, w.fc2_w, x, w.fc2_b);
  x = ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, hp.dec.rms_eps), w.norm_out_w), w.norm_out_b);
  g.out = set_tensor_name(x, "enc.adaptor.out");
  ggml_set_output(g.out);
  ggml_build_forward_expand(graph, g.out);
  g.graph = graph;
  return g;
}

transcribe_status encode_audio(MossSession& s, const MossModel& m, const float* pcm, int32_t n, bool dumps,
                               std::vector<float>& audio, int32_t& T_enc, int64_t& frontend_us, int64_t& encoder_us) {
  const MossHParams& hp = m.hp;
  const int64_t W = hp.window_samples();
  if (!speechlm::ensure_scheduler(s.sched, m.backends, "moss encode: ggml_backend_sched_new failed"))
    return TRANSCRIBE_ERR_GGUF_LOAD;
  if (n < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moss encode: bad T_trim_total=%d", 0);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int64_t D = hp.enc_d_model, k = hp.audio_merge_size;
  const int64_t per_token = int64_t{2} * hp.fe.hop_length * k;
  std::vector<float> kept, window(static_cast<size_t>(W));
  bool first = true;
  for (int64_t at = 0; at < n; at += W) {
    if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
    const int64_t real = std::min<int64_t>(n - at, W);
    const int64_t keep = (real + per_token - 1) / per_token;
    if (keep < 1) {
      log_printf(TRANSCRIBE_LOG_ERROR, "moss encode: degenerate token_len for chunk (real_len=%lld)",
                 static_cast<long long>(real));
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    std::fill(window.begin(), window.end(), 0.0f);
    std::memcpy(window.data(), pcm + at, static_cast<size_t>(real) * sizeof(float));
    const int64_t t0 = now_us();
    int nm = 0, nf = 0;
    if (m.frontend->compute(window.data(), window.size(), s.mel, nm, nf, s.n_threads)) {
      log_printf(TRANSCRIBE_LOG_ERROR, "moss encode: mel compute failed (%s)",
                 transcribe_status_string(TRANSCRIBE_ERR_INVALID_ARGUMENT));
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    frontend_us += now_us() - t0;
    if (dumps && first) {
      const int64_t shape[2] = {nm, nf};
      dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2, "frontend.mel.norm");
    }
    if (!speechlm::new_context(s.compute_ctx, 16u << 20, "moss encode: ggml_init failed \xE2\x80\x94 out of memory."))
      return TRANSCRIBE_ERR_GGUF_LOAD;
    const EncoderGraph eg = build_encoder_graph(s.compute_ctx, m.w, hp, nf, s.enc_flash);
    if (eg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    DumpTaps enc_taps;
    if (first) {
      enc_taps.push_back({"enc.pos_add.out", "enc", ""});
      if (!m.w.blocks.empty()) enc_taps.push_back({"enc.block.0.out", "enc", ""});
      if (m.w.blocks.size() > 1) enc_taps.push_back({"enc.block." + std::to_string(m.w.blocks.size() - 1) + ".out", "enc", ""});
      enc_taps.push_back({"enc.ln_post.out", "enc", ""});
      mark_dump_taps(eg.graph, enc_taps);
    }
    if (!speechlm::alloc_graph(s.sched, eg.graph, "moss encode: encoder graph allocation failed \xE2\x80\x94 out of memory."))
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    ggml_backend_tensor_set(eg.mel_in, s.mel.data(), 0, s.mel.size() * sizeof(float));  // mel-major = time fastest
    apply_thread_count(s.sched, s.n_threads);
    const int64_t t1 = now_us();
    if (!computed(s.sched, eg.graph)) {
      log_printf(TRANSCRIBE_LOG_ERROR, "moss encode: encoder graph compute failed");
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    encoder_us += now_us() - t1;
    write_dump_taps(eg.graph, enc_taps);
    first = false;
    const int64_t Tw = nf / 2, cols = keep * k;
    if (cols > Tw) {
      log_printf(TRANSCRIBE_LOG_ERROR, "moss encode: keep_cols=%lld > T_whisper=%lld", static_cast<long long>(cols),
                 static_cast<long long>(Tw));
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const size_t old = kept.size();
    kept.resize(old + static_cast<size_t>(cols * D));
    ggml_backend_tensor_get(eg.out, kept.data() + old, 0, static_cast<size_t>(cols * D) * sizeof(float));
  }
  const int64_t T_trim = static_cast<int64_t>(kept.size()) / D;
  if (T_trim < 1 || T_trim % k != 0 || T_trim > INT32_MAX) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moss encode: bad T_trim_total=%lld", static_cast<long long>(T_trim));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!speechlm::new_context(s.compute_ctx, 16u << 20, "moss encode: ggml_init failed \xE2\x80\x94 out of memory."))
    return TRANSCRIBE_ERR_GGUF_LOAD;
  const AdaptorGraph ag = build_adaptor_graph(s.compute_ctx, m.w, hp, static_cast<int32_t>(T_trim));
  if (ag.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  const DumpTaps adaptor_taps = {{"enc.merge.out", "enc.merge", ""}, {"enc.adaptor.out", "enc.adaptor", ""}};
  mark_dump_taps(ag.graph, adaptor_taps);
  if (!speechlm::alloc_graph(s.sched, ag.graph, "moss encode: adaptor graph allocation failed \xE2\x80\x94 out of memory."))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_backend_tensor_set(ag.in, kept.data(), 0, kept.size() * sizeof(float));
  const int64_t t2 = now_us();
  if (!computed(s.sched, ag.graph)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moss encode: adaptor graph compute failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  encoder_us += now_us() - t2;
  write_dump_taps(ag.graph, adaptor_taps);
  audio = speechlm::read_f32(ag.out);
  T_enc = static_cast<int32_t>(T_trim / k);
  return TRANSCRIBE_OK;
}

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n, const transcribe_run_params* p) {
  if (session == nullptr || pcm == nullptr || n < 1 || session->model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<MossSession*>(session);
  MossModel& m = s.mmodel();
  if (m.backends.backends.empty() || !m.frontend) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
  const bool dumps = debug_dump_init();
  const bool profile = env_flag("TRANSCRIBE_PERF_DEBUG");
  OpProfile encode_ops, decode_ops;
  OpProfileScope profiler(s.sched, profile);
  if (profile) {
    if (!speechlm::ensure_scheduler(s.sched, m.backends, "moss run: ggml_backend_sched_new failed"))
      return TRANSCRIBE_ERR_GGUF_LOAD;
    profiler.phase(encode_ops);
  }
  int32_t T_enc = 0;
  int64_t fe_us = 0, enc_us = 0;
  if (transcribe_status st = encode_audio(s, m, pcm, n, dumps, s.audio, T_enc, fe_us, enc_us)) return st;
  profiler.phase(decode_ops);
  s.frontend_us = fe_us;
  s.encode_us = enc_us;
  const int64_t t_dec = now_us();
  const auto& d = m.hp.dec;
  const int64_t H = d.hidden;

  std::vector<int32_t> positions;
  const std::vector<int32_t> ids = build_prompt(m.hp, T_enc, positions);
  if (static_cast<int32_t>(positions.size()) != T_enc) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moss run: audio_positions(%zu) != T_enc(%d)", positions.size(), T_enc);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int32_t T = static_cast<int32_t>(ids.size());
  const int32_t L = speechlm::context_limit(s.n_ctx, d.max_pos);
  if (int64_t{T} + 256 > L) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moss run: input too long \xE2\x80\x94 %d prompt + %d generation exceed the %d-token context.",
               T, 256, L);
    return TRANSCRIBE_ERR_INPUT_TOO_LONG;
  }
  const int32_t G = std::min(generation_budget(T_enc), L - T);
  const int32_t K = causal_lm::kv_capacity(T + G, L);
  if (s.kv.k != nullptr && s.kv.n_ctx >= K) {
    ggml_backend_buffer_clear(s.kv.buffer, 0);
    s.kv.n_past = s.kv.n_aux = 0;
  } else if (!causal_lm::kv_init(s.kv, m.backends.primary, K, d.n_kv_heads, d.head_dim, d.n_layers,
                                 s.kv_precision == 1 ? 0 : 1)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moss run: KV cache allocation failed (n_ctx=%d)", K);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  std::vector<float> dense(static_cast<size_t>(H * T), 0.0f), keep(static_cast<size_t>(T), 1.0f);
  for (int32_t i = 0; i < T_enc; ++i) {
    const size_t at = static_cast<size_t>(positions[static_cast<size_t>(i)]);
    std::memcpy(dense.data() + at * H, s.audio.data() + static_cast<size_t>(i) * H, static_cast<size_t>(H) * sizeof(float));
    keep[at] = 0.0f;
  }

  // Prefill, chunk by chunk when the prompt is long.
  const int32_t P = causal_lm::prefill_chunk_size();
  const int32_t chunks = (T + P - 1) / P;
  if (T > P && dumps)
    log_printf(TRANSCRIBE_LOG_WARN,
               "moss run: T_prompt=%d exceeds the %d-token prefill chunk \xE2\x80\x94 only dec.logits_raw is dumped "
               "(per-chunk hidden states have no single-shot counterpart)",
               T, P);
  if (chunks > 1) log_printf(TRANSCRIBE_LOG_DEBUG, "moss prefill: %d tokens in %d chunks of %d", T, chunks, P);
  const int64_t t_prefill = now_us();
  std::vector<float> logits;
  for (int32_t c = 0; c < chunks; ++c) {
    const int32_t n_past = c * P, Tc = std::min(P, T - n_past), n_kv = n_past + Tc;
    if (!speechlm::new_context(s.compute_ctx, 16u << 20, "moss run: ggml_init (prefill) failed \xE2\x80\x94 out of memory."))
      return TRANSCRIBE_ERR_GGUF_LOAD;
    speechlm::PrefillSpec ps;
    ps.T = Tc;
    ps.n_past = n_past;
    ps.chunked = chunks > 1;
    ps.injection = speechlm::Injection::dense;
    ps.flash = s.dec_flash;
    ps.last_only = !dumps;
    ps.want_logits = c + 1 == chunks;
    const speechlm::PrefillGraph pg = speechlm::build_prefill_graph(s.compute_ctx, m.w.dec, d, s.kv, ps, "moss");
    if (pg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    // A chunk's hidden states have no single-graph counterpart: chunked, only the logits.
    const DumpTaps taps = chunks > 1 ? (ps.want_logits ? DumpTaps{{"dec.logits_raw", "dec", ""}} : DumpTaps{})
                                     : speechlm::prefill_taps(ps, static_cast<int32_t>(m.w.dec.layers.size()), "dec");
    mark_dump_taps(pg.graph, taps);
    char failure[96];
    std::snprintf(failure, sizeof failure, "moss prefill: chunk %d/%d graph alloc failed", c + 1, chunks);
    if (!speechlm::alloc_graph(s.sched, pg.graph, chunks > 1 ? failure : "moss run: prefill graph allocation failed"))
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    ggml_backend_tensor_set(pg.ids, ids.data() + n_past, 0, static_cast<size_t>(Tc) * sizeof(int32_t));
    ggml_backend_tensor_set(pg.audio, dense.data() + static_cast<size_t>(n_past) * H, 0,
                            static_cast<size_t>(Tc * H) * sizeof(float));
    ggml_backend_tensor_set(pg.keep, keep.data() + n_past, 0, static_cast<size_t>(Tc) * sizeof(float));
    std::vector<int32_t> pos(static_cast<size_t>(Tc));
    std::vector<int64_t> rows(static_cast<size_t>(Tc));
    for (int32_t i = 0; i < Tc; ++i) pos[static_cast<size_t>(i)] = n_past + i, rows[static_cast<size_t>(i)] = n_past + i;
    ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    if (pg.kv_idx != nullptr) ggml_backend_tensor_set(pg.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
    const auto mask = speechlm::causal_mask(n_kv, Tc, n_past);
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    apply_thread_count(s.sched, s.n_threads);
    if (!computed(s.sched, pg.graph)) {
      if (chunks > 1) log_printf(TRANSCRIBE_LOG_ERROR, "moss prefill: chunk %d/%d compute failed", c + 1, chunks);
      else log_printf(TRANSCRIBE_LOG_ERROR, "moss run: prefill compute failed");
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    s.kv.n_past = static_cast<uint32_t>(n_kv);
    write_dump_taps(pg.graph, taps);
    if (pg.logits != nullptr) logits = speechlm::read_f32(pg.logits);
  }
  const int64_t prefill_us = now_us() - t_prefill;
  std::vector<int32_t> tokens = {speechlm::argmax(logits.data(), static_cast<int64_t>(logits.size()))};

  // Steps.
  const int32_t max_n_kv = std::min(speechlm::pow2_window(int64_t{T} + G, INT32_MAX), s.kv.n_ctx);
  const speechlm::StepBuilder build_step =
      speechlm::step_builder(s.compute_ctx, 8u << 20, s.sched, m.w.dec, d, s.kv, s.dec_flash, "moss",
                             "moss step: ggml_init failed \xE2\x80\x94 out of memory.", "moss step: graph allocation failed");
  apply_thread_count(s.sched, s.n_threads);
  speechlm::GreedySpec gs;
  gs.first_position = T;
  gs.max_n_kv = max_n_kv;
  gs.budget = G;
  gs.eos = m.eos_id;
  gs.open_through = T;
  gs.compute_failure = "moss step: graph compute failed (%d)";
  gs.gen_dump_name = "dec.logits_raw.gen8";
  gs.gen_dump_stage = "dec.logits_raw.gen";
  gs.keep_step_times = profile;
  speechlm::GreedyResult gr;
  if (transcribe_status st = speechlm::greedy_decode(&s, s.sched, build_step, gs, tokens, gr)) return st;
  s.n_generated = static_cast<int32_t>(tokens.size());
  if (!gr.hit_eos) {
    s.truncated = 1;
    log_printf(TRANSCRIBE_LOG_WARN, "moss run: output truncated at %d tokens", static_cast<int>(tokens.size()));
  } else {
    tokens.pop_back();
  }
  const std::string raw = m.tok.decode(tokens);
  s.decode_us = now_us() - t_dec;
  if (profile) {
    log_printf(TRANSCRIBE_LOG_DEBUG,
               "[profile] === MOSS run: mel=%.1f ms  encode(graph)=%.1f ms  decode=%.1f ms  (decoder_use_flash=%d "
               "encoder_use_flash=%d)",
               fe_us / 1000.0, enc_us / 1000.0, s.decode_us / 1000.0, s.dec_flash ? 1 : 0, s.enc_flash ? 1 : 0);
    log_printf(TRANSCRIBE_LOG_DEBUG, "[profile] decode: prefill=%.1f ms  steps=%d  T_prompt=%d  T_enc=%d",
               prefill_us / 1000.0, gr.steps, T, T_enc);
    if (gr.steps > 0) {
      std::vector<double> steps = gr.step_ms;
      std::sort(steps.begin(), steps.end());
      log_printf(TRANSCRIBE_LOG_DEBUG,
                 "[profile] step compute total=%.1f ms  per-step mean=%.3f p50=%.3f p90=%.3f p99=%.3f max=%.3f ms",
                 gr.compute_us / 1000.0, gr.compute_us / 1000.0 / gr.steps, sorted_quantile(steps, 0.5),
                 sorted_quantile(steps, 0.9), sorted_quantile(steps, 0.99), steps.empty() ? 0.0 : steps.back());
      log_printf(TRANSCRIBE_LOG_DEBUG,
                 "[profile] step overhead: input_set total=%.1f ms (%.3f/step)  argmax_get total=%.1f ms (%.3f/step)",
                 gr.set_us / 1000.0, gr.set_us / 1000.0 / gr.steps, gr.get_us / 1000.0, gr.get_us / 1000.0 / gr.steps);
    }
    encode_ops.report("ENCODE");
    decode_ops.report("DECODE");
  }

  ResultSet& r = s.result;
  r.raw_text = raw;
  r.language.clear();
  const int64_t duration = speechlm::duration_ms(n, m.hp.fe.sample_rate);
  if (parse_answer(raw, duration, r.segments, r.speaker_segments, r.full_text)) {
    apply_run_options(p, r.segments, r.speaker_segments);
    r.timestamp_kind = returned_timestamp_kind(p);
  } else {
    r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  }
  r.present = 1;
  return s.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace transcribe::moss
