// The core half of a family's taps (dump_taps.hpp): marking before allocation, writing after
// the compute, both through the dump settings of dump.cpp.
#include "engine/native/core/dump_taps.hpp"

#include <cstdio>

#include "engine/native/core/backend.hpp"

namespace transcribe {

ggml_tensor* find_graph_tensor(ggml_cgraph* graph, const std::string& name) {
  if (graph == nullptr) return nullptr;
  return ggml_graph_get_tensor(graph, name.c_str());
}

void mark_dump_taps(ggml_cgraph* graph, const DumpTaps& taps) {
  if (!debug_dump_enabled() || graph == nullptr) return;
  // A view's memory is its source's, which the allocator frees by the source's own flag.
  for (const DumpTap& tap : taps)
    for (ggml_tensor* t = find_graph_tensor(graph, tap.tensor); t != nullptr; t = t->view_src) ggml_set_output(t);
}

void write_dump_taps(ggml_cgraph* graph, const DumpTaps& taps) {
  if (!debug_dump_enabled() || graph == nullptr) return;
  for (const DumpTap& tap : taps) {
    const std::string& name = tap.as.empty() ? tap.tensor : tap.as;
    ggml_tensor* t = find_graph_tensor(graph, tap.tensor);
    if (t == nullptr) {
      std::fprintf(stderr, "transcribe-debug: dump tap \"%s\": no tensor \"%s\" in the graph\n", name.c_str(),
                   tap.tensor.c_str());
      continue;
    }
    dump_tensor(name.c_str(), t, tap.stage.c_str());
  }
}

std::vector<int> first_mid_last(int n) {
  std::vector<int> out;
  for (int i : {0, n / 2, n - 1})
    if (i >= 0 && i < n && (out.empty() || out.back() < i)) out.push_back(i);
  return out;
}

}  // namespace transcribe
