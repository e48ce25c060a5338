// SAN-M layers and the sinusoidal table against double-precision references.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/blocks/sanm.hpp"
#include "ggml_harness.hpp"
#include "reference.hpp"

namespace {

using namespace blocks_test;
using ref::Vec;
using transcribe::SanmLayerWeights;
using transcribe::SanmOptions;
namespace sanm = transcribe::sanm;

constexpr int D = 16, H = 2, DK = D / H, F = 24, K = 5;

struct Weights {
  SanmLayerWeights t;
  std::map<std::string, std::vector<float>> v;
  const std::vector<float>& operator[](const std::string& k) const { return v.at(k); }
};

Weights make(Graph& g, int d_in, unsigned seed) {
  Weights w;
  auto add = [&](const char* n, std::vector<int64_t> ne, float scale, float offset = 0) {
    std::size_t c = 1;
    for (auto e : ne) c *= std::size_t(e);
    auto vals = random_values(c, ++seed, scale);
    for (auto& x : vals) x += offset;
    return g.param(ne, vals, GGML_TYPE_F32, &w.v[n]);
  };
  w.t.norm1_w = add("n1w", {d_in}, 0.1f, 1);
  w.t.norm1_b = add("n1b", {d_in}, 0.1f);
  w.t.qkv_w = add("qkv", {d_in, 3 * D}, 0.3f);
  w.t.qkv_b = add("qkvb", {3 * D}, 0.1f);
  w.t.out_w = add("ow", {D, D}, 0.3f);
  w.t.out_b = add("ob", {D}, 0.1f);
  w.t.fsmn_w = add("fsmn", {K, 1, D}, 0.4f);
  w.t.norm2_w = add("n2w", {D}, 0.1f, 1);
  w.t.norm2_b = add("n2b", {D}, 0.1f);
  w.t.ff_w1 = add("f1", {D, F}, 0.3f);
  w.t.ff_b1 = add("f1b", {F}, 0.1f);
  w.t.ff_w2 = add("f2", {F, D}, 0.3f);
  w.t.ff_b2 = add("f2b", {D}, 0.1f);
  return w;
}

// One sequence: x [T][d_in]; fsmn_mask [T] or empty; score_mask [T_q][T_k] or empty.
Vec ref_attn(const Weights& w, const Vec& x, int T, int d_in, const std::vector<float>& fmask,
             const std::vector<float>& smask) {
  Vec y = ref::linear(x, T, d_in, 3 * D, w["qkv"], &w["qkvb"]);
  auto at = [&](int t, int part, int c) { return y[std::size_t(t) * 3 * D + part * D + c]; };
  Vec memory(std::size_t(T) * D);
  for (int t = 0; t < T; ++t)
    for (int c = 0; c < D; ++c) {
      double s = at(t, 2, c);
      for (int k = 0; k < K; ++k) {
        const int src = t + k - (K - 1) / 2;
        if (src < 0 || src >= T) continue;
        s += w["fsmn"][c * K + k] * at(src, 2, c) * (fmask.empty() ? 1.0 : fmask[src]);
      }
      memory[std::size_t(t) * D + c] = s;
    }
  Vec out(std::size_t(T) * D, 0.0);
  std::vector<double> row(T);
  for (int h = 0; h < H; ++h)
    for (int i = 0; i < T; ++i) {
      for (int j = 0; j < T; ++j) {
        double s = 0;
        for (int e = 0; e < DK; ++e) s += at(i, 0, h * DK + e) * at(j, 1, h * DK + e);
        if (!smask.empty()) s += smask[std::size_t(i) * T + j];
        row[j] = s / std::sqrt(double(DK));
      }
      ref::softmax(row.data(), T);
      for (int j = 0; j < T; ++j)
        for (int e = 0; e < DK; ++e) out[std::size_t(i) * D + h * DK + e] += row[j] * at(j, 2, h * DK + e);
    }
  return ref::add(ref::linear(out, T, D, D, w["ow"], &w["ob"]), memory);
}

Vec ref_ff(const Weights& w, const Vec& x, int T) {
  Vec h = ref::linear(x, T, D, F, w["f1"], &w["f1b"]);
  for (double& e : h) e = std::max(e, 0.0);
  return ref::linear(h, T, F, D, w["f2"], &w["f2b"]);
}

TEST(Sanm, EncoderLayersMatchReference) {
  const struct {
    const char* name;
    int B, d_in;
    bool first, flash, fsmn_mask, score_mask;
    double tol;
  } cases[] = {
      {"softmax, one sequence", 1, D, false, false, false, false, 1e-4},
      {"flash, one sequence", 1, D, false, true, false, false, 2e-3},
      {"flash, batch of two, FSMN mask", 2, D, false, true, true, false, 2e-3},
      {"score mask forces softmax", 2, D, false, true, false, true, 1e-4},
      {"first layer, wider input", 1, 24, true, false, true, false, 1e-4},
      {"first layer, batch of two", 2, 24, true, true, false, false, 2e-3},
  };
  const int T = 7;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g;
    Weights w = make(g, c.d_in, 10);
    SanmOptions o;
    o.n_heads = H;
    o.d_model = D;
    o.fsmn_kernel = K;
    o.use_flash_attn = c.flash;
    auto xv = random_values(std::size_t(c.d_in) * T * c.B, 3, 1.0f);
    std::vector<float> fm(std::size_t(T) * c.B, 1.0f), sm(std::size_t(T) * T * c.B, 0.0f);
    if (c.fsmn_mask) {
      fm[T - 1] = 0.0f;  // the last frame of the first sequence is padding
      fm[T - 2] = 0.0f;
      o.fsmn_mask = g.input({1, T, c.B}, fm);
    }
    if (c.score_mask) {
      for (int b = 0; b < c.B; ++b)
        for (int i = 0; i < T; ++i)
          for (int j = 0; j < T; ++j) sm[(std::size_t(b) * T + i) * T + j] = (j > i + 1) ? -INFINITY : 0.1f * (i - j);
      o.score_mask = g.input({T, T, 1, c.B}, sm);
    }
    ggml_tensor* x = g.input({c.d_in, T, c.B}, xv);
    ggml_tensor* out = c.first ? sanm::encoder_layer_first(g.ctx(), x, w.t, o) : sanm::encoder_layer(g.ctx(), x, w.t, o);
    g.run(out);
    Vec want;
    for (int b = 0; b < c.B; ++b) {
      Vec xb(xv.begin() + std::size_t(b) * T * c.d_in, xv.begin() + std::size_t(b + 1) * T * c.d_in);
      std::vector<float> fb, sb;
      if (c.fsmn_mask) fb.assign(fm.begin() + b * T, fm.begin() + (b + 1) * T);
      if (c.score_mask) sb.assign(sm.begin() + std::size_t(b) * T * T, sm.begin() + std::size_t(b + 1) * T * T);
      Vec h = ref::layer_norm(xb, T, c.d_in, &w["n1w"], &w["n1b"], 1e-12);
      Vec a = ref_attn(w, h, T, c.d_in, fb, sb);
      Vec x1 = c.first ? a : ref::add(xb, a);
      Vec o2 = ref::add(x1, ref_ff(w, ref::layer_norm(x1, T, D, &w["n2w"], &w["n2b"], 1e-12), T));
      want.insert(want.end(), o2.begin(), o2.end());
    }
    EXPECT_LT(max_abs_diff(Graph::read(out), want), c.tol);
  }
}

