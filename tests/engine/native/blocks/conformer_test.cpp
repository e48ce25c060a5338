// Conformer blocks on the CPU backend against double-precision references written here:
// attention in square, rectangular, cached and windowed shapes, the convolution module in
// symmetric, causal and cached form, whole blocks with F32, F16 and Q8_0 weights, and the
// subsampling stack.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "engine/native/blocks/conformer.hpp"
#include "engine/native/blocks/q8_0_product.hpp"
#include "engine/native/support/engine_log.hpp"
#include "ggml_harness.hpp"
#include "reference.hpp"

namespace {

using namespace blocks_test;
using ref::Vec;
using transcribe::ConformerLayerWeights;
using transcribe::ConformerOptions;
namespace conformer = transcribe::conformer;

constexpr int D = 32, H = 4, DK = D / H, F = 64, K = 5;

// One block's weights: the tensors and the values they hold.
struct Weights {
  ConformerLayerWeights t;
  std::map<std::string, std::vector<float>> v;
  const std::vector<float>* p(const std::string& k) const {
    auto it = v.find(k);
    return it == v.end() ? nullptr : &it->second;
  }
  const std::vector<float>& operator[](const std::string& k) const { return v.at(k); }
};

Weights make_weights(Graph& g, ggml_type mat, ggml_type pw, unsigned seed) {
  Weights w;
  unsigned s = seed;
  auto add = [&](const char* name, std::vector<int64_t> ne, float scale, float offset = 0.0f,
                 ggml_type type = GGML_TYPE_F32) {
    std::size_t n = 1;
    for (auto e : ne) n *= static_cast<std::size_t>(e);
    auto vals = random_values(n, ++s, scale);
    for (auto& x : vals) x += offset;
    std::vector<float> held;
    ggml_tensor* t = g.param(ne, vals, type, &held);
    w.v[name] = held;
    return t;
  };
  const float ws = 0.25f;
  auto& t = w.t;
  t.ff1_norm_w = add("ff1_norm_w", {D}, 0.1f, 1.0f);
  t.ff1_norm_b = add("ff1_norm_b", {D}, 0.1f);
  t.ff1_w1 = add("ff1_w1", {D, F}, ws, 0, mat);
  t.ff1_b1 = add("ff1_b1", {F}, 0.1f);
  t.ff1_w2 = add("ff1_w2", {F, D}, ws, 0, mat);
  t.ff1_b2 = add("ff1_b2", {D}, 0.1f);
  t.attn_norm_w = add("attn_norm_w", {D}, 0.1f, 1.0f);
  t.attn_norm_b = add("attn_norm_b", {D}, 0.1f);
  t.q_w = add("q_w", {D, D}, ws, 0, mat);
  t.q_b = add("q_b", {D}, 0.1f);
  t.k_w = add("k_w", {D, D}, ws, 0, mat);
  t.k_b = add("k_b", {D}, 0.1f);
  t.v_w = add("v_w", {D, D}, ws, 0, mat);
  t.v_b = add("v_b", {D}, 0.1f);
  t.out_w = add("out_w", {D, D}, ws, 0, mat);
  t.out_b = add("out_b", {D}, 0.1f);
  t.pos_w = add("pos_w", {D, D}, ws, 0, mat);
  t.pos_bias_u = add("pos_bias_u", {DK, H}, 0.2f);
  t.pos_bias_v = add("pos_bias_v", {DK, H}, 0.2f);
  t.conv_norm_w = add("conv_norm_w", {D}, 0.1f, 1.0f);
  t.conv_norm_b = add("conv_norm_b", {D}, 0.1f);
  // Quantised pointwise kernels are held as matrices, as the loaders make them.
  const bool pw_matrix = ggml_is_quantized(pw);
  auto pw_shape = [&](int64_t out) {
    return pw_matrix ? std::vector<int64_t>{D, out} : std::vector<int64_t>{1, D, out};
  };
  t.conv_pw1_w = add("conv_pw1_w", pw_shape(2 * D), ws, 0, pw);
  t.conv_pw1_b = add("conv_pw1_b", {2 * D}, 0.1f);
  t.conv_dw_w = add("conv_dw_w", {K, 1, D}, 0.4f);
  t.conv_dw_b = add("conv_dw_b", {D}, 0.1f);
  t.conv_pw2_w = add("conv_pw2_w", pw_shape(D), ws, 0, pw);
  t.conv_pw2_b = add("conv_pw2_b", {D}, 0.1f);
  t.conv_bn_scale = add("conv_bn_scale", {D}, 0.2f, 1.0f);
  t.conv_bn_shift = add("conv_bn_shift", {D}, 0.1f);
  t.conv_ln_w = add("conv_ln_w", {D}, 0.1f, 1.0f);
  t.conv_ln_b = add("conv_ln_b", {D}, 0.1f);
  t.ff2_norm_w = add("ff2_norm_w", {D}, 0.1f, 1.0f);
  t.ff2_norm_b = add("ff2_norm_b", {D}, 0.1f);
  t.ff2_w1 = add("ff2_w1", {D, F}, ws, 0, mat);
  t.ff2_b1 = add("ff2_b1", {F}, 0.1f);
  t.ff2_w2 = add("ff2_w2", {F, D}, ws, 0, mat);
  t.ff2_b2 = add("ff2_b2", {D}, 0.1f);
  t.final_norm_w = add("final_norm_w", {D}, 0.1f, 1.0f);
  t.final_norm_b = add("final_norm_b", {D}, 0.1f);
  return w;
}

// ---- reference -------------------------------------------------------------------------

Vec ref_ff(const Weights& w, const Vec& x, int T, const std::string& p) {
  Vec h = ref::layer_norm(x, T, D, w.p(p + "_norm_w"), w.p(p + "_norm_b"), 1e-5);
  h = ref::linear(h, T, D, F, w[p + "_w1"], w.p(p + "_b1"));
  for (double& e : h) e = ref::silu(e);
  h = ref::linear(h, T, F, D, w[p + "_w2"], w.p(p + "_b2"));
  Vec y = x;
  for (std::size_t i = 0; i < y.size(); ++i) y[i] += 0.5 * h[i];
  return y;
}

struct Window {
  int left = -1, right = -1;
};

// q_src [Tq][D]; k, v already projected [Tkv][D]; pos [L][D] unprojected.
Vec ref_attention(const Weights& w, const Vec& q_src, int Tq, const Vec& k, const Vec& v, int Tkv,
                  const Vec& pos, int L, Window win, const Vec* mask = nullptr) {
  Vec q = ref::linear(q_src, Tq, D, D, w["q_w"], w.p("q_b"));
  Vec p = ref::linear(pos, L, D, D, w["pos_w"]);
  const auto& u = w["pos_bias_u"];
  const auto& bv = w["pos_bias_v"];
  const bool windowed = win.left >= 0 && win.right >= 0;
  Vec out(std::size_t(Tq) * D, 0.0);
  std::vector<double> row(Tkv);
  for (int h = 0; h < H; ++h)
    for (int i = 0; i < Tq; ++i) {
      for (int j = 0; j < Tkv; ++j) {
        const int r = windowed ? win.left - (i - j) : Tq - 1 - i + j;
        double ac = 0, bd = 0;
        for (int e = 0; e < DK; ++e) {
          const double qe = q[std::size_t(i) * D + h * DK + e];
          ac += (qe + u[h * DK + e]) * k[std::size_t(j) * D + h * DK + e];
          if (r >= 0 && r < L) bd += (qe + bv[h * DK + e]) * p[std::size_t(r) * D + h * DK + e];
        }
        if (r < 0 || r >= L) bd = -INFINITY;
        row[j] = (ac + bd) / std::sqrt(double(DK));
        if (mask != nullptr) row[j] += (*mask)[std::size_t(i) * Tkv + j] / std::sqrt(double(DK));
      }
      ref::softmax(row.data(), Tkv);
      for (int j = 0; j < Tkv; ++j)
        for (int e = 0; e < DK; ++e)
          out[std::size_t(i) * D + h * DK + e] += row[j] * v[std::size_t(j) * D + h * DK + e];
    }
  return ref::linear(out, Tq, D, D, w["out_w"], w.p("out_b"));
}

struct ConvRef {
  int left = -1, right = -1;
  bool layer_norm = false;
  const Vec* cache = nullptr;  // [Lc][D]
  Vec cache_out;
};

Vec ref_conv(const Weights& w, const Vec& x, int T, ConvRef& c) {
  Vec y = ref::linear(x, T, D, 2 * D, w["conv_pw1_w"], w.p("conv_pw1_b"));
  Vec g(std::size_t(T) * D);
  for (int t = 0; t < T; ++t)
    for (int ch = 0; ch < D; ++ch)
      g[std::size_t(t) * D + ch] = y[std::size_t(t) * 2 * D + ch] * ref::sigmoid(y[std::size_t(t) * 2 * D + D + ch]);
  int left = c.left, right = c.right;
  if (left < 0 || right < 0) left = right = (K - 1) / 2;
  Vec gp;
  if (left != right && c.cache != nullptr) {
    gp = *c.cache;
    gp.insert(gp.end(), g.begin(), g.end());
    const int rows = int(gp.size()) / D;
    c.cache_out.assign(gp.begin() + std::size_t(rows - left) * D, gp.end());
  } else {
    gp.assign(std::size_t(left) * D, 0.0);
    gp.insert(gp.end(), g.begin(), g.end());
  }
  gp.insert(gp.end(), std::size_t(right) * D, 0.0);
  const int rows = int(gp.size()) / D, T_out = rows - K + 1;
  Vec z(std::size_t(T_out) * D);
  for (int t = 0; t < T_out; ++t)
    for (int ch = 0; ch < D; ++ch) {
      double s = w["conv_dw_b"][ch];
      for (int k = 0; k < K; ++k) s += w["conv_dw_w"][ch * K + k] * gp[std::size_t(t + k) * D + ch];
      z[std::size_t(t) * D + ch] = s;
    }
  if (c.layer_norm) {
    z = ref::layer_norm(z, T_out, D, w.p("conv_ln_w"), w.p("conv_ln_b"), 1e-5);
  } else {
    for (int t = 0; t < T_out; ++t)
      for (int ch = 0; ch < D; ++ch)
        z[std::size_t(t) * D + ch] = z[std::size_t(t) * D + ch] * w["conv_bn_scale"][ch] + w["conv_bn_shift"][ch];
  }
  for (double& e : z) e = ref::silu(e);
  return ref::linear(z, T_out, D, D, w["conv_pw2_w"], w.p("conv_pw2_b"));
}

// ggml [D, T] activations are already time-major rows of D.
std::vector<float> sequence(int T, unsigned seed) { return random_values(std::size_t(T) * D, seed, 1.0f); }

// -1: not given.
std::optional<int32_t> frames(int n) { return n >= 0 ? std::optional<int32_t>(n) : std::nullopt; }

ConformerOptions base_options() {
  ConformerOptions o;
  o.d_model = D;
  o.n_heads = H;
  o.conv_kernel = K;
  return o;
}

// ---- attention ---------------------------------------------------------------------------

struct AttnCase {
  const char* name;
  int T_q, T_kv;
  enum Kind { square, rectangular, cached } kind;
  bool flash;
  Window window;
  int L;  // 0: T_q + T_kv - 1
  enum Extra { none, mask, bias } extra = none;
  double tolerance = 0;  // 0: float rounding (F16 mask under flash attention)
  int max_bands = 4;
};

TEST(ConformerAttention, MatchesReferenceInEveryShape) {
  const AttnCase cases[] = {
      {"square", 6, 6, AttnCase::square, false, {}, 0},
      {"square flash", 6, 6, AttnCase::square, true, {}, 0},
      {"rectangular from separate queries", 3, 7, AttnCase::rectangular, false, {}, 0},
      {"cached keys and values", 4, 9, AttnCase::cached, false, {}, 0},
      {"cached keys and values, flash requested", 4, 9, AttnCase::cached, true, {}, 0},
      {"window of two back, narrow table", 5, 5, AttnCase::square, false, {2, 0}, 3},
      {"window one back one ahead, flash", 6, 6, AttnCase::square, true, {1, 1}, 3},
      {"window wider than the sequence", 3, 3, AttnCase::square, false, {4, 4}, 9},
      {"explicit mask", 5, 5, AttnCase::square, false, {}, 0, AttnCase::mask},
      {"padding bias, flash", 5, 5, AttnCase::square, true, {}, 0, AttnCase::bias},
      {"padding bias on cached keys", 3, 8, AttnCase::cached, false, {}, 0, AttnCase::bias},
      // Long enough for the position product to be split into bands of queries.
      {"long square, flash", 11, 11, AttnCase::square, true, {}, 0},
      {"long square with explicit mask", 10, 10, AttnCase::square, false, {}, 0, AttnCase::mask},
      {"long square with padding bias, flash", 9, 9, AttnCase::square, true, {}, 0, AttnCase::bias},
      // Long enough for flash attention to run per band of the position product; the F16
      // mask rounds scores that grow with the sequence's values.
      {"very long square with padding bias, flash", 1100, 1100, AttnCase::square, true, {}, 0, AttnCase::bias, 1e-2},
      // Without a mask the queries carry the scale into the position scores.
      {"very long square, flash", 1100, 1100, AttnCase::square, true, {}, 0, AttnCase::none, 1e-2},
      {"very long square, flash, five bands, the last shorter", 1101, 1101, AttnCase::square, true, {}, 0,
       AttnCase::none, 1e-2, 8},
      {"long queries on cached keys with padding bias", 8, 13, AttnCase::cached, false, {}, 0, AttnCase::bias},
  };
  for (const AttnCase& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g;
    Weights w = make_weights(g, GGML_TYPE_F32, GGML_TYPE_F32, 100);
    const int L = c.L > 0 ? c.L : c.T_q + c.T_kv - 1;
    auto xv = sequence(c.kind == AttnCase::rectangular ? c.T_kv : c.T_q, 1);
    auto qv = sequence(c.T_q, 2);
    auto pv = random_values(std::size_t(L) * D, 3, 1.0f);
    auto kv = sequence(c.T_kv, 4), vv = sequence(c.T_kv, 5);
    ConformerOptions o = base_options();
    o.use_flash_attn = c.flash;
    o.max_score_bands = c.max_bands;
    o.att_context_left = frames(c.window.left);
    o.att_context_right = frames(c.window.right);
    ggml_tensor* pos = g.input({D, L}, pv);
    ggml_tensor* out = nullptr;
    Vec want;
    // Extra scores [T_kv, T_q]: the last key is padding (bias) or a band is hidden (mask).
    std::vector<float> extra(std::size_t(c.T_kv) * c.T_q, 0.0f);
    for (int i = 0; i < c.T_q; ++i)
      for (int j = 0; j < c.T_kv; ++j) {
        float& e = extra[std::size_t(i) * c.T_kv + j];
        if (c.extra == AttnCase::bias) e = j == c.T_kv - 1 ? -INFINITY : 0.0f;
        if (c.extra == AttnCase::mask) e = (j > i + 1) ? -INFINITY : 0.3f * (i - j);
      }
    if (c.extra == AttnCase::mask) {
      o.attn_mask = g.input({c.T_kv, c.T_q, 1, 1}, extra);
    } else if (c.extra == AttnCase::bias) {
      o.attn_bias = g.input({c.T_kv, c.T_q, 1, 1}, extra);
    }
    const Vec extra_d = ref::to_d(extra);
    const Vec* extra_p = c.extra == AttnCase::none ? nullptr : &extra_d;
    if (c.kind == AttnCase::square) {
      ggml_tensor* x = g.input({D, c.T_q, 1}, xv);
      out = conformer::rel_pos_mhsa(g.ctx(), x, pos, w.t, o, nullptr, nullptr, nullptr);
      Vec x_d = ref::to_d(xv);
      want = ref_attention(w, x_d, c.T_q, ref::linear(x_d, c.T_q, D, D, w["k_w"], w.p("k_b")),
                           ref::linear(x_d, c.T_q, D, D, w["v_w"], w.p("v_b")), c.T_q,
                           ref::to_d(pv), L, c.window, extra_p);
    } else if (c.kind == AttnCase::rectangular) {
      ggml_tensor* x = g.input({D, c.T_kv, 1}, xv);
      ggml_tensor* q = g.input({D, c.T_q, 1}, qv);
      out = conformer::rel_pos_mhsa(g.ctx(), x, pos, w.t, o, q, nullptr, nullptr);
      Vec x_d = ref::to_d(xv);
      want = ref_attention(w, ref::to_d(qv), c.T_q, ref::linear(x_d, c.T_kv, D, D, w["k_w"], w.p("k_b")),
                           ref::linear(x_d, c.T_kv, D, D, w["v_w"], w.p("v_b")), c.T_kv,
                           ref::to_d(pv), L, c.window);
    } else {
      ggml_tensor* x = g.input({D, c.T_q, 1}, qv);
      ggml_tensor* k = g.input({D, c.T_kv}, kv);
      ggml_tensor* v = g.input({D, c.T_kv}, vv);
      out = conformer::rel_pos_mhsa(g.ctx(), x, pos, w.t, o, nullptr, k, v);
      want = ref_attention(w, ref::to_d(qv), c.T_q, ref::to_d(kv), ref::to_d(vv), c.T_kv,
                           ref::to_d(pv), L, c.window, extra_p);
    }
    ASSERT_NE(out, nullptr);
    g.run(out);
    // F32 weights: differences are float rounding (F16 mask under flash attention).
    EXPECT_LT(max_abs_diff(Graph::read(out), want), c.tolerance > 0 ? c.tolerance : c.flash ? 2e-3 : 1e-4);
  }
}

TEST(ConformerAttention, WindowKeepsFramesToThemselvesAndTwoBefore) {
  // Changing frame j may move only the outputs of frames j .. j + 2.
  const int T = 5;
  auto xv = sequence(T, 7);
  auto pv = random_values(3 * D, 8, 1.0f);
  auto run = [&](const std::vector<float>& x) {
    Graph g;
    Weights w = make_weights(g, GGML_TYPE_F32, GGML_TYPE_F32, 100);
    ConformerOptions o = base_options();
    o.att_context_left = 2;
    o.att_context_right = 0;
    ggml_tensor* out = conformer::rel_pos_mhsa(g.ctx(), g.input({D, T, 1}, x), g.input({D, 3}, pv),
                                               w.t, o, nullptr, nullptr, nullptr);
    g.run(out);
    return Graph::read(out);
  };
  const auto base = run(xv);
  for (int j = 0; j < T; ++j) {
    auto moved = xv;
    for (int c = 0; c < D; ++c) moved[j * D + c] += 1.0f;
    const auto out = run(moved);
    for (int i = 0; i < T; ++i) {
      double diff = 0;
      for (int c = 0; c < D; ++c) diff = std::max(diff, double(std::abs(out[i * D + c] - base[i * D + c])));
      if (i >= j && i <= j + 2) EXPECT_GT(diff, 1e-4) << "frame " << i << " change " << j;
      else EXPECT_EQ(diff, 0.0) << "frame " << i << " change " << j;
    }
  }
}

TEST(ConformerAttention, RectangularWithWrongPositionCountIsRefused) {
  Graph g;
  Weights w = make_weights(g, GGML_TYPE_F32, GGML_TYPE_F32, 100);
  ConformerOptions o = base_options();
  ggml_tensor* x = g.input({D, 7, 1}, sequence(7, 1));
  ggml_tensor* q = g.input({D, 3, 1}, sequence(3, 2));
  ggml_tensor* pos = g.input({D, 8}, random_values(8 * D, 3));  // needs 9
  testing::internal::CaptureStderr();
  EXPECT_EQ(conformer::rel_pos_mhsa(g.ctx(), x, pos, w.t, o, q, nullptr, nullptr), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "rectangular pos_emb length 8 != T_q + T_kv - 1 = 9"),
            std::string::npos);
}

