// The one-step attention against a plain double-precision reference: per head, scores
// q_i·k_j / sqrt(dk), softmax over the keys, values weighted. Shapes cross the 16-row query
// blocks and their 8-row halves, leave every count of keys (0 to 5) past the six-key score
// groups and every count of channels past the six-channel value groups, take more keys than
// queries and fewer (up to a thousand), and split over more threads than blocks and over
// threads whose runs cross heads; the inputs are read as views of a joint projection (rows
// wider than the heads, packed per head) or as heads held one after another, and the same
// shapes go through scaled_attention, whose unmasked single-item case takes the step. The
// encoders' own shapes (SenseVoice: 4 heads of 128 over 337 frames; GigaAM: 16 of 48 over
// 500) are among them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <vector>

#include <ggml.h>

#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/blocks/plain_attention.hpp"
#include "ggml_harness.hpp"

namespace {

struct Case {
  int dk, heads, T, T_kv, threads;
  bool joint = true;  // q, k, v views of one [3d + pad, T] projection; else each [dk, T, H] packed
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << "dk " << c.dk << ", heads " << c.heads << ", T " << c.T << ", keys " << c.T_kv << ", threads " << c.threads
      << (c.joint ? ", joint rows" : ", packed heads");
}

using blocks_test::set_threads;

class PlainAttention : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override { set_threads(2); }
};

TEST_P(PlainAttention, MatchesTheDoubleReferenceDirectlyAndThroughScaledAttention) {
  const Case c = GetParam();
  if (!transcribe::plain_attention_available(c.dk)) GTEST_SKIP() << "no AVX2 and FMA on this CPU";
  set_threads(c.threads);
  const int d = c.dk * c.heads, T = c.T, Tk = c.T_kv, pad = 8;
  // value(x, t, h, e): frame t's value e of head h in q (x 0), k (1) or v (2).
  const int W = 3 * d + pad, rows = std::max(T, Tk);
  auto joint = blocks_test::random_values(static_cast<size_t>(W) * rows, 31, 1.0f);
  // A loud key makes one score dominate its column: the softmax must subtract the maximum.
  for (int e = d; e < 2 * d; ++e) joint[static_cast<size_t>(Tk / 2) * W + e] *= 8.0f;
  // A loud query puts its column's scores far above its neighbours' (more than e^x's range):
  // each column must subtract its own maximum.
  for (int e = 0; e < d; ++e) joint[static_cast<size_t>(std::min(3, T - 1)) * W + e] *= 40.0f;
  auto value = [&](int x, int t, int h, int e) { return joint[static_cast<size_t>(t) * W + x * d + h * c.dk + e]; };
  const double scale = 1.0 / std::sqrt(static_cast<double>(c.dk));

  std::vector<double> want(static_cast<size_t>(d) * T);
  std::vector<double> w(static_cast<size_t>(Tk));
  for (int h = 0; h < c.heads; ++h)
    for (int i = 0; i < T; ++i) {
      double mx = -INFINITY;
      for (int j = 0; j < Tk; ++j) {
        double s = 0;
        for (int e = 0; e < c.dk; ++e) s += static_cast<double>(value(0, i, h, e)) * value(1, j, h, e);
        w[static_cast<size_t>(j)] = s * scale;
        mx = std::max(mx, s * scale);
      }
      double sum = 0;
      for (auto& x : w) sum += (x = std::exp(x - mx));
      for (int e = 0; e < c.dk; ++e) {
        double o = 0;
        for (int j = 0; j < Tk; ++j) o += w[static_cast<size_t>(j)] * value(2, j, h, e);
        want[(static_cast<size_t>(i) * c.heads + h) * c.dk + e] = o / sum;
      }
    }

  for (const bool through_scaled : {false, true}) {
    SCOPED_TRACE(through_scaled ? "scaled_attention" : "plain_attention");
    blocks_test::Graph g;
    auto operand = [&](int x, int n) -> ggml_tensor* {
      if (c.joint) {
        ggml_tensor* all = g.input({W, rows}, joint);
        return ggml_view_3d(g.ctx(), all, c.dk, n, c.heads, all->nb[1], c.dk * sizeof(float),
                            static_cast<size_t>(x) * d * sizeof(float));
      }
      std::vector<float> packed(static_cast<size_t>(d) * n);
      for (int h = 0; h < c.heads; ++h)
        for (int t = 0; t < n; ++t)
          for (int e = 0; e < c.dk; ++e)
            packed[(static_cast<size_t>(h) * n + t) * c.dk + e] = value(x, t, h, e);
      return g.input({c.dk, n, c.heads}, packed);
    };
    ggml_tensor* q = operand(0, T);
    ggml_tensor* k = operand(1, Tk);
    ggml_tensor* v = operand(2, Tk);
    const float fscale = static_cast<float>(scale);
    ggml_tensor* out = through_scaled ? transcribe::scaled_attention(g.ctx(), q, k, v, fscale, nullptr)
                                      : transcribe::plain_attention(g.ctx(), q, k, v, fscale);
    ASSERT_NE(out, nullptr);
    if (through_scaled) {
      EXPECT_EQ(out->op, GGML_OP_CUSTOM) << "the unmasked case should take the one step";
    }
    ASSERT_EQ(out->ne[0], c.dk);
    ASSERT_EQ(out->ne[1], c.heads);
    ASSERT_EQ(out->ne[2], T);
    g.run(out);
    const auto got = blocks_test::Graph::read(out);
    ASSERT_EQ(got.size(), want.size());
    double worst = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      const double e = std::fabs(got[i] - want[i]);
      worst = std::isnan(e) ? INFINITY : std::max(worst, e);
    }
    // Float rounding of sums over dk and over T values of order one.
    EXPECT_LT(worst, 2e-4);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, PlainAttention,
                         ::testing::Values(Case{16, 1, 1, 1, 1}, Case{16, 2, 5, 3, 3}, Case{48, 16, 37, 37, 4},
                                           Case{48, 3, 16, 70, 2, false}, Case{128, 4, 33, 33, 8},
                                           Case{128, 2, 70, 9, 5, false}, Case{32, 5, 100, 101, 7},
                                           Case{64, 1, 17, 18, 16, false}, Case{16, 3, 9, 2, 1},
                                           Case{128, 4, 337, 337, 2}, Case{48, 16, 500, 500, 2},
                                           Case{64, 3, 41, 1000, 5, false}, Case{64, 2, 25, 1000, 1},
                                           Case{48, 2, 1, 50, 2}, Case{96, 2, 13, 64, 3}));

