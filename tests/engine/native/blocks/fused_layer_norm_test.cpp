// The one-step layer norm against a double-precision one: rows far from zero (where one
// pass of sums would cancel), a constant row (variance 0, only eps), with and without bias,
// at ggml's usual eps and at the SAN-M encoders' 1e-12.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <vector>

#include <ggml.h>

#include "engine/native/blocks/fused_layer_norm.hpp"
#include "ggml_harness.hpp"

namespace {

struct Case {
  int d, rows, b;
  bool bias;
  float eps = 1e-5f;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << "d " << c.d << ", rows " << c.rows << ", b " << c.b << (c.bias ? ", bias" : "") << ", eps " << c.eps;
}

class FusedLayerNorm : public ::testing::TestWithParam<Case> {};

TEST_P(FusedLayerNorm, MatchesTheDoubleReference) {
  const Case c = GetParam();
  auto xv = blocks_test::random_values(static_cast<size_t>(c.d) * c.rows * c.b, 41, 1.0f);
  for (int i = 0; i < c.d; ++i) xv[static_cast<size_t>(i)] += 1000.0f;  // far from zero
  if (c.rows * c.b > 1)
    for (int i = 0; i < c.d; ++i) xv[static_cast<size_t>(c.d + i)] = 3.0f;  // constant
  const auto wv = blocks_test::random_values(static_cast<size_t>(c.d), 42, 1.0f);
  const auto bv = blocks_test::random_values(static_cast<size_t>(c.d), 43, 1.0f);
  blocks_test::Graph g;
  ggml_tensor* y = transcribe::fused_layer_norm(g.ctx(), g.input({c.d, c.rows, c.b}, xv), g.param({c.d}, wv),
                                                c.bias ? g.param({c.d}, bv) : nullptr, c.eps);
  if (y == nullptr) GTEST_SKIP() << "neither AVX-512 nor AVX2 with FMA on this CPU";
  g.run(y);
  const auto got = blocks_test::Graph::read(y);
  double worst = 0;
  for (int r = 0; r < c.rows * c.b; ++r) {
    const float* row = xv.data() + static_cast<size_t>(r) * c.d;
    double mean = 0, var = 0;
    for (int i = 0; i < c.d; ++i) mean += row[i];
    mean /= c.d;
    for (int i = 0; i < c.d; ++i) var += (row[i] - mean) * (row[i] - mean);
    var /= c.d;
    for (int i = 0; i < c.d; ++i) {
      const double want = (row[i] - mean) / std::sqrt(var + static_cast<double>(c.eps)) * wv[static_cast<size_t>(i)] +
                          (c.bias ? bv[static_cast<size_t>(i)] : 0.0);
      worst = std::max(worst, std::fabs(got[static_cast<size_t>(r) * c.d + i] - want));
    }
  }
  // The row near 1000 holds its values to float's 6e-5 only; that is the input's rounding.
  EXPECT_LT(worst, 2e-3);
}

INSTANTIATE_TEST_SUITE_P(Shapes, FusedLayerNorm,
                         ::testing::Values(Case{16, 1, 1, true}, Case{48, 7, 2, false}, Case{1024, 751, 1, true},
                                           Case{64, 3, 3, true}, Case{512, 40, 1, true, 1e-12f},
                                           Case{16, 5, 2, false, 1e-12f}));

TEST(FusedLayerNormShapes, RefusesWhatDoesNotFit) {
  blocks_test::Graph g;
  auto t = [&](std::vector<int64_t> ne) { return ggml_new_tensor(g.ctx(), GGML_TYPE_F32, static_cast<int>(ne.size()), ne.data()); };
  EXPECT_EQ(transcribe::fused_layer_norm(g.ctx(), t({24, 3}), t({24}), nullptr), nullptr);  // 24 values a row
  EXPECT_EQ(transcribe::fused_layer_norm(g.ctx(), t({32, 3}), nullptr, nullptr), nullptr);  // no weight
  EXPECT_EQ(transcribe::fused_layer_norm(g.ctx(), t({32, 3}), t({32}), t({16})), nullptr);  // bias
}

}  // namespace