TEST(ConformerAttention, RelShiftMovesRowsByTheirOffset) {
  // scores [n = 5, a = 3]: row i is shifted left by a - 1 - i, filled from the next row.
  Graph g;
  std::vector<float> s(15);
  for (int i = 0; i < 15; ++i) s[i] = float(i + 1);
  ggml_tensor* in = g.input({5, 3, 1, 1}, s);
  ggml_tensor* out = conformer::rel_shift(g.ctx(), in);
  g.run(out);
  const auto r = Graph::read(out);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(r[i * 5 + j], s[i * 5 + (3 - 1 - i) + j]) << i << "," << j;
}

// ---- convolution module and blocks ----------------------------------------------------------

struct BlockCase {
  const char* name;
  int B;
  bool direct_pw, direct_dw, conv_ln, flash;
  int pad_left, pad_right;
  ggml_type mat, pw;
  double tol;
  // Weights loaded before the graph is built, as the engine does: Q8_0 products then take
  // the CPU's own kernels.
  bool loaded = false;
};

Vec ref_block_full(const Weights& w, const Vec& x, int T, const Vec& pos, ConvRef conv,
                   const Vec* attn_cache, int a, const Vec* k_cache, const Vec* v_cache,
                   Vec* attn_cache_out, Vec* k_out, Vec* v_out, Vec* conv_out) {
  Vec x1 = ref_ff(w, x, T, "ff1");
  Vec h = ref::layer_norm(x1, T, D, w.p("attn_norm_w"), w.p("attn_norm_b"), 1e-5);
  Vec att;
  if (attn_cache != nullptr && k_cache != nullptr) {
    Vec k = *k_cache, v = *v_cache;
    Vec kn = ref::linear(h, T, D, D, w["k_w"], w.p("k_b")), vn = ref::linear(h, T, D, D, w["v_w"], w.p("v_b"));
    k.insert(k.end(), kn.begin(), kn.end());
    v.insert(v.end(), vn.begin(), vn.end());
    k_out->assign(k.end() - std::ptrdiff_t(a) * D, k.end());
    v_out->assign(v.end() - std::ptrdiff_t(a) * D, v.end());
    att = ref_attention(w, h, T, k, v, a + T, pos, 2 * T + a - 1, {});
  } else if (attn_cache != nullptr) {
    Vec kv = *attn_cache;
    kv.insert(kv.end(), h.begin(), h.end());
    attn_cache_out->assign(kv.end() - std::ptrdiff_t(a) * D, kv.end());
    att = ref_attention(w, h, T, ref::linear(kv, a + T, D, D, w["k_w"], w.p("k_b")),
                        ref::linear(kv, a + T, D, D, w["v_w"], w.p("v_b")), a + T, pos,
                        2 * T + a - 1, {});
  } else {
    att = ref_attention(w, h, T, ref::linear(h, T, D, D, w["k_w"], w.p("k_b")),
                        ref::linear(h, T, D, D, w["v_w"], w.p("v_b")), T, pos, 2 * T - 1, {});
  }
  Vec x2 = ref::add(x1, att);
  Vec x3 = ref::add(x2, ref_conv(w, ref::layer_norm(x2, T, D, w.p("conv_norm_w"), w.p("conv_norm_b"), 1e-5), T, conv));
  if (conv_out != nullptr) *conv_out = conv.cache_out;
  Vec x4 = ref_ff(w, x3, T, "ff2");
  return ref::layer_norm(x4, T, D, w.p("final_norm_w"), w.p("final_norm_b"), 1e-5);
}

