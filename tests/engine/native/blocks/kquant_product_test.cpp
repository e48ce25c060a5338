// The CPU's own product for Q4_K, Q5_K and Q6_K weights against a double-precision product
// of the weights as held (ggml's own dequantisation of the file's blocks) and the F32
// activations. Its one rounding is the activations' to 8 bits per block of 32 (half a step of
// the block's largest value over 127), so each result must lie within the sum of |weight| ·
// that half step, plus float rounding: a wrong nibble, high bit, scale, minimum or offset is
// far outside. With and without bias, a scaled residual, rows and columns that do not fill a
// strip, a chunk or the registers, several blocks along K, columns read at a stride wider
// than K, more than one batch, thread counts that do not divide the tasks, the last strips
// cut into column parts; then the same through weight_product and residual_product, which
// hand such weights to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <vector>

#include <ggml-backend.h>
#include <ggml.h>

#include "engine/native/blocks/kquant_product.hpp"
#include "engine/native/blocks/q8_0_product.hpp"
#include "ggml_harness.hpp"

namespace {

struct Case {
  ggml_type type;
  int k, rows, n, b;
  bool bias, residual;
  float scale;
  int threads;
  bool through_weight_product;
  bool extreme = false;  // every weight and activation at its largest: the 16-bit sums' bound
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << ggml_type_name(c.type) << ", k " << c.k << ", rows " << c.rows << ", n " << c.n << ", b " << c.b
      << (c.bias ? ", bias" : "") << (c.residual ? ", residual" : "") << ", scale " << c.scale << ", threads "
      << c.threads << (c.through_weight_product ? ", through weight_product" : "") << (c.extreme ? ", extreme" : "");
}

class KQuantProduct : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override { blocks_test::set_threads(2); }
};

