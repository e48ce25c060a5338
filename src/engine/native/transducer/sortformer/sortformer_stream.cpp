// Chunked inference behind a FIFO and a speaker cache: the streaming configuration, the chunk
// loop with its pre-encode and inference graphs, the state update, the cache compression and
// the speaker segments.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>

#include <ggml-backend.h>

#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/blocks/q8_0_product.hpp"
#include "engine/native/core/dump_taps.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/core/threads.hpp"
#include "engine/native/transducer/sortformer/sortformer.hpp"

namespace transcribe::sortformer {
namespace {

struct Preset {
  const char* name;
  int chunk_len, rc, fifo_len, update_period, spkcache_len;
};
constexpr Preset kPresets[] = {{"very_high_latency", 340, 40, 40, 300, 188},
                               {"high_latency", 124, 1, 124, 124, 188},
                               {"low_latency", 6, 7, 188, 144, 188},
                               {"small", 20, 1, 10, 20, 24}};

void apply(StreamConfig& c, const Preset& p) {
  c.chunk_len = p.chunk_len;
  c.rc = p.rc;
  c.fifo_len = p.fifo_len;
  c.spkcache_update_period = p.update_period;
  c.spkcache_len = p.spkcache_len;
}

void env_int(const char* name, int32_t& field) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return;
  char* end = nullptr;
  const long x = std::strtol(v, &end, 10);
  if (end == v) return;
  field = static_cast<int32_t>(std::clamp<long>(x, INT32_MIN, INT32_MAX));
}

void clamp_field(int32_t& field, int32_t lo, const char* what) {
  if (field >= lo) return;
  log_printf(TRANSCRIBE_LOG_WARN, "sortformer streaming: %s=%d raised to %d", what, field, lo);
  field = lo;
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  return weight_product(ctx, w, x, b);
}

// Post-LN Transformer block over x [D, T].
ggml_tensor* transformer_block(ggml_context* ctx, ggml_tensor* x, const TransformerBlock& w, int H) {
  const int64_t D = x->ne[0], T = x->ne[1], h = D / H;
  const float s = std::pow(static_cast<float>(h), -0.25f);
  auto heads = [&](ggml_tensor* t) {
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, t, h, H, T), 0, 2, 1, 3));  // [h, T, H]
  };
  ggml_tensor* q = heads(ggml_scale(ctx, linear(ctx, w.q_w, w.q_b, x), s));
  ggml_tensor* k = heads(ggml_scale(ctx, linear(ctx, w.k_w, w.k_b, x), s));
  ggml_tensor* v = heads(linear(ctx, w.v_w, w.v_b, x));
  ggml_tensor* probs = ggml_soft_max(ctx, ggml_mul_mat(ctx, k, q));  // [T_k, T_q, H]
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [T, h, H]
  ggml_tensor* c = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, probs), 0, 2, 1, 3));  // [h, H, T]
  c = ggml_reshape_2d(ctx, c, D, T);
  ggml_tensor* a = layer_norm(ctx, ggml_add(ctx, linear(ctx, w.out_w, w.out_b, c), x), w.norm1_w, w.norm1_b);
  ggml_tensor* f = linear(ctx, w.ff_out_w, w.ff_out_b, ggml_relu(ctx, linear(ctx, w.ff_in_w, w.ff_in_b, a)));
  return layer_norm(ctx, ggml_add(ctx, f, a), w.norm2_w, w.norm2_b);
}

void fill_positions(std::vector<float>& out, int T, int E) {
  const int P = 2 * T - 1;
  out.assign(static_cast<size_t>(P) * E, 0.0f);
  for (int j = 0; j < P; ++j) {
    const double p = (T - 1) - j;
    for (int i = 0; i < E / 2; ++i) {
      const double w = std::exp(-std::log(10000.0) * 2.0 * i / E);
      out[static_cast<size_t>(j) * E + 2 * i] = static_cast<float>(std::sin(p * w));
      out[static_cast<size_t>(j) * E + 2 * i + 1] = static_cast<float>(std::cos(p * w));
    }
  }
}