TEST(ConformerBlock, MatchesReferenceAcrossPathsAndWeightTypes) {
  // F16 and Q8_0 products also round the activations (to F16 and to 8-bit blocks).
  const BlockCase cases[] = {
      {"im2col convolutions, batch norm", 1, false, false, false, false, -1, -1, GGML_TYPE_F32, GGML_TYPE_F32, 1e-4},
      {"direct convolutions, layer norm", 1, true, true, true, false, -1, -1, GGML_TYPE_F32, GGML_TYPE_F32, 1e-4},
      {"direct convolutions, batch of two", 2, true, true, false, false, -1, -1, GGML_TYPE_F32, GGML_TYPE_F32, 1e-4},
      {"depthwise over a batch of two", 2, true, false, false, false, -1, -1, GGML_TYPE_F32, GGML_TYPE_F32, 1e-4},
      {"causal convolution without cache", 1, false, false, false, false, K - 1, 0, GGML_TYPE_F32, GGML_TYPE_F32, 1e-4},
      {"causal direct convolution", 2, true, true, true, false, K - 1, 0, GGML_TYPE_F32, GGML_TYPE_F32, 1e-4},
      {"flash attention", 1, true, true, false, true, -1, -1, GGML_TYPE_F32, GGML_TYPE_F32, 2e-3},
      {"F16 weights, flash with F16 keys", 1, true, true, false, true, -1, -1, GGML_TYPE_F16, GGML_TYPE_F16, 2e-2},
      {"F16 weights, im2col convolutions", 1, false, false, false, false, -1, -1, GGML_TYPE_F16, GGML_TYPE_F16, 2e-2},
      {"Q8_0 weights, F16 pointwise kernels", 1, true, true, false, false, -1, -1, GGML_TYPE_Q8_0, GGML_TYPE_F16, 8e-2},
      {"Q8_0 weights loaded first", 2, true, true, false, true, -1, -1, GGML_TYPE_Q8_0, GGML_TYPE_Q8_0, 8e-2, true},
      {"Q8_0 weights loaded first, causal", 1, true, true, true, false, K - 1, 0, GGML_TYPE_Q8_0, GGML_TYPE_Q8_0, 8e-2,
       true},
      {"F32 weights loaded first, layer norm", 2, true, true, true, false, -1, -1, GGML_TYPE_F32, GGML_TYPE_F32, 1e-4,
       true},
      {"F32 weights loaded first, batch norm", 1, true, true, false, false, -1, -1, GGML_TYPE_F32, GGML_TYPE_F32, 1e-4,
       true},
  };
  const int T = 7;
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g;
    Weights w = make_weights(g, c.mat, c.pw, 200);
    ConformerOptions o = base_options();
    o.direct_pointwise = c.direct_pw;
    o.direct_depthwise = c.direct_dw;
    o.conv_norm = c.conv_ln ? transcribe::ConvNorm::layer_norm : transcribe::ConvNorm::batch_norm;
    o.use_flash_attn = c.flash;
    o.flash_kv = transcribe::FlashKv::auto_f16;
    o.conv_pad_left = frames(c.pad_left);
    o.conv_pad_right = frames(c.pad_right);
    auto xv = random_values(std::size_t(D) * T * c.B, 11, 1.0f);
    auto pv = random_values(std::size_t(2 * T - 1) * D, 12, 1.0f);
    if (c.loaded) g.upload_params();
    ggml_tensor* out = conformer::block(g.ctx(), g.input({D, T, c.B}, xv), g.input({D, 2 * T - 1}, pv),
                                        w.t, o, nullptr);
    ASSERT_NE(out, nullptr);
    g.run(out);
    if (c.loaded && transcribe::q8_0_product_available()) {
      int custom = 0, depthwise = 0;
      for (int i = 0; i < ggml_graph_n_nodes(g.graph()); ++i) {
        custom += ggml_graph_node(g.graph(), i)->op == GGML_OP_CUSTOM;
        depthwise += ggml_graph_node(g.graph(), i)->op == GGML_OP_CONV_2D_DW;
      }
      EXPECT_GT(custom, 0);
      // Loaded float taps take the CPU's own depthwise step, with either norm after it.
      EXPECT_EQ(depthwise, 0);
    }
    const auto got = Graph::read(out);
    Vec want;
    for (int b = 0; b < c.B; ++b) {
      Vec xb(xv.begin() + std::size_t(b) * T * D, xv.begin() + std::size_t(b + 1) * T * D);
      ConvRef conv{c.pad_left, c.pad_right, c.conv_ln, nullptr, {}};
      Vec ob = ref_block_full(w, xb, T, ref::to_d(pv), conv, nullptr, 0, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr);
      want.insert(want.end(), ob.begin(), ob.end());
    }
    EXPECT_LT(max_abs_diff(got, want), c.tol);
  }
}

