// The token step's Q4_K and Q5_K product against a double-precision product of the weights as
// held and the columns quantised per block of 256 (the largest magnitude to 127, to the
// nearest integer): one block along K and several, row counts that leave a part group at the
// end of a strip, one to four columns (over one or two batches), columns read at a stride
// wider than K, a scaled residual, and thread counts that do not divide the strips. Then
// several weights over one input, normed first or not and of both types; what it refuses;
// that the same graph run again at other thread counts fills every output again; and that the
// head's seam takes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <vector>

#include <ggml-backend.h>
#include <ggml.h>

#include "engine/native/blocks/f16_step_product.hpp"
#include "engine/native/blocks/kquant_step_product.hpp"
#include "ggml_harness.hpp"

namespace {

// The column as the product quantises it, per block of 256.
std::vector<double> rounded_per_256(const float* x, int k) {
  std::vector<double> out(static_cast<size_t>(k));
  for (int b0 = 0; b0 < k; b0 += 256) {
    float amax = 0;
    for (int i = 0; i < 256; ++i) amax = std::fmax(amax, std::fabs(x[b0 + i]));
    const float d = amax / 127.0f, mul = amax != 0.0f ? 127.0f / amax : 0.0f;
    for (int i = 0; i < 256; ++i) out[static_cast<size_t>(b0 + i)] = static_cast<double>(std::nearbyint(x[b0 + i] * mul)) * d;
  }
  return out;
}

std::vector<float> held_weight(ggml_tensor* w) {
  std::vector<uint8_t> raw(ggml_nbytes(w));
  ggml_backend_tensor_get(w, raw.data(), 0, raw.size());
  std::vector<float> held(static_cast<size_t>(ggml_nelements(w)));
  ggml_get_type_traits(w->type)->to_float(raw.data(), held.data(), ggml_nelements(w));
  return held;
}

// The largest difference of each row of `got` (column col, rows R) from the double product.
double worst_of(const std::vector<float>& got, const std::vector<float>& held, const std::vector<double>& xq, int k,
                int R, int col, const std::vector<float>* residual = nullptr, float scale = 1.0f) {
  double worst = 0;
  for (int o = 0; o < R; ++o) {
    double s = 0;
    for (int i = 0; i < k; ++i) s += static_cast<double>(held[static_cast<size_t>(o) * k + i]) * xq[static_cast<size_t>(i)];
    if (residual != nullptr) s = (*residual)[static_cast<size_t>(col) * R + o] + scale * s;
    worst = std::max(worst, std::fabs(got[static_cast<size_t>(col) * R + o] - s));
  }
  return worst;
}

struct Case {
  ggml_type type;
  int k, rows, n, b;
  bool residual;
  float scale;
  int threads;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << ggml_type_name(c.type) << ", k " << c.k << ", rows " << c.rows << ", n " << c.n << ", b " << c.b
      << (c.residual ? ", residual" : "") << ", scale " << c.scale << ", threads " << c.threads;
}

class KQuantStepProduct : public ::testing::TestWithParam<Case> {};

TEST_P(KQuantStepProduct, MatchesTheDoubleProductOfTheHeldWeights) {
  const Case c = GetParam();
  if (!transcribe::kquant_step_product_available()) GTEST_SKIP() << "this CPU keeps ggml's product";
  blocks_test::Graph g;
  const int wide = c.k + 5;
  const int cols = c.n * c.b;
  ggml_tensor* w = g.param({c.k, c.rows}, blocks_test::random_values(static_cast<size_t>(c.k) * c.rows, 71, 0.5f), c.type);
  auto xv = blocks_test::random_values(static_cast<size_t>(wide) * cols, 72, 1.0f);
  if (cols > 1 && c.k > 256) std::fill(xv.begin() + wide, xv.begin() + wide + 256, 0.0f);  // a block of zeros
  const auto rv = blocks_test::random_values(static_cast<size_t>(c.rows) * cols, 73, 1.0f);
  ggml_tensor* big = g.input({wide, c.n, c.b}, xv);
  ggml_tensor* x = ggml_view_3d(g.ctx(), big, c.k, c.n, c.b, big->nb[1], big->nb[2], 0);
  ggml_tensor* r = c.residual ? g.input({c.rows, c.n, c.b}, rv) : nullptr;
  g.upload_params();  // the product looks at where the weight lives
  const std::vector<float> wv = held_weight(w);
  ggml_tensor* y = transcribe::kquant_step_product(g.ctx(), w, x, r, c.scale);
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
    const auto xq = rounded_per_256(xv.data() + static_cast<size_t>(col) * wide, c.k);
    worst = std::max(worst, worst_of(got, wv, xq, c.k, c.rows, col, c.residual ? &rv : nullptr, c.scale));
  }
  EXPECT_LT(worst, 4e-6 * std::sqrt(static_cast<double>(c.k)));
}

