// The per-operation profile of op_profile.hpp.
#include "engine/native/core/op_profile.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "engine/native/core/log.hpp"

namespace transcribe {

void OpProfile::attach(ggml_backend_sched_t sched) {
  if (sched != nullptr) ggml_backend_sched_set_eval_callback(sched, &OpProfile::on_node, this);
}

void OpProfile::detach(ggml_backend_sched_t sched) {
  if (sched != nullptr) ggml_backend_sched_set_eval_callback(sched, nullptr, nullptr);
}

void OpProfile::reset() {
  ms_.fill(0.0);
  count_.fill(0);
}

// Asked: yes, so that the scheduler stops after this very node; told: the node is done.
bool OpProfile::on_node(ggml_tensor* t, bool ask, void* user) {
  auto* self = static_cast<OpProfile*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (ask) {
    self->asked_ = now;
    return true;
  }
  const int op = static_cast<int>(t->op);
  if (op >= 0 && op < GGML_OP_COUNT) {
    self->ms_[op] += std::chrono::duration<double, std::milli>(now - self->asked_).count();
    ++self->count_[op];
  }
  return true;
}

double OpProfile::total_ms() const { return std::accumulate(ms_.begin(), ms_.end(), 0.0); }

void OpProfile::report(const char* phase) const {
  const double total = total_ms();
  log_printf(TRANSCRIBE_LOG_DEBUG, "[profile] %s per-op wall (node-by-node) total=%.2f ms:", phase, total);
  std::vector<int> order(GGML_OP_COUNT);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return ms_[a] > ms_[b]; });
  for (int op : order) {
    if (ms_[op] <= 0.0) break;
    log_printf(TRANSCRIBE_LOG_DEBUG, "[profile]   %-20s %8.2f ms  %5.1f%%  x%lld", ggml_op_name(static_cast<ggml_op>(op)),
               ms_[op], total > 0 ? 100.0 * ms_[op] / total : 0.0, count_[op]);
  }
}

double sorted_quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0.0;
  const auto last = sorted.size() - 1;
  const auto i = static_cast<size_t>(std::floor(static_cast<double>(last) * q));
  return sorted[std::min(i, last)];
}

}  // namespace transcribe
