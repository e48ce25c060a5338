// The fused depthwise stage against a double-precision reference: taps over zero-padded
// time, then bias, scale, shift and SiLU, for symmetric and causal padding, kernels longer
// than the input, inputs read through rows wider than their channels, and a streamed chunk's
// cache read in place of the padding before it (as long as the padding, shorter, longer
// than the chunk).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <ostream>
#include <vector>

#include <ggml-backend.h>
#include <ggml.h>

#include "engine/native/blocks/depthwise_conv.hpp"
#include "engine/native/blocks/sigmoid_gate.hpp"
#include "ggml_harness.hpp"

namespace {

struct Case {
  int d, T, B, K, left, right;
  bool affine, silu;
  int cached = 0;  // frames of cache before the input
  ggml_type taps = GGML_TYPE_F32;  // as the model holds them; widened as the step lays them out
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << "d " << c.d << ", T " << c.T << ", B " << c.B << ", K " << c.K << ", pad " << c.left << "/" << c.right
      << (c.affine ? ", bias and norm" : "") << (c.silu ? ", silu" : "") << ", cache " << c.cached << ", taps "
      << ggml_type_name(c.taps);
}

class DepthwiseConv : public ::testing::TestWithParam<Case> {};

TEST_P(DepthwiseConv, MatchesTheDoubleReference) {
  const Case c = GetParam();
  const int wide = c.d + 16, T_out = c.T + c.left + c.right - c.K + 1;
  const auto xv = blocks_test::random_values(static_cast<size_t>(wide) * c.T * c.B, 31, 2.0f);
  std::vector<float> wv;  // the taps as held
  const auto bv = blocks_test::random_values(static_cast<size_t>(c.d), 33, 0.5f);
  const auto sv = blocks_test::random_values(static_cast<size_t>(c.d), 34, 1.5f);
  const auto hv = blocks_test::random_values(static_cast<size_t>(c.d), 35, 0.5f);
  // ggml [cached, d]: time fastest, the latest frame last.
  const auto cv = blocks_test::random_values(static_cast<size_t>(c.cached) * c.d, 36, 2.0f);
  blocks_test::Graph g;
  ggml_tensor* big = g.input({wide, c.T, c.B}, xv);
  ggml_tensor* x = ggml_view_3d(g.ctx(), big, c.d, c.T, c.B, big->nb[1], big->nb[2], 0);
  ggml_tensor* w = g.param({c.K, c.d}, blocks_test::random_values(static_cast<size_t>(c.K) * c.d, 32, 0.7f), c.taps, &wv);
  ggml_tensor* y = transcribe::depthwise_conv(g.ctx(), x, w, c.affine ? g.input({c.d}, bv) : nullptr,
                                              c.affine ? g.input({c.d}, sv) : nullptr,
                                              c.affine ? g.input({c.d}, hv) : nullptr, c.left, c.right, c.silu,
                                              c.cached > 0 ? g.input({c.cached, c.d}, cv) : nullptr);
  if (y == nullptr) GTEST_SKIP() << "neither AVX-512 nor AVX2 on this CPU";
  ASSERT_EQ(y->ne[1], T_out);
  g.run(y);
  const auto got = blocks_test::Graph::read(y);
  double worst = 0;
  for (int b = 0; b < c.B; ++b)
    for (int t = 0; t < T_out; ++t)
      for (int ch = 0; ch < c.d; ++ch) {
        double s = 0;
        for (int k = 0; k < c.K; ++k) {
          const int src = t + k - c.left;
          const double tap = wv[static_cast<size_t>(ch) * c.K + k];
          if (src >= 0 && src < c.T)
            s += tap * xv[(static_cast<size_t>(b) * c.T + src) * wide + ch];
          else if (src < 0 && src >= -c.cached)
            s += tap * cv[static_cast<size_t>(ch) * c.cached + (c.cached + src)];
        }
        if (c.affine) s = (s + bv[static_cast<size_t>(ch)]) * sv[static_cast<size_t>(ch)] + hv[static_cast<size_t>(ch)];
        if (c.silu) s = s / (1.0 + std::exp(-s));
        const double v = got[(static_cast<size_t>(b) * T_out + t) * c.d + ch];
        worst = std::max(worst, std::fabs(v - s) / (1.0 + std::fabs(s)));
      }
  EXPECT_LT(worst, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Shapes, DepthwiseConv,
                         ::testing::Values(Case{16, 1, 1, 1, 0, 0, false, false}, Case{16, 5, 1, 9, 4, 4, true, true},
                                           Case{48, 40, 2, 9, 4, 4, true, true}, Case{32, 7, 1, 3, 2, 0, true, false},
                                           Case{1024, 37, 1, 9, 4, 4, true, true}, Case{16, 3, 1, 31, 15, 15, false, true},
                                           Case{64, 50, 1, 5, 4, 0, false, true},
                                           Case{1024, 14, 1, 9, 8, 0, true, true, 8},
                                           Case{48, 3, 1, 9, 8, 0, true, true, 8},
                                           Case{32, 20, 1, 5, 4, 0, false, false, 2},
                                           Case{1024, 37, 1, 9, 4, 4, true, true, 0, GGML_TYPE_F16},
                                           Case{48, 40, 2, 9, 4, 4, true, true, 0, GGML_TYPE_BF16},
                                           Case{48, 3, 1, 9, 8, 0, true, true, 8, GGML_TYPE_F16}));

using blocks_test::set_threads;

// A streamed chunk's gate, taps and cache update in one step give, bit for bit, what the gate's
// step and the depthwise step over the cache give, and leave in the cache's out (the cache
// itself or a tensor of its own) the last frames of the cache's and the gated ones: chunks
// shorter and longer than the cache, more threads than runs of 16 channels.
TEST(GatedDepthwiseConv, GivesTheGateThenTheStepAndKeepsTheLastGatedFrames) {
  struct Shape {
    int d, T, K, threads;
    bool in_place;
  };
  for (const Shape c : {Shape{1024, 14, 9, 8, true}, Shape{64, 3, 9, 3, false}, Shape{32, 11, 5, 4, true},
                        Shape{16, 1, 2, 1, false}}) {
    SCOPED_TRACE(testing::Message() << "d " << c.d << ", T " << c.T << ", K " << c.K << ", threads " << c.threads);
    set_threads(c.threads);
    const int Lc = c.K - 1;
    const auto yv = blocks_test::random_values(static_cast<size_t>(2 * c.d) * c.T, 41, 2.0f);
    const auto wv = blocks_test::random_values(static_cast<size_t>(c.K) * c.d, 42, 0.7f);
    const auto bv = blocks_test::random_values(static_cast<size_t>(c.d), 43, 0.5f);
    const auto sv = blocks_test::random_values(static_cast<size_t>(c.d), 44, 1.5f);
    const auto hv = blocks_test::random_values(static_cast<size_t>(c.d), 45, 0.5f);
    const auto cv = blocks_test::random_values(static_cast<size_t>(Lc) * c.d, 46, 2.0f);
    blocks_test::Graph g;
    ggml_tensor* y = g.input({2 * c.d, c.T}, yv);
    ggml_tensor* w = g.param({c.K, c.d}, wv);
    ggml_tensor* b = g.param({c.d}, bv);
    ggml_tensor* sc = g.param({c.d}, sv);
    ggml_tensor* sh = g.param({c.d}, hv);
    ggml_tensor* cache = g.param({Lc, c.d}, cv);
    ggml_tensor* out = c.in_place ? cache : g.param({Lc, c.d}, std::vector<float>(cv.size(), NAN));
    ggml_tensor* gated = transcribe::sigmoid_gate(g.ctx(), y, true);
    ggml_tensor* want = transcribe::depthwise_conv(g.ctx(), gated, w, b, sc, sh, Lc, 0, true, cache);
    if (want == nullptr) GTEST_SKIP() << "neither AVX-512 nor AVX2 on this CPU";
    // The gated frames and the step apart are computed first, over the cache as it was.
    ggml_set_output(gated);
    ggml_set_output(want);
    ggml_build_forward_expand(g.graph(), gated);
    ggml_build_forward_expand(g.graph(), want);
    ggml_tensor* got = transcribe::gated_depthwise_conv(g.ctx(), y, w, b, sc, sh, true, cache, out);
    ASSERT_NE(got, nullptr);
    g.run(got);
    EXPECT_EQ(blocks_test::Graph::read(got), blocks_test::Graph::read(want));
    // [Lc, d] with time fastest: the last Lc of the cache's frames and the gated ones.
    const auto gv = blocks_test::Graph::read(gated);  // [d, T]
    std::vector<float> last(static_cast<size_t>(Lc) * c.d);
    for (int ch = 0; ch < c.d; ++ch)
      for (int j = 0; j < Lc; ++j) {
        const int f = c.T + j;
        last[static_cast<size_t>(ch) * Lc + j] = f < Lc ? cv[static_cast<size_t>(ch) * Lc + f]
                                                        : gv[static_cast<size_t>(f - Lc) * c.d + ch];
      }
    EXPECT_EQ(blocks_test::Graph::read(out), last);
    if (!c.in_place) {
      EXPECT_EQ(blocks_test::Graph::read(cache), cv);
    }
  }
  set_threads(2);
}

TEST(DepthwiseConvShapes, RefusesWhatDoesNotFit) {
  blocks_test::Graph g;
  auto t = [&](ggml_type type, std::vector<int64_t> ne) {
    return ggml_new_tensor(g.ctx(), type, static_cast<int>(ne.size()), ne.data());
  };
  ggml_tensor* x = t(GGML_TYPE_F32, {32, 6});
  EXPECT_EQ(transcribe::depthwise_conv(g.ctx(), t(GGML_TYPE_F32, {24, 6}), t(GGML_TYPE_F32, {3, 24}), nullptr, nullptr,
                                       nullptr, 1, 1, true),
            nullptr);  // 24 channels
  EXPECT_EQ(transcribe::depthwise_conv(g.ctx(), x, t(GGML_TYPE_Q8_0, {32, 32}), nullptr, nullptr, nullptr, 1, 1, true),
            nullptr);  // quantised taps
  EXPECT_EQ(transcribe::depthwise_conv(g.ctx(), x, t(GGML_TYPE_F32, {3, 16}), nullptr, nullptr, nullptr, 1, 1, true),
            nullptr);  // taps for other channels
  EXPECT_EQ(transcribe::depthwise_conv(g.ctx(), x, t(GGML_TYPE_F32, {3, 32}), t(GGML_TYPE_F32, {16}), nullptr, nullptr, 1,
                                       1, true),
            nullptr);  // bias
  EXPECT_EQ(transcribe::depthwise_conv(g.ctx(), x, t(GGML_TYPE_F32, {9, 32}), nullptr, nullptr, nullptr, 0, 0, true),
            nullptr);  // longer than the padded input
  EXPECT_EQ(transcribe::depthwise_conv(g.ctx(), x, t(GGML_TYPE_F32, {3, 32}), nullptr, nullptr, nullptr, 2, 0, true,
                                       t(GGML_TYPE_F32, {2, 16})),
            nullptr);  // a cache of other channels
  EXPECT_EQ(transcribe::depthwise_conv(g.ctx(), t(GGML_TYPE_F32, {32, 6, 2}), t(GGML_TYPE_F32, {3, 32}), nullptr,
                                       nullptr, nullptr, 2, 0, true, t(GGML_TYPE_F32, {2, 32})),
            nullptr);  // one cache for two sequences
}

// The subsampling's depthwise step with its bias in its stores gives what ggml's depthwise step
// and ggml's add give as two, bit for bit, the taps and input laid out as the stack lays them
// (channels innermost): its 256 channels and fewer, odd and even sizes, padding on and off
// (and the causal stack's padding before it), strides of 2 and 1, a batch of two, several
// thread counts. Nine taps a sum, so a sum made with fused multiply-adds where ggml's are not
// (or the other way) differs in many results.
TEST(BiasedDepthwiseConv2d, IsTheDepthwiseStepThenTheBiasBitForBit) {
  const struct {
    int C, W, H, B, stride, pad, threads;
    bool causal;
  } cases[] = {
      {256, 64, 251, 1, 2, 1, 8, false}, {256, 32, 126, 1, 2, 1, 3, false}, {16, 7, 5, 2, 2, 1, 2, false},
      {48, 9, 12, 1, 2, 0, 1, true},     {32, 10, 11, 1, 1, 1, 5, false},   {64, 3, 3, 1, 2, 1, 8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "C " << c.C << ", " << c.W << " x " << c.H << ", B " << c.B << ", stride "
                                    << c.stride << ", pad " << c.pad << (c.causal ? ", causal" : "") << ", threads "
                                    << c.threads);
    set_threads(c.threads);
    const auto kv = blocks_test::random_values(static_cast<size_t>(9) * c.C, 71, 0.5f);
    const auto xv = blocks_test::random_values(static_cast<size_t>(c.C) * c.W * c.H * c.B, 72, 1.0f);
    const auto bv = blocks_test::random_values(static_cast<size_t>(c.C), 73, 0.5f);
    auto run = [&](bool fused) {
      blocks_test::Graph g;
      ggml_tensor* dw = g.param({3, 3, 1, c.C}, kv);
      ggml_tensor* b = g.param({c.C}, bv);
      ggml_tensor* t = g.input({c.C, c.W, c.H, c.B}, xv);  // [C, W, H, B], as the stack holds it
      if (c.causal) t = ggml_pad_ext(g.ctx(), t, 0, 0, 2, 1, 2, 1, 0, 0);
      ggml_tensor* k = ggml_permute(g.ctx(), ggml_cont(g.ctx(), ggml_permute(g.ctx(), dw, 2, 3, 1, 0)), 3, 2, 0, 1);
      ggml_tensor* src = ggml_permute(g.ctx(), t, 2, 0, 1, 3);
      ggml_tensor* y = nullptr;
      if (fused) {
        y = transcribe::biased_depthwise_conv2d(g.ctx(), k, src, b, c.stride, c.stride, c.pad, c.pad);
        EXPECT_TRUE(y != nullptr && y->op == GGML_OP_CUSTOM);
      } else {
        y = ggml_conv_2d_dw_direct(g.ctx(), k, src, c.stride, c.stride, c.pad, c.pad, 1, 1);
        y = ggml_add(g.ctx(), ggml_permute(g.ctx(), y, 1, 2, 0, 3), b);
      }
      if (y == nullptr) return std::vector<float>();
      g.run(y);
      return blocks_test::Graph::read(y);
    };
    const auto want = run(false), got = run(true);
    ASSERT_EQ(got.size(), want.size());
    size_t differ = 0;
    for (size_t i = 0; i < got.size(); ++i) differ += std::memcmp(&got[i], &want[i], sizeof(float)) != 0;
    EXPECT_EQ(differ, 0u);
  }
  set_threads(2);
  // Channels off the vectors, or no bias to take, stay with ggml's steps.
  blocks_test::Graph g;
  auto taps = [&](int C) {
    ggml_tensor* dw = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, 3, 3, 1, C);
    return ggml_permute(g.ctx(), ggml_cont(g.ctx(), ggml_permute(g.ctx(), dw, 2, 3, 1, 0)), 3, 2, 0, 1);
  };
  auto input = [&](int C) {
    return ggml_permute(g.ctx(), ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, C, 8, 8, 1), 2, 0, 1, 3);
  };
  auto bias = [&](int C) { return ggml_new_tensor_1d(g.ctx(), GGML_TYPE_F32, C); };
  EXPECT_EQ(transcribe::biased_depthwise_conv2d(g.ctx(), taps(24), input(24), bias(24), 2, 2, 1, 1), nullptr);
  EXPECT_EQ(transcribe::biased_depthwise_conv2d(g.ctx(), taps(32), input(32), bias(16), 2, 2, 1, 1), nullptr);
  EXPECT_EQ(transcribe::biased_depthwise_conv2d(g.ctx(), taps(32), input(32), nullptr, 2, 2, 1, 1), nullptr);
}

}  // namespace
