// Causal language-model blocks against a double-precision reference decoder (grouped-query
// attention, per-head norms, rotary positions, SwiGLU), the cache helpers, gate/up packing,
// and batched greedy generation over a tiny language model.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "engine/native/blocks/causal_lm.hpp"
#include "engine/native/blocks/float_product.hpp"
#include "engine/native/blocks/f16_step_product.hpp"
#include "engine/native/blocks/kquant_product.hpp"
#include "engine/native/blocks/kquant_step_product.hpp"
#include "engine/native/blocks/q8_0_step_product.hpp"
#include "engine/native/support/engine_log.hpp"
#include "ggml_harness.hpp"
#include "reference.hpp"

namespace {

using namespace blocks_test;
using ref::Vec;
namespace lm = transcribe::causal_lm;

// Widths a Q8_0 weight takes; a K-quant weight needs rows of 256 values, which WideLayer gives
// for the length of one case.
int D = 32, NH = 4, NKV = 2, HD = 8, G = NKV * HD, F = 64;

struct WideLayer {
  int d = D, nh = NH, nkv = NKV, hd = HD, f = F;
  explicit WideLayer(bool on) {
    if (!on) return;
    D = 256, NH = 4, NKV = 2, HD = 64, F = 256;
    G = NKV * HD;
  }
  ~WideLayer() {
    D = d, NH = nh, NKV = nkv, HD = hd, F = f;
    G = NKV * HD;
  }
  WideLayer(const WideLayer&) = delete;
  WideLayer& operator=(const WideLayer&) = delete;
};

struct LogCapture {
  std::vector<std::string> lines;
  LogCapture() {
    transcribe::set_log_sink([](int, const char* t, void* u) { static_cast<LogCapture*>(u)->lines.push_back(t); }, this);
  }
  ~LogCapture() { transcribe::set_log_sink(nullptr, nullptr); }
};

lm::BlockParams params() {
  lm::BlockParams p;
  p.n_heads = NH;
  p.n_kv_heads = NKV;
  p.head_dim = HD;
  p.rope_n_ctx_orig = 4096;
  p.rms_eps = 1e-6f;
  p.rope_freq_base = 10000.0f;
  return p;
}

struct Layer {
  lm::LayerWeights t;
  std::map<std::string, std::vector<float>> v;
  const std::vector<float>* p(const std::string& k) const {
    auto it = v.find(k);
    return it == v.end() ? nullptr : &it->second;
  }
  const std::vector<float>& operator[](const std::string& k) const { return v.at(k); }
};

// `matrix` is the type of the projection and feed-forward weights; norms stay F32.
Layer make_layer(Graph& g, unsigned seed, bool norms, ggml_type matrix = GGML_TYPE_F32) {
  Layer l;
  auto add = [&](const char* n, std::vector<int64_t> ne, float scale, float offset = 0,
                 ggml_type type = GGML_TYPE_F32) {
    std::size_t c = 1;
    for (auto e : ne) c *= std::size_t(e);
    auto vals = random_values(c, ++seed, scale);
    for (auto& x : vals) x += offset;
    return g.param(ne, vals, type, &l.v[n]);
  };
  l.t.attn_norm = add("attn_norm", {D}, 0.1f, 1);
  l.t.ffn_norm = add("ffn_norm", {D}, 0.1f, 1);
  l.t.wq = add("wq", {D, NH * HD}, 0.3f, 0, matrix);
  l.t.wk = add("wk", {D, G}, 0.3f, 0, matrix);
  l.t.wv = add("wv", {D, G}, 0.3f, 0, matrix);
  l.t.wo = add("wo", {NH * HD, D}, 0.3f, 0, matrix);
  if (norms) {
    l.t.q_norm = add("q_norm", {HD}, 0.1f, 1);
    l.t.k_norm = add("k_norm", {HD}, 0.1f, 1);
    l.t.ffn_scale = add("ffn_scale", {D}, 0.1f, 1);
  }
  l.t.gate_up = add("gate_up", {D, 2 * F}, 0.3f, 0, matrix);
  l.t.down = add("down", {F, D}, 0.3f, 0, matrix);
  return l;
}

// The reference decoder's key/value memory of one sequence: position -> G values.
struct RefCache {
  std::map<int, std::vector<double>> k, v;
};

void rope(double* x, int pos) {
  for (int i = 0; i < HD / 2; ++i) {
    const double th = pos * std::pow(10000.0, -2.0 * i / HD);
    const double a = x[i], b = x[i + HD / 2];
    x[i] = a * std::cos(th) - b * std::sin(th);
    x[i + HD / 2] = a * std::sin(th) + b * std::cos(th);
  }
}

// T tokens x [T][D] at positions; token i sees the cached positions that `visible` admits.
Vec ref_block(const Layer& l, const Vec& x, int T, const std::vector<int>& positions, RefCache& cache,
              const std::function<bool(int i, int pos)>& visible, double residual_scale = 1.0,
              bool quantised_inputs = false, bool f16_cache = false) {
  auto scaled = [&](Vec y) {
    for (auto& e : y) e *= residual_scale;
    return y;
  };
  // With quantised_inputs, each product's input is rounded as a Q8_0 product quantises it.
  auto linear = [&](const Vec& in, int rows, int width, int out, const std::vector<float>& w) {
    return ref::linear(quantised_inputs ? ref::q8_0_rounded(in, rows, width) : in, rows, width, out, w);
  };
  Vec h = ref::rms_norm(x, T, D, &l["attn_norm"], 1e-6);
  Vec q = linear(h, T, D, NH * HD, l["wq"]);
  Vec k = linear(h, T, D, G, l["wk"]);
  Vec v = linear(h, T, D, G, l["wv"]);
  for (int t = 0; t < T; ++t) {
    for (int hh = 0; hh < NH; ++hh) {
      double* qh = &q[std::size_t(t) * NH * HD + hh * HD];
      if (l.p("q_norm")) {
        Vec tmp(qh, qh + HD);
        tmp = ref::rms_norm(tmp, 1, HD, l.p("q_norm"), 1e-6);
        std::copy(tmp.begin(), tmp.end(), qh);
      }
      rope(qh, positions[t]);
    }
    for (int hh = 0; hh < NKV; ++hh) {
      double* kh = &k[std::size_t(t) * G + hh * HD];
      if (l.p("k_norm")) {
        Vec tmp(kh, kh + HD);
        tmp = ref::rms_norm(tmp, 1, HD, l.p("k_norm"), 1e-6);
        std::copy(tmp.begin(), tmp.end(), kh);
      }
      rope(kh, positions[t]);
    }
    cache.k[positions[t]].assign(k.begin() + std::size_t(t) * G, k.begin() + std::size_t(t + 1) * G);
    cache.v[positions[t]].assign(v.begin() + std::size_t(t) * G, v.begin() + std::size_t(t + 1) * G);
    // An F16 cache holds the new rows rounded, and the attention reads them so.
    if (f16_cache)
      for (auto* row : {&cache.k[positions[t]], &cache.v[positions[t]]})
        for (double& e : *row) e = ggml_fp16_to_fp32(ggml_fp32_to_fp16(static_cast<float>(e)));
  }
  Vec att(std::size_t(T) * NH * HD, 0.0);
  for (int t = 0; t < T; ++t)
    for (int hh = 0; hh < NH; ++hh) {
      const int kvh = hh / (NH / NKV);
      std::vector<int> keys;
      std::vector<double> s;
      for (const auto& [pos, kk] : cache.k) {
        if (!visible(t, pos)) continue;
        double dot = 0;
        for (int e = 0; e < HD; ++e) dot += q[std::size_t(t) * NH * HD + hh * HD + e] * kk[kvh * HD + e];
        keys.push_back(pos);
        s.push_back(dot / std::sqrt(double(HD)));
      }
      ref::softmax(s.data(), int(s.size()));
      for (std::size_t j = 0; j < keys.size(); ++j)
        for (int e = 0; e < HD; ++e) att[std::size_t(t) * NH * HD + hh * HD + e] += s[j] * cache.v[keys[j]][kvh * HD + e];
    }
  Vec x1 = ref::add(x, scaled(linear(att, T, NH * HD, D, l["wo"])));
  Vec hf = ref::rms_norm(x1, T, D, &l["ffn_norm"], 1e-6);
  if (l.p("ffn_scale"))
    for (int t = 0; t < T; ++t)
      for (int c = 0; c < D; ++c) hf[std::size_t(t) * D + c] *= (*l.p("ffn_scale"))[c];
  Vec gu = linear(hf, T, D, 2 * F, l["gate_up"]);
  Vec sw(std::size_t(T) * F);
  for (int t = 0; t < T; ++t)
    for (int c = 0; c < F; ++c) sw[std::size_t(t) * F + c] = ref::silu(gu[std::size_t(t) * 2 * F + c]) * gu[std::size_t(t) * 2 * F + F + c];
  return ref::add(x1, scaled(linear(sw, T, F, D, l["down"])));
}

std::vector<float> causal_mask(int n_kv, int T, int n_past) {
  std::vector<float> m(std::size_t(n_kv) * T);
  for (int i = 0; i < T; ++i)
    for (int j = 0; j < n_kv; ++j) m[std::size_t(i) * n_kv + j] = j <= n_past + i ? 0.0f : -INFINITY;
  return m;
}

// Cache tensor contents at (layer, slot, position).
std::vector<float> cache_row(const std::vector<float>& all, int n_ctx, int n_seq, int layer, int slot, int pos) {
  const std::size_t at = ((std::size_t(layer) * n_seq + slot) * n_ctx + pos) * G;
  return std::vector<float>(all.begin() + at, all.begin() + at + G);
}

TEST(CausalLm, PrefillMatchesReferenceAndFillsItsSlot) {
  const struct {
    const char* name;
    bool flash, norms, last_only;
    int kv_type;
    double tol;
  } cases[] = {
      {"softmax, F32 cache", false, true, false, 0, 1e-4},
      {"flash, F32 cache", true, true, false, 0, 2e-3},
      {"softmax, F16 cache, no norms", false, false, false, 1, 1e-2},
      {"flash, F16 cache, last token only", true, true, true, 1, 1e-2},
      {"softmax, F32 cache, last token only", false, true, true, 0, 1e-4},
      {"flash, F32 cache, last token only", true, false, true, 0, 2e-3},
  };
  const int T = 5, n_ctx = 8, n_seq = 2, layers = 2, layer = 1, slot = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g;
    Layer l = make_layer(g, 30, c.norms);
    lm::KvCache cache;
    ASSERT_TRUE(lm::kv_init_batched(cache, cpu_backend(), n_ctx, NKV, HD, layers, n_seq, c.kv_type));
    EXPECT_STREQ(ggml_get_name(cache.k), "kv_self_k_batched");
    auto xv = random_values(std::size_t(D) * T, 4, 1.0f);
    std::vector<int> pos = {0, 1, 2, 3, 4};
    ggml_tensor* mask = g.input({T, T}, causal_mask(T, T, 0), GGML_TYPE_F16);
    ggml_tensor* positions = g.input_i32({T}, {0, 1, 2, 3, 4});
    const uint64_t flags = (uint64_t(slot) << 32) | (c.flash ? 1u : 0u) | (c.last_only ? 0x100u : 0u);
    ggml_tensor* out = lm::block_prefill(g.ctx(), g.graph(), g.input({D, T}, xv), l.t, params(), cache, layer, T,
                                         mask, positions, flags, n_seq);
    g.run(out);
    // With the last token only, only its query attends: the output projection takes one column.
    int projections = 0;
    for (int i = 0; i < ggml_graph_n_nodes(g.graph()); ++i) {
      const ggml_tensor* n = ggml_graph_node(g.graph(), i);
      if (n->op != GGML_OP_MUL_MAT || n->src[0] != l.t.wo) continue;
      ++projections;
      EXPECT_EQ(n->ne[1], c.last_only ? 1 : T);
    }
    EXPECT_EQ(projections, 1);
    RefCache rc;
    Vec want = ref_block(l, ref::to_d(xv), T, pos, rc, [](int i, int p) { return p <= i; });
    if (c.last_only) want.erase(want.begin(), want.end() - D);
    EXPECT_LT(max_abs_diff(Graph::read(out), want), c.tol);
    const auto all = Graph::read(cache.k);
    for (int p = 0; p < T; ++p)
      EXPECT_LT(max_abs_diff(cache_row(all, n_ctx, n_seq, layer, slot, p), rc.k[p]), c.kv_type ? 5e-3 : 1e-5);
    // Nothing outside the slot was touched.
    EXPECT_EQ(cache_row(all, n_ctx, n_seq, layer, 0, 0), std::vector<float>(G, 0.0f));
    EXPECT_EQ(cache_row(all, n_ctx, n_seq, 0, slot, 0), std::vector<float>(G, 0.0f));
    cache.reset();
  }
}

