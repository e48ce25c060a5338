#include "engine/native/core/threads.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "engine/native/core/log.hpp"
#include "engine/native/core/model.hpp"

namespace transcribe {
namespace {
int hardware_threads() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }
}  // namespace

int resolve_thread_count(int requested) {
  const int h = hardware_threads();
  return (requested > 0 && requested < h) ? requested : h;
}

int apply_thread_count(ggml_backend_sched_t sched, int requested) {
  const int n = requested >= 1 ? requested : std::min(hardware_threads(), 8);
  if (!sched) return n;
  const int nb = ggml_backend_sched_get_n_backends(sched);
  for (int i = 0; i < nb; ++i) {
    ggml_backend_t b = ggml_backend_sched_get_backend(sched, i);
    ggml_backend_dev_t dev = b ? ggml_backend_get_device(b) : nullptr;
    ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;
    if (!reg) continue;
    auto fn = reinterpret_cast<ggml_backend_set_n_threads_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    if (fn) fn(b, n);
  }
  return n;
}

namespace {
void keep_pass(std::vector<ContendedThreads::Pass>& v, int width, double wall_s) {
  v.push_back({width, wall_s});
  if (v.size() > static_cast<size_t>(ContendedThreads::kKeep)) v.erase(v.begin());
}
// The median wall time of the kept chunks of this width, and how many there were.
std::pair<double, int> median_wall(const std::vector<ContendedThreads::Pass>& v, int width) {
  std::vector<double> w;
  for (const auto& p : v)
    if (p.width == width) w.push_back(p.wall_s);
  if (w.empty()) return {0.0, 0};
  std::sort(w.begin(), w.end());
  const size_t n = w.size();
  return {n % 2 ? w[n / 2] : (w[n / 2 - 1] + w[n / 2]) / 2, static_cast<int>(n)};
}
}  // namespace

void ContendedThreads::go_half(Mode m) {
  mode_ = m;
  since_ = 0;
}

void ContendedThreads::observe(double wall_s, double cpu_s, int width) {
  // A compute too short to tell (or a clock that went wrong) changes nothing.
  if (configured_ <= 2 || !(wall_s > 1e-3) || !(cpu_s >= 0)) return;
  const double share = cpu_s / (wall_s * threads());
  switch (mode_) {
    case Mode::all:
      if (cool_ > 0) {
        --cool_;
      } else if (share < kShared) {
        // The chunk that starts a trial is not weighed: a low share goes with a slow chunk.
        half_.clear();
        go_half(Mode::half_trial);
        return;
      }
      keep_pass(all_, width, wall_s);
      return;
    case Mode::half_trial: {
      keep_pass(half_, width, wall_s);
      const auto [half, n] = median_wall(half_, width);
      if (n < kJudge) return;
      const auto [all, m] = median_wall(all_, width);
      if (m == 0 || half < kFaster * all) {
        // Half the threads were faster (or nothing on all of them to weigh them against).
        all_.clear();
        go_half(Mode::half);
      } else {
        cool_ = wait_;
        wait_ = std::min(2 * wait_, kMaxProbe);
        mode_ = Mode::all;
      }
      return;
    }
    case Mode::half:
      keep_pass(half_, width, wall_s);
      if (++since_ >= wait_) {
        all_.clear();
        mode_ = Mode::all_trial;
      }
      return;
    case Mode::all_trial: {
      keep_pass(all_, width, wall_s);
      const auto [all, n] = median_wall(all_, width);
      if (n < kJudge) return;
      const auto [half, m] = median_wall(half_, width);
      if (m == 0 || kFaster * all < half) {
        wait_ = kProbe;
        cool_ = 0;
        mode_ = Mode::all;
      } else {
        wait_ = std::min(2 * wait_, kMaxProbe);
        go_half(Mode::half);
      }
      return;
    }
  }
}

double process_cpu_seconds() {
  timespec t{};
  return clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) == 0 ? static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9 : -1.0;
}

TimedCompute timed_compute(ggml_backend_sched_t sched, ggml_cgraph* graph, int threads) {
  apply_thread_count(sched, threads);
  const double cpu0 = process_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  const ggml_status st = ggml_backend_sched_graph_compute(sched, graph);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu1 = process_cpu_seconds();
  return {st, wall, cpu0 < 0 || cpu1 < 0 ? -1.0 : cpu1 - cpu0};
}

void StepThreads::observe(double wall_s, double cpu_s) {
  if (configured_ <= 2) return;
  if (current_ != configured_) {
    if (++since_ >= kProbe) current_ = configured_;
    return;
  }
  // A step too short to tell (the graph may have run on fewer threads than given) or a clock
  // that went wrong changes nothing.
  if (!(wall_s > 1e-3) || !(cpu_s >= 0)) return;
  if (fastest_ > 0 && wall_s > kSlower * fastest_ && cpu_s / (wall_s * current_) < kShared) {
    current_ = std::max(2, configured_ / 2);
    since_ = 0;
    return;
  }
  if (fastest_ < 0 || wall_s < fastest_) fastest_ = wall_s;
}