struct CacheCase {
  const char* name;
  int T, a;
  bool kv_mode;
  bool flash;
  bool direct = false;  // direct convolutions: the depthwise step reads its cache in place
};

TEST(ConformerBlock, StreamingCachesMatchReferenceAndCarryTheRightFrames) {
  const CacheCase cases[] = {
      {"input cache, chunk longer than cache", 7, 3, false, false},
      {"input cache, cache longer than chunk", 4, 9, false, false},
      {"key/value cache, chunk longer than cache", 7, 3, true, false},
      {"key/value cache, cache longer than chunk", 4, 9, true, true},
      {"direct convolutions, chunk longer than the convolution's cache", 7, 3, true, false, true},
      {"direct convolutions, chunk shorter than the convolution's cache", 2, 9, true, true, true},
  };
  const int Lc = K - 1;
  for (const CacheCase& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g;
    Weights w = make_weights(g, GGML_TYPE_F32, GGML_TYPE_F32, 300);
    ConformerOptions o = base_options();
    o.conv_pad_left = Lc;
    o.conv_pad_right = 0;
    o.use_flash_attn = c.flash;
    o.direct_pointwise = o.direct_depthwise = c.direct;
    o.graph = g.graph();
    auto xv = sequence(c.T, 21);
    const int L = 2 * c.T + c.a - 1;
    auto pv = random_values(std::size_t(L) * D, 22, 1.0f);
    auto acv = sequence(c.a, 23), kcv = sequence(c.a, 24), vcv = sequence(c.a, 25);
    auto ccv = random_values(std::size_t(Lc) * D, 26, 0.5f);  // ggml [Lc, D]: time fastest
    o.attn_cache_in = g.param({D, c.a}, acv);
    o.attn_cache_out = g.param({D, c.a}, std::vector<float>(std::size_t(D) * c.a, 0.0f));
    o.conv_cache_in = g.param({Lc, D}, ccv);
    o.conv_cache_out = g.param({Lc, D}, std::vector<float>(std::size_t(D) * Lc, 0.0f));
    if (c.kv_mode) {
      o.k_cache_in = g.param({D, c.a}, kcv);
      o.v_cache_in = g.param({D, c.a}, vcv);
      o.k_cache_out = g.param({D, c.a}, std::vector<float>(std::size_t(D) * c.a, 0.0f));
      o.v_cache_out = g.param({D, c.a}, std::vector<float>(std::size_t(D) * c.a, 0.0f));
    }
    if (c.direct) g.upload_params();  // our own steps take only weights held on the CPU
    ggml_tensor* out = conformer::block(g.ctx(), g.input({D, c.T, 1}, xv), g.input({D, L}, pv), w.t, o, nullptr);
    ASSERT_NE(out, nullptr);
    g.run(out);
    if (c.direct && __builtin_cpu_supports("avx512f")) {
      // The depthwise step is our own, over the cache as it is, and updates that cache itself:
      // ggml's step is gone, and only the keys and values join their caches.
      int joins = 0;
      for (int i = 0; i < ggml_graph_n_nodes(g.graph()); ++i) {
        const ggml_op op = ggml_graph_node(g.graph(), i)->op;
        EXPECT_NE(op, GGML_OP_CONV_2D_DW);
        joins += op == GGML_OP_CONCAT;
      }
      EXPECT_EQ(joins, 2);
    }

    Vec conv_cache_rows = ref::from_time_fastest(ccv, Lc, D);
    ConvRef conv{Lc, 0, false, &conv_cache_rows, {}};
    Vec ac_out, k_out, v_out, cc_out;
    Vec acd = ref::to_d(acv), kcd = ref::to_d(kcv), vcd = ref::to_d(vcv);
    Vec want = ref_block_full(w, ref::to_d(xv), c.T, ref::to_d(pv), conv, &acd, c.a,
                              c.kv_mode ? &kcd : nullptr, c.kv_mode ? &vcd : nullptr, &ac_out,
                              &k_out, &v_out, &cc_out);
    EXPECT_LT(max_abs_diff(Graph::read(out), want), 1e-4);
    // The conv cache tensor is [Lc, D], time fastest.
    const auto cc = Graph::read(o.conv_cache_out);
    Vec cc_rows = ref::from_time_fastest(cc, Lc, D);
    EXPECT_LT(max_abs_diff(std::vector<float>(cc_rows.begin(), cc_rows.end()), cc_out), 1e-5);
    if (c.kv_mode) {
      EXPECT_LT(max_abs_diff(Graph::read(o.k_cache_out), k_out), 1e-4);
      EXPECT_LT(max_abs_diff(Graph::read(o.v_cache_out), v_out), 1e-4);
    } else {
      EXPECT_LT(max_abs_diff(Graph::read(o.attn_cache_out), ac_out), 1e-4);
    }
  }
}