struct Ctx {
  ggml_context* c = nullptr;
  explicit Ctx(size_t bytes) {
    ggml_init_params ip{bytes, nullptr, true};
    c = ggml_init(ip);
  }
  ~Ctx() {
    if (c) ggml_free(c);
  }
};

ConformerOptions conformer_options(const SortformerHParams& hp, const ConvPaths& sw) {
  ConformerOptions opt;
  opt.d_model = hp.d_model;
  opt.n_heads = hp.n_heads;
  opt.conv_kernel = hp.conv_kernel;
  bool flash = true, forced = false;
  apply_flash_attn_env(&flash, &forced);
  opt.use_flash_attn = flash;
  opt.direct_pointwise = sw.direct_pointwise;
  opt.direct_depthwise = sw.direct_depthwise;
  opt.conv_norm = ConvNorm::batch_norm;
  return opt;
}

// The conformer blocks over x [E, T] (input-scaled here) with the position table `pin`; null
// when a block cannot be built.
ggml_tensor* conformer_stack(ggml_context* ctx, const Diarizer& d, ggml_tensor* x2d, ggml_tensor* pin,
                             const ConformerOptions& opt) {
  const int64_t E = x2d->ne[0], T = x2d->ne[1];
  ggml_tensor* x = ggml_reshape_3d(ctx, ggml_scale(ctx, x2d, std::sqrt(static_cast<float>(E))), E, T, 1);
  for (const ConformerLayerWeights& l : d.blocks) {
    x = conformer::block(ctx, x, pin, l, opt, nullptr);
    if (x == nullptr) return nullptr;
  }
  return ggml_reshape_2d(ctx, x, E, T);
}

// The head over encoder frames [E, T]: projection, Transformer, two ReLU layers and the
// speaker sigmoid, [S, T]. `proj` and `tf` receive the stages on the way.
ggml_tensor* head(ggml_context* ctx, const Diarizer& d, ggml_tensor* enc, ggml_tensor** proj = nullptr,
                  ggml_tensor** tf = nullptr) {
  const HeadWeights& h = d.head;
  ggml_tensor* p = linear(ctx, h.proj_w, h.proj_b, enc);
  if (proj != nullptr) *proj = p;
  for (const TransformerBlock& b : h.blocks) p = transformer_block(ctx, p, b, d.hp.tf_heads);
  if (tf != nullptr) *tf = p;
  p = ggml_relu(ctx, linear(ctx, h.fc1_w, h.fc1_b, ggml_relu(ctx, p)));
  return ggml_sigmoid(ctx, linear(ctx, h.single_w, h.single_b, p));
}

}  // namespace

void StreamState::reset(int E) {
  spkcache.clear();
  spkcache_preds.clear();
  f = 0;
  preds_valid = false;
  fifo.clear();
  fifo_preds.clear();
  g = 0;
  mean_silence.assign(static_cast<size_t>(E), 0.0f);
  silence_count = 0;
  probs.clear();
  produced = 0;
  compressions = 0;
}