INSTANTIATE_TEST_SUITE_P(Shapes, KQuantStepProduct,
                         ::testing::Values(Case{GGML_TYPE_Q5_K, 1024, 1000, 1, 1, false, 1.0f, 2},
                                           Case{GGML_TYPE_Q5_K, 1024, 331, 1, 1, true, 1.0f, 3},
                                           Case{GGML_TYPE_Q4_K, 256, 19, 1, 1, false, 1.0f, 8},
                                           Case{GGML_TYPE_Q4_K, 768, 67, 2, 1, true, 0.5f, 2},
                                           Case{GGML_TYPE_Q5_K, 512, 101, 3, 1, true, 0.5f, 8},
                                           Case{GGML_TYPE_Q5_K, 512, 1031, 4, 1, true, 1.0f, 2},
                                           Case{GGML_TYPE_Q4_K, 256, 7, 4, 1, false, 1.0f, 3},
                                           Case{GGML_TYPE_Q5_K, 256, 5, 1, 2, true, 2.0f, 2},
                                           Case{GGML_TYPE_Q4_K, 1280, 49, 2, 2, false, 1.0f, 5},
                                           Case{GGML_TYPE_Q5_K, 256, 1, 1, 1, false, 1.0f, 1},
                                           Case{GGML_TYPE_Q5_K, 2048, 3000, 1, 1, true, 1.0f, 8}));

struct Stacked {
  int k;
  std::vector<int> rows;         // of each weight
  std::vector<ggml_type> types;  // of each weight
  int n, b;
  bool norm, rescale;
  int threads;
};

void PrintTo(const Stacked& c, std::ostream* os) {
  *os << "k " << c.k << ", rows";
  for (size_t i = 0; i < c.rows.size(); ++i) *os << " " << c.rows[i] << " " << ggml_type_name(c.types[i]);
  *os << ", n " << c.n << ", b " << c.b << (c.norm ? ", norm" : "") << (c.rescale ? ", rescaled" : "") << ", threads "
      << c.threads;
}

class KQuantStepProducts : public ::testing::TestWithParam<Stacked> {};