// A prompt of many tokens takes our own Q8_0 products (one quantisation of the normed input for
// q, k and v, the residuals added as the products store their results), our float product for
// F16 weights and our K-quant product where they run; F32 weights and a few Q8_0 or K-quant
// tokens keep ggml's. Either way the block is the reference's, with the granite-style residual
// scale too.
TEST(CausalLm, LongPrefillMatchesReferenceForEachWeightType) {
  const bool kquants_run = transcribe::float_product_available() && transcribe::kquant_product_available();
  const struct {
    const char* name;
    ggml_type matrix;
    int T;
    float residual_scale;
    bool own_products;
    double tol;
  } cases[] = {
      {"F32, many tokens", GGML_TYPE_F32, 24, 1.0f, false, 1e-5},
      {"F16, many tokens", GGML_TYPE_F16, 24, 1.0f, transcribe::float_product_available(), 3e-3},
      {"Q8_0, few tokens", GGML_TYPE_Q8_0, 6, 1.0f, false, 4e-2},
      {"Q8_0, many tokens", GGML_TYPE_Q8_0, 24, 1.0f, true, 4e-2},
      {"Q8_0, many tokens, scaled residuals", GGML_TYPE_Q8_0, 40, 0.5f, true, 4e-2},
      {"Q5_K, few tokens", GGML_TYPE_Q5_K, 6, 1.0f, false, 4e-2},
      {"Q4_K, many tokens", GGML_TYPE_Q4_K, 24, 1.0f, kquants_run, 4e-2},
      {"Q5_K, many tokens, scaled residuals", GGML_TYPE_Q5_K, 40, 0.5f, kquants_run, 4e-2},
      {"Q6_K, many tokens", GGML_TYPE_Q6_K, 17, 1.0f, kquants_run, 4e-2},
  };
  const int n_ctx = 48;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool kquant = c.matrix == GGML_TYPE_Q4_K || c.matrix == GGML_TYPE_Q5_K || c.matrix == GGML_TYPE_Q6_K;
    WideLayer wide(kquant);
    Graph g;
    Layer l = make_layer(g, 70, true, c.matrix);
    g.upload_params();  // the products are chosen by where the weights live, as loaded ones do
    lm::KvCache cache;
    ASSERT_TRUE(lm::kv_init(cache, cpu_backend(), n_ctx, NKV, HD, 1, 0));
    auto xv = random_values(std::size_t(D) * c.T, 8, 1.0f);
    std::vector<int> pos;
    std::vector<int32_t> pos32;
    for (int t = 0; t < c.T; ++t) {
      pos.push_back(t);
      pos32.push_back(t);
    }
    lm::BlockParams bp = params();
    bp.residual_scale = c.residual_scale;
    ggml_tensor* mask = g.input({c.T, c.T}, causal_mask(c.T, c.T, 0), GGML_TYPE_F16);
    ggml_tensor* out = lm::block_prefill(g.ctx(), g.graph(), g.input({D, c.T}, xv), l.t, bp, cache, 0, c.T, mask,
                                         g.input_i32({c.T}, pos32), 1, 1);
    g.run(out);
    // Our products are the steps of our own that read a weight first.
    const std::set<const ggml_tensor*> weights = {l.t.wq, l.t.wk, l.t.wv, l.t.wo, l.t.gate_up, l.t.down};
    int custom = 0;
    for (int i = 0; i < ggml_graph_n_nodes(g.graph()); ++i) {
      const ggml_tensor* n = ggml_graph_node(g.graph(), i);
      custom += n->op == GGML_OP_CUSTOM && weights.count(n->src[0]) != 0;
    }
    EXPECT_EQ(custom > 0, c.own_products);
    RefCache rc;
    Vec want = ref_block(l, ref::to_d(xv), c.T, pos, rc, [](int i, int p) { return p <= i; }, c.residual_scale);
    // Errors relative to the largest value: Q8_0 quantises the activations too.
    auto largest = [](const Vec& v) {
      double m = 0;
      for (double e : v) m = std::max(m, std::abs(e));
      return m;
    };
    EXPECT_LT(max_abs_diff(Graph::read(out), want) / largest(want), c.tol);
    const auto all = Graph::read(cache.v);
    for (int p = 0; p < c.T; ++p)
      EXPECT_LT(max_abs_diff(cache_row(all, n_ctx, 1, 0, 0, p), rc.v[p]) / largest(rc.v[p]), c.tol) << "position " << p;
    cache.reset();
  }
}

