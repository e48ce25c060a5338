// The token step's F16 product against a double-precision product of the weights as held and
// the F32 columns: row counts that leave a part group at the end of a strip, K below and past
// the vector width and not a multiple of it, one to four columns (over one or two batches),
// columns read at a stride wider than K, a scaled residual, thread counts that do not divide
// the strips. Then what it refuses, and that the same graph run again at other thread counts
// fills every output again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <vector>

#include <ggml-backend.h>
#include <ggml.h>

#include "engine/native/blocks/f16_step_product.hpp"
#include "ggml_harness.hpp"

namespace {

struct Case {
  int k, rows, n, b;
  bool residual;
  float scale;
  int threads;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << "k " << c.k << ", rows " << c.rows << ", n " << c.n << ", b " << c.b << (c.residual ? ", residual" : "")
      << ", scale " << c.scale << ", threads " << c.threads;
}

class F16StepProduct : public ::testing::TestWithParam<Case> {};

TEST_P(F16StepProduct, MatchesTheDoubleProductOfTheHeldWeights) {
  const Case c = GetParam();
  if (!transcribe::f16_step_product_available()) GTEST_SKIP() << "this CPU keeps ggml's product";
  blocks_test::Graph g;
  const int wide = c.k + 5;
  const int cols = c.n * c.b;
  std::vector<float> wv;
  ggml_tensor* w = g.param({c.k, c.rows}, blocks_test::random_values(static_cast<size_t>(c.k) * c.rows, 51, 0.5f),
                           GGML_TYPE_F16, &wv);
  const auto xv = blocks_test::random_values(static_cast<size_t>(wide) * cols, 52, 1.0f);
  const auto rv = blocks_test::random_values(static_cast<size_t>(c.rows) * cols, 53, 1.0f);
  ggml_tensor* big = g.input({wide, c.n, c.b}, xv);
  ggml_tensor* x = ggml_view_3d(g.ctx(), big, c.k, c.n, c.b, big->nb[1], big->nb[2], 0);
  ggml_tensor* r = c.residual ? g.input({c.rows, c.n, c.b}, rv) : nullptr;
  g.upload_params();  // the product looks at where the weight lives
  ggml_tensor* y = transcribe::f16_step_product(g.ctx(), w, x, r, c.scale);
  ASSERT_NE(y, nullptr);
  ASSERT_EQ(y->ne[0], c.rows);
  ASSERT_EQ(y->ne[1], c.n);
  ASSERT_EQ(y->ne[2], c.b);
  blocks_test::set_threads(c.threads);
  g.run(y);
  blocks_test::set_threads(2);
  const auto got = blocks_test::Graph::read(y);
  double worst = 0;
  for (int col = 0; col < cols; ++col)
    for (int o = 0; o < c.rows; ++o) {
      double s = 0;
      for (int i = 0; i < c.k; ++i)
        s += static_cast<double>(wv[static_cast<size_t>(o) * c.k + i]) * xv[static_cast<size_t>(col) * wide + i];
      if (c.residual) s = rv[static_cast<size_t>(col) * c.rows + o] + c.scale * s;
      worst = std::max(worst, std::fabs(got[static_cast<size_t>(col) * c.rows + o] - s));
    }
  EXPECT_LT(worst, 2e-5 * std::sqrt(static_cast<double>(c.k)));
}

INSTANTIATE_TEST_SUITE_P(Shapes, F16StepProduct,
                         ::testing::Values(Case{1024, 1000, 1, 1, false, 1.0f, 2},
                                           Case{1027, 331, 1, 1, true, 1.0f, 3},
                                           Case{37, 19, 1, 1, false, 1.0f, 8},
                                           Case{1000, 67, 2, 1, true, 0.5f, 2},
                                           Case{129, 101, 3, 1, true, 0.5f, 8},
                                           Case{520, 1031, 4, 1, true, 1.0f, 2},
                                           Case{13, 7, 4, 1, false, 1.0f, 3},
                                           Case{3, 5, 1, 2, true, 2.0f, 2},
                                           Case{200, 49, 2, 2, false, 1.0f, 5},
                                           Case{8, 1, 1, 1, false, 1.0f, 1}));

// The strips come from a counter that the step leaves ready for its next run: the graph run
// again at other thread counts, its output spoilt before each run, gives every output again,
// bit for bit (each output's sum runs in one order, whichever thread takes it).
TEST(F16StepProductRuns, EveryRunAtAnyThreadCountComputesEveryOutput) {
  if (!transcribe::f16_step_product_available()) GTEST_SKIP() << "this CPU keeps ggml's product";
  blocks_test::Graph g;
  ggml_tensor* w = g.param({256, 2003}, blocks_test::random_values(static_cast<size_t>(256) * 2003, 61, 0.5f),
                           GGML_TYPE_F16);
  ggml_tensor* x = g.input({256, 2}, blocks_test::random_values(static_cast<size_t>(256) * 2, 62, 1.0f));
  g.upload_params();
  ggml_tensor* y = transcribe::f16_step_product(g.ctx(), w, x);
  ASSERT_NE(y, nullptr);
  g.run(y);
  const auto first = blocks_test::Graph::read(y);
  const std::vector<float> spoilt(first.size(), NAN);
  for (const int threads : {3, 8, 1, 2, 7}) {
    SCOPED_TRACE(testing::Message() << "threads " << threads);
    blocks_test::set_threads(threads);
    ggml_backend_tensor_set(y, spoilt.data(), 0, spoilt.size() * sizeof(float));
    ASSERT_EQ(ggml_backend_graph_compute(blocks_test::cpu_backend(), g.graph()), GGML_STATUS_SUCCESS);
    EXPECT_EQ(blocks_test::Graph::read(y), first);
  }
  blocks_test::set_threads(2);
}

// What it does not take goes back to the caller, which keeps ggml's product.
TEST(F16StepProductShapes, RefusesWhatDoesNotFit) {
  if (!transcribe::f16_step_product_available()) GTEST_SKIP() << "this CPU keeps ggml's product";
  blocks_test::Graph g;
  auto param = [&](ggml_type type, int64_t k, int64_t rows) {
    return g.param({k, rows}, std::vector<float>(static_cast<size_t>(k * rows), 0.25f), type);
  };
  ggml_tensor* f16 = param(GGML_TYPE_F16, 64, 24);
  ggml_tensor* q8 = param(GGML_TYPE_Q8_0, 64, 24);
  ggml_tensor* f32 = param(GGML_TYPE_F32, 64, 24);
  g.upload_params();
  auto t = [&](ggml_type type, std::vector<int64_t> ne) {
    return ggml_new_tensor(g.ctx(), type, static_cast<int>(ne.size()), ne.data());
  };
  ggml_tensor* x = t(GGML_TYPE_F32, {64, 4});
  ggml_tensor* unplaced = t(GGML_TYPE_F16, {64, 24});  // no buffer: it may live on another device
  EXPECT_NE(transcribe::f16_step_product(g.ctx(), f16, x), nullptr);
  EXPECT_NE(transcribe::f16_step_product(g.ctx(), f16, x, t(GGML_TYPE_F32, {24, 4})), nullptr);
  EXPECT_EQ(transcribe::f16_step_product(g.ctx(), q8, x), nullptr);                               // type
  EXPECT_EQ(transcribe::f16_step_product(g.ctx(), f32, x), nullptr);                              // type
  EXPECT_EQ(transcribe::f16_step_product(g.ctx(), unplaced, x), nullptr);                         // buffer
  EXPECT_EQ(transcribe::f16_step_product(g.ctx(), f16, t(GGML_TYPE_F32, {64, 5})), nullptr);      // columns
  EXPECT_EQ(transcribe::f16_step_product(g.ctx(), f16, t(GGML_TYPE_F32, {64, 3, 2})), nullptr);   // columns
  EXPECT_EQ(transcribe::f16_step_product(g.ctx(), f16, t(GGML_TYPE_F32, {32, 4})), nullptr);      // K
  EXPECT_EQ(transcribe::f16_step_product(g.ctx(), f16, t(GGML_TYPE_F16, {64, 4})), nullptr);      // input
  EXPECT_EQ(transcribe::f16_step_product(g.ctx(), f16, x, t(GGML_TYPE_F32, {24, 3})), nullptr);   // residual
  EXPECT_EQ(transcribe::f16_step_product(g.ctx(), f16, x, t(GGML_TYPE_F16, {24, 4})), nullptr);   // residual
  // A column read across its rows is not one column after another.
  ggml_tensor* across = ggml_transpose(g.ctx(), t(GGML_TYPE_F32, {4, 64}));
  EXPECT_EQ(transcribe::f16_step_product(g.ctx(), f16, across), nullptr);
}

}  // namespace