StreamConfig build_stream_config(const SortformerHParams& hp, int preset) {
  StreamConfig c;
  c.chunk_len = hp.chunk_len > 0 ? hp.chunk_len : 188;
  c.fifo_len = hp.fifo_len;
  c.spkcache_len = hp.spkcache_len > 0 ? hp.spkcache_len : 188;
  c.spkcache_update_period = hp.spkcache_update_period > 0 ? hp.spkcache_update_period : 188;
  if (preset >= 1 && preset <= 3) apply(c, kPresets[preset - 1]);
  if (const char* v = std::getenv("TRANSCRIBE_SORTFORMER_STREAM_PRESET"); v != nullptr && *v != '\0')
    for (const Preset& p : kPresets)
      if (std::strcmp(v, p.name) == 0) apply(c, p);
  env_int("TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", c.chunk_len);
  env_int("TRANSCRIBE_SORTFORMER_STREAM_FIFO_LEN", c.fifo_len);
  env_int("TRANSCRIBE_SORTFORMER_STREAM_SPKCACHE_LEN", c.spkcache_len);
  env_int("TRANSCRIBE_SORTFORMER_STREAM_UPDATE_PERIOD", c.spkcache_update_period);
  env_int("TRANSCRIBE_SORTFORMER_STREAM_RC", c.rc);
  env_int("TRANSCRIBE_SORTFORMER_STREAM_LC", c.lc);
  // A negative FIFO or context, or a cache too small to hold one frame per speaker beside its
  // reserved silence, would make the selection counts negative.
  clamp_field(c.fifo_len, 0, "fifo_len");
  clamp_field(c.spkcache_len, std::max(1, hp.max_speakers) * (c.silence_slots_per_speaker + 1), "spkcache_len");
  clamp_field(c.spkcache_update_period, 1, "spkcache_update_period");
  clamp_field(c.lc, 0, "lc");
  clamp_field(c.rc, 0, "rc");
  return c;
}

void compress_cache(StreamState& st, const StreamConfig& cfg, int E, int S) {
  const int f = st.f, K = cfg.spkcache_len, sigma = cfg.silence_slots_per_speaker;
  const float q = static_cast<float>(K / S - sigma);
  const int strong = static_cast<int>(std::floor(cfg.strong_boost_fraction * q));
  const int weak = static_cast<int>(std::floor(cfg.weak_boost_fraction * q));
  const int min_pos = static_cast<int>(std::floor(cfg.min_positive_fraction * q));
  const double ninf = -std::numeric_limits<double>::infinity(), pinf = std::numeric_limits<double>::infinity();
  const double c = cfg.score_floor, ln2 = std::log(2.0);
  const int W = f + sigma;
  std::vector<double> score(static_cast<size_t>(S) * W, ninf);  // slot-major
  auto p_at = [&](int t, int s) { return static_cast<double>(st.spkcache_preds[static_cast<size_t>(t) * S + s]); };
  for (int t = 0; t < f; ++t) {
    double common = 0;
    for (int k = 0; k < S; ++k) common += std::log(std::max(1.0 - p_at(t, k), c));
    for (int s = 0; s < S; ++s) {
      const double p = p_at(t, s);
      double v = std::log(std::max(p, c)) - std::log(std::max(1.0 - p, c)) + common + ln2;
      if (p <= 0.5) v = ninf;
      score[static_cast<size_t>(s) * W + t] = v;
    }
  }
  for (int s = 0; s < S; ++s) {
    double* row = &score[static_cast<size_t>(s) * W];
    int positive = 0;
    for (int t = 0; t < f; ++t) positive += row[t] > 0;
    if (positive >= min_pos)
      for (int t = 0; t < f; ++t)
        if (p_at(t, s) > 0.5 && row[t] <= 0) row[t] = ninf;
    if (cfg.latest_boost > 0)
      for (int t = K; t < f; ++t) row[t] += cfg.latest_boost;
    for (const auto& [count, bonus] : {std::pair{strong, 2 * ln2}, std::pair{weak, ln2}}) {
      std::vector<int> order(static_cast<size_t>(f));
      std::iota(order.begin(), order.end(), 0);
      std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return row[a] > row[b]; });
      for (int i = 0; i < std::min(count, f); ++i) row[order[static_cast<size_t>(i)]] += bonus;
    }
    for (int t = f; t < W; ++t) row[t] = pinf;
  }
  std::vector<int> order(score.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return score[a] > score[b]; });
  std::vector<int> picked(static_cast<size_t>(K), cfg.disabled_index);
  const int n = std::min(K, static_cast<int>(score.size()));
  for (int i = 0; i < n; ++i) {
    const int idx = order[static_cast<size_t>(i)];
    picked[static_cast<size_t>(i)] = score[static_cast<size_t>(idx)] == ninf ? cfg.disabled_index : idx;
  }
  std::sort(picked.begin(), picked.end());
  std::vector<float> cache(static_cast<size_t>(K) * E), preds(static_cast<size_t>(K) * S, 0.0f);
  std::vector<float> frame_idx(static_cast<size_t>(K)), disabled(static_cast<size_t>(K));
  for (int i = 0; i < K; ++i) {
    const int idx = picked[static_cast<size_t>(i)];
    int frame = 0;
    bool off = idx == cfg.disabled_index;
    if (!off) {
      frame = idx % W;
      if (frame >= f) off = true;
    }
    if (off) frame = 0;
    frame_idx[static_cast<size_t>(i)] = static_cast<float>(frame);
    disabled[static_cast<size_t>(i)] = off ? 1.0f : 0.0f;
    float* dst = &cache[static_cast<size_t>(i) * E];
    if (off) {
      std::copy(st.mean_silence.begin(), st.mean_silence.end(), dst);
    } else {
      std::copy_n(&st.spkcache[static_cast<size_t>(frame) * E], E, dst);
      std::copy_n(&st.spkcache_preds[static_cast<size_t>(frame) * S], S, &preds[static_cast<size_t>(i) * S]);
    }
  }
  if (debug_dump_enabled() && std::getenv("TRANSCRIBE_SORTFORMER_COMPRESS_DUMP") != nullptr &&
      *std::getenv("TRANSCRIBE_SORTFORMER_COMPRESS_DUMP") != '\0') {
    char name[64];
    const int64_t in_shape[2] = {f, S}, k_shape[1] = {K}, out_shape[2] = {K, S};
    std::snprintf(name, sizeof name, "compress.%03d.input_preds", st.compressions);
    dump_host_f32(name, st.spkcache_preds.data(), static_cast<int64_t>(f) * S, in_shape, 2, "compress");
    std::snprintf(name, sizeof name, "compress.%03d.frame_idx", st.compressions);
    dump_host_f32(name, frame_idx.data(), K, k_shape, 1, "compress");
    std::snprintf(name, sizeof name, "compress.%03d.is_disabled", st.compressions);
    dump_host_f32(name, disabled.data(), K, k_shape, 1, "compress");
    std::snprintf(name, sizeof name, "compress.%03d.spkcache_preds", st.compressions);
    dump_host_f32(name, preds.data(), static_cast<int64_t>(K) * S, out_shape, 2, "compress");
  }
  st.spkcache = std::move(cache);
  st.spkcache_preds = std::move(preds);
  st.f = K;
  ++st.compressions;
}