// Several weights over one input in one step, the input normed first or not: each weight's
// part against the double product of its held weights and the normed columns quantised. The
// norm is taken in float steps as ggml takes it, so that the quantisation sees the same values.
TEST_P(KQuantStepProducts, EachPartMatchesTheDoubleProductOfItsWeight) {
  const Stacked c = GetParam();
  if (!transcribe::kquant_step_product_available()) GTEST_SKIP() << "this CPU keeps ggml's product";
  blocks_test::Graph g;
  const int cols = c.n * c.b;
  std::vector<ggml_tensor*> ws;
  for (size_t i = 0; i < c.rows.size(); ++i)
    ws.push_back(g.param(
        {c.k, c.rows[i]},
        blocks_test::random_values(static_cast<size_t>(c.k) * c.rows[i], 91 + static_cast<unsigned>(i), 0.5f),
        c.types[i]));
  std::vector<float> nv = blocks_test::random_values(static_cast<size_t>(c.k), 95, 0.2f);
  for (float& e : nv) e += 1.0f;
  const std::vector<float> sv = blocks_test::random_values(static_cast<size_t>(c.k), 96, 0.5f);
  ggml_tensor* norm = c.norm ? g.param({c.k}, nv) : nullptr;
  ggml_tensor* rescale = c.rescale ? g.param({c.k}, sv) : nullptr;
  const auto xv = blocks_test::random_values(static_cast<size_t>(c.k) * cols, 97, 2.0f);
  ggml_tensor* x = g.input({c.k, c.n, c.b}, xv);
  g.upload_params();
  std::vector<std::vector<float>> held;
  for (ggml_tensor* w : ws) held.push_back(held_weight(w));
  ggml_tensor* y = nullptr;
  switch (ws.size()) {
    case 1: y = transcribe::kquant_step_products(g.ctx(), {ws[0]}, x, norm, 1e-6f, rescale); break;
    case 2: y = transcribe::kquant_step_products(g.ctx(), {ws[0], ws[1]}, x, norm, 1e-6f, rescale); break;
    case 3: y = transcribe::kquant_step_products(g.ctx(), {ws[0], ws[1], ws[2]}, x, norm, 1e-6f, rescale); break;
    default: y = transcribe::kquant_step_products(g.ctx(), {ws[0], ws[1], ws[2], ws[3]}, x, norm, 1e-6f, rescale); break;
  }
  ASSERT_NE(y, nullptr);
  std::vector<ggml_tensor*> parts;
  for (size_t i = 0; i < ws.size(); ++i) {
    parts.push_back(transcribe::kquant_step_part(g.ctx(), y, static_cast<int>(i)));
    ASSERT_NE(parts.back(), nullptr);
    ASSERT_TRUE(ggml_is_contiguous(parts.back()));
    ASSERT_EQ(parts.back()->ne[0], c.rows[i]);
    ASSERT_EQ(parts.back()->ne[1], c.n);
    ASSERT_EQ(parts.back()->ne[2], c.b);
    ggml_build_forward_expand(g.graph(), parts.back());
  }
  EXPECT_EQ(transcribe::kquant_step_part(g.ctx(), y, static_cast<int>(ws.size())), nullptr);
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
    const auto xq = rounded_per_256(in.data(), c.k);
    for (size_t i = 0; i < ws.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "weight " << i << ", column " << col);
      EXPECT_LT(worst_of(blocks_test::Graph::read(parts[i]), held[i], xq, c.k, c.rows[i], col),
                4e-6 * std::sqrt(static_cast<double>(c.k)) * (c.norm ? 1.0 : 2.0));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, KQuantStepProducts,
    ::testing::Values(Stacked{1024, {2048, 1024, 1024}, {GGML_TYPE_Q5_K, GGML_TYPE_Q5_K, GGML_TYPE_Q5_K}, 1, 1, true, false, 8},
                      Stacked{256, {40, 17, 24}, {GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q4_K}, 3, 1, true, true, 3},
                      Stacked{512, {5}, {GGML_TYPE_Q5_K}, 2, 2, true, false, 2},
                      Stacked{256, {7, 9, 11, 13}, {GGML_TYPE_Q5_K, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q4_K}, 4, 1,
                              false, false, 5},
                      Stacked{1024, {6144}, {GGML_TYPE_Q5_K}, 1, 1, true, true, 4},
                      Stacked{256, {1, 30}, {GGML_TYPE_Q4_K, GGML_TYPE_Q5_K}, 1, 1, true, false, 7}));