bool parallel_for(int n, int n_threads, const std::function<bool(int)>& fn) {
  if (n < 1) return true;
  const int wanted = n_threads < 1 ? hardware_threads() : n_threads;
  const int workers = std::min(wanted, n);
  std::atomic<int> next{0};
  std::atomic<bool> ok{true};
  auto work = [&] {
    for (int i = next.fetch_add(1); i < n; i = next.fetch_add(1))
      if (!fn(i)) ok.store(false);
  };
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(workers - 1));
  struct Joiner {
    std::vector<std::thread>& t;
    ~Joiner() {
      for (auto& th : t)
        if (th.joinable()) th.join();
    }
  } joiner{threads};
  for (int w = 1; w < workers; ++w) threads.emplace_back(work);
  work();
  return ok.load();
}

bool parallel_runs(int n, int requested, int least, const std::function<bool(int, int)>& fn) {
  if (n < 1) return true;
  const int runs = std::max(1, std::min(apply_thread_count(nullptr, requested), n / std::max(1, least)));
  return parallel_for(runs, runs, [&](int r) {
    return fn(static_cast<int>(int64_t{n} * r / runs), static_cast<int>(int64_t{n} * (r + 1) / runs));
  });
}

void pack_batch_features(std::vector<float>& out, const std::vector<std::vector<float>>& features,
                         const std::vector<int>& lengths, int rows, int max_frames) {
  const size_t batch = features.size();
  if (batch == 0 || rows <= 0 || max_frames <= 0) {
    out.assign(batch * static_cast<size_t>(std::max(rows, 0)) * static_cast<size_t>(std::max(max_frames, 0)), 0.0f);
    return;
  }
  out.assign(batch * static_cast<size_t>(rows) * static_cast<size_t>(max_frames), 0.0f);
  for (size_t b = 0; b < batch; ++b) {
    const int len = b < lengths.size() ? std::clamp(lengths[b], 0, max_frames) : 0;
    const auto& src = features[b];
    // Refuse to read past a feature matrix shorter than rows x len.
    if (src.size() < static_cast<size_t>(rows) * static_cast<size_t>(len)) continue;
    for (int r = 0; r < rows; ++r) {
      const float* from = src.data() + static_cast<size_t>(r) * len;
      float* to = out.data() + (b * rows + r) * static_cast<size_t>(max_frames);
      std::copy(from, from + len, to);
    }
  }
}

namespace {
void upload_mask(ggml_tensor* t, const std::vector<int>& lengths, int T, int batch, float inside, float outside) {
  if (!t || T <= 0 || batch <= 0) return;
  std::vector<float> m(static_cast<size_t>(T) * static_cast<size_t>(batch));
  for (int b = 0; b < batch; ++b) {
    const int len = b < static_cast<int>(lengths.size()) ? lengths[b] : 0;
    for (int i = 0; i < T; ++i) m[static_cast<size_t>(b) * T + i] = i < len ? inside : outside;
  }
  ggml_backend_tensor_set(t, m.data(), 0, std::min(m.size() * sizeof(float), ggml_nbytes(t)));
}
}  // namespace

void upload_additive_length_mask(ggml_tensor* t, const std::vector<int>& lengths, int T, int batch) {
  upload_mask(t, lengths, T, batch, 0.0f, -1e30f);
}

void upload_binary_length_mask(ggml_tensor* t, const std::vector<int>& lengths, int T, int batch) {
  upload_mask(t, lengths, T, batch, 1.0f, 0.0f);
}