// The attention helper per head, with keys of any count (padded inside to whole groups of 16
// and masked) and head widths that take our own float product or ggml's.
TEST(ScaledAttention, EveryHeadMatchesTheReference) {
  const struct {
    int dk, H, T;
    bool score_mask;
  } cases[] = {{16, 3, 7, false}, {32, 2, 16, false}, {48, 4, 37, false}, {8, 2, 5, false}, {16, 2, 9, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "dk " << c.dk << ", heads " << c.H << ", keys " << c.T
                                    << (c.score_mask ? ", score mask" : ""));
    Graph g;
    const std::size_t n = std::size_t(c.dk) * c.T * c.H;
    auto qv = random_values(n, 21, 1.0f), kv = random_values(n, 22, 1.0f), vv = random_values(n, 23, 1.0f);
    std::vector<float> sm(std::size_t(c.T) * c.T, 0.0f);
    for (int i = 0; i < c.T; ++i)
      for (int j = 0; j < c.T; ++j) sm[std::size_t(i) * c.T + j] = j > i ? -INFINITY : 0.0f;
    const float scale = 1.0f / std::sqrt(float(c.dk));
    ggml_tensor* out = transcribe::scaled_attention(g.ctx(), g.input({c.dk, c.T, c.H, 1}, qv),
                                                    g.input({c.dk, c.T, c.H, 1}, kv), g.input({c.dk, c.T, c.H, 1}, vv),
                                                    scale, c.score_mask ? g.input({c.T, c.T, 1, 1}, sm) : nullptr);
    g.run(out);
    auto at = [&](const std::vector<float>& x, int h, int t, int e) { return double(x[(std::size_t(h) * c.T + t) * c.dk + e]); };
    Vec want(n, 0.0);  // [dk, H, T]
    std::vector<double> row(c.T);
    for (int h = 0; h < c.H; ++h)
      for (int i = 0; i < c.T; ++i) {
        for (int j = 0; j < c.T; ++j) {
          double s = 0;
          for (int e = 0; e < c.dk; ++e) s += at(qv, h, i, e) * at(kv, h, j, e);
          row[j] = s * scale + (c.score_mask ? sm[std::size_t(i) * c.T + j] : 0.0);
        }
        ref::softmax(row.data(), c.T);
        for (int j = 0; j < c.T; ++j)
          for (int e = 0; e < c.dk; ++e) want[(std::size_t(i) * c.H + h) * c.dk + e] += row[j] * at(vv, h, j, e);
      }
    EXPECT_LT(max_abs_diff(Graph::read(out), want), 1e-4);
  }
}