// Fills positions [0, n) of every slot with the given reference rows (same for k and v maps).
void preload(lm::KvCache& cache, int n_layers, int layer, const std::vector<RefCache>& slots) {
  const int64_t total = ggml_nelements(cache.k);
  std::vector<float> k(total, 0.0f), v(total, 0.0f);
  for (int s = 0; s < int(slots.size()); ++s)
    for (const auto& [p, row] : slots[s].k)
      for (int c = 0; c < G; ++c) {
        const std::size_t at = ((std::size_t(layer) * cache.n_seq + s) * cache.n_ctx + p) * G + c;
        k[at] = float(row[c]);
        v[at] = float(slots[s].v.at(p)[c]);
      }
  (void)n_layers;
  if (cache.k->type == GGML_TYPE_F16) {
    std::vector<ggml_fp16_t> h(k.size());
    ggml_fp32_to_fp16_row(k.data(), h.data(), static_cast<int64_t>(h.size()));
    ggml_backend_tensor_set(cache.k, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
    ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(h.size()));
    ggml_backend_tensor_set(cache.v, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
    return;
  }
  ggml_backend_tensor_set(cache.k, k.data(), 0, k.size() * sizeof(float));
  ggml_backend_tensor_set(cache.v, v.data(), 0, v.size() * sizeof(float));
}

RefCache random_cache(int n, unsigned seed) {
  RefCache rc;
  for (int p = 0; p < n; ++p) {
    auto k = random_values(G, seed + 2 * p, 1.0f), v = random_values(G, seed + 2 * p + 1, 1.0f);
    rc.k[p] = Vec(k.begin(), k.end());
    rc.v[p] = Vec(v.begin(), v.end());
  }
  return rc;
}

TEST(CausalLm, StepAndVerifyAttendOverTheCache) {
  const struct {
    const char* name;
    int T;
    bool flash;
    double tol;
    ggml_type matrix = GGML_TYPE_F32;
    float residual_scale = 1.0f;
    int kv_type = 0;  // 1: an F16 cache, as the families keep
  } cases[] = {
      {"single step, softmax", 1, false, 1e-4},
      {"single step, flash", 1, true, 2e-3},
      {"verify three, softmax", 3, false, 1e-4},
      {"verify three, flash", 3, true, 2e-3},
      // F16 weights take the step product, whose column stays F32: as close to the reference
      // of the held weights as F32 weights are (ggml's rounds the column to F16).
      {"single step, F16 weights", 1, false, 1e-4, GGML_TYPE_F16},
      {"single step, F16 weights, scaled residuals", 1, true, 2e-3, GGML_TYPE_F16, 0.5f},
      {"verify three, F16 weights", 3, false, 1e-4, GGML_TYPE_F16},
      // Q8_0 weights take theirs too, against a reference that rounds each product's input as
      // the product quantises it.
      {"single step, Q8_0 weights", 1, false, 1e-4, GGML_TYPE_Q8_0},
      {"single step, Q8_0 weights, scaled residuals", 1, true, 1e-4, GGML_TYPE_Q8_0, 0.5f},
      {"verify three, Q8_0 weights", 3, false, 1e-4, GGML_TYPE_Q8_0},
      // An F16 cache, as the families keep, whose rows the reference rounds as well; the flash
      // step reads it through the decoder's own attention. ggml's product of F16 keys rounds
      // the queries to F16, and its flash attention the probabilities.
      {"single step, softmax, F16 cache", 1, false, 2e-3, GGML_TYPE_F32, 1.0f, 1},
      {"single step, flash, F16 cache", 1, true, 1e-4, GGML_TYPE_F32, 1.0f, 1},
      {"single step, flash, F16 cache, Q8_0 weights", 1, true, 1e-4, GGML_TYPE_Q8_0, 0.5f, 1},
      {"verify three, flash, F16 cache", 3, true, 2e-2, GGML_TYPE_F32, 1.0f, 1},
      // Q4_K and Q5_K weights take theirs at the K-quant block's width, the input quantised
      // per block of 256 against a reference of the held weights that keeps it as it is.
      {"single step, flash, Q5_K weights", 1, true, 4e-2, GGML_TYPE_Q5_K},
      {"single step, Q4_K weights, scaled residuals", 1, false, 4e-2, GGML_TYPE_Q4_K, 0.5f},
      {"verify three, flash, F16 cache, Q5_K weights", 3, true, 4e-2, GGML_TYPE_Q5_K, 1.0f, 1},
  };
  const int n_past = 4, n_ctx = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool kquant = c.matrix == GGML_TYPE_Q4_K || c.matrix == GGML_TYPE_Q5_K;
    WideLayer wide(kquant);
    Graph g;
    Layer l = make_layer(g, 50, true, c.matrix);
    g.upload_params();  // the products are chosen by where the weights live, as loaded ones do
    lm::KvCache cache;
    ASSERT_TRUE(lm::kv_init(cache, cpu_backend(), n_ctx, NKV, HD, 1, c.kv_type));
    RefCache rc = random_cache(n_past, 100);
    if (c.kv_type == 1)  // the rows already held, exactly as the cache holds them
      for (auto* m : {&rc.k, &rc.v})
        for (auto& [p, row] : *m)
          for (double& e : row) e = ggml_fp16_to_fp32(ggml_fp32_to_fp16(static_cast<float>(e)));
    preload(cache, 1, 0, {rc});
    const int n_kv = n_past + c.T;
    std::vector<int> pos;
    std::vector<int32_t> pos32;
    std::vector<int64_t> rows;
    for (int t = 0; t < c.T; ++t) {
      pos.push_back(n_past + t);
      pos32.push_back(n_past + t);
      rows.push_back(n_past + t);
    }
    auto xv = random_values(std::size_t(D) * c.T, 6, 1.0f);
    ggml_tensor* mask = g.input({n_kv, c.T}, causal_mask(n_kv, c.T, n_past), GGML_TYPE_F16);
    ggml_tensor* x = g.input({D, c.T}, xv);
    lm::BlockParams bp = params();
    bp.residual_scale = c.residual_scale;
    ggml_tensor* out = c.T == 1
        ? lm::block_step(g.ctx(), g.graph(), x, l.t, bp, cache, 0, n_kv, mask, g.input_i32({1}, pos32), g.input_i64({1}, rows), c.flash)
        : lm::block_verify(g.ctx(), g.graph(), x, l.t, bp, cache, 0, c.T, n_kv, mask, g.input_i32({c.T}, pos32), g.input_i64({c.T}, rows), c.flash);
    g.run(out);
    const bool own = (c.matrix == GGML_TYPE_F16 && transcribe::f16_step_product_available()) ||
                     (c.matrix == GGML_TYPE_Q8_0 && transcribe::q8_0_step_product_available()) ||
                     (kquant && transcribe::kquant_step_product_available());
    if (own) {
      // Every matrix goes through it, and the residuals are added in its stores.
      auto reader_of = [&](const ggml_tensor* w) -> const ggml_tensor* {
        for (int i = 0; i < ggml_graph_n_nodes(g.graph()); ++i)
          for (const ggml_tensor* s : ggml_graph_node(g.graph(), i)->src)
            if (s == w) return ggml_graph_node(g.graph(), i);
        return nullptr;
      };
      for (const ggml_tensor* w : {l.t.wq, l.t.wk, l.t.wv, l.t.wo, l.t.gate_up, l.t.down}) {
        const ggml_tensor* reader = reader_of(w);
        ASSERT_NE(reader, nullptr) << ggml_get_name(w);
        EXPECT_EQ(reader->op, GGML_OP_CUSTOM) << ggml_get_name(w);
        for (const ggml_tensor* s : reader->src)  // the columns themselves, not quantised apart
          if (s != nullptr && s->op != GGML_OP_NONE) {
            EXPECT_EQ(s->type, GGML_TYPE_F32) << ggml_get_name(w);
          }
      }
      if (c.matrix == GGML_TYPE_Q8_0 || kquant) {
        // q, k and v in one step, which norms its input itself, as gate and up do.
        EXPECT_EQ(reader_of(l.t.wk), reader_of(l.t.wq));
        EXPECT_EQ(reader_of(l.t.wv), reader_of(l.t.wq));
      }
      int adds = 0;
      for (int i = 0; i < ggml_graph_n_nodes(g.graph()); ++i) adds += ggml_graph_node(g.graph(), i)->op == GGML_OP_ADD;
      EXPECT_EQ(adds, 0);
    }
    // A single token's heads are normed, rotated and written into the cache in one step; the
    // norms left are the block input's and the feed-forward's, which the Q8_0 and K-quant step
    // products take.
    int apart = 0;
    for (int i = 0; i < ggml_graph_n_nodes(g.graph()); ++i) {
      const ggml_op op = ggml_graph_node(g.graph(), i)->op;
      apart += op == GGML_OP_RMS_NORM || op == GGML_OP_ROPE || op == GGML_OP_SET_ROWS;
    }
    const int norms = (c.matrix == GGML_TYPE_Q8_0 || kquant) && own ? 0 : 2;
    EXPECT_EQ(apart, c.T == 1 ? norms : norms + 6);
    Vec want = ref_block(l, ref::to_d(xv), c.T, pos, rc, [&](int i, int p) { return p <= n_past + i; },
                         c.residual_scale, c.matrix == GGML_TYPE_Q8_0, c.kv_type == 1);
    // Without the step products (another CPU) ggml's F16 product rounds the column to F16, and
    // its Q8_0 quantisation may round a value the other way.
    // K-quant products quantise their input per 256 values, which the reference does not:
    // their errors are taken relative to the largest value, as the prompt's are.
    auto largest = [&](const Vec& v) {
      double m = 0;
      for (double e : v) m = std::max(m, std::abs(e));
      return kquant ? m : 1.0;
    };
    EXPECT_LT(max_abs_diff(Graph::read(out), want) / largest(want), c.matrix != GGML_TYPE_F32 && !own && !kquant ? 3e-2 : c.tol);
    const auto all = Graph::read(cache.k);
    for (int t = 0; t < c.T; ++t)
      EXPECT_LT(max_abs_diff(cache_row(all, n_ctx, 1, 0, 0, n_past + t), rc.k[n_past + t]) / largest(rc.k[n_past + t]),
                kquant ? c.tol : c.kv_type == 1 ? 3e-3 : 1e-5);
    EXPECT_EQ(cache_row(all, n_ctx, 1, 0, 0, n_kv), std::vector<float>(G, 0.0f));
    cache.reset();
  }
}