TEST(ConformerBlock, DebugHookSeesEveryStage) {
  Graph g;
  Weights w = make_weights(g, GGML_TYPE_F32, GGML_TYPE_F32, 1);
  std::vector<std::string> stages;
  transcribe::ConformerDebugHook hook;
  hook.user = &stages;
  hook.callback = [](void* user, const char* stage, ggml_tensor*) {
    static_cast<std::vector<std::string>*>(user)->push_back(stage);
  };
  ConformerOptions o = base_options();
  ASSERT_NE(conformer::block(g.ctx(), g.input({D, 3, 1}, sequence(3, 1)),
                             g.input({D, 5}, random_values(5 * D, 2)), w.t, o, &hook),
            nullptr);
  EXPECT_EQ(stages, (std::vector<std::string>{"after_ff1", "after_attn", "after_conv", "after_ff2", "out"}));
}

// ---- pre-encode -------------------------------------------------------------------------

constexpr int C = 4, NM = 16, DO = 8;

// image [c][h][w]
struct Image {
  int c, h, w;
  Vec v;
  double& at(int ci, int hi, int wi) { return v[(std::size_t(ci) * h + hi) * w + wi]; }
  double get(int ci, int hi, int wi) const {
    if (hi < 0 || hi >= h || wi < 0 || wi >= w) return 0.0;
    return v[(std::size_t(ci) * h + hi) * w + wi];
  }
};

