// Multitalker decoding: the embedded diarizer says who talks when, then the recogniser runs
// once per active speaker, conditioned on that speaker (speaker kernels fed with the
// speaker's and the others' activity, or features blanked where the speaker is silent),
// over the whole buffer or over the cache-aware stream's chunks; the speakers' segments are
// merged in time order with their speaker numbers.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <ggml-backend.h>

#include "engine/native/core/backend.hpp"
#include "engine/native/support/engine_log.hpp"
#include "engine/native/transducer/parakeet.hpp"
#include "engine/native/transducer/parakeet_stream.hpp"
#include "engine/native/transducer/result_builder.hpp"

namespace transcribe::parakeet {
namespace {

using Clock = std::chrono::steady_clock;
std::int64_t us_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
}

constexpr float kActive = 0.5f;

// Set means present and not empty, as for every other switch of the engine.
bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

bool bg_compat() {
  static const bool on = env_set("TRANSCRIBE_MULTITALKER_REF_BG_COMPAT");
  return on;
}

struct SpeakerResult {
  int slot = 0;
  std::vector<Token> tokens;
  std::vector<Word> words;
  std::vector<Segment> segments;
  std::string full_text, raw_text;
};

struct StageTimes {
  std::int64_t frontend = 0, encode = 0, decode = 0;
};

// The diarizer's verdict: V rows of S probabilities.
struct Activity {
  const float* probs = nullptr;
  int V = 0, S = 0;
  std::vector<int> active;