TEST(CausalLm, BatchedBlocksMatchPerSequenceReference) {
  const int B = 2, n_ctx = 8;
  {
    SCOPED_TRACE("step");
    Graph g;
    Layer l = make_layer(g, 60, true);
    lm::KvCache cache;
    ASSERT_TRUE(lm::kv_init_batched(cache, cpu_backend(), n_ctx, NKV, HD, 2, B, 0));
    const int layer = 1, n_kv = n_ctx;
    std::vector<RefCache> rc = {random_cache(3, 200), random_cache(5, 300)};
    preload(cache, 2, layer, rc);
    const std::vector<int32_t> p = {3, 5};
    std::vector<float> mask(std::size_t(n_kv) * B, -INFINITY);
    for (int b = 0; b < B; ++b)
      for (int j = 0; j <= p[b]; ++j) mask[std::size_t(b) * n_kv + j] = 0.0f;
    auto xv = random_values(std::size_t(D) * B, 7, 1.0f);
    ggml_tensor* out = lm::block_step_batched(g.ctx(), g.graph(), g.input({D, B}, xv), l.t, params(), cache, layer, n_kv, B,
                                              g.input({n_kv, 1, 1, B}, mask, GGML_TYPE_F16), g.input_i32({B}, p),
                                              g.input_i64({1, B}, {3, 5}), 1);
    ASSERT_NE(out, nullptr);
    g.run(out);
    Vec want;
    for (int b = 0; b < B; ++b) {
      Vec xb(xv.begin() + b * D, xv.begin() + (b + 1) * D);
      Vec o = ref_block(l, xb, 1, {p[b]}, rc[b], [](int, int) { return true; });
      want.insert(want.end(), o.begin(), o.end());
    }
    EXPECT_LT(max_abs_diff(Graph::read(out), want), 2e-3);
    const auto all = Graph::read(cache.k);
    EXPECT_LT(max_abs_diff(cache_row(all, n_ctx, B, layer, 1, 5), rc[1].k[5]), 1e-5);
    cache.reset();
  }
  {
    SCOPED_TRACE("prefill");
    Graph g;
    Layer l = make_layer(g, 70, false);
    lm::KvCache cache;
    const int T = 4;
    ASSERT_TRUE(lm::kv_init_batched(cache, cpu_backend(), n_ctx, NKV, HD, 1, B, 0));
    auto xv = random_values(std::size_t(D) * T * B, 8, 1.0f);
    std::vector<int32_t> pos;
    std::vector<int64_t> rows;
    for (int b = 0; b < B; ++b)
      for (int t = 0; t < T; ++t) {
        pos.push_back(t);
        rows.push_back(t);
      }
    ggml_tensor* out = lm::block_prefill_batched(g.ctx(), g.graph(), g.input({D, T, B}, xv), l.t, params(), cache, 0, T, B,
                                                 g.input({T, T, 1, 1}, causal_mask(T, T, 0), GGML_TYPE_F16),
                                                 g.input_i32({T * B}, pos), g.input_i64({T, B}, rows), 1);
    ASSERT_NE(out, nullptr);
    g.run(out);
    Vec want;
    for (int b = 0; b < B; ++b) {
      RefCache rc;
      Vec xb(xv.begin() + std::size_t(b) * T * D, xv.begin() + std::size_t(b + 1) * T * D);
      Vec o = ref_block(l, xb, T, {0, 1, 2, 3}, rc, [](int i, int p) { return p <= i; });
      want.insert(want.end(), o.begin(), o.end());
    }
    EXPECT_LT(max_abs_diff(Graph::read(out), want), 2e-3);
    cache.reset();
  }
  {
    SCOPED_TRACE("no flash");
    Graph g;
    Layer l = make_layer(g, 80, false);
    lm::KvCache cache;
    LogCapture log;
    EXPECT_EQ(lm::block_step_batched(g.ctx(), g.graph(), nullptr, l.t, params(), cache, 0, 4, 2, nullptr, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(lm::block_prefill_batched(g.ctx(), g.graph(), nullptr, l.t, params(), cache, 0, 4, 2, nullptr, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"causal_lm block_step_batched: non-flash path unsupported",
                                                   "causal_lm block_prefill_batched: non-flash unsupported"}));
  }
}

TEST(CausalLm, CacheSizingMasksAndChunks) {
  const struct {
    int needed, maximum, want;
  } caps[] = {{1, 6000, 1024}, {0, 6000, 1024}, {1500, 6000, 2048}, {4096, 9000, 4096}, {4097, 9000, 8192}, {5000, 6000, 6000}, {5000, 0, 0},
             {INT_MAX - 1, INT_MAX, INT_MAX}};  // rounding past INT_MAX still caps at the maximum
  for (const auto& c : caps) EXPECT_EQ(lm::kv_capacity(c.needed, c.maximum), c.want) << c.needed << "/" << c.maximum;

  std::vector<ggml_fp16_t> m(24, ggml_fp32_to_fp16(7.0f));
  lm::prefill_mask(m.data(), 8, 3, 4);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 8; ++j) EXPECT_EQ(ggml_fp16_to_fp32(m[i * 8 + j]), j <= 4 + i ? 0.0f : -INFINITY) << i << "," << j;
  std::vector<ggml_fp16_t> untouched(24, ggml_fp32_to_fp16(7.0f));
  LogCapture log;
  lm::prefill_mask(untouched.data(), 8, 3, 6);
  EXPECT_EQ(ggml_fp16_to_fp32(untouched[0]), 7.0f);
  EXPECT_EQ(log.lines.back(), "causal_lm prefill mask: bad geometry (max_n_kv=8 T_chunk=3 n_past=6)");

  const struct {
    const char* value;
    int want;
    bool warns;
  } chunks[] = {{nullptr, 2048, false}, {"", 2048, false}, {"512", 512, false}, {"32768", 32768, false},
                {"32769", 2048, true}, {"0", 2048, true}, {"lots", 2048, true}};
  for (const auto& c : chunks) {
    if (c.value == nullptr) unsetenv("TRANSCRIBE_PREFILL_CHUNK");
    else setenv("TRANSCRIBE_PREFILL_CHUNK", c.value, 1);
    log.lines.clear();
    EXPECT_EQ(lm::prefill_chunk_size(), c.want) << (c.value ? c.value : "unset");
    if (c.warns)
      EXPECT_EQ(log.lines, std::vector<std::string>{std::string("TRANSCRIBE_PREFILL_CHUNK=") + c.value +
                                                    " out of range (1..32768) \xE2\x80\x94 using 2048"});
    else
      EXPECT_TRUE(log.lines.empty());
  }
  unsetenv("TRANSCRIBE_PREFILL_CHUNK");
}

