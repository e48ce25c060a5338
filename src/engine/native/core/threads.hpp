// Thread helpers every family uses: the thread-count policy, the work-sharing loop, packing of
// per-utterance features and length masks into batch tensors, the per-utterance loop of a
// batched run, and the greedy batched decoding loop of the encoder-decoder families. Threads
// are started per call and joined before the call returns; nothing is kept between calls.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

struct transcribe_session;

namespace transcribe {

// requested when 0 < requested < hardware concurrency, else the hardware concurrency.
int resolve_thread_count(int requested);
// requested, or min(hardware concurrency, 8) when below 1, applied to every backend of the
// scheduler that offers "ggml_backend_set_n_threads".
int apply_thread_count(ggml_backend_sched_t sched, int requested);
// The thread count for each of a run of small graphs (a stream's chunks). On a machine busy past
// its cores each of our threads shares one with others, and each of a small graph's hundreds of
// steps waits for the part of it that a thread off its CPU holds: where some of the CPUs are
// free, half the threads finish the chunk sooner. (Beside a busy process on every CPU, all of
// them measured a little faster.)
// A low share of the wall time on a CPU does not tell that alone: on a virtual machine whose idle
// CPUs sleep, threads that wait at the graph's steps read as low a share while all of them
// still finish far sooner than half. So a chunk below kShared starts a trial of kJudge chunks on
// half the threads, kept only when they ran clearly faster (under kFaster of the time) than the
// last chunks of the same width had on all of them. On half, after `wait` chunks (whatever their
// share: threads that share the CPUs read a low one on half too) all of them try again for
// kJudge chunks, and stay unless half's recent ones of their width were clearly faster. A trial
// that loses doubles the wait before the next (up to kMaxProbe chunks); one that wins brings it
// back to kProbe. One chunk's time can differ from the next's by a quarter on a virtual
// machine: hence medians, and the margin.
class ContendedThreads {
 public:
  // Below this share of their wall time on a CPU, the threads may be sharing the CPUs.
  static constexpr double kShared = 0.6;
  static constexpr int kProbe = 4, kMaxProbe = 32;
  // Chunks of a width that judge a trial; chunks kept of each count.
  static constexpr int kJudge = 3, kKeep = 4;
  static constexpr double kFaster = 0.9;

  explicit ContendedThreads(int configured = 1) { reset(configured); }
  void reset(int configured) {
    configured_ = std::max(1, configured);
    mode_ = Mode::all;
    since_ = 0;
    wait_ = kProbe;
    cool_ = 0;
    all_.clear();
    half_.clear();
  }
  int configured() const { return configured_; }
  int threads() const {
    return mode_ == Mode::half || mode_ == Mode::half_trial ? std::max(2, configured_ / 2) : configured_;
  }
  // One graph's compute: its wall time, the CPU time the process used over it, and the graph's
  // width (chunks of one width cost alike, so only they are compared).
  void observe(double wall_s, double cpu_s, int width);
  struct Pass {
    int width;
    double wall_s;
  };

 private:
  enum class Mode { all, half_trial, half, all_trial };
  void go_half(Mode m);
  int configured_ = 1;
  Mode mode_ = Mode::all;
  int since_ = 0;        // half: chunks since half began
  int wait_ = kProbe;    // such chunks before all the threads try again, and a lost trial's cool-down
  int cool_ = 0;         // chunks on all threads before a low share may start another trial
  std::vector<Pass> all_, half_;  // the last kKeep chunks on all threads and on half, oldest first
};

// The thread count for a decoder's token steps: graphs of one shape, one after another. A
// step far slower than the fastest one on all threads, while its threads had little of the
// CPUs, means the machine is busy past its cores: the steps after it run on half the threads,
// and every kProbe-th runs on all of them again to see whether it still is. The share alone
// does not tell: a quiet step with a serial part shows a low share as well.
class StepThreads {
 public:
  static constexpr double kSlower = 3.0, kShared = 0.6;
  static constexpr int kProbe = 16;

  explicit StepThreads(int configured) : configured_(std::max(1, configured)), current_(configured_) {}
  int configured() const { return configured_; }
  int threads() const { return current_; }
  void observe(double wall_s, double cpu_s);

