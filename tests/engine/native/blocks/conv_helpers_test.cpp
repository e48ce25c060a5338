// The depthwise 2-D convolution through columns: made a group of channels at a time past a
// bound, it gives the very values of the whole, holds no more than the bound of columns at
// once, and copies its input only where that is not laid out plainly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <vector>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>

#include "engine/native/blocks/conv_helpers.hpp"
#include "ggml_harness.hpp"

namespace {

using blocks_test::Graph;

struct Case {
  int W, H, C, stride, pad;
  ggml_type taps;
  size_t bound;  // columns' bytes
  bool transposed_input;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.W << "x" << c.H << "x" << c.C << ", stride " << c.stride << ", pad " << c.pad << ", taps "
      << ggml_type_name(c.taps) << ", bound " << c.bound << (c.transposed_input ? ", transposed input" : "");
}

struct Built {
  std::vector<float> values;
  size_t largest_columns = 0, buffer = 0;
  int copies = 0;
};

Built run(const Case& c, size_t bound) {
  Graph g;
  ggml_tensor* k = g.param({3, 3, 1, c.C}, blocks_test::random_values(size_t(9) * c.C, 7, 0.5f), c.taps);
  const auto xv = blocks_test::random_values(size_t(c.W) * c.H * c.C, 11, 1.0f);
  ggml_tensor* x = c.transposed_input
                       ? ggml_permute(g.ctx(), g.input({c.H, c.W, c.C, 1}, xv), 1, 0, 2, 3)
                       : g.input({c.W, c.H, c.C, 1}, xv);
  ggml_tensor* y = transcribe::depthwise_conv2d_im2col(g.ctx(), k, x, c.stride, c.stride, c.pad, c.pad, 1, 1, bound);
  ggml_set_output(y);
  ggml_build_forward_expand(g.graph(), y);
  Built b;
  for (int i = 0; i < ggml_graph_n_nodes(g.graph()); ++i) {
    ggml_tensor* n = ggml_graph_node(g.graph(), i);
    if (n->op == GGML_OP_IM2COL) b.largest_columns = std::max(b.largest_columns, ggml_nbytes(n));
    if (n->op == GGML_OP_CONT) ++b.copies;
  }
  ggml_gallocr_t probe = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
  EXPECT_TRUE(ggml_gallocr_reserve(probe, g.graph()));
  b.buffer = ggml_gallocr_get_buffer_size(probe, 0);
  ggml_gallocr_free(probe);
  g.run(y);
  b.values = Graph::read(y);
  return b;
}

class DepthwiseColumns : public ::testing::TestWithParam<Case> {};

TEST_P(DepthwiseColumns, GroupsGiveTheWholeValuesWithinTheBound) {
  const Case c = GetParam();
  const Built whole = run(c, 0), grouped = run(c, c.bound);
  ASSERT_EQ(grouped.values.size(), whole.values.size());
  EXPECT_EQ(std::memcmp(grouped.values.data(), whole.values.data(), whole.values.size() * sizeof(float)), 0);
  EXPECT_LE(grouped.largest_columns, c.bound);
  // Columns of the whole, more than twice the bound, stop counting towards the buffer.
  ASSERT_GT(whole.largest_columns, 2 * c.bound);
  EXPECT_LT(grouped.buffer + whole.largest_columns / 2, whole.buffer);
  EXPECT_EQ(whole.copies, c.transposed_input ? 1 : 0);
  EXPECT_EQ(grouped.copies, whole.copies);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, DepthwiseColumns,
    ::testing::Values(Case{40, 200, 32, 2, 1, GGML_TYPE_F16, 128 << 10, false},  // groups of 3, the last of 2
                      Case{40, 200, 32, 2, 1, GGML_TYPE_F32, 256 << 10, false},
                      Case{33, 151, 7, 1, 0, GGML_TYPE_F16, 90 << 10, false},    // one channel at a time
                      Case{40, 200, 32, 2, 1, GGML_TYPE_F16, 200 << 10, true}));

}  // namespace