// The strips come from a counter that the step leaves ready for its next run: the graph run
// again at other thread counts, its output spoilt before each run, gives every output again,
// bit for bit (each output's sum runs in one order, whichever thread takes it).
TEST(KQuantStepProductRuns, EveryRunAtAnyThreadCountComputesEveryOutput) {
  if (!transcribe::kquant_step_product_available()) GTEST_SKIP() << "this CPU keeps ggml's product";
  blocks_test::Graph g;
  ggml_tensor* w = g.param({512, 2003}, blocks_test::random_values(static_cast<size_t>(512) * 2003, 81, 0.5f),
                           GGML_TYPE_Q5_K);
  ggml_tensor* x = g.input({512, 2}, blocks_test::random_values(static_cast<size_t>(512) * 2, 82, 1.0f));
  g.upload_params();
  ggml_tensor* y = transcribe::kquant_step_product(g.ctx(), w, x);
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
TEST(KQuantStepProductShapes, RefusesWhatDoesNotFit) {
  if (!transcribe::kquant_step_product_available()) GTEST_SKIP() << "this CPU keeps ggml's product";
  blocks_test::Graph g;
  auto param = [&](ggml_type type, int64_t k, int64_t rows) {
    return g.param({k, rows}, std::vector<float>(static_cast<size_t>(k * rows), 0.25f), type);
  };
  ggml_tensor* q5 = param(GGML_TYPE_Q5_K, 256, 24);
  ggml_tensor* q4 = param(GGML_TYPE_Q4_K, 256, 24);
  ggml_tensor* q6 = param(GGML_TYPE_Q6_K, 256, 24);
  ggml_tensor* q8 = param(GGML_TYPE_Q8_0, 256, 24);
  ggml_tensor* q5_3d = g.param({256, 8, 3}, std::vector<float>(256 * 24, 0.25f), GGML_TYPE_Q5_K);
  g.upload_params();
  auto t = [&](ggml_type type, std::vector<int64_t> ne) {
    return ggml_new_tensor(g.ctx(), type, static_cast<int>(ne.size()), ne.data());
  };
  ggml_tensor* x = t(GGML_TYPE_F32, {256, 4});
  ggml_tensor* unplaced = t(GGML_TYPE_Q5_K, {256, 24});  // no buffer: it may live on another device
  EXPECT_NE(transcribe::kquant_step_product(g.ctx(), q5, x), nullptr);
  EXPECT_NE(transcribe::kquant_step_product(g.ctx(), q4, x, t(GGML_TYPE_F32, {24, 4})), nullptr);
  EXPECT_EQ(transcribe::kquant_step_product(g.ctx(), q6, x), nullptr);                            // type
  EXPECT_EQ(transcribe::kquant_step_product(g.ctx(), q8, x), nullptr);                            // type
  EXPECT_EQ(transcribe::kquant_step_product(g.ctx(), q5_3d, x), nullptr);                         // 3-d
  EXPECT_EQ(transcribe::kquant_step_product(g.ctx(), unplaced, x), nullptr);                      // buffer
  EXPECT_EQ(transcribe::kquant_step_product(g.ctx(), q5, t(GGML_TYPE_F32, {256, 5})), nullptr);   // columns
  EXPECT_EQ(transcribe::kquant_step_product(g.ctx(), q5, t(GGML_TYPE_F32, {256, 3, 2})), nullptr);  // columns
  EXPECT_EQ(transcribe::kquant_step_product(g.ctx(), q5, t(GGML_TYPE_F32, {512, 4})), nullptr);   // K
  EXPECT_EQ(transcribe::kquant_step_product(g.ctx(), q5, t(GGML_TYPE_F16, {256, 4})), nullptr);   // input
  EXPECT_EQ(transcribe::kquant_step_product(g.ctx(), q5, x, t(GGML_TYPE_F32, {24, 3})), nullptr);  // residual
  EXPECT_EQ(transcribe::kquant_step_product(g.ctx(), q5, x, t(GGML_TYPE_F16, {24, 4})), nullptr);  // residual
  ggml_tensor* across = ggml_transpose(g.ctx(), t(GGML_TYPE_F32, {4, 256}));
  EXPECT_EQ(transcribe::kquant_step_product(g.ctx(), q5, across), nullptr);
  ggml_tensor* norm = t(GGML_TYPE_F32, {256});
  EXPECT_NE(transcribe::kquant_step_products(g.ctx(), {q5, q4, q5, q4}, x, norm, 1e-6f, norm), nullptr);
  EXPECT_EQ(transcribe::kquant_step_products(g.ctx(), {q5, q5, q5, q5, q5}, x), nullptr);           // count
  EXPECT_EQ(transcribe::kquant_step_products(g.ctx(), {q5, q6, q5}, x), nullptr);                   // type
  EXPECT_EQ(transcribe::kquant_step_products(g.ctx(), {q5, unplaced}, x), nullptr);                 // buffer
  EXPECT_EQ(transcribe::kquant_step_products(g.ctx(), {q5}, x, t(GGML_TYPE_F32, {128})), nullptr);  // norm
  EXPECT_EQ(transcribe::kquant_step_products(g.ctx(), {q5}, x, t(GGML_TYPE_F16, {256})), nullptr);  // norm
  EXPECT_EQ(transcribe::kquant_step_products(g.ctx(), {q5}, x, nullptr, 1e-6f, norm), nullptr);     // scale alone
}

// The decoders' output head goes through step_product: a token step's Q5_K head takes this
// product, and gives its values; more columns than it takes keep ggml's.
TEST(KQuantStepProductShapes, TheStepProductSeamTakesFewColumnsOfQ5_K) {
  if (!transcribe::kquant_step_product_available()) GTEST_SKIP() << "this CPU keeps ggml's product";
  blocks_test::Graph g;
  ggml_tensor* w = g.param({256, 300}, blocks_test::random_values(256 * 300, 101, 0.5f), GGML_TYPE_Q5_K);
  const auto xv = blocks_test::random_values(256 * 2, 102, 1.0f);
  ggml_tensor* x = g.input({256, 2}, xv);
  g.upload_params();
  const std::vector<float> wv = held_weight(w);
  EXPECT_EQ(transcribe::step_product(g.ctx(), w, ggml_new_tensor_2d(g.ctx(), GGML_TYPE_F32, 256, 5))->op, GGML_OP_MUL_MAT);
  ggml_tensor* y = transcribe::step_product(g.ctx(), w, x);
  EXPECT_EQ(y->op, GGML_OP_CUSTOM);
  g.run(y);
  const auto got = blocks_test::Graph::read(y);
  for (int col = 0; col < 2; ++col)
    EXPECT_LT(worst_of(got, wv, rounded_per_256(xv.data() + col * 256, 256), 256, 300, col), 1e-4) << "column " << col;
}

}  // namespace
