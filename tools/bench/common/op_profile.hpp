// Time per graph step of an engine run, through the scheduler's eval callback: every node is
// observed, so the graph runs node by node (a barrier after each) and the shares, not the
// sum, are the figure. Steps are told apart by their op and their sources' types and shapes.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <ggml-backend.h>
#include <ggml.h>

namespace bf::bench {

struct OpProfile {
  using Clock = std::chrono::steady_clock;
  Clock::time_point last;
  std::map<std::string, std::pair<double, int>> by_kind;  // seconds, count
  // How the steps are told apart, and the least share of the total a printed row has.
  std::string (*kind_of)(const ggml_tensor*) = &OpProfile::kind;
  double min_share = 0.005;

  static std::string kind(const ggml_tensor* t) {
    std::string k = ggml_op_desc(t);
    char buf[160];
    if (t->src[0] != nullptr) {
      std::snprintf(buf, sizeof buf, " %s[%lld,%lld,%lld]", ggml_type_name(t->src[0]->type),
                    static_cast<long long>(t->src[0]->ne[0]), static_cast<long long>(t->src[0]->ne[1]),
                    static_cast<long long>(t->src[0]->ne[2]));
      k += buf;
    }
    if (t->src[1] != nullptr) {
      std::snprintf(buf, sizeof buf, " x %s[%lld,%lld,%lld]", ggml_type_name(t->src[1]->type),
                    static_cast<long long>(t->src[1]->ne[0]), static_cast<long long>(t->src[1]->ne[1]),
                    static_cast<long long>(t->src[1]->ne[2]));
      k += buf;
    }
    return k;
  }
  static bool observe(ggml_tensor* t, bool ask, void* user) {
    auto* p = static_cast<OpProfile*>(user);
    // Each node's time runs from its ask to its result, not from the last node's (the first
    // would carry the front end and the graph's allocation).
    if (ask) {
      p->last = Clock::now();
      return true;
    }
    const auto now = Clock::now();
    auto& slot = p->by_kind[p->kind_of(t)];
    slot.first += std::chrono::duration<double>(now - p->last).count();
    ++slot.second;
    p->last = now;
    return true;
  }
  // Every node of `sched` timed from begin to end, or over `run`.
  void begin(ggml_backend_sched_t sched) {
    ggml_backend_sched_set_eval_callback(sched, &OpProfile::observe, this);
    last = Clock::now();
  }
  static void end(ggml_backend_sched_t sched) { ggml_backend_sched_set_eval_callback(sched, nullptr, nullptr); }
  template <typename Run>
  void record(ggml_backend_sched_t sched, Run&& run) {
    begin(sched);
    run();
    end(sched);
  }
  void print(FILE* f) const {
    std::vector<std::pair<double, std::string>> rows;
    double total = 0;
    for (auto& [k, v] : by_kind) {
      rows.emplace_back(v.first, k + " x" + std::to_string(v.second));
      total += v.first;
    }
    std::sort(rows.rbegin(), rows.rend());
    std::fprintf(f, "op profile (node by node), total %.3f s\n", total);
    for (auto& [sec, k] : rows)
      if (sec >= total * min_share) std::fprintf(f, "  %6.1f %%  %8.4f s  %s\n", 100 * sec / total, sec, k.c_str());
  }
};

}  // namespace bf::bench
