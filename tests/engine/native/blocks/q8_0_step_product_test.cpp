// The token step's Q8_0 product against a double-precision product of the weights as held and
// the columns quantised as ggml's AVX2 quantisation does for a Q8_0 product (ref::q8_0_rounded):
// row counts that leave a part group at the end of a strip, one block along K and many, one to
// four columns (over one or two batches), columns read at a stride wider than K, a scaled
// residual, thread counts that do not divide the strips, and weights holding -128, which no
// quantiser writes but a file may. Then several weights over one input, normed first or not;
// what it refuses; that the same graph run again at other thread counts fills every output
// again; and that the head's seam takes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

#include <ggml-backend.h>
#include <ggml.h>

#include "engine/native/blocks/f16_step_product.hpp"
#include "engine/native/blocks/q8_0_step_product.hpp"
#include "ggml_harness.hpp"
#include "reference.hpp"

namespace {

struct Case {
  int k, rows, n, b;
  bool residual;
  float scale;
  int threads;
  bool lowest = false;  // some weights set to -128
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << "k " << c.k << ", rows " << c.rows << ", n " << c.n << ", b " << c.b << (c.residual ? ", residual" : "")
      << ", scale " << c.scale << ", threads " << c.threads << (c.lowest ? ", -128 weights" : "");
}

// The weight's bytes as uploaded, with -128 written over some of its values when asked;
// returns the values the weight then holds.
std::vector<float> held_weight(ggml_tensor* w, bool lowest) {
  std::vector<uint8_t> raw(ggml_nbytes(w));
  ggml_backend_tensor_get(w, raw.data(), 0, raw.size());
  if (lowest) {
    const size_t row = w->nb[1], blocks = static_cast<size_t>(w->ne[0] / 32);
    for (size_t r = 0; r < static_cast<size_t>(w->ne[1]); r += 3)
      for (size_t b = 0; b < blocks; ++b)
        for (size_t i = (r + b) % 5; i < 32; i += 5) raw[r * row + b * 34 + 2 + i] = 0x80;
    ggml_backend_tensor_set(w, raw.data(), 0, raw.size());
  }
  std::vector<float> held(static_cast<size_t>(ggml_nelements(w)));
  ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(raw.data(), held.data(), ggml_nelements(w));
  return held;
}

class Q8_0StepProduct : public ::testing::TestWithParam<Case> {};

TEST_P(Q8_0StepProduct, MatchesTheDoubleProductOfTheHeldWeights) {
  const Case c = GetParam();
  if (!transcribe::q8_0_step_product_available()) GTEST_SKIP() << "this CPU keeps ggml's product";
  blocks_test::Graph g;
  const int wide = c.k + 5;
  const int cols = c.n * c.b;
  ggml_tensor* w =
      g.param({c.k, c.rows}, blocks_test::random_values(static_cast<size_t>(c.k) * c.rows, 71, 0.5f), GGML_TYPE_Q8_0);
  auto xv = blocks_test::random_values(static_cast<size_t>(wide) * cols, 72, 1.0f);
  if (cols > 1) std::fill(xv.begin() + wide, xv.begin() + wide + 32, 0.0f);  // a block of zeros
  const auto rv = blocks_test::random_values(static_cast<size_t>(c.rows) * cols, 73, 1.0f);
  ggml_tensor* big = g.input({wide, c.n, c.b}, xv);
  ggml_tensor* x = ggml_view_3d(g.ctx(), big, c.k, c.n, c.b, big->nb[1], big->nb[2], 0);
  ggml_tensor* r = c.residual ? g.input({c.rows, c.n, c.b}, rv) : nullptr;
  g.upload_params();  // the product looks at where the weight lives
  const std::vector<float> wv = held_weight(w, c.lowest);
  ggml_tensor* y = transcribe::q8_0_step_product(g.ctx(), w, x, r, c.scale);
  ASSERT_NE(y, nullptr);
  ASSERT_EQ(y->ne[0], c.rows);
  ASSERT_EQ(y->ne[1], c.n);
  ASSERT_EQ(y->ne[2], c.b);
  blocks_test::set_threads(c.threads);
  g.run(y);
  blocks_test::set_threads(2);
  const auto got = blocks_test::Graph::read(y);
  double worst = 0;
  for (int col = 0; col < cols; ++col) {
    const auto xq = blocks_test::ref::q8_0_rounded(
        blocks_test::ref::Vec(xv.begin() + static_cast<long>(col) * wide, xv.begin() + static_cast<long>(col) * wide + c.k), 1,
        c.k);
    for (int o = 0; o < c.rows; ++o) {
      double s = 0;
      for (int i = 0; i < c.k; ++i) s += static_cast<double>(wv[static_cast<size_t>(o) * c.k + i]) * xq[i];
      if (c.residual) s = rv[static_cast<size_t>(col) * c.rows + o] + c.scale * s;
      worst = std::max(worst, std::fabs(got[static_cast<size_t>(col) * c.rows + o] - s));
    }
  }
  EXPECT_LT(worst, 2e-6 * std::sqrt(static_cast<double>(c.k)));
}

INSTANTIATE_TEST_SUITE_P(Shapes, Q8_0StepProduct,
                         ::testing::Values(Case{1024, 1000, 1, 1, false, 1.0f, 2},
                                           Case{1056, 331, 1, 1, true, 1.0f, 3},
                                           Case{32, 19, 1, 1, false, 1.0f, 8},
                                           Case{992, 67, 2, 1, true, 0.5f, 2},
                                           Case{128, 101, 3, 1, true, 0.5f, 8},
                                           Case{512, 1031, 4, 1, true, 1.0f, 2},
                                           Case{64, 7, 4, 1, false, 1.0f, 3},
                                           Case{96, 5, 1, 2, true, 2.0f, 2},
                                           Case{192, 49, 2, 2, false, 1.0f, 5},
                                           Case{32, 1, 1, 1, false, 1.0f, 1},
                                           Case{1024, 5000, 1, 1, true, 1.0f, 8},
                                           Case{256, 40, 1, 1, false, 1.0f, 4, true},
                                           Case{320, 45, 4, 1, true, 1.0f, 3, true}));

struct Stacked {
  int k;
  std::vector<int> rows;  // of each weight
  int n, b;
  bool norm, rescale;
  int threads;
};

void PrintTo(const Stacked& c, std::ostream* os) {
  *os << "k " << c.k << ", rows";
  for (int r : c.rows) *os << " " << r;
  *os << ", n " << c.n << ", b " << c.b << (c.norm ? ", norm" : "") << (c.rescale ? ", rescaled" : "") << ", threads "
      << c.threads;
}

class Q8_0StepProducts : public ::testing::TestWithParam<Stacked> {};

// Several weights over one input in one step, the input normed first or not: each weight's
// part against the double product of its held weights and the normed columns quantised. The
// norm is taken in float steps as ggml takes it, so that the quantisation sees the same values.
TEST_P(Q8_0StepProducts, EachPartMatchesTheDoubleProductOfItsWeight) {
  const Stacked c = GetParam();
  if (!transcribe::q8_0_step_product_available()) GTEST_SKIP() << "this CPU keeps ggml's product";
  blocks_test::Graph g;
  const int cols = c.n * c.b;
  std::vector<ggml_tensor*> ws;
  for (size_t i = 0; i < c.rows.size(); ++i)
    ws.push_back(g.param({c.k, c.rows[i]},
                         blocks_test::random_values(static_cast<size_t>(c.k) * c.rows[i], 91 + static_cast<unsigned>(i), 0.5f),
                         GGML_TYPE_Q8_0));
  std::vector<float> nv = blocks_test::random_values(static_cast<size_t>(c.k), 95, 0.2f);
  for (float& e : nv) e += 1.0f;
  const std::vector<float> sv = blocks_test::random_values(static_cast<size_t>(c.k), 96, 0.5f);
  ggml_tensor* norm = c.norm ? g.param({c.k}, nv) : nullptr;
  ggml_tensor* rescale = c.rescale ? g.param({c.k}, sv) : nullptr;
  const auto xv = blocks_test::random_values(static_cast<size_t>(c.k) * cols, 97, 2.0f);
  ggml_tensor* x = g.input({c.k, c.n, c.b}, xv);
  g.upload_params();
  std::vector<std::vector<float>> held;
  for (ggml_tensor* w : ws) held.push_back(held_weight(w, false));
  ggml_tensor* y = nullptr;
  switch (ws.size()) {
    case 1: y = transcribe::q8_0_step_products(g.ctx(), {ws[0]}, x, norm, 1e-6f, rescale); break;
    case 2: y = transcribe::q8_0_step_products(g.ctx(), {ws[0], ws[1]}, x, norm, 1e-6f, rescale); break;
    case 3: y = transcribe::q8_0_step_products(g.ctx(), {ws[0], ws[1], ws[2]}, x, norm, 1e-6f, rescale); break;
    default: y = transcribe::q8_0_step_products(g.ctx(), {ws[0], ws[1], ws[2], ws[3]}, x, norm, 1e-6f, rescale); break;
  }
  ASSERT_NE(y, nullptr);
  std::vector<ggml_tensor*> parts;
  for (size_t i = 0; i < ws.size(); ++i) {
    parts.push_back(transcribe::q8_0_step_part(g.ctx(), y, static_cast<int>(i)));
    ASSERT_NE(parts.back(), nullptr);
    ASSERT_TRUE(ggml_is_contiguous(parts.back()));
    ASSERT_EQ(parts.back()->ne[0], c.rows[i]);
    ASSERT_EQ(parts.back()->ne[1], c.n);
    ASSERT_EQ(parts.back()->ne[2], c.b);
    ggml_build_forward_expand(g.graph(), parts.back());
  }
  EXPECT_EQ(transcribe::q8_0_step_part(g.ctx(), y, static_cast<int>(ws.size())), nullptr);
  blocks_test::set_threads(c.threads);
  g.run(y);
  blocks_test::set_threads(2);
  for (int col = 0; col < cols; ++col) {
    std::vector<float> in(xv.begin() + static_cast<long>(col) * c.k, xv.begin() + static_cast<long>(col + 1) * c.k);
    if (c.norm) {
      double sum = 0;
      for (float e : in) sum += static_cast<double>(e * e);
      const float scale = 1.0f / std::sqrt(static_cast<float>(sum / c.k) + 1e-6f);
      for (int i = 0; i < c.k; ++i) in[i] = in[i] * scale * nv[i] * (c.rescale ? sv[i] : 1.0f);
    }
    const auto xq = blocks_test::ref::q8_0_rounded(blocks_test::ref::Vec(in.begin(), in.end()), 1, c.k);
    for (size_t i = 0; i < ws.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "weight " << i << ", column " << col);
      const auto got = blocks_test::Graph::read(parts[i]);
      double worst = 0;
      for (int o = 0; o < c.rows[i]; ++o) {
        double s = 0;
        for (int e = 0; e < c.k; ++e) s += static_cast<double>(held[i][static_cast<size_t>(o) * c.k + e]) * xq[e];
        worst = std::max(worst, std::fabs(got[static_cast<size_t>(col) * c.rows[i] + o] - s));
      }
      EXPECT_LT(worst, 2e-6 * std::sqrt(static_cast<double>(c.k)) * (c.norm ? 1.0 : 2.0));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, Q8_0StepProducts,
                         ::testing::Values(Stacked{1024, {2048, 1024, 1024}, 1, 1, true, false, 8},
                                           Stacked{256, {40, 17, 24}, 3, 1, true, true, 3},
                                           Stacked{96, {5}, 2, 2, true, false, 2},
                                           Stacked{64, {7, 9, 11, 13}, 4, 1, false, false, 5},
                                           Stacked{1024, {6144}, 1, 1, true, true, 4},
                                           Stacked{32, {1, 30}, 1, 1, true, false, 7}));

// The strips come from a counter that the step leaves ready for its next run: the graph run
// again at other thread counts, its output spoilt before each run, gives every output again,
// bit for bit (each output's sum runs in one order, whichever thread takes it).
TEST(Q8_0StepProductRuns, EveryRunAtAnyThreadCountComputesEveryOutput) {
  if (!transcribe::q8_0_step_product_available()) GTEST_SKIP() << "this CPU keeps ggml's product";
  blocks_test::Graph g;
  ggml_tensor* w = g.param({256, 2003}, blocks_test::random_values(static_cast<size_t>(256) * 2003, 81, 0.5f),
                           GGML_TYPE_Q8_0);
  ggml_tensor* x = g.input({256, 2}, blocks_test::random_values(static_cast<size_t>(256) * 2, 82, 1.0f));
  g.upload_params();
  ggml_tensor* y = transcribe::q8_0_step_product(g.ctx(), w, x);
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
TEST(Q8_0StepProductShapes, RefusesWhatDoesNotFit) {
  if (!transcribe::q8_0_step_product_available()) GTEST_SKIP() << "this CPU keeps ggml's product";
  blocks_test::Graph g;
  auto param = [&](ggml_type type, int64_t k, int64_t rows) {
    return g.param({k, rows}, std::vector<float>(static_cast<size_t>(k * rows), 0.25f), type);
  };
  ggml_tensor* q8 = param(GGML_TYPE_Q8_0, 64, 24);
  ggml_tensor* f16 = param(GGML_TYPE_F16, 64, 24);
  ggml_tensor* q4 = param(GGML_TYPE_Q4_K, 256, 24);
  ggml_tensor* q8_3d = g.param({64, 8, 3}, std::vector<float>(64 * 24, 0.25f), GGML_TYPE_Q8_0);
  g.upload_params();
  auto t = [&](ggml_type type, std::vector<int64_t> ne) {
    return ggml_new_tensor(g.ctx(), type, static_cast<int>(ne.size()), ne.data());
  };
  ggml_tensor* x = t(GGML_TYPE_F32, {64, 4});
  ggml_tensor* unplaced = t(GGML_TYPE_Q8_0, {64, 24});  // no buffer: it may live on another device
  EXPECT_NE(transcribe::q8_0_step_product(g.ctx(), q8, x), nullptr);
  EXPECT_NE(transcribe::q8_0_step_product(g.ctx(), q8, x, t(GGML_TYPE_F32, {24, 4})), nullptr);
  EXPECT_EQ(transcribe::q8_0_step_product(g.ctx(), f16, x), nullptr);                                  // type
  EXPECT_EQ(transcribe::q8_0_step_product(g.ctx(), q4, t(GGML_TYPE_F32, {256, 1})), nullptr);          // type
  EXPECT_EQ(transcribe::q8_0_step_product(g.ctx(), q8_3d, x), nullptr);                                // 3-d
  EXPECT_EQ(transcribe::q8_0_step_product(g.ctx(), unplaced, x), nullptr);                             // buffer
  EXPECT_EQ(transcribe::q8_0_step_product(g.ctx(), q8, t(GGML_TYPE_F32, {64, 5})), nullptr);           // columns
  EXPECT_EQ(transcribe::q8_0_step_product(g.ctx(), q8, t(GGML_TYPE_F32, {64, 3, 2})), nullptr);        // columns
  EXPECT_EQ(transcribe::q8_0_step_product(g.ctx(), q8, t(GGML_TYPE_F32, {32, 4})), nullptr);           // K
  EXPECT_EQ(transcribe::q8_0_step_product(g.ctx(), q8, t(GGML_TYPE_F16, {64, 4})), nullptr);           // input
  EXPECT_EQ(transcribe::q8_0_step_product(g.ctx(), q8, x, t(GGML_TYPE_F32, {24, 3})), nullptr);        // residual
  EXPECT_EQ(transcribe::q8_0_step_product(g.ctx(), q8, x, t(GGML_TYPE_F16, {24, 4})), nullptr);        // residual
  // A column read across its rows is not one column after another.
  ggml_tensor* across = ggml_transpose(g.ctx(), t(GGML_TYPE_F32, {4, 64}));
  EXPECT_EQ(transcribe::q8_0_step_product(g.ctx(), q8, across), nullptr);
  // Several weights: each must fit, at most four, and the norm's vectors must be K floats.
  ggml_tensor* norm = t(GGML_TYPE_F32, {64});
  EXPECT_NE(transcribe::q8_0_step_products(g.ctx(), {q8, q8, q8, q8}, x, norm, 1e-6f, norm), nullptr);
  EXPECT_EQ(transcribe::q8_0_step_products(g.ctx(), {q8, q8, q8, q8, q8}, x), nullptr);           // count
  EXPECT_EQ(transcribe::q8_0_step_products(g.ctx(), {q8, f16, q8}, x), nullptr);                  // type
  EXPECT_EQ(transcribe::q8_0_step_products(g.ctx(), {q8, unplaced}, x), nullptr);                 // buffer
  EXPECT_EQ(transcribe::q8_0_step_products(g.ctx(), {q8}, x, t(GGML_TYPE_F32, {32})), nullptr);   // norm
  EXPECT_EQ(transcribe::q8_0_step_products(g.ctx(), {q8}, x, t(GGML_TYPE_F16, {64})), nullptr);   // norm
  EXPECT_EQ(transcribe::q8_0_step_products(g.ctx(), {q8}, x, nullptr, 1e-6f, norm), nullptr);     // scale alone
  EXPECT_EQ(transcribe::q8_0_step_products(g.ctx(), {q8}, x, norm, 1e-6f, t(GGML_TYPE_F32, {63})), nullptr);
}

// The decoders' output head goes through step_product: a token step's Q8_0 head takes this
// product, and gives its values; more columns than it takes keep ggml's.
TEST(Q8_0StepProductShapes, TheStepProductSeamTakesFewColumnsOfQ8_0) {
  if (!transcribe::q8_0_step_product_available()) GTEST_SKIP() << "this CPU keeps ggml's product";
  blocks_test::Graph g;
  ggml_tensor* w = g.param({128, 300}, blocks_test::random_values(128 * 300, 101, 0.5f), GGML_TYPE_Q8_0);
  const auto xv = blocks_test::random_values(128 * 2, 102, 1.0f);
  ggml_tensor* x = g.input({128, 2}, xv);
  g.upload_params();
  const std::vector<float> wv = held_weight(w, false);
  EXPECT_EQ(transcribe::step_product(g.ctx(), w, ggml_new_tensor_2d(g.ctx(), GGML_TYPE_F32, 128, 5))->op, GGML_OP_MUL_MAT);
  ggml_tensor* y = transcribe::step_product(g.ctx(), w, x);
  EXPECT_EQ(y->op, GGML_OP_CUSTOM);
  g.run(y);
  const auto got = blocks_test::Graph::read(y);
  double worst = 0;
  for (int col = 0; col < 2; ++col) {
    const auto xq = blocks_test::ref::q8_0_rounded(blocks_test::ref::Vec(xv.begin() + col * 128, xv.begin() + (col + 1) * 128), 1, 128);
    for (int o = 0; o < 300; ++o) {
      double s = 0;
      for (int i = 0; i < 128; ++i) s += static_cast<double>(wv[static_cast<size_t>(o) * 128 + i]) * xq[i];
      worst = std::max(worst, std::fabs(got[static_cast<size_t>(col) * 300 + o] - s));
    }
  }
  EXPECT_LT(worst, 1e-4);
}

}  // namespace