TEST_P(KQuantProduct, MatchesTheDoubleProductOfTheHeldWeights) {
  const Case c = GetParam();
  if (!transcribe::kquant_product_available()) GTEST_SKIP() << "this CPU keeps ggml's product";
  blocks_test::set_threads(c.threads);
  blocks_test::Graph g;
  const int wide = c.k + 7;
  const int cols = c.n * c.b;
  std::vector<float> wv;
  // Weights around a nonzero mean, so that the blocks' minimums matter.
  auto raw = blocks_test::random_values(static_cast<size_t>(c.k) * c.rows, 41, 0.5f);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] += (i / 96) % 3 == 0 ? 0.4f : -0.1f;
  // (one value of each 16 at the far end, so that the rest take the largest integer)
  for (size_t i = 0; c.extreme && i < raw.size(); ++i) raw[i] = i % 16 == 0 ? -0.5f : 0.484375f;
  ggml_tensor* w = g.param({c.k, c.rows}, raw, c.type, &wv);
  auto xv = blocks_test::random_values(static_cast<size_t>(wide) * cols, 42, 1.0f);
  for (size_t i = 0; i < xv.size(); i += 61) xv[i] *= 6.0f;  // blocks of uneven range
  for (size_t i = 0; i < xv.size(); ++i) xv[i] += (i / 64) % 2 == 0 ? 0.5f : 0.0f;  // and of nonzero mean
  for (int i = 0; i < 32 && c.k >= 64; ++i) xv[static_cast<size_t>(32 + i)] = 0.0f;  // an all-zero block
  if (c.extreme) std::fill(xv.begin(), xv.end(), 1.0f);
  const auto bv = blocks_test::random_values(static_cast<size_t>(c.rows), 43, 0.5f);
  const auto rv = blocks_test::random_values(static_cast<size_t>(c.rows) * cols, 44, 1.0f);
  ggml_tensor* big = g.input({wide, c.n, c.b}, xv);
  ggml_tensor* x = ggml_cont(g.ctx(), ggml_view_3d(g.ctx(), big, c.k, c.n, c.b, big->nb[1], big->nb[2], 0));
  ggml_tensor* b = c.bias ? g.input({c.rows}, bv) : nullptr;
  ggml_tensor* r = c.residual ? g.input({c.rows, c.n, c.b}, rv) : nullptr;
  ggml_tensor* y = nullptr;
  if (c.through_weight_product) {
    g.upload_params();  // the products look at where the weight lives
    y = r != nullptr ? transcribe::residual_product(g.ctx(), w, x, b, r, c.scale)
                     : transcribe::weight_product(g.ctx(), w, x, b);
  } else {
    y = transcribe::kquant_weight_product(g.ctx(), w, x, b, r, c.scale);
  }
  ASSERT_NE(y, nullptr);
  ASSERT_EQ(y->ne[0], c.rows);
  ASSERT_EQ(y->ne[1], c.n);
  ASSERT_EQ(y->ne[2], c.b);
  g.run(y);
  const auto got = blocks_test::Graph::read(y);
  int outside = 0;
  double worst_over = 0;
  for (int col = 0; col < cols; ++col) {
    const float* xc = xv.data() + static_cast<size_t>(col) * wide;
    std::vector<double> half_step(static_cast<size_t>(c.k / 32));
    for (int j = 0; j < c.k / 32; ++j) {
      double amax = 0;
      for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(static_cast<double>(xc[j * 32 + i])));
      half_step[static_cast<size_t>(j)] = amax / 254.0;
    }
    for (int o = 0; o < c.rows; ++o) {
      const float* wr = wv.data() + static_cast<size_t>(o) * c.k;
      double s = c.bias ? bv[static_cast<size_t>(o)] : 0.0, bound = 0, size = 0;
      for (int i = 0; i < c.k; ++i) {
        s += static_cast<double>(wr[i]) * xc[i];
        bound += std::fabs(wr[i]) * half_step[static_cast<size_t>(i / 32)];
        size += std::fabs(static_cast<double>(wr[i]) * xc[i]);
      }
      double tol = bound * 1.001 + 1e-5 * size + 1e-5;
      if (c.residual) {
        s = rv[static_cast<size_t>(col) * c.rows + o] + c.scale * s;
        tol = tol * std::fabs(c.scale) + 1e-5;
      }
      const double err = std::fabs(got[static_cast<size_t>(col) * c.rows + o] - s);
      if (!(err <= tol)) {
        ++outside;
        worst_over = std::max(worst_over, std::isnan(err) ? INFINITY : err / tol);
      }
    }
  }
  EXPECT_EQ(outside, 0) << "worst error " << worst_over << " times its bound";
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, KQuantProduct,
    ::testing::Values(Case{GGML_TYPE_Q4_K, 1024, 64, 150, 1, true, false, 1.0f, 2, false},
                      Case{GGML_TYPE_Q5_K, 1024, 64, 150, 1, true, false, 1.0f, 2, false},
                      Case{GGML_TYPE_Q6_K, 1024, 64, 150, 1, true, false, 1.0f, 2, false},
                      Case{GGML_TYPE_Q4_K, 256, 8, 9, 1, false, false, 1.0f, 1, false},
                      Case{GGML_TYPE_Q6_K, 256, 8, 11, 1, false, false, 1.0f, 3, false},
                      Case{GGML_TYPE_Q5_K, 768, 24, 67, 2, true, true, 0.5f, 3, false},
                      Case{GGML_TYPE_Q6_K, 512, 40, 131, 1, false, true, 1.0f, 4, false},
                      Case{GGML_TYPE_Q4_K, 512, 16, 65, 3, true, true, 0.5f, 2, false},
                      Case{GGML_TYPE_Q4_K, 1024, 32, 97, 1, true, false, 1.0f, 2, true},
                      Case{GGML_TYPE_Q5_K, 256, 16, 41, 2, true, true, 0.5f, 2, true},
                      Case{GGML_TYPE_Q6_K, 1024, 16, 19, 1, false, true, 1.0f, 2, true},
                      Case{GGML_TYPE_Q4_K, 512, 16, 8, 1, false, false, 1.0f, 2, false, true},
                      Case{GGML_TYPE_Q5_K, 512, 16, 8, 1, false, false, 1.0f, 2, false, true},
                      Case{GGML_TYPE_Q6_K, 512, 16, 8, 1, false, false, 1.0f, 2, false, true},
                      // Strips handed out one at a time, the last ones cut into column parts
                      // that do not split the chunks evenly: fewer strips than threads, and
                      // more strips than threads with a tail.
                      Case{GGML_TYPE_Q6_K, 512, 24, 330, 1, true, false, 1.0f, 8, false},
                      Case{GGML_TYPE_Q4_K, 256, 80, 300, 1, false, true, 0.5f, 3, false},
                      Case{GGML_TYPE_Q5_K, 256, 72, 70, 3, true, false, 1.0f, 4, false},
                      // Three blocks along K, and a last tile of one column.
                      Case{GGML_TYPE_Q6_K, 768, 16, 65, 1, true, true, 0.5f, 2, false}));