transcribe_status run_batch_utterances(transcribe_session* s, int n, const float* base, size_t stride,
                                       int64_t encoder_total_us, int64_t frontend_total_us,
                                       const std::function<transcribe_status(int, const float*)>& fn) {
  if (n < 1) return TRANSCRIBE_OK;
  for (int i = 0; i < n; ++i) {
    if (session_should_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    reset_result_set(s);
    const transcribe_status st = fn(i, base ? base + static_cast<size_t>(i) * stride : nullptr);
    BatchResult r = snapshot_batch_result(s, st);
    r.frontend_us = frontend_total_us / n;
    r.encode_us = encoder_total_us / n;
    s->batch_results.push_back(std::move(r));
  }
  return TRANSCRIBE_OK;
}

transcribe_status run_each_utterance(transcribe_session* s, const float* const* pcm, const int32_t* counts, int n,
                                     const std::function<transcribe_status(const float*, int32_t)>& fn) {
  for (int i = 0; i < n; ++i) {
    if (session_should_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    reset_result_set(s);
    transcribe_status st = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (pcm[i] != nullptr && counts[i] >= 1) st = fn(pcm[i], counts[i]);
    if (st != TRANSCRIBE_OK) reset_result_set(s);
    s->batch_results.push_back(snapshot_batch_result(s, st));
  }
  return TRANSCRIBE_OK;
}

transcribe_status batched_encdec_decode(transcribe_session* session, ggml_backend_sched_t sched,
                                        const StepGraphBuilder& build, const int32_t* prompt, int n_prompt,
                                        int initial_kv, int max_new_tokens, int max_kv, int32_t end_token, int B,
                                        const std::vector<uint8_t>& active, std::vector<std::vector<int32_t>>& outputs,
                                        int* steps_out, std::vector<uint8_t>* truncated_out) {
  // Every prompt position and the first cache must fit the cache: the step graph writes
  // row p of the key/value cache, and a row past its end is out of bounds.
  if (B <= 0 || n_prompt < 0 || initial_kv <= 0 || max_kv <= 0 || n_prompt > max_kv || initial_kv > max_kv) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "batched decode: prompt of %d tokens or initial cache of %d rows does not fit the cache of %d rows",
               n_prompt, initial_kv, max_kv);
    if (steps_out) *steps_out = 0;
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  EncDecStepIO io;
  if (!build(initial_kv, io)) return TRANSCRIBE_ERR_GGUF_LOAD;
  int L = initial_kv;
  const ggml_fp16_t neg_inf = ggml_fp32_to_fp16(-INFINITY);
  const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(B) * L, neg_inf);
  std::vector<int32_t> tokens(B), positions(B), next(B), last(B, 0);
  std::vector<int64_t> kv_rows(B);
  std::vector<uint8_t> done(B, 0);
  if (outputs.size() < static_cast<size_t>(B)) outputs.resize(B);
  for (int b = 0; b < B; ++b) done[b] = (b < static_cast<int>(active.size()) && active[b]) ? 0 : 1;
  int steps = 0;
  StepThreads threads(apply_thread_count(nullptr, session != nullptr ? session->n_threads : 0));
  RestoreThreads restore{sched, threads.configured()};

  auto finish = [&](transcribe_status st) {
    if (steps_out) *steps_out = steps;
    if (truncated_out) {
      truncated_out->assign(B, 0);
      for (int b = 0; b < B; ++b)
        (*truncated_out)[b] = (b < static_cast<int>(active.size()) && active[b] && !done[b]) ? 1 : 0;
    }
    return st;
  };
  auto grow = [&](int p) -> transcribe_status {
    if (p < L) return TRANSCRIBE_OK;
    int64_t len = L > 0 ? L : 1;
    while (len <= p && len < max_kv) len *= 2;
    len = std::min<int64_t>(len, max_kv);
    if (len == L) return TRANSCRIBE_OK;
    mask.assign(static_cast<size_t>(B) * static_cast<size_t>(len), neg_inf);
    for (int b = 0; b < B; ++b)
      for (int j = 0; j < p && j < len; ++j) mask[static_cast<size_t>(b) * len + j] = zero;
    L = static_cast<int>(len);
    if (!build(L, io)) {
      log_printf(TRANSCRIBE_LOG_ERROR,
                 "batched decode: step graph allocation failed — out of memory. Lower transcribe_session_params.n_ctx "
                 "or the batch size.");
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_OK;
  };
  auto step = [&](int p) -> transcribe_status {
    for (int b = 0; b < B; ++b) {
      positions[b] = p;
      kv_rows[b] = p;
      if (p < L) mask[static_cast<size_t>(b) * L + p] = zero;
    }
    ggml_backend_tensor_set(io.tokens, tokens.data(), 0, sizeof(int32_t) * B);
    ggml_backend_tensor_set(io.positions, positions.data(), 0, sizeof(int32_t) * B);
    ggml_backend_tensor_set(io.kv_rows, kv_rows.data(), 0, sizeof(int64_t) * B);
    ggml_backend_tensor_set(io.mask, mask.data(), 0, sizeof(ggml_fp16_t) * mask.size());
    if (compute_contended(sched, io.graph, threads) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_backend_tensor_get(io.next_tokens, next.data(), 0, sizeof(int32_t) * B);
    ++steps;
    return TRANSCRIBE_OK;
  };
  auto take = [&] {
    for (int b = 0; b < B; ++b) {
      if (done[b]) continue;
      last[b] = next[b];
      if (next[b] == end_token) {
        done[b] = 1;
      } else {
        outputs[b].push_back(next[b]);
      }
    }
  };

  for (int p = 0; p < n_prompt; ++p) {
    if (session_should_abort(session)) return finish(TRANSCRIBE_ERR_ABORTED);
    if (transcribe_status st = grow(p)) return finish(st);
    std::fill(tokens.begin(), tokens.end(), prompt[p]);
    if (transcribe_status st = step(p)) return finish(st);
  }
  take();
  if (max_new_tokens >= 2) {
    for (int p = n_prompt; p <= n_prompt + max_new_tokens - 2; ++p) {
      if (session_should_abort(session)) return finish(TRANSCRIBE_ERR_ABORTED);
      if (std::all_of(done.begin(), done.end(), [](uint8_t d) { return d != 0; })) break;
      if (p >= max_kv) break;
      if (transcribe_status st = grow(p)) return finish(st);
      for (int b = 0; b < B; ++b) tokens[b] = done[b] ? end_token : last[b];
      if (transcribe_status st = step(p)) return finish(st);
      take();
    }
  }
  return finish(TRANSCRIBE_OK);
}

}  // namespace transcribe