TEST(CausalLm, CacheAllocationRefusesUnknownTypes) {
  LogCapture log;
  lm::KvCache cache;
  EXPECT_FALSE(lm::kv_init(cache, cpu_backend(), 16, 2, 8, 1, 2));
  EXPECT_EQ(cache.buffer, nullptr);
  EXPECT_EQ(log.lines.back(), "causal_lm kv_init: unsupported kv_type=2");
  EXPECT_FALSE(lm::kv_init_batched(cache, cpu_backend(), 16, 2, 8, 1, 3, 2));
  EXPECT_EQ(log.lines.back(), "causal_lm kv_init_batched: unsupported kv_type=2");
  ASSERT_TRUE(lm::kv_init(cache, cpu_backend(), 16, 2, 8, 3, 1));
  EXPECT_EQ(ggml_nelements(cache.k), 16 * 2 * 8 * 3);
  EXPECT_EQ(cache.k->type, GGML_TYPE_F16);
  EXPECT_STREQ(ggml_get_name(cache.v), "kv_self_v");
  EXPECT_EQ(cache.n_seq, 1);
  cache.reset();
  EXPECT_EQ(cache.k, nullptr);
}

TEST(CausalLm, PackGateUpConcatenatesAndChecksItsEntries) {
  Graph g;
  const int hidden = 32, inter = 3;
  std::vector<float> gv, uv;
  ggml_tensor* gate = g.param({hidden, inter}, random_values(hidden * inter, 1), GGML_TYPE_F32, &gv);
  ggml_tensor* up = g.param({hidden, inter}, random_values(hidden * inter, 2), GGML_TYPE_F32, &uv);
  ggml_tensor* gate16 = g.param({hidden, inter}, random_values(hidden * inter, 3), GGML_TYPE_F16);
  ggml_tensor* up8 = g.param({hidden, inter}, random_values(hidden * inter, 4), GGML_TYPE_Q8_0);
  ggml_tensor* wide = g.param({hidden, inter + 1}, random_values(hidden * (inter + 1), 5));
  g.upload_params();

  ggml_tensor* packed = nullptr;
  lm::PackedWeights pw;
  ASSERT_TRUE(lm::pack_gate_up(cpu_backend(), hidden, inter, {{gate, up, &packed}}, pw, "lm"));
  ASSERT_NE(packed, nullptr);
  EXPECT_EQ(packed->ne[0], hidden);
  EXPECT_EQ(packed->ne[1], 2 * inter);
  auto joined = gv;
  joined.insert(joined.end(), uv.begin(), uv.end());
  EXPECT_EQ(Graph::read(packed), joined);
  pw.reset();

  const struct {
    const char* name;
    std::vector<lm::GateUpEntry> entries;
    int hidden;
    std::string line;
  } bad[] = {
      {"no entries", {}, hidden, "lm: pack_gate_up invalid args (hidden=32 intermediate=3 n=0)"},
      {"zero hidden", {{gate, up, &packed}}, 0, "lm: pack_gate_up invalid args (hidden=0 intermediate=3 n=1)"},
      {"null member", {{gate, nullptr, &packed}}, hidden, "lm: pack_gate_up entry 0 has null member"},
      {"type mismatch", {{gate, up, &packed}, {gate16, up8, &packed}}, hidden, "lm: pack_gate_up entry 1 gate/up type mismatch (1 vs 8)"},
      {"size mismatch", {{gate, wide, &packed}}, hidden, "lm: pack_gate_up size mismatch (768 vs 384 + 512)"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    LogCapture log;
    lm::PackedWeights p;
    EXPECT_FALSE(lm::pack_gate_up(cpu_backend(), b.hidden, inter, b.entries, p, "lm"));
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines.back(), b.line);
    p.reset();
  }
}