// Shapes it does not take go back to the caller.
TEST(KQuantProductShapes, RefusesWhatDoesNotFit) {
  if (!transcribe::kquant_product_available()) GTEST_SKIP() << "this CPU keeps ggml's product";
  blocks_test::Graph g;
  auto t = [&](ggml_type type, std::vector<int64_t> ne) {
    return ggml_new_tensor(g.ctx(), type, static_cast<int>(ne.size()), ne.data());
  };
  ggml_tensor* x = t(GGML_TYPE_F32, {256, 8});
  EXPECT_NE(transcribe::kquant_weight_product(g.ctx(), t(GGML_TYPE_Q6_K, {256, 16}), x, nullptr), nullptr);
  EXPECT_EQ(transcribe::kquant_weight_product(g.ctx(), t(GGML_TYPE_Q6_K, {256, 16}), t(GGML_TYPE_F32, {256, 7}), nullptr),
            nullptr);  // too few columns for the unpacking to pay
  EXPECT_EQ(transcribe::kquant_weight_product(g.ctx(), t(GGML_TYPE_Q6_K, {256, 12}), x, nullptr), nullptr);  // rows
  EXPECT_EQ(transcribe::kquant_weight_product(g.ctx(), t(GGML_TYPE_Q2_K, {256, 16}), x, nullptr), nullptr);  // type
  EXPECT_EQ(transcribe::kquant_weight_product(g.ctx(), t(GGML_TYPE_Q4_K, {256, 16, 2}), x, nullptr), nullptr);  // 3-d
  EXPECT_EQ(transcribe::kquant_weight_product(g.ctx(), t(GGML_TYPE_Q4_K, {256, 16}), t(GGML_TYPE_F16, {256, 5}), nullptr),
            nullptr);  // input
  EXPECT_EQ(transcribe::kquant_weight_product(g.ctx(), t(GGML_TYPE_Q4_K, {256, 16}), x, t(GGML_TYPE_F32, {8})),
            nullptr);  // bias
  EXPECT_EQ(transcribe::kquant_weight_product(g.ctx(), t(GGML_TYPE_Q5_K, {256, 16}), x, nullptr, t(GGML_TYPE_F32, {16, 7})),
            nullptr);  // residual
  // A weight in a repacking buffer holds ggml's layout, not the file's.
  ggml_backend_dev_t dev = ggml_backend_get_device(blocks_test::cpu_backend());
  using GetExtra = ggml_backend_buffer_type_t* (*)(ggml_backend_dev_t);
  auto get = reinterpret_cast<GetExtra>(
      ggml_backend_reg_get_proc_address(ggml_backend_dev_backend_reg(dev), "ggml_backend_dev_get_extra_bufts"));
  int extras = 0;
  for (ggml_backend_buffer_type_t* e = get != nullptr ? get(dev) : nullptr; e != nullptr && *e != nullptr; ++e) {
    ggml_init_params p{ggml_tensor_overhead() * 2, nullptr, true};
    ggml_context* wctx = ggml_init(p);
    ggml_tensor* w = ggml_new_tensor_2d(wctx, GGML_TYPE_Q4_K, 256, 16);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(wctx, *e);
    if (buf != nullptr) {
      ++extras;
      EXPECT_EQ(transcribe::kquant_weight_product(g.ctx(), w, x, nullptr), nullptr) << ggml_backend_buft_name(*e);
      ggml_backend_buffer_free(buf);
    }
    ggml_free(wctx);
  }
  EXPECT_GT(extras, 0) << "no extra buffer type to try";
}

}  // namespace
