// The depthwise 2-D convolution through columns: made a group of channels at a time past a
// bound, it gives the very values of the whole, holds no more than the bound of columns at
// once, and copies its input only where that is not laid out plainly. The 1-D convolution in
// both its layouts against a double reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ostream>
#include <vector>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>

#include "engine/native/blocks/conv_helpers.hpp"
#include "engine/native/blocks/float_product.hpp"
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

struct Conv1dCase {
  int K, cin, cout, T, B, stride, pad, dilation;
  ggml_type taps;
  bool bias;
};

void PrintTo(const Conv1dCase& c, std::ostream* os) {
  *os << "K " << c.K << ", " << c.cin << " -> " << c.cout << ", T " << c.T << ", B " << c.B << ", stride " << c.stride
      << ", pad " << c.pad << ", dilation " << c.dilation << ", taps " << ggml_type_name(c.taps)
      << (c.bias ? ", bias" : "");
}

class Conv1d : public ::testing::TestWithParam<Conv1dCase> {};

// Time first ([T_out, Cout, B]) and channels first ([Cout, T_out, B], bias added), each against
// the double sum over the taps as held. Where our float product runs, the columns stay F32, so
// an F16 kernel's result is as close as an F32 one's; ggml's F16 product rounds them to F16.
TEST_P(Conv1d, BothLayoutsMatchTheDoubleReference) {
  const Conv1dCase c = GetParam();
  const int T_out = (c.T + 2 * c.pad - c.dilation * (c.K - 1) - 1) / c.stride + 1;
  const auto xv = blocks_test::random_values(size_t(c.T) * c.cin * c.B, 21, 1.5f);
  const auto bv = blocks_test::random_values(size_t(c.cout), 23, 0.5f);
  std::vector<double> ref(size_t(c.cout) * T_out * c.B);
  std::vector<float> wv;
  for (const bool frames : {false, true}) {
    Graph g;
    ggml_tensor* k = g.param({c.K, c.cin, c.cout}, blocks_test::random_values(size_t(c.K) * c.cin * c.cout, 22, 0.4f),
                             c.taps, &wv);
    g.upload_params();  // the products are chosen by where the kernel lies
    ggml_tensor* x = g.input({c.T, c.cin, c.B}, xv);
    ggml_tensor* b = frames && c.bias ? g.input({c.cout}, bv) : nullptr;
    ggml_tensor* y = frames ? transcribe::conv1d_frames(g.ctx(), k, x, b, c.stride, c.pad, c.dilation)
                            : transcribe::conv1d_im2col(g.ctx(), k, x, c.stride, c.pad, c.dilation);
    if (frames) {
      ASSERT_EQ(y->ne[0], c.cout);
      ASSERT_EQ(y->ne[1], T_out);
    } else {
      ASSERT_EQ(y->ne[0], T_out);
      ASSERT_EQ(y->ne[1], c.cout);
    }
    g.run(y);
    const auto got = Graph::read(y);
    double worst = 0;
    for (int n = 0; n < c.B; ++n)
      for (int o = 0; o < c.cout; ++o)
        for (int t = 0; t < T_out; ++t) {
          double s = frames && c.bias ? bv[size_t(o)] : 0.0;
          for (int ch = 0; ch < c.cin; ++ch)
            for (int j = 0; j < c.K; ++j) {
              const int src = t * c.stride + j * c.dilation - c.pad;
              if (src >= 0 && src < c.T)
                s += double(wv[(size_t(o) * c.cin + ch) * c.K + j]) * xv[(size_t(n) * c.cin + ch) * c.T + src];
            }
          const double v = frames ? got[(size_t(n) * T_out + t) * c.cout + o] : got[(size_t(n) * c.cout + o) * T_out + t];
          worst = std::max(worst, std::fabs(v - s) / (1.0 + std::fabs(s)));
        }
    // ggml's products round the columns to the kernel's 16-bit type.
    const double rounded = c.taps == GGML_TYPE_BF16 ? 1e-2 : c.taps == GGML_TYPE_F16 ? 4e-3 : 2e-5;
    EXPECT_LT(worst, transcribe::float_product_available() && c.cout % 16 == 0 ? 2e-5 : rounded)
        << (frames ? "channels first" : "time first");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, Conv1d,
    ::testing::Values(Conv1dCase{3, 8, 16, 21, 1, 1, 1, 1, GGML_TYPE_F16, true},
                      Conv1dCase{5, 12, 48, 40, 2, 2, 2, 1, GGML_TYPE_F32, true},   // two items, stride 2
                      Conv1dCase{7, 1, 32, 100, 1, 3, 0, 1, GGML_TYPE_BF16, false},  // raw samples in
                      Conv1dCase{3, 8, 16, 30, 1, 1, 2, 2, GGML_TYPE_F32, true},    // dilated
                      Conv1dCase{3, 4, 20, 17, 1, 1, 1, 1, GGML_TYPE_F16, true}));  // rows ggml's product takes

}  // namespace