Image pad_causal(const Image& x) {
  Image y{x.c, x.h + 3, x.w + 3, Vec(std::size_t(x.c) * (x.h + 3) * (x.w + 3), 0.0)};
  for (int c = 0; c < x.c; ++c)
    for (int h = 0; h < x.h; ++h)
      for (int w = 0; w < x.w; ++w) y.at(c, h + 2, w + 2) = x.get(c, h, w);
  return y;
}

// 3x3 stride-2 convolution; depthwise when `dw`, else from one input channel to C.
Image conv3(const Image& x, const std::vector<float>& k, const std::vector<float>& b, int pad, bool dw) {
  const int oh = (x.h + 2 * pad - 3) / 2 + 1, ow = (x.w + 2 * pad - 3) / 2 + 1;
  Image y{C, oh, ow, Vec(std::size_t(C) * oh * ow)};
  for (int c = 0; c < C; ++c)
    for (int i = 0; i < oh; ++i)
      for (int j = 0; j < ow; ++j) {
        double s = b[c];
        for (int kh = 0; kh < 3; ++kh)
          for (int kw = 0; kw < 3; ++kw)
            s += k[c * 9 + kh * 3 + kw] * x.get(dw ? c : 0, i * 2 - pad + kh, j * 2 - pad + kw);
        y.at(c, i, j) = s;
      }
  return y;
}

