// Per-operation wall time for TRANSCRIBE_PERF_DEBUG: attached to a scheduler, it has every node
// computed on its own and adds the time from the node's ask to its completion under the node's
// operation kind, so a phase's report says where its time went. Nodes run one by one while it
// is attached, which is slower: only the debugging switch attaches it.
#pragma once

#include <array>
#include <chrono>
#include <vector>

#include <ggml-backend.h>

namespace transcribe {

class OpProfile {
 public:
  // Installs the callback on the scheduler (null: nothing); the profile must outlive it there.
  void attach(ggml_backend_sched_t sched);
  static void detach(ggml_backend_sched_t sched);
  void reset();

  double total_ms() const;
  double ms(ggml_op op) const { return ms_[op]; }
  long long count(ggml_op op) const { return count_[op]; }

  // Logs at debug level "[profile] <phase> per-op wall (node-by-node) total=… ms:" and one line
  // per operation kind, longest first, up to the first kind with no time.
  void report(const char* phase) const;

 private:
  static bool on_node(ggml_tensor* t, bool ask, void* user);
  std::array<double, GGML_OP_COUNT> ms_{};
  std::array<long long, GGML_OP_COUNT> count_{};
  std::chrono::steady_clock::time_point asked_{};
};

// A run's profiling switch over its scheduler: phase() attaches that phase's profile (when
// on), and the end of the scope detaches, so that no early return leaves the scheduler calling
// into a profile that is gone. Declare it after the profiles it attaches.
class OpProfileScope {
 public:
  OpProfileScope(ggml_backend_sched_t& sched, bool on) : sched_(sched), on_(on) {}
  ~OpProfileScope() {
    if (on_) OpProfile::detach(sched_);
  }
  OpProfileScope(const OpProfileScope&) = delete;
  OpProfileScope& operator=(const OpProfileScope&) = delete;
  void phase(OpProfile& p) {
    if (on_) p.attach(sched_);
  }

 private:
  ggml_backend_sched_t& sched_;
  bool on_;
};

// The q-quantile of sorted values: the element at floor((n - 1) * q), capped at the last one;
// 0 for no values.
double sorted_quantile(const std::vector<double>& sorted, double q);

}  // namespace transcribe