void update_state(StreamState& st, const StreamConfig& cfg, int E, int S, const float* frames, int A,
                  const float* probs, int lc_out, int rc_out) {
  const int f0 = st.f, g0 = st.g;
  const int w = std::max(0, A - lc_out - rc_out);
  st.fifo_preds.assign(probs + static_cast<size_t>(f0) * S, probs + static_cast<size_t>(f0 + g0) * S);
  st.fifo.insert(st.fifo.end(), frames + static_cast<size_t>(lc_out) * E, frames + static_cast<size_t>(lc_out + w) * E);
  const float* fresh = probs + static_cast<size_t>(f0 + g0 + lc_out) * S;
  st.fifo_preds.insert(st.fifo_preds.end(), fresh, fresh + static_cast<size_t>(w) * S);
  st.g += w;
  if (st.g > cfg.fifo_len) {
    const int n = std::min(st.g, std::max(cfg.spkcache_update_period, st.g - cfg.fifo_len));
    std::vector<double> sum(static_cast<size_t>(E), 0.0);
    int silent = 0;
    for (int t = 0; t < n; ++t) {
      double total = 0;
      for (int s = 0; s < S; ++s) total += st.fifo_preds[static_cast<size_t>(t) * S + s];
      if (total >= cfg.silence_threshold) continue;
      ++silent;
      for (int e = 0; e < E; ++e) sum[static_cast<size_t>(e)] += st.fifo[static_cast<size_t>(t) * E + e];
    }
    if (silent > 0) {
      const int64_t count = std::max<int64_t>(1, st.silence_count + silent);
      for (int e = 0; e < E; ++e)
        st.mean_silence[static_cast<size_t>(e)] = static_cast<float>(
            (sum[static_cast<size_t>(e)] + st.mean_silence[static_cast<size_t>(e)] * static_cast<double>(st.silence_count)) /
            static_cast<double>(count));
      st.silence_count = count;
    }
    const auto frames_end = st.fifo.begin() + static_cast<std::ptrdiff_t>(n) * E;
    const auto preds_end = st.fifo_preds.begin() + static_cast<std::ptrdiff_t>(n) * S;
    std::vector<float> leaving_preds(st.fifo_preds.begin(), preds_end);
    st.spkcache.insert(st.spkcache.end(), st.fifo.begin(), frames_end);
    if (st.preds_valid) st.spkcache_preds.insert(st.spkcache_preds.end(), leaving_preds.begin(), leaving_preds.end());
    st.fifo.erase(st.fifo.begin(), frames_end);
    st.fifo_preds.erase(st.fifo_preds.begin(), preds_end);
    st.g -= n;
    st.f += n;
    if (st.f > cfg.spkcache_len) {
      if (!st.preds_valid) {
        st.spkcache_preds.assign(probs, probs + static_cast<size_t>(st.f - n) * S);
        st.spkcache_preds.insert(st.spkcache_preds.end(), leaving_preds.begin(), leaving_preds.end());
        st.preds_valid = true;
      }
      compress_cache(st, cfg, E, S);
    }
  }
  st.probs.insert(st.probs.end(), fresh, fresh + static_cast<size_t>(w) * S);
  st.produced += w;
}