Image pointwise(const Image& x, const std::vector<float>& k, const std::vector<float>& b) {
  Image y{C, x.h, x.w, Vec(x.v.size())};
  for (int co = 0; co < C; ++co)
    for (int i = 0; i < x.h; ++i)
      for (int j = 0; j < x.w; ++j) {
        double s = b[co];
        for (int ci = 0; ci < C; ++ci) s += k[co * C + ci] * x.get(ci, i, j);
        y.at(co, i, j) = s;
      }
  return y;
}

void relu_mask(Image& x, bool mask_last) {
  for (int c = 0; c < x.c; ++c)
    for (int i = 0; i < x.h; ++i)
      for (int j = 0; j < x.w; ++j) {
        double& e = x.at(c, i, j);
        e = std::max(e, 0.0);
        if (mask_last && i == x.h - 1) e = 0.0;
      }
}

TEST(ConformerPreEncode, MatchesReferenceWithAndWithoutCausalPadding) {
  struct Case {
    const char* name;
    bool causal, direct_dw, masks;
  } cases[] = {
      {"symmetric padding, im2col depthwise", false, false, false},
      {"symmetric padding, direct depthwise, masks", false, true, true},
      {"causal padding", true, false, true},
      {"causal padding, direct depthwise", true, true, true},
  };
  const int T = 13;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g;
    transcribe::PreEncodeWeights w;
    std::map<std::string, std::vector<float>> v;
    unsigned s = 40;
    auto add = [&](const char* n, std::vector<int64_t> ne, float scale) {
      std::size_t cnt = 1;
      for (auto e : ne) cnt *= std::size_t(e);
      return g.param(ne, random_values(cnt, ++s, scale), GGML_TYPE_F32, &v[n]);
    };
    const bool cz = c.causal;
    const int f3 = int(conformer::subsampled_length(conformer::subsampled_length(conformer::subsampled_length(NM, cz), cz), cz));
    const int t3 = int(conformer::subsampled_length(conformer::subsampled_length(conformer::subsampled_length(T, cz), cz), cz));
    w.conv0_w = add("c0", {3, 3, 1, C}, 0.5f);
    w.conv0_b = add("b0", {C}, 0.1f);
    w.conv2_w = add("c2", {3, 3, 1, C}, 0.5f);
    w.conv2_b = add("b2", {C}, 0.1f);
    w.conv3_w = add("c3", {1, 1, C, C}, 0.5f);
    w.conv3_b = add("b3", {C}, 0.1f);
    w.conv5_w = add("c5", {3, 3, 1, C}, 0.5f);
    w.conv5_b = add("b5", {C}, 0.1f);
    w.conv6_w = add("c6", {1, 1, C, C}, 0.5f);
    w.conv6_b = add("b6", {C}, 0.1f);
    w.out_w = add("ow", {f3 * C, DO}, 0.3f);
    w.out_b = add("ob", {DO}, 0.1f);
    auto mel = random_values(std::size_t(T) * NM, 50, 1.0f);  // ggml [T, NM]: time fastest
    transcribe::PreEncodeFlags flags;
    flags.direct_depthwise = c.direct_dw;
    flags.causal = c.causal;
    transcribe::PreEncodeMasks masks;
    ggml_tensor* out = conformer::pre_encode(g.ctx(), w, g.input({T, NM, 1, 1}, mel), flags, "enc",
                                             nullptr, c.masks ? &masks : nullptr);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->ne[0], DO);
    ASSERT_EQ(out->ne[1], t3);
    if (c.masks) {
      ASSERT_NE(masks.s1, nullptr);
      EXPECT_STREQ(ggml_get_name(masks.s3), "pre_encode.valid_mask.s3");
      for (ggml_tensor* m : {masks.s1, masks.s2, masks.s3}) {
        std::vector<float> mv(m->ne[1], 1.0f);  // every frame valid but the last
        mv.back() = 0.0f;
        g.provide(m, mv);
      }
    }
    g.run(out);
    EXPECT_NE(ggml_graph_get_tensor(g.graph(), "enc.conv5"), nullptr);

    Image x{1, T, NM, Vec(std::size_t(T) * NM)};
    for (int t = 0; t < T; ++t)
      for (int f = 0; f < NM; ++f) x.at(0, t, f) = mel[std::size_t(f) * T + t];
    const int pad = c.causal ? 0 : 1;
    auto prep = [&](const Image& im) { return c.causal ? pad_causal(im) : im; };
    Image y = conv3(prep(x), v["c0"], v["b0"], pad, false);
    relu_mask(y, c.masks);
    y = pointwise(conv3(prep(y), v["c2"], v["b2"], pad, true), v["c3"], v["b3"]);
    relu_mask(y, c.masks);
    y = pointwise(conv3(prep(y), v["c5"], v["b5"], pad, true), v["c6"], v["b6"]);
    relu_mask(y, c.masks);
    ASSERT_EQ(y.h, t3);
    ASSERT_EQ(y.w, f3);
    Vec feat(std::size_t(t3) * f3 * C);
    for (int t = 0; t < t3; ++t)
      for (int ch = 0; ch < C; ++ch)
        for (int f = 0; f < f3; ++f) feat[std::size_t(t) * f3 * C + f + f3 * ch] = y.at(ch, t, f);
    Vec want = ref::linear(feat, t3, f3 * C, DO, v["ow"], &v["ob"]);
    EXPECT_LT(max_abs_diff(Graph::read(out), want), 1e-4);
  }
}

