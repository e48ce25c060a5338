// Taps: the tensors of a graph a family names for TRANSCRIBE_DUMP_DIR. A family lists them
// (tensor name, stage, and the dump's own name where it differs); before the graph is
// allocated the list marks them as outputs, so the allocator keeps their memory, and after the
// compute it writes each one through dump_tensor. With dumps off both calls return at once and
// the graph is left exactly as built.
#pragma once

#include <string>
#include <vector>

#include "ggml.h"

namespace transcribe {

struct DumpTap {
  std::string tensor;  // the graph tensor's name
  std::string stage;
  std::string as;  // the dump's name; empty: the tensor's name
};

using DumpTaps = std::vector<DumpTap>;

// The tensor of the graph (nodes or leaves) with that name, or null.
ggml_tensor* find_graph_tensor(ggml_cgraph* graph, const std::string& name);

// Before allocation: marks every tap the graph holds as an output. A tap the graph lacks is
// passed over here and reported by write_dump_taps.
void mark_dump_taps(ggml_cgraph* graph, const DumpTaps& taps);

// After the compute: one dump per tap, under its name; a tap missing from the graph gets a
// message on standard error, as the other dump failures do.
void write_dump_taps(ggml_cgraph* graph, const DumpTaps& taps);

// The layer indices a family dumps of a stack of n: the first, the middle (n / 2) and the
// last, each once and in that order.
std::vector<int> first_mid_last(int n);

}  // namespace transcribe