  float at(int row, int slot) const { return probs[static_cast<size_t>(row) * S + static_cast<size_t>(slot)]; }
  // Highest probability of a slot over rows [lo, hi); 0 for no rows.
  float peak(int slot, int lo, int hi) const {
    float m = 0.0f;
    for (int r = std::max(lo, 0); r < std::min(hi, V); ++r) m = std::max(m, at(r, slot));
    return m;
  }
  std::vector<float> column(int slot) const {
    std::vector<float> c(static_cast<size_t>(V));
    for (int r = 0; r < V; ++r) c[static_cast<size_t>(r)] = at(r, slot);
    return c;
  }
  // 1 where another active speaker talks.
  std::vector<float> background(int slot) const {
    std::vector<float> b(static_cast<size_t>(V), 0.0f);
    for (int r = 0; r < V; ++r)
      for (int o : active)
        if (o != slot && at(r, o) > kActive) b[static_cast<size_t>(r)] = 1.0f;
    return b;
  }
};

SpeakerResult take_result(ParakeetSession& s, int slot) {
  SpeakerResult r;
  r.slot = slot;
  r.tokens = std::move(s.result.tokens);
  r.words = std::move(s.result.words);
  r.segments = std::move(s.result.segments);
  r.full_text = std::move(s.result.full_text);
  r.raw_text = std::move(s.result.raw_text);
  return r;
}

// Times of a run over the kept frames only, back on the buffer's time line.
void map_kept_times(SpeakerResult& r, const std::vector<std::int32_t>& kept, double Y) {
  const std::int64_t n = static_cast<std::int64_t>(kept.size());
  if (n == 0 || Y <= 0) return;
  auto index = [&](double t) {
    const auto i = static_cast<std::int64_t>(std::floor(std::max(t, 0.0) / Y));
    return kept[static_cast<size_t>(std::min(i, n - 1))];
  };
  auto start = [&](std::int64_t& t) { t = std::llround(Y * index(static_cast<double>(t))); };
  auto end = [&](std::int64_t& t) { t = std::llround(Y + Y * index(static_cast<double>(t) - 1.0)); };
  for (Token& t : r.tokens) start(t.start_ms), end(t.end_ms);
  for (Word& w : r.words) start(w.start_ms), end(w.end_ms);
  for (Segment& g : r.segments) start(g.start_ms), end(g.end_ms);
}

// Speaker-kernel mode keeps the diarizer chunks (R + 1 frames) in which the speaker, or a
// neighbouring chunk, is active.
std::vector<std::int32_t> kept_frames(const Activity& a, int slot, int g) {
  std::vector<std::int32_t> kept;
  const int chunks = (a.V + g - 1) / g;
  for (int k = 0; k < chunks; ++k) {
    if (!(a.peak(slot, g * (k - 1), std::min(a.V, g * (k + 1))) > kActive)) continue;
    const int hi = std::min(a.V, g * (k + 1)) + (k == chunks - 1 ? 1 : 0);
    for (int f = g * k; f < hi; ++f) kept.push_back(f);
  }
  return kept;
}

transcribe_run_params model_granularity_params(const transcribe_run_params* p) {
  transcribe_run_params q{};
  if (p != nullptr) q = *p;
  q.timestamps = TRANSCRIBE_TIMESTAMPS_DEFAULT;
  return q;
}

struct DumpStage {
  explicit DumpStage(const char* name) {
    if (!debug_dump_enabled()) return;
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

transcribe_status decode_offline(ParakeetSession& s, const float* pcm, int32_t n, const transcribe_run_params* p,
                                 const Activity& a, bool masked, double Y, std::vector<SpeakerResult>& out,
                                 StageTimes& times) {
  const ParakeetHparams& hp = s.pmodel().hp;
  const int g = std::clamp(hp.att_context_right, 0, std::max(a.V, 1)) + 1;
  const transcribe_run_params q = model_granularity_params(p);
  for (int slot : a.active) {
    SpeakerSupervision sup;
    sup.mode = masked ? SpeakerSupervision::masked : SpeakerSupervision::speaker_kernel;
    sup.target = a.column(slot);
    sup.background = a.background(slot);
    if (!masked) {
      sup.kept = kept_frames(a, slot, g);
      if (sup.kept.empty()) continue;
    }
    reset_result_set(&s);
    char stage[32];
    std::snprintf(stage, sizeof stage, "mt.spk%d", slot);
    transcribe_status st;
    {
      DumpStage ds(stage);
      st = run_single(s, pcm, n, &q, &sup);
    }
    if (st != TRANSCRIBE_OK) return st;
    SpeakerResult r = take_result(s, slot);
    if (!masked) map_kept_times(r, sup.kept, Y);
    out.push_back(std::move(r));
    times.frontend += s.frontend_us;
    times.encode += s.encode_us;
    times.decode += s.decode_us;
  }
  return TRANSCRIBE_OK;
}

// One speaker's share of the chunked walk: its own caches and decoder state.
struct SpeakerStream {
  int slot = 0;
  std::vector<float> target, background;
  std::vector<int> frame_map;
  bool initialised = false;
  ggml_context* cache_ctx = nullptr;
  ggml_backend_buffer_t cache_buf = nullptr;
  std::vector<ggml_tensor*> cache_channel, cache_time, cache_k, cache_v;
  LstmState lstm;
  std::int32_t last_token = -1;
  int frame_offset = 0, cache_valid = 0, chunk_counter = 0, ctx_left = 0, ctx_right = 0;
  std::int64_t mel_consumed = 0;
  std::vector<TokenEmission> tokens;

  SpeakerStream() = default;
  SpeakerStream(const SpeakerStream&) = delete;
  SpeakerStream& operator=(const SpeakerStream&) = delete;
  SpeakerStream(SpeakerStream&& o) noexcept { *this = std::move(o); }
  SpeakerStream& operator=(SpeakerStream&& o) noexcept {
    if (this == &o) return *this;
    slot = o.slot;
    target = std::move(o.target);
    background = std::move(o.background);
    frame_map = std::move(o.frame_map);
    initialised = o.initialised;
    std::swap(cache_ctx, o.cache_ctx);
    std::swap(cache_buf, o.cache_buf);
    cache_channel = std::move(o.cache_channel);
    cache_time = std::move(o.cache_time);
    cache_k = std::move(o.cache_k);
    cache_v = std::move(o.cache_v);
    lstm = std::move(o.lstm);
    last_token = o.last_token;
    frame_offset = o.frame_offset;
    cache_valid = o.cache_valid;
    chunk_counter = o.chunk_counter;
    ctx_left = o.ctx_left;
    ctx_right = o.ctx_right;
    mel_consumed = o.mel_consumed;
    tokens = std::move(o.tokens);
    return *this;
  }
  ~SpeakerStream() {
    guarded_buffer_free(cache_buf);
    if (cache_ctx) ggml_free(cache_ctx);
  }

  void swap_with(ParakeetSession& s) {
    std::swap(cache_ctx, s.cache_ctx);
    std::swap(cache_buf, s.cache_buf);
    std::swap(cache_channel, s.cache_channel);
    std::swap(cache_time, s.cache_time);
    std::swap(cache_k, s.cache_k);
    std::swap(cache_v, s.cache_v);
    std::swap(lstm, s.lstm);
    std::swap(last_token, s.last_token);
    std::swap(frame_offset, s.frame_offset);
    std::swap(cache_valid, s.cache_valid);
    std::swap(chunk_counter, s.chunk_counter);
    std::swap(ctx_left, s.ctx_left);
    std::swap(ctx_right, s.ctx_right);
    std::swap(mel_consumed, s.mel_consumed);
    std::swap(tokens, s.tokens);
  }
};

// Swaps a speaker's stream state into the session for one scope.
struct Swapped {
  SpeakerStream& sp;
  ParakeetSession& s;
  Swapped(SpeakerStream& a, ParakeetSession& b) : sp(a), s(b) { sp.swap_with(s); }
  ~Swapped() { sp.swap_with(s); }
  Swapped(const Swapped&) = delete;
  Swapped& operator=(const Swapped&) = delete;
};

transcribe_status decode_chunked(ParakeetSession& s, const float* pcm, int32_t n, const transcribe_run_params* p,
                                 const Activity& a, bool masked, std::vector<SpeakerResult>& out, StageTimes& times) {
  ParakeetModel& m = s.pmodel();
  const ParakeetHparams& hp = m.hp;
  // The chunk step is the cache-aware stream's: its attention mask needs both contexts.
  if (hp.att_context_style != AttContextStyle::chunked_limited || hp.att_context_left < 0 ||
      hp.att_context_right < 0) {
    log_printf(log_error, "parakeet multitalker: chunked decoding needs a cache-aware model (chunked-limited attention "
                          "with left and right context); set TRANSCRIBE_MULTITALKER_OFFLINE to decode over the whole "
                          "buffer");
    return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  }
  auto t0 = Clock::now();
  int nm = 0, H = 0;
  if (m.mel->compute(pcm, static_cast<size_t>(n), s.mel, nm, H, 0)) {
    log_printf(log_error, "parakeet run: MelFrontend::compute failed (%s)", transcribe_status_string(1));
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  times.frontend += us_since(t0);
  stream_keep_run_params(s, p);
  std::vector<SpeakerStream> speakers;
  speakers.reserve(a.active.size());
  for (int slot : a.active) {
    SpeakerStream sp;
    sp.slot = slot;
    sp.target = a.column(slot);
    sp.background = a.background(slot);
    speakers.push_back(std::move(sp));
  }
  // The file's sizes, bounded by the buffer: a chunk or cache longer than the features only
  // adds zero frames, and a damaged value must not size a window.
  const int sub = std::max(hp.subsampling_factor, 1);
  const int R = std::clamp(hp.att_context_right, 0, std::max(H, 1));
  const int P = std::clamp(hp.pre_encode_cache_size, 0, H), D = std::clamp(hp.drop_extra_pre_encoded, 0, H);
  const std::int64_t given_first = static_cast<std::int64_t>(std::max(hp.sampling_frames_first, 0)) +
                                   static_cast<std::int64_t>(R) * sub;
  // A file without a first-chunk size would otherwise start with an empty chunk and decode nothing.
  const std::int64_t first_new = given_first > 0 ? given_first : static_cast<std::int64_t>(sub) * (R + 1);
  const bool compat = bg_compat();
  const std::int64_t dec_before = s.decode_us;
  s.decode_us = 0;
  t0 = Clock::now();
  std::int64_t Z = 0;
  for (int k = 0;; ++k) {
    const int N = static_cast<int>(
        std::min<std::int64_t>(k == 0 ? first_new : static_cast<std::int64_t>(sub) * (R + 1), H - Z));
    if (N <= 0) break;
    if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
    const int cache = k == 0 ? 0 : P, W = cache + N, drop = k == 0 ? 0 : D;
    const int O = k * (R + 1), rows = std::max(std::min(a.V - O, R + 1), 0);
    for (SpeakerStream& sp : speakers) {
      if (!(a.peak(sp.slot, (k - 1) * (R + 1), std::min(a.V, (k + 1) * (R + 1))) > kActive)) continue;
      std::vector<float> win = stream_chunk_window(s, nm, H, Z, W, N);
      SpeakerTargets targets;
      const SpeakerTargets* spk = nullptr;
      if (masked) {
        for (int j = 0; j < W; ++j) {
          const int row = O + (j - cache) / sub;
          const bool active = j >= cache && row < a.V && sp.target[static_cast<size_t>(row)] > kActive;
          for (int b = 0; b < nm; ++b) {
            float& v = win[static_cast<size_t>(b) * W + static_cast<size_t>(j)];
            if (v == 0.0f)
              v = SpeakerSupervision{}.fill;
            else if (!active)
              v = 0.0f;
          }
        }
      } else if (rows > 0) {
        targets.target.assign(sp.target.begin() + O, sp.target.begin() + O + rows);
        if (compat) {
          int count = 0;
          for (int o = 0; o < a.S; ++o)
            if (a.peak(o, (k - 1) * (R + 1), std::min(a.V, (k + 1) * (R + 1))) > kActive) ++count;
          targets.background.assign(static_cast<size_t>(rows), 0.0f);
          for (int r = 0; r < rows; ++r)
            for (int o = 0; o < count; ++o)
              if (o != sp.slot && a.at(O + r, o) > kActive) targets.background[static_cast<size_t>(r)] = 1.0f;
        } else {
          targets.background.assign(sp.background.begin() + O, sp.background.begin() + O + rows);
        }
        spk = &targets;
      }
      Swapped in(sp, s);
      if (!sp.initialised) {
        if (transcribe_status st = stream_init_caches(s)) return st;
        ggml_backend_buffer_clear(s.cache_buf, 0);
        stream_reset_decoder(s);
        s.ctx_left = hp.att_context_left;
        s.ctx_right = R;
        s.cache_valid = 0;
        s.chunk_counter = 0;
        s.tokens.clear();
        sp.initialised = true;
      }
      if (transcribe_status st = stream_chunk_step(s, win, W, drop, N, spk)) return st;
      for (int f = 0; f < s.last_chunk_frames; ++f) sp.frame_map.push_back(O + f);
    }
    Z += N;
  }
  times.encode += us_since(t0) - s.decode_us;
  times.decode += s.decode_us;
  s.decode_us = dec_before;
  t0 = Clock::now();
  const transcribe_run_params q = model_granularity_params(p);
  for (SpeakerStream& sp : speakers) {
    if (sp.tokens.empty()) continue;
    const int last = static_cast<int>(sp.frame_map.size()) - 1;
    for (TokenEmission& e : sp.tokens) e.frame = sp.frame_map[static_cast<size_t>(std::clamp(e.frame, 0, last))];
    reset_result_set(&s);
    build_offline_result(m.vocab, sp.tokens, m.ms_per_frame(), q.keep_special_tokens != 0, q.timestamps,
                         m.caps.timestamp_granularity, s.result);
    out.push_back(take_result(s, sp.slot));
  }
  times.decode += us_since(t0);
  return TRANSCRIBE_OK;
}

void merge(const std::vector<SpeakerResult>& records, ResultSet& res) {
  res.tokens.clear();
  res.words.clear();
  res.segments.clear();
  res.full_text.clear();
  res.raw_text.clear();
  std::vector<std::pair<size_t, size_t>> order;
  for (size_t r = 0; r < records.size(); ++r)
    for (size_t g = 0; g < records[r].segments.size(); ++g) order.emplace_back(r, g);
  std::stable_sort(order.begin(), order.end(), [&](const auto& x, const auto& y) {
    return records[x.first].segments[x.second].start_ms < records[y.first].segments[y.second].start_ms;
  });
  auto append = [](std::string& to, const std::string& text) {
    if (text.empty()) return;
    if (!to.empty()) to += ' ';
    to += text;
  };
  std::vector<bool> raw_done(records.size(), false);
  for (const auto& [r, gi] : order) {
    const SpeakerResult& rec = records[r];
    Segment seg = rec.segments[gi];
    const auto index = static_cast<std::int32_t>(res.segments.size());
    const auto word_base = static_cast<std::int32_t>(res.words.size());
    const auto token_base = static_cast<std::int32_t>(res.tokens.size());
    for (std::int32_t i = 0; i < seg.n_tokens; ++i) {
      const size_t at = static_cast<size_t>(seg.first_token + i);
      if (at >= rec.tokens.size()) break;
      Token t = rec.tokens[at];
      t.segment = index;
      if (t.word >= 0) t.word += word_base - seg.first_word;
      res.tokens.push_back(std::move(t));
    }
    for (std::int32_t i = 0; i < seg.n_words; ++i) {
      const size_t at = static_cast<size_t>(seg.first_word + i);
      if (at >= rec.words.size()) break;
      Word w = rec.words[at];
      w.segment = index;
      w.first_token += token_base - seg.first_token;
      res.words.push_back(std::move(w));
    }
    seg.first_word = word_base;
    seg.first_token = token_base;
    seg.speaker = rec.slot + 1;
    append(res.full_text, seg.text);
    if (!raw_done[r]) {
      append(res.raw_text, rec.raw_text);
      raw_done[r] = true;
    }
    res.segments.push_back(std::move(seg));
  }
}

// The caller's timestamp request over the merged result (1: the model's granularity).
void apply_granularity(ResultSet& res, std::int32_t request, std::int32_t model_granularity) {
  const std::int32_t kind = request == TRANSCRIBE_TIMESTAMPS_DEFAULT ? model_granularity : request;
  if (kind <= TRANSCRIBE_TIMESTAMPS_WORD) {
    res.tokens.clear();
    for (Word& w : res.words) w.first_token = w.n_tokens = 0;
    for (Segment& g : res.segments) g.first_token = g.n_tokens = 0;
  }
  if (kind <= TRANSCRIBE_TIMESTAMPS_SEGMENT) {
    res.words.clear();
    for (Segment& g : res.segments) g.first_word = g.n_words = 0;
  }
  if (kind == TRANSCRIBE_TIMESTAMPS_NONE)
    for (Segment& g : res.segments) g.start_ms = g.end_ms = 0;
  res.timestamp_kind = kind;
}

}  // namespace

transcribe_status run_multitalker(ParakeetSession& s, const float* pcm, int32_t n, const transcribe_run_params* p) {
  ParakeetModel& m = s.pmodel();
  if (session_should_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
  debug_dump_init();
  const char* mode = std::getenv("TRANSCRIBE_MULTITALKER_MODE");
  const bool masked = mode != nullptr && std::strcmp(mode, "masked") == 0;
  if (!m.diarizer || !m.diarizer->mel || !m.mel) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const sortformer::Diarizer& d = *m.diarizer;
  std::vector<float> feats;
  int nm = 0, F = 0;
  if (d.mel->compute(pcm, static_cast<size_t>(n), feats, nm, F, 0)) {
    log_printf(log_error, "parakeet multitalker: diarizer features failed (%s)", transcribe_status_string(1));
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (!ensure_scheduler(s.sched, m.backends, "parakeet multitalker: ggml_backend_sched_new failed"))
    return TRANSCRIBE_ERR_GGUF_LOAD;
  const ParakeetHparams& hp = m.hp;
  // The recogniser's chunk geometry, bounded by the buffer (longer only adds zero frames).
  const int bound = std::max(F, 1);
  const int R = std::clamp(hp.att_context_right, 0, bound);
  sortformer::StreamConfig cfg = sortformer::build_stream_config(d.hp, 0);
  cfg.chunk_len = R + 1;
  cfg.lc = cfg.rc = 0;
  cfg.fifo_len = cfg.spkcache_len = cfg.spkcache_update_period = 188;
  cfg.first_chunk_mel = static_cast<int32_t>(std::clamp<std::int64_t>(
      static_cast<std::int64_t>(hp.sampling_frames_first) + static_cast<std::int64_t>(R) * hp.subsampling_factor, 0,
      bound));
  cfg.later_left_mel = std::clamp(hp.pre_encode_cache_size, 0, bound);
  cfg.drop_frames = std::clamp(hp.drop_extra_pre_encoded, 0, bound);
  auto t0 = Clock::now();
  {
    DumpStage ds("mt.diar");
    if (transcribe_status st =
            sortformer::stream_infer(s.diar_state, d, m.backend_name, s.sched, s.n_threads, cfg, feats.data(), nm, F, &s))
      return st;
  }
  const std::int64_t diar_us = us_since(t0);
  const int dsub = d.hp.subsampling_factor < 1 ? 8 : d.hp.subsampling_factor;
  Activity a;
  a.S = d.hp.max_speakers;
  a.V = std::min((F + dsub - 1) / dsub, s.diar_state.produced);
  a.probs = s.diar_state.probs.data();
  if (debug_dump_enabled()) {
    const int64_t shape[2] = {a.V, a.S};
    dump_host_f32("mt.diar.probs", a.probs, static_cast<int64_t>(a.V) * a.S, shape, 2, "diarize");
  }
  for (int slot = 0; slot < a.S; ++slot)
    if (a.peak(slot, 0, a.V) > kActive) a.active.push_back(slot);
  if (a.active.empty()) {
    reset_result_set(&s);
    s.result.present = 1;
    s.result.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    s.frontend_us = 0;
    s.encode_us = diar_us;
    s.decode_us = 0;
    return TRANSCRIBE_OK;
  }
  const double Y = d.hp.frame_hop * 1000.0 / std::max(d.hp.sample_rate, 1);
  std::vector<SpeakerResult> records;
  StageTimes times;
  const transcribe_status st = env_set("TRANSCRIBE_MULTITALKER_OFFLINE")
                                   ? decode_offline(s, pcm, n, p, a, masked, Y, records, times)
                                   : decode_chunked(s, pcm, n, p, a, masked, records, times);
  if (st != TRANSCRIBE_OK) {
    reset_result_set(&s);
    return st;
  }
  reset_result_set(&s);
  merge(records, s.result);
  sortformer::speaker_segments(s.result.speaker_segments, a.probs, a.V, a.S, Y, kActive);
  apply_granularity(s.result, p != nullptr ? p->timestamps : TRANSCRIBE_TIMESTAMPS_DEFAULT, m.caps.timestamp_granularity);
  s.frontend_us = times.frontend;
  s.encode_us = diar_us + times.encode;
  s.decode_us = times.decode;
  s.result.present = 1;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