// ---- batched greedy generation over a tiny language model --------------------------------

constexpr int V = 16;

struct TinyLm {
  Graph g;
  Layer layer;
  std::vector<float> emb, head;
  lm::KvCache cache;
  lm::BatchIo io;
  ggml_backend_sched_t sched = nullptr;

  TinyLm(int n, int max_n_kv) : layer(make_layer(g, 90, true)) {
    ggml_tensor* E = g.param({D, V}, random_values(std::size_t(D) * V, 91, 1.0f), GGML_TYPE_F32, &emb);
    ggml_tensor* W = g.param({D, V}, random_values(std::size_t(D) * V, 92, 1.0f), GGML_TYPE_F32, &head);
    EXPECT_TRUE(lm::kv_init_batched(cache, cpu_backend(), max_n_kv, NKV, HD, 1, n, 0));
    ggml_context* ctx = g.ctx();
    auto in = [&](ggml_type t, std::vector<int64_t> ne) {
      ggml_tensor* x = ggml_new_tensor(ctx, t, int(ne.size()), ne.data());
      ggml_set_input(x);
      return x;
    };
    io.tokens = in(GGML_TYPE_I32, {n});
    io.positions = in(GGML_TYPE_I32, {n});
    io.rows = in(GGML_TYPE_I64, {1, n});
    io.mask = in(GGML_TYPE_F16, {max_n_kv, 1, 1, n});
    ggml_tensor* x = ggml_get_rows(ctx, E, io.tokens);  // [D, n]
    x = lm::block_step_batched(ctx, g.graph(), x, layer.t, params(), cache, 0, max_n_kv, n, io.mask, io.positions, io.rows, 1);
    io.next_tokens = ggml_argmax(ctx, ggml_mul_mat(ctx, W, x));
    ggml_set_output(io.next_tokens);
    ggml_build_forward_expand(g.graph(), io.next_tokens);
    io.graph = g.graph();
    g.upload_params();
    ggml_backend_t be = cpu_backend();
    sched = ggml_backend_sched_new(&be, nullptr, 1, 8192, false, false);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, io.graph));
  }
  ~TinyLm() {
    ggml_backend_sched_free(sched);
    cache.reset();
  }

  // Greedy continuation of one sequence by the reference (empty cache = zero rows).
  std::vector<int32_t> reference(int32_t token, int pos, int max_n_kv, int32_t eos, int max_new) {
    RefCache rc;
    for (int p = 0; p < max_n_kv; ++p) {
      rc.k[p] = Vec(G, 0.0);
      rc.v[p] = Vec(G, 0.0);
    }
    std::vector<int32_t> out;
    while (true) {
      Vec x(emb.begin() + std::size_t(token) * D, emb.begin() + std::size_t(token + 1) * D);
      const int cur = pos;
      Vec h = ref_block(layer, x, 1, {pos}, rc, [&](int, int p) { return p <= cur; });
      Vec logits = ref::linear(h, 1, D, V, head);
      token = int32_t(std::max_element(logits.begin(), logits.end()) - logits.begin());
      out.push_back(token);
      ++pos;
      if (token == eos || pos >= max_n_kv || int(out.size()) >= max_new) return out;
    }
  }
};