TEST(Sanm, FsmnMasksTheConvolutionButNotTheResidual) {
  Graph g;
  const int T = 4, d = 2, k = 3;
  // Kernel [1, 1, 1] per channel: output = (m[t-1] + m[t] + m[t+1]) + v[t].
  ggml_tensor* kernel = g.param({k, 1, d}, std::vector<float>(k * d, 1.0f));
  std::vector<float> v = {1, 10, 2, 20, 3, 30, 4, 40};  // [d, T]
  ggml_tensor* out = sanm::fsmn_block(g.ctx(), g.input({d, T, 1}, v), kernel, k,
                                      g.input({1, T, 1}, {1, 1, 0, 1}));
  g.run(out);
  // masked values: 1, 2, 0, 4 (channel 0)
  const std::vector<float> want0 = {1 + 2 + 1, 1 + 2 + 0 + 2, 2 + 0 + 4 + 3, 0 + 4 + 4};
  const auto r = Graph::read(out);
  for (int t = 0; t < T; ++t) {
    EXPECT_FLOAT_EQ(r[t * d], want0[t]);
    EXPECT_FLOAT_EQ(r[t * d + 1], want0[t] * 10);
  }
}

TEST(Sanm, SinusoidalTableStartsAtPositionOne) {
  std::vector<float> t = {9, 9, 9};
  transcribe::sinusoidal_position_table(t, 6, 2);
  ASSERT_EQ(t.size(), 12u);
  const double inv[3] = {1.0, 0.01, 0.0001};
  for (int k = 0; k < 2; ++k)
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(t[k * 6 + i], std::sin((k + 1) * inv[i]), 1e-6);
      EXPECT_NEAR(t[k * 6 + 3 + i], std::cos((k + 1) * inv[i]), 1e-6);
    }
  EXPECT_NEAR(t[0], 0.841471, 1e-6);
  transcribe::sinusoidal_position_table(t, 7, 3);  // odd width: the last entry of a row stays 0
  for (int k = 0; k < 3; ++k) EXPECT_EQ(t[k * 7 + 6], 0.0f);
  EXPECT_NEAR(t[7 + 1], std::sin(2 * std::exp(-9.210340371976184 / 2)), 1e-6);
  for (int d : {2, 3}) {
    transcribe::sinusoidal_position_table(t, d, 4);
    EXPECT_EQ(t, std::vector<float>(std::size_t(d) * 4, 0.0f));
  }
}

}  // namespace
