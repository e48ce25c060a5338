// The CPU's own F32 product for small weights against a double-precision product, with and
// without bias and ReLU, over output blocks, column chunks and thread shares that do not
// divide evenly, columns read at a stride wider than K.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <vector>

#include <ggml-backend.h>
#include <ggml.h>

#include "engine/native/blocks/f32_product.hpp"
#include "ggml_harness.hpp"

namespace {

struct Case {
  int k, c, n, b;
  bool bias, relu;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << "k " << c.k << ", c " << c.c << ", n " << c.n << ", b " << c.b << (c.bias ? ", bias" : "")
      << (c.relu ? ", relu" : "");
}

class F32Product : public ::testing::TestWithParam<Case> {};

TEST_P(F32Product, MatchesTheDoubleProduct) {
  const Case c = GetParam();
  blocks_test::Graph g;
  const int wide = c.k + 7;
  const auto wv = blocks_test::random_values(static_cast<size_t>(c.k) * c.c, 21, 0.5f);
  const auto xv = blocks_test::random_values(static_cast<size_t>(wide) * c.n * c.b, 22, 1.0f);
  const auto bv = blocks_test::random_values(static_cast<size_t>(c.c), 23, 0.5f);
  ggml_tensor* w = g.param({c.k, c.c}, wv);
  ggml_tensor* big = g.input({wide, c.n, c.b}, xv);
  ggml_tensor* x = ggml_cont(g.ctx(), ggml_view_3d(g.ctx(), big, c.k, c.n, c.b, big->nb[1], big->nb[2], 0));
  ggml_tensor* y = transcribe::f32_product(g.ctx(), w, x, c.bias ? g.input({c.c}, bv) : nullptr, c.relu);
  if (y == nullptr) GTEST_SKIP() << "no AVX-512 on this CPU";
  ASSERT_EQ(y->ne[0], c.c);
  ASSERT_EQ(y->ne[1], c.n);
  ASSERT_EQ(y->ne[2], c.b);
  g.run(y);
  const auto got = blocks_test::Graph::read(y);
  double worst = 0;
  for (int col = 0; col < c.n * c.b; ++col)
    for (int o = 0; o < c.c; ++o) {
      double s = c.bias ? bv[static_cast<size_t>(o)] : 0.0;
      for (int i = 0; i < c.k; ++i)
        s += static_cast<double>(wv[static_cast<size_t>(o) * c.k + i]) * xv[static_cast<size_t>(col) * wide + i];
      if (c.relu) s = std::max(s, 0.0);
      worst = std::max(worst, std::fabs(got[static_cast<size_t>(col) * c.c + o] - s));
    }
  EXPECT_LT(worst, 1e-4 * std::sqrt(static_cast<double>(c.k)));
}

INSTANTIATE_TEST_SUITE_P(Shapes, F32Product,
                         ::testing::Values(Case{9, 64, 1, 1, true, true}, Case{9, 256, 197, 2, true, true},
                                           Case{256, 256, 400, 1, true, true}, Case{1, 128, 7, 1, false, false},
                                           Case{33, 192, 13, 3, true, false}, Case{256, 64, 385, 1, false, true}));

// Shapes it does not take go back to the caller.
TEST(F32ProductShapes, RefusesWhatDoesNotFit) {
  blocks_test::Graph g;
  auto t = [&](ggml_type type, std::vector<int64_t> ne) {
    return ggml_new_tensor(g.ctx(), type, static_cast<int>(ne.size()), ne.data());
  };
  ggml_tensor* x = t(GGML_TYPE_F32, {16, 5});
  EXPECT_EQ(transcribe::f32_product(g.ctx(), t(GGML_TYPE_F32, {16, 48}), x, nullptr, false), nullptr);  // 48 outputs
  EXPECT_EQ(transcribe::f32_product(g.ctx(), t(GGML_TYPE_F16, {16, 64}), x, nullptr, false), nullptr);  // F16
  EXPECT_EQ(transcribe::f32_product(g.ctx(), t(GGML_TYPE_F32, {8, 64}), x, nullptr, false), nullptr);   // K
  EXPECT_EQ(transcribe::f32_product(g.ctx(), t(GGML_TYPE_F32, {16, 64}), x, t(GGML_TYPE_F32, {32}), false), nullptr);
}

}  // namespace