TEST(ConformerPreEncode, OutputWidthFollowsThePadding) {
  // 128 mel bins, 256 channels: 16 bins are left without causal padding, 17 with it.
  for (bool causal : {false, true}) {
    SCOPED_TRACE(causal);
    Graph g;
    const int C2 = 256;
    transcribe::PreEncodeWeights w;
    w.conv0_w = g.param({3, 3, 1, C2}, std::vector<float>(9 * C2, 0.0f));
    w.conv2_w = g.param({3, 3, 1, C2}, std::vector<float>(9 * C2, 0.0f));
    w.conv3_w = g.param({1, 1, C2, C2}, std::vector<float>(C2 * C2, 0.0f));
    w.conv5_w = w.conv2_w;
    w.conv6_w = w.conv3_w;
    const int64_t good = causal ? 4352 : 4096, bad = causal ? 4096 : 4352;
    transcribe::PreEncodeFlags flags;
    flags.causal = causal;
    ggml_tensor* mel = g.input({100, 128, 1, 1}, std::vector<float>(12800, 0.0f));
    w.out_w = g.param({good, 4}, std::vector<float>(good * 4, 0.0f));
    EXPECT_NE(conformer::pre_encode(g.ctx(), w, mel, flags, nullptr, "parakeet", nullptr), nullptr);
    w.out_w = g.param({bad, 4}, std::vector<float>(bad * 4, 0.0f));
    std::vector<std::string> lines;
    transcribe::set_log_sink([](int, const char* text, void* u) {
      static_cast<std::vector<std::string>*>(u)->push_back(text);
    }, &lines);
    EXPECT_EQ(conformer::pre_encode(g.ctx(), w, mel, flags, nullptr, "parakeet", nullptr), nullptr);
    transcribe::set_log_sink(nullptr, nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "parakeet encoder: pre_encode_in mismatch: F'*C=" + std::to_string(good) +
                            " but out_w expects " + std::to_string(bad));
  }
}

}  // namespace

namespace {

TEST(ConformerSwitches, EnvironmentOverridesTheDeviceDefault) {
  const struct {
    const char* on;
    const char* off;
    const char* device;
    bool want;
  } cases[] = {
      {nullptr, nullptr, "CPU", true},
      {nullptr, nullptr, "Vulkan0 (Radeon)", false},
      {"1", nullptr, "Vulkan0 (Radeon)", true},
      {"0", nullptr, "Vulkan0 (Radeon)", false},  // a value starting with '0' is off
      {"", "1", "CPU", false},                    // empty is unset
      {nullptr, "yes", "CPU", false},
      {"1", "1", "CPU", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.on ? c.on : "-") + "/" + (c.off ? c.off : "-") + "/" + c.device);
    if (c.on) setenv("TRANSCRIBE_CONV_DIRECT_PW", c.on, 1); else unsetenv("TRANSCRIBE_CONV_DIRECT_PW");
    if (c.off) setenv("TRANSCRIBE_CONV_NO_DIRECT_PW", c.off, 1); else unsetenv("TRANSCRIBE_CONV_NO_DIRECT_PW");
    EXPECT_EQ(transcribe::use_direct_pointwise_conv(c.device), c.want);
    EXPECT_EQ(transcribe::env_switch("TRANSCRIBE_CONV_DIRECT_PW", "TRANSCRIBE_CONV_NO_DIRECT_PW",
                                     std::string(c.device).find("Vulkan") == std::string::npos),
              c.want);
  }
  unsetenv("TRANSCRIBE_CONV_DIRECT_PW");
  unsetenv("TRANSCRIBE_CONV_NO_DIRECT_PW");
}

}  // namespace