TEST(CausalLm, GenerateBatchedMatchesGreedyReference) {
  const int n = 4, max_n_kv = 6;
  TinyLm m(n, max_n_kv);
  // An end token that the first sequence never produces, so it runs to the cache limit.
  const auto free_run = m.reference(1, 0, max_n_kv, -1, 100);
  int32_t eos = 0;
  while (std::find(free_run.begin(), free_run.end(), eos) != free_run.end()) ++eos;
  lm::BatchState st;
  st.active = {1, 0, 1, 1};
  st.tokens = {1, 2, eos, 3};
  st.positions = {0, 0, 0, max_n_kv - 1};  // the last one starts at the cache end
  std::vector<std::vector<int32_t>> out;
  std::vector<uint8_t> stopped;
  lm::GenerateStats stats;
  ASSERT_EQ(lm::generate_batched({}, m.sched, m.io, n, max_n_kv, eos, 100, st, out, &stats, &stopped), 0);
  ASSERT_EQ(out.size(), std::size_t(n));
  EXPECT_EQ(out[0], free_run);
  EXPECT_EQ(out[0].size(), std::size_t(max_n_kv));
  EXPECT_TRUE(out[1].empty());
  EXPECT_TRUE(out[2].empty());
  EXPECT_EQ(out[3], m.reference(3, max_n_kv - 1, max_n_kv, eos, 100));
  EXPECT_EQ(out[3].size(), 1u);
  EXPECT_EQ(stopped, (std::vector<uint8_t>{1, 0, 0, 1}));
  EXPECT_EQ(stats.evaluations, max_n_kv);
}

