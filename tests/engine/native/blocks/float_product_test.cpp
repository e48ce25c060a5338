// The CPU's own product for F16, BF16 and F32 weights against a double-precision product of
// the weights as held and the F32 activations: with and without bias, a scaled residual,
// output blocks, column chunks and thread shares that do not divide evenly, K not a multiple
// of the vector width, columns read at a stride wider than K, more than one batch. Then the
// same through weight_product and residual_product, which hand float weights to it: their
// activations stay F32 (ggml's 16-bit products round them to 16 bits, far outside this
// tolerance).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

#include <ggml-backend.h>
#include <ggml.h>

#include "engine/native/blocks/float_product.hpp"
#include "engine/native/blocks/q8_0_product.hpp"
#include "ggml_harness.hpp"

namespace {

struct Case {
  ggml_type type;
  int k, rows, n, b;
  bool bias, residual;
  float scale;
  bool through_weight_product;
  bool silu = false;  // silu(w · x + b), applied as the results are stored
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << ggml_type_name(c.type) << ", k " << c.k << ", rows " << c.rows << ", n " << c.n << ", b " << c.b
      << (c.bias ? ", bias" : "") << (c.residual ? ", residual" : "") << ", scale " << c.scale
      << (c.through_weight_product ? ", through weight_product" : "") << (c.silu ? ", silu" : "");
}

class FloatProduct : public ::testing::TestWithParam<Case> {};

TEST_P(FloatProduct, MatchesTheDoubleProductOfTheHeldWeights) {
  const Case c = GetParam();
  if (!transcribe::float_product_available()) GTEST_SKIP() << "this CPU keeps ggml's product";
  blocks_test::Graph g;
  const int wide = c.k + 5;
  const int cols = c.n * c.b;
  std::vector<float> wv;
  ggml_tensor* w = g.param({c.k, c.rows}, blocks_test::random_values(static_cast<size_t>(c.k) * c.rows, 31, 0.5f),
                           c.type, &wv);
  const auto xv = blocks_test::random_values(static_cast<size_t>(wide) * cols, 32, 1.0f);
  const auto bv = blocks_test::random_values(static_cast<size_t>(c.rows), 33, 0.5f);
  const auto rv = blocks_test::random_values(static_cast<size_t>(c.rows) * cols, 34, 1.0f);
  ggml_tensor* big = g.input({wide, c.n, c.b}, xv);
  ggml_tensor* x = ggml_cont(g.ctx(), ggml_view_3d(g.ctx(), big, c.k, c.n, c.b, big->nb[1], big->nb[2], 0));
  ggml_tensor* b = c.bias ? g.input({c.rows}, bv) : nullptr;
  ggml_tensor* r = c.residual ? g.input({c.rows, c.n, c.b}, rv) : nullptr;
  ggml_tensor* y = nullptr;
  if (c.through_weight_product) {
    g.upload_params();  // the products look at where the weight lives
    y = r != nullptr ? transcribe::residual_product(g.ctx(), w, x, b, r, c.scale)
                     : transcribe::weight_product(g.ctx(), w, x, b,
                                                  c.silu ? transcribe::ProductActivation::silu
                                                         : transcribe::ProductActivation::none);
  } else {
    y = transcribe::float_weight_product(g.ctx(), w, x, b, r, c.scale, c.silu);
  }
  ASSERT_NE(y, nullptr);
  // The SiLU is the product's own step, not a pass after it.
  if (c.silu) {
    EXPECT_EQ(y->op, GGML_OP_CUSTOM);
  }
  ASSERT_EQ(y->ne[0], c.rows);
  ASSERT_EQ(y->ne[1], c.n);
  ASSERT_EQ(y->ne[2], c.b);
  g.run(y);
  const auto got = blocks_test::Graph::read(y);
  double worst = 0;
  for (int col = 0; col < cols; ++col)
    for (int o = 0; o < c.rows; ++o) {
      double s = c.bias ? bv[static_cast<size_t>(o)] : 0.0;
      for (int i = 0; i < c.k; ++i)
        s += static_cast<double>(wv[static_cast<size_t>(o) * c.k + i]) * xv[static_cast<size_t>(col) * wide + i];
      if (c.silu) s = s / (1.0 + std::exp(-s));
      if (c.residual) s = rv[static_cast<size_t>(col) * c.rows + o] + c.scale * s;
      worst = std::max(worst, std::fabs(got[static_cast<size_t>(col) * c.rows + o] - s));
    }
  EXPECT_LT(worst, 2e-5 * std::sqrt(static_cast<double>(c.k)));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, FloatProduct,
    ::testing::Values(Case{GGML_TYPE_F16, 1024, 64, 750, 1, true, false, 1.0f, false},
                      Case{GGML_TYPE_F16, 37, 16, 1, 1, false, false, 1.0f, false},
                      Case{GGML_TYPE_BF16, 256, 48, 103, 2, true, true, 0.5f, false},
                      Case{GGML_TYPE_F32, 129, 32, 13, 3, false, true, 1.0f, false},
                      Case{GGML_TYPE_BF16, 8, 16, 200, 1, true, false, 1.0f, false},
                      Case{GGML_TYPE_F16, 512, 32, 97, 1, true, false, 1.0f, true},
                      Case{GGML_TYPE_F16, 256, 64, 41, 2, true, true, 0.5f, true},
                      Case{GGML_TYPE_BF16, 1024, 16, 19, 1, false, true, 1.0f, true},
                      Case{GGML_TYPE_F16, 1024, 64, 750, 1, true, false, 1.0f, false, true},
                      Case{GGML_TYPE_F32, 37, 32, 13, 2, false, false, 1.0f, false, true},
                      Case{GGML_TYPE_BF16, 256, 48, 103, 1, true, false, 1.0f, true, true}));

// The threads share a step's tasks through a counter that the step leaves ready for its next
// run: the same graph computed again, at other thread counts, with its output spoilt before
// each run, gives every output again, bit for bit (each output's sum runs in one order,
// whichever thread takes it). A narrow weight (one block of rows) is cut along its columns.
TEST(FloatProductRuns, EveryRunAtAnyThreadCountComputesEveryOutput) {
  if (!transcribe::float_product_available()) GTEST_SKIP() << "this CPU keeps ggml's product";
  for (const int rows : {48, 16}) {
    SCOPED_TRACE(testing::Message() << "rows " << rows);
    blocks_test::Graph g;
    ggml_tensor* w = g.param({256, rows}, blocks_test::random_values(static_cast<size_t>(256) * rows, 41, 0.5f),
                             GGML_TYPE_F16);
    ggml_tensor* x = g.input({256, 700}, blocks_test::random_values(static_cast<size_t>(256) * 700, 42, 1.0f));
    ggml_tensor* y = transcribe::float_weight_product(g.ctx(), w, x, nullptr);
    ASSERT_NE(y, nullptr);
    blocks_test::set_threads(2);
    g.run(y);
    const auto first = blocks_test::Graph::read(y);
    const std::vector<float> spoilt(first.size(), NAN);
    for (const int threads : {2, 3, 8, 1, 2}) {
      SCOPED_TRACE(testing::Message() << "threads " << threads);
      blocks_test::set_threads(threads);
      ggml_backend_tensor_set(y, spoilt.data(), 0, spoilt.size() * sizeof(float));
      ASSERT_EQ(ggml_backend_graph_compute(blocks_test::cpu_backend(), g.graph()), GGML_STATUS_SUCCESS);
      EXPECT_EQ(blocks_test::Graph::read(y), first);
    }
    blocks_test::set_threads(2);
  }
}

// Shapes it does not take go back to the caller.
TEST(FloatProductShapes, RefusesWhatDoesNotFit) {
  if (!transcribe::float_product_available()) GTEST_SKIP() << "this CPU keeps ggml's product";
  blocks_test::Graph g;
  auto t = [&](ggml_type type, std::vector<int64_t> ne) {
    return ggml_new_tensor(g.ctx(), type, static_cast<int>(ne.size()), ne.data());
  };
  ggml_tensor* x = t(GGML_TYPE_F32, {16, 5});
  EXPECT_NE(transcribe::float_weight_product(g.ctx(), t(GGML_TYPE_F16, {16, 32}), x, nullptr), nullptr);
  EXPECT_EQ(transcribe::float_weight_product(g.ctx(), t(GGML_TYPE_F16, {16, 24}), x, nullptr), nullptr);   // rows
  EXPECT_EQ(transcribe::float_weight_product(g.ctx(), t(GGML_TYPE_Q8_0, {32, 32}), t(GGML_TYPE_F32, {32, 5}), nullptr),
            nullptr);                                                                                        // type
  EXPECT_EQ(transcribe::float_weight_product(g.ctx(), t(GGML_TYPE_F16, {8, 32}), x, nullptr), nullptr);    // K
  EXPECT_EQ(transcribe::float_weight_product(g.ctx(), t(GGML_TYPE_F16, {16, 32}), t(GGML_TYPE_F16, {16, 5}), nullptr),
            nullptr);                                                                                        // input
  EXPECT_EQ(transcribe::float_weight_product(g.ctx(), t(GGML_TYPE_F16, {16, 32}), x, t(GGML_TYPE_F32, {16})),
            nullptr);                                                                                        // bias
  EXPECT_EQ(transcribe::float_weight_product(g.ctx(), t(GGML_TYPE_F16, {16, 32}), x, nullptr, t(GGML_TYPE_F32, {32, 4})),
            nullptr);                                                                                        // residual
  EXPECT_EQ(transcribe::float_weight_product(g.ctx(), t(GGML_TYPE_F16, {16, 32}), x, nullptr, t(GGML_TYPE_F32, {32, 5}),
                                             1.0f, true),
            nullptr);                                                                     // SiLU beside a residual
  // The gated form needs whole blocks of gate and of up rows.
  EXPECT_NE(transcribe::float_gated_product(g.ctx(), t(GGML_TYPE_F16, {16, 64}), x), nullptr);
  EXPECT_EQ(transcribe::float_gated_product(g.ctx(), t(GGML_TYPE_F16, {16, 48}), x), nullptr);
  EXPECT_EQ(transcribe::float_gated_product(g.ctx(), t(GGML_TYPE_Q8_0, {32, 64}), t(GGML_TYPE_F32, {32, 5})), nullptr);
  EXPECT_EQ(transcribe::float_gated_product(g.ctx(), t(GGML_TYPE_F16, {16, 64}), t(GGML_TYPE_F16, {16, 5})), nullptr);
}

// relu(w · x + b) as one step gives what the product, ggml's add of the bias and ggml's ReLU
// give as three, bit for bit: the subsampling stack's 3x3 stage (9 values a column) and its
// pointwise stages, with and without a bias, column counts that leave partial tiles, at
// several thread counts. Half the results are negative before the ReLU, so both the bias's
// rounding and the ReLU are seen.
TEST(FloatReluProduct, IsTheProductThenTheBiasThenReluBitForBit) {
  if (!transcribe::float_product_available()) GTEST_SKIP() << "this CPU keeps ggml's product";
  const struct {
    ggml_type type;
    int k, rows, n, threads;
    bool bias;
  } cases[] = {
      {GGML_TYPE_F32, 9, 256, 1003, 8, true}, {GGML_TYPE_F32, 256, 256, 97, 3, true},
      {GGML_TYPE_F16, 256, 32, 13, 2, true},  {GGML_TYPE_F32, 9, 16, 5, 1, false},
      {GGML_TYPE_BF16, 37, 48, 200, 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << ggml_type_name(c.type) << ", k " << c.k << ", rows " << c.rows << ", n " << c.n
                                    << ", threads " << c.threads << (c.bias ? ", bias" : ""));
    blocks_test::set_threads(c.threads);
    const auto wv = blocks_test::random_values(static_cast<size_t>(c.k) * c.rows, 61, 0.5f);
    const auto xv = blocks_test::random_values(static_cast<size_t>(c.k) * c.n, 62, 1.0f);
    const auto bv = blocks_test::random_values(static_cast<size_t>(c.rows), 63, 0.5f);
    auto run = [&](bool fused) {
      blocks_test::Graph g;
      ggml_tensor* w = g.param({c.k, c.rows}, wv, c.type);
      ggml_tensor* x = g.input({c.k, c.n}, xv);
      ggml_tensor* b = c.bias ? g.input({c.rows}, bv) : nullptr;
      ggml_tensor* y = nullptr;
      if (fused) {
        y = transcribe::float_relu_product(g.ctx(), w, x, b);
        // One step: the bias and the ReLU are in the product's stores.
        EXPECT_TRUE(y != nullptr && y->op == GGML_OP_CUSTOM);
      } else {
        y = transcribe::float_weight_product(g.ctx(), w, x, nullptr);
        EXPECT_NE(y, nullptr);
        if (y != nullptr && b != nullptr) y = ggml_add(g.ctx(), y, b);
        if (y != nullptr) y = ggml_relu(g.ctx(), y);
      }
      if (y == nullptr) return std::vector<float>();
      g.run(y);
      return blocks_test::Graph::read(y);
    };
    const auto want = run(false), got = run(true);
    ASSERT_EQ(got.size(), static_cast<size_t>(c.rows) * c.n);
    const auto zeros = std::count(want.begin(), want.end(), 0.0f);
    EXPECT_GT(zeros, static_cast<std::ptrdiff_t>(want.size() / 4));
    EXPECT_LT(zeros, static_cast<std::ptrdiff_t>(want.size() * 3 / 4));
    size_t differ = 0;
    for (size_t i = 0; i < got.size(); ++i) differ += std::memcmp(&got[i], &want[i], sizeof(float)) != 0;
    EXPECT_EQ(differ, 0u);
  }
  blocks_test::set_threads(2);
  // Weights the float product does not hold go back to the caller.
  blocks_test::Graph g;
  ggml_tensor* q = ggml_new_tensor_2d(g.ctx(), GGML_TYPE_Q8_0, 32, 32);
  EXPECT_EQ(transcribe::float_relu_product(g.ctx(), q, ggml_new_tensor_2d(g.ctx(), GGML_TYPE_F32, 32, 5), nullptr),
            nullptr);
}

// silu(gate · x) ⊙ (up · x) of a weight holding the gate's rows and then the up rows, against
// the double products of the held weights: row blocks of gate and up paired, column chunks and
// thread shares that do not divide evenly, one column, a narrow weight cut along its columns.
TEST(FloatGatedProduct, MatchesTheDoubleSwiGluOfTheHeldWeights) {
  if (!transcribe::float_product_available()) GTEST_SKIP() << "this CPU keeps ggml's product";
  const struct {
    ggml_type type;
    int k, rows, n, threads;  // rows: the gate's, as many up rows follow
  } cases[] = {
      {GGML_TYPE_F16, 1024, 96, 201, 8}, {GGML_TYPE_F16, 37, 16, 1, 2}, {GGML_TYPE_BF16, 256, 32, 103, 3},
      {GGML_TYPE_F32, 129, 16, 700, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << ggml_type_name(c.type) << ", k " << c.k << ", rows " << c.rows << ", n " << c.n);
    blocks_test::set_threads(c.threads);
    blocks_test::Graph g;
    std::vector<float> wv;
    ggml_tensor* w = g.param({c.k, 2 * c.rows},
                             blocks_test::random_values(static_cast<size_t>(c.k) * 2 * c.rows, 51, 0.5f), c.type, &wv);
    const auto xv = blocks_test::random_values(static_cast<size_t>(c.k) * c.n, 52, 1.0f);
    ggml_tensor* y = transcribe::float_gated_product(g.ctx(), w, g.input({c.k, c.n}, xv));
    ASSERT_NE(y, nullptr);
    ASSERT_EQ(y->ne[0], c.rows);
    ASSERT_EQ(y->ne[1], c.n);
    g.run(y);
    const auto got = blocks_test::Graph::read(y);
    double worst = 0;
    for (int col = 0; col < c.n; ++col)
      for (int o = 0; o < c.rows; ++o) {
        double gate = 0, up = 0;
        for (int i = 0; i < c.k; ++i) {
          const double xi = xv[static_cast<size_t>(col) * c.k + i];
          gate += static_cast<double>(wv[static_cast<size_t>(o) * c.k + i]) * xi;
          up += static_cast<double>(wv[static_cast<size_t>(c.rows + o) * c.k + i]) * xi;
        }
        const double want = gate / (1.0 + std::exp(-gate)) * up;
        // Each sum's rounding, carried through the other factor.
        const double bound = 2e-5 * std::sqrt(static_cast<double>(c.k)) * (1.0 + std::fabs(gate) + std::fabs(up));
        worst = std::max(worst, std::fabs(got[static_cast<size_t>(col) * c.rows + o] - want) / bound);
      }
    EXPECT_LT(worst, 1.0);
  }
  blocks_test::set_threads(2);
}

}  // namespace