// Shapes the step does not take come back as null, for the caller's own steps.
TEST(PlainAttentionShapes, RefusesWhatDoesNotFit) {
  blocks_test::Graph g;
  auto t = [&](int64_t a, int64_t b, int64_t c, int64_t e = 1) {
    return ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, a, b, c, e);
  };
  EXPECT_EQ(transcribe::plain_attention(g.ctx(), t(24, 5, 2), t(24, 5, 2), t(24, 5, 2), 1.0f), nullptr);  // dk % 16
  EXPECT_EQ(transcribe::plain_attention(g.ctx(), t(16, 5, 2), t(16, 6, 2), t(16, 5, 2), 1.0f), nullptr);  // keys
  EXPECT_EQ(transcribe::plain_attention(g.ctx(), t(16, 5, 2), t(16, 5, 3), t(16, 5, 3), 1.0f), nullptr);  // heads
  EXPECT_EQ(transcribe::plain_attention(g.ctx(), t(16, 5, 2, 2), t(16, 5, 2, 2), t(16, 5, 2, 2), 1.0f), nullptr);
  ggml_tensor* f16 = ggml_new_tensor_3d(g.ctx(), GGML_TYPE_F16, 16, 5, 2);
  EXPECT_EQ(transcribe::plain_attention(g.ctx(), t(16, 5, 2), f16, t(16, 5, 2), 1.0f), nullptr);
  if (transcribe::plain_attention_available(16)) {
    EXPECT_NE(transcribe::plain_attention(g.ctx(), t(16, 5, 2), t(16, 7, 2), t(16, 7, 2), 1.0f), nullptr);
  }
}

}  // namespace