transcribe_status stream_infer(StreamState& st, const Diarizer& d, const std::string& backend_name,
                               ggml_backend_sched_t sched, int n_threads, const StreamConfig& cfg, const float* mel,
                               int n_mels, int Y, transcribe_session* session) {
  const SortformerHParams& hp = d.hp;
  const int U = hp.subsampling_factor, E = hp.d_model, S = hp.max_speakers;
  if (U < 1 || mel == nullptr || sched == nullptr || cfg.chunk_len < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  st.reset(E);
  const bool first_mode = cfg.first_chunk_mel > 0;
  if (first_mode && (cfg.lc != 0 || cfg.rc != 0)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (Y <= 0) return TRANSCRIBE_OK;
  const ConvPaths sw = conv_paths(backend_name.c_str());
  const ConformerOptions opt = conformer_options(hp, sw);
  std::vector<float> slice, frames, concat, pos, probs;
  int64_t Z = 0;
  bool first = true;
  while (Z < Y) {
    if (session != nullptr && session_should_abort(session)) return TRANSCRIBE_ERR_ABORTED;
    int64_t start = 0, stop = 0;
    int lc_out = 0, rc_out = 0, drop = 0;
    const int64_t step = static_cast<int64_t>(cfg.chunk_len) * U;
    if (first_mode) {
      if (first) {
        stop = std::min<int64_t>(Y, cfg.first_chunk_mel);
      } else {
        stop = std::min<int64_t>(Y, Z + step);
        start = std::max<int64_t>(Z - cfg.later_left_mel, 0);
        drop = cfg.drop_frames;
      }
      Z = stop;
    } else {
      const int64_t left = std::min<int64_t>(Z, static_cast<int64_t>(cfg.lc) * U);
      start = Z - left;
      const int64_t end = std::min<int64_t>(Y, Z + step);
      const int64_t right = std::min<int64_t>(Y - end, static_cast<int64_t>(cfg.rc) * U);
      stop = end + right;
      lc_out = static_cast<int>((left + U / 2) / U);
      rc_out = static_cast<int>((right + U - 1) / U);
      Z = end;
    }
    first = false;
    const int len = static_cast<int>(stop - start);
    Ctx pc(32u << 20);
    if (pc.c == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    debug_dump_push_stage("stream.chunk");
    ggml_tensor* in = ggml_new_tensor_4d(pc.c, GGML_TYPE_F32, len, n_mels, 1, 1);
    set_tensor_name(in, "chunk.mel.in");
    ggml_set_input(in);
    ggml_tensor* pre = conformer::pre_encode(pc.c, d.pre, in, sw.stack, "chunk.pre_encode", "sortformer", nullptr);
    ggml_cgraph* gf = pre != nullptr ? ggml_new_graph_custom(pc.c, 8192, false) : nullptr;
    if (gf == nullptr) {
      debug_dump_pop_stage();
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_build_forward_expand(gf, pre);
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, gf)) {
      debug_dump_pop_stage();
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    slice.resize(static_cast<size_t>(len) * n_mels);
    for (int m = 0; m < n_mels; ++m)
      std::copy_n(mel + static_cast<size_t>(m) * Y + start, len, slice.begin() + static_cast<std::ptrdiff_t>(m) * len);
    ggml_backend_tensor_set(in, slice.data(), 0, slice.size() * sizeof(float));
    apply_thread_count(sched, n_threads);
    if (ggml_backend_sched_graph_compute(sched, gf) != GGML_STATUS_SUCCESS) {
      log_printf(TRANSCRIBE_LOG_ERROR, "sortformer streaming: pre_encode compute failed");
      debug_dump_pop_stage();
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    int A = static_cast<int>(pre->ne[1]);
    frames.resize(static_cast<size_t>(A) * E);
    ggml_backend_tensor_get(pre, frames.data(), 0, frames.size() * sizeof(float));
    if (drop > 0) {
      if (A <= drop) {
        debug_dump_pop_stage();
        continue;
      }
      frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(drop) * E);
      A -= drop;
    }
    const int T = st.f + st.g + A;
    Ctx ic(32u << 20);
    if (ic.c == nullptr) {
      debug_dump_pop_stage();
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_tensor* xin = ggml_new_tensor_2d(ic.c, GGML_TYPE_F32, E, T);
    set_tensor_name(xin, "stream.concat.in");
    ggml_set_input(xin);
    ggml_tensor* pin = ggml_new_tensor_2d(ic.c, GGML_TYPE_F32, E, 2 * T - 1);
    set_tensor_name(pin, "stream.pos_emb.in");
    ggml_set_input(pin);
    ggml_tensor* x = conformer_stack(ic.c, d, xin, pin, opt);
    ggml_cgraph* gi = nullptr;
    ggml_tensor* out = nullptr;
    if (x != nullptr) {
      out = head(ic.c, d, x);  // [S, T]
      ggml_set_output(out);
      gi = ggml_new_graph_custom(ic.c, 8192, false);
    }
    if (gi == nullptr) {
      debug_dump_pop_stage();
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_build_forward_expand(gi, out);
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, gi)) {
      debug_dump_pop_stage();
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    concat.clear();
    concat.insert(concat.end(), st.spkcache.begin(), st.spkcache.end());
    concat.insert(concat.end(), st.fifo.begin(), st.fifo.end());
    concat.insert(concat.end(), frames.begin(), frames.end());
    ggml_backend_tensor_set(xin, concat.data(), 0, concat.size() * sizeof(float));
    fill_positions(pos, T, E);
    ggml_backend_tensor_set(pin, pos.data(), 0, pos.size() * sizeof(float));
    apply_thread_count(sched, n_threads);
    if (ggml_backend_sched_graph_compute(sched, gi) != GGML_STATUS_SUCCESS) {
      log_printf(TRANSCRIBE_LOG_ERROR, "sortformer streaming: infer compute failed");
      debug_dump_pop_stage();
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    probs.resize(static_cast<size_t>(T) * S);
    ggml_backend_tensor_get(out, probs.data(), 0, probs.size() * sizeof(float));
    debug_dump_pop_stage();
    update_state(st, cfg, E, S, frames.data(), A, probs.data(), lc_out, rc_out);
  }
  return TRANSCRIBE_OK;
}

transcribe_status offline_check(const Diarizer& d, const std::string& backend_name, ggml_backend_sched_t sched,
                                int n_threads, const float* mel, int n_mels, int Y) {
  if (mel == nullptr || sched == nullptr || Y < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const ConvPaths sw = conv_paths(backend_name.c_str());
  const ConformerOptions opt = conformer_options(d.hp, sw);
  const int E = d.hp.d_model;
  Ctx c(16u << 20);
  if (c.c == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_tensor* in = ggml_new_tensor_4d(c.c, GGML_TYPE_F32, Y, n_mels, 1, 1);
  set_tensor_name(in, "enc.mel.in");
  ggml_set_input(in);
  ggml_tensor* pre = conformer::pre_encode(c.c, d.pre, in, sw.stack, "enc.pre_encode", "sortformer", nullptr);
  if (pre == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  const int T = static_cast<int>(pre->ne[1]);
  ggml_tensor* pin = ggml_new_tensor_2d(c.c, GGML_TYPE_F32, E, 2 * T - 1);
  set_tensor_name(pin, "enc.pos_emb.in");
  ggml_set_input(pin);
  ggml_tensor* enc = conformer_stack(c.c, d, ggml_reshape_2d(c.c, pre, E, T), pin, opt);
  if (enc == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  set_tensor_name(enc, "enc.fastconformer.out");
  ggml_tensor *proj = nullptr, *tf = nullptr;
  ggml_tensor* preds = head(c.c, d, enc, &proj, &tf);
  set_tensor_name(proj, "enc.encoder_proj.out");
  set_tensor_name(tf, "enc.transformer.out");
  set_tensor_name(preds, "diar.preds_offline");
  ggml_set_output(preds);
  ggml_cgraph* g = ggml_new_graph_custom(c.c, 8192, false);
  if (g == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_build_forward_expand(g, preds);
  const DumpTaps taps = {{"enc.mel.in", "frontend", ""},
                         {"enc.fastconformer.out", "encoder", ""},
                         {"enc.encoder_proj.out", "encoder", ""},
                         {"enc.transformer.out", "encoder", ""},
                         {"diar.preds_offline", "encoder", ""}};
  mark_dump_taps(g, taps);
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, g)) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_tensor_set(in, mel, 0, static_cast<size_t>(Y) * n_mels * sizeof(float));
  std::vector<float> pos;
  fill_positions(pos, T, E);
  ggml_backend_tensor_set(pin, pos.data(), 0, pos.size() * sizeof(float));
  apply_thread_count(sched, n_threads);
  if (ggml_backend_sched_graph_compute(sched, g) != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_ERROR, "sortformer offline forward: graph_compute failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  write_dump_taps(g, taps);
  return TRANSCRIBE_OK;
}

void speaker_segments(std::vector<SpeakerSegment>& out, const float* probs, int N, int S, double frame_ms,
                      float threshold) {
  for (int s = 0; s < S; ++s) {
    int t = 0;
    while (t < N) {
      if (!(probs[static_cast<size_t>(t) * S + s] > threshold)) {
        ++t;
        continue;
      }
      const int a = t;
      while (t < N && probs[static_cast<size_t>(t) * S + s] > threshold) ++t;
      SpeakerSegment seg;
      seg.start_ms = std::llround(frame_ms * a);
      seg.end_ms = std::llround(frame_ms * t);
      seg.speaker = s + 1;
      seg.score = std::numeric_limits<float>::quiet_NaN();
      out.push_back(seg);
    }
  }
}

}  // namespace transcribe::sortformer