 private:
  int configured_, current_;
  double fastest_ = -1;  // the fastest step on all threads, none yet
  int since_ = 0;        // steps on half the threads since the last on all
};

// The CPU time of all the process's threads, in seconds; negative when the clock cannot be read.
double process_cpu_seconds();
struct TimedCompute {
  ggml_status status;
  double wall_s, cpu_s;  // cpu_s negative when the clock could not be read
};
TimedCompute timed_compute(ggml_backend_sched_t sched, ggml_cgraph* graph, int threads);
// Computes one of a run of small graphs on the scheduler with the count `policy` holds
// (StepThreads), and tells it how the compute went.
template <class Policy>
ggml_status compute_contended(ggml_backend_sched_t sched, ggml_cgraph* graph, Policy& policy) {
  const TimedCompute t = timed_compute(sched, graph, policy.threads());
  policy.observe(t.wall_s, t.cpu_s);
  return t.status;
}
// Sets the scheduler back to `configured` threads when a run of such computes ends, so that
// the next large graph has all of them.
struct RestoreThreads {
  ggml_backend_sched_t& sched;
  int configured;
  ~RestoreThreads() { apply_thread_count(sched, configured); }
};

// Calls fn(i) for i in 0..n-1 on min(n_threads, n) workers (the caller among them); false
// when any call returned false.
bool parallel_for(int n, int n_threads, const std::function<bool(int)>& fn);
// Calls fn(begin, end) over runs that cover [0, n) in order, one run a thread, with as many
// runs as the threads apply_thread_count gives `requested` (so 0 takes the graphs' count) but
// none shorter than `least` items; false when any call returned false.
bool parallel_runs(int n, int requested, int least, const std::function<bool(int, int)>& fn);

void pack_batch_features(std::vector<float>& out, const std::vector<std::vector<float>>& features,
                         const std::vector<int>& lengths, int rows, int max_frames);
void upload_additive_length_mask(ggml_tensor* tensor, const std::vector<int>& lengths, int T, int batch);
void upload_binary_length_mask(ggml_tensor* tensor, const std::vector<int>& lengths, int T, int batch);

// For each utterance: abort check (13), clear the result set, fn(i, base + i*stride), then
// snapshot the result with fn's status into the session's batch results.
transcribe_status run_batch_utterances(transcribe_session* session, int n, const float* base, size_t stride,
                                       int64_t encoder_total_us, int64_t frontend_total_us,
                                       const std::function<transcribe_status(int, const float*)>& fn);
// A batch whose features could not all be made runs utterance by utterance through fn: one
// that is null or empty gets status 2 without a run, a failed one leaves an empty result, and
// each status goes to the session's batch results. The abort hook is asked before each
// utterance (status 13).
transcribe_status run_each_utterance(transcribe_session* session, const float* const* pcm, const int32_t* counts,
                                     int n, const std::function<transcribe_status(const float*, int32_t)>& fn);

// The handles a step-graph builder gives the batched decoder. The builder must leave `graph`
// allocated on the scheduler, so that the driver can write the inputs before each compute.
struct EncDecStepIO {
  ggml_tensor* tokens = nullptr;       // B x int32
  ggml_tensor* positions = nullptr;    // B x int32
  ggml_tensor* kv_rows = nullptr;      // B x int64
  ggml_tensor* mask = nullptr;         // B rows x L, f16
  ggml_tensor* next_tokens = nullptr;  // B x int32, read back
  ggml_cgraph* graph = nullptr;
};

using StepGraphBuilder = std::function<bool(int kv_len, EncDecStepIO& io)>;

transcribe_status batched_encdec_decode(transcribe_session* session, ggml_backend_sched_t sched,
                                        const StepGraphBuilder& build, const int32_t* prompt, int n_prompt,
                                        int initial_kv, int max_new_tokens, int max_kv, int32_t end_token,
                                        int batch, const std::vector<uint8_t>& active,
                                        std::vector<std::vector<int32_t>>& outputs, int* steps_out,
                                        std::vector<uint8_t>* truncated_out);

}  // namespace transcribe