TEST(CausalLm, GenerateBatchedStopsAtTokenLimitsAndEnd) {
  const int n = 2, max_n_kv = 8;
  TinyLm m(n, max_n_kv);
  const auto run0 = m.reference(4, 0, max_n_kv, -1, 100);
  const auto run1 = m.reference(5, 0, max_n_kv, -1, 100);
  {
    SCOPED_TRACE("two new tokens at most");
    lm::BatchState st{{1, 1}, {4, 5}, {0, 0}};
    std::vector<std::vector<int32_t>> out;
    std::vector<uint8_t> stopped;
    ASSERT_EQ(lm::generate_batched({}, m.sched, m.io, n, max_n_kv, -1, 2, st, out, nullptr, &stopped), 0);
    EXPECT_EQ(out[0], std::vector<int32_t>(run0.begin(), run0.begin() + 2));
    EXPECT_EQ(out[1], std::vector<int32_t>(run1.begin(), run1.begin() + 2));
    EXPECT_EQ(stopped, (std::vector<uint8_t>{1, 1}));
  }
  {
    SCOPED_TRACE("one new token");
    lm::BatchState st{{1, 1}, {4, 5}, {0, 0}};
    std::vector<std::vector<int32_t>> out;
    ASSERT_EQ(lm::generate_batched({}, m.sched, m.io, n, max_n_kv, -1, 1, st, out, nullptr, nullptr), 0);
    EXPECT_EQ(out[0], std::vector<int32_t>{run0[0]});
  }
  {
    SCOPED_TRACE("end token first");
    const int32_t eos = run0[0];
    lm::BatchState st{{1, 1}, {4, 5}, {0, 0}};
    std::vector<std::vector<int32_t>> out;
    std::vector<uint8_t> stopped;
    ASSERT_EQ(lm::generate_batched({}, m.sched, m.io, n, max_n_kv, eos, 100, st, out, nullptr, &stopped), 0);
    EXPECT_EQ(out[0], std::vector<int32_t>{eos});  // the end token is kept in the list
    EXPECT_EQ(out[1], m.reference(5, 0, max_n_kv, eos, 100));
    EXPECT_EQ(stopped[0], 0);
  }
}

TEST(CausalLm, GenerateBatchedRefusesSequencesOutsideTheCache) {
  const int n = 2, max_n_kv = 6;
  TinyLm m(n, max_n_kv);
  for (int bad : {max_n_kv, max_n_kv + 10, -1}) {
    SCOPED_TRACE(bad);
    LogCapture log;
    lm::BatchState st{{1, 1}, {1, 2}, {0, bad}};
    std::vector<std::vector<int32_t>> out;
    lm::GenerateStats stats;
    EXPECT_EQ(lm::generate_batched({}, m.sched, m.io, n, max_n_kv, 0, 10, st, out, &stats, nullptr), 1);
    EXPECT_EQ(stats.evaluations, 0);
    EXPECT_TRUE(out.empty() || (out[0].empty() && out[1].empty()));
    EXPECT_EQ(log.lines.back(), "causal_lm generate_batched: a running sequence starts outside the cache");
  }
  // A graph built for another batch or cache size is refused too.
  lm::BatchState st{{1, 1}, {1, 2}, {0, 0}};
  std::vector<std::vector<int32_t>> out;
  EXPECT_EQ(lm::generate_batched({}, m.sched, m.io, n, max_n_kv + 2, 0, 10, st, out, nullptr, nullptr), 1);
  EXPECT_EQ(lm::generate_batched({}, m.sched, m.io, 3, max_n_kv, 0, 10, st, out, nullptr, nullptr), 1);
}

TEST(CausalLm, GenerateBatchedHonoursTheAbortHook) {
  TinyLm m(1, 6);
  int calls = 0;
  bool aborted = false;
  lm::AbortHook hook{[](void* u) { return ++*static_cast<int*>(u) > 2; }, &calls, &aborted};
  lm::BatchState st{{1}, {1}, {0}};
  std::vector<std::vector<int32_t>> out;
  EXPECT_EQ(lm::generate_batched(hook, m.sched, m.io, 1, 6, -1, 100, st, out, nullptr, nullptr), 13);
  EXPECT_TRUE(aborted);
  EXPECT_EQ(out[0].size(), 2u);  // the tokens made before the abort stay
}

}  // namespace
