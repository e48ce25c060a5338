// One token's attention over an F16 cache against a double-precision softmax, over the group
// sizes, head widths, closed rows and thread counts a decoder step meets.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/native/blocks/decode_attention.hpp"
#include "ggml_harness.hpp"

namespace {

using namespace blocks_test;

struct Case {
  const char* name;
  int hd, heads, heads_kv, n_kv, threads;
  int closed_from;  // rows from here on are closed (-inf), as past a step's filled rows
  bool closed_gaps;  // every fifth row closed as well, and a finite bias on the others
  bool one_head_closed;  // no row open at all: the result is zeros
  bool no_mask = false;  // no mask at all: every row open, as over an encoder's frames
  ggml_type cache = GGML_TYPE_F16;  // the keys' and values' type
};

TEST(DecodeAttention, MatchesTheReferenceSoftmax) {
  if (!transcribe::decode_attention_available()) GTEST_SKIP() << "needs AVX2, FMA and F16C";
  const Case cases[] = {
      {"qwen3 step: 16 heads on 8, 128 wide", 128, 16, 8, 320, 2, 301, false, false},
      {"8 threads, gaps and biases", 128, 16, 8, 200, 8, 190, true, false},
      {"one key head for all, 64 wide", 64, 8, 1, 70, 3, 70, false, false},
      {"no grouping, rows not a whole block", 64, 4, 4, 45, 2, 45, true, false},
      {"four a group, more threads than key heads", 256, 8, 2, 33, 4, 33, false, false},
      {"every row closed", 128, 4, 2, 64, 2, 0, false, true},
      {"no mask: a cross attention over 1500 frames", 64, 12, 12, 1500, 8, 1500, false, false, true},
      {"no mask, rows not a whole block", 64, 4, 2, 45, 3, 45, false, false, true},
      {"F32 cache, 52 wide (a multiple of 4, not of 8), gaps", 52, 8, 8, 77, 2, 70, true, false, false, GGML_TYPE_F32},
      {"F32 cache, 36 wide, no mask", 36, 8, 8, 415, 3, 415, false, false, true, GGML_TYPE_F32},
      {"F16 cache, 52 wide, two a group", 52, 8, 4, 50, 2, 50, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_threads(c.threads);
    Graph g;
    const int G = c.heads_kv * c.hd;
    // The cache as a step reads it: rows of all key heads side by side, one view per tensor.
    std::vector<float> kv_k = round_through(c.cache, random_values(std::size_t(G) * c.n_kv, 11, 1.0f), G);
    std::vector<float> kv_v = round_through(c.cache, random_values(std::size_t(G) * c.n_kv, 12, 1.0f), G);
    ggml_tensor* kt = g.input({G, c.n_kv}, kv_k, c.cache);
    ggml_tensor* vt = g.input({G, c.n_kv}, kv_v, c.cache);
    const size_t es = ggml_type_size(c.cache);
    ggml_tensor* k = ggml_view_3d(g.ctx(), kt, c.hd, c.n_kv, c.heads_kv, G * es, c.hd * es, 0);
    ggml_tensor* v = ggml_view_3d(g.ctx(), vt, c.hd, c.n_kv, c.heads_kv, G * es, c.hd * es, 0);
    std::vector<float> qv = random_values(std::size_t(c.hd) * c.heads, 13, 1.0f);
    ggml_tensor* q3 = g.input({c.hd, c.heads, 1}, qv);
    ggml_tensor* q = ggml_permute(g.ctx(), q3, 0, 2, 1, 3);  // [hd, 1, H], as a step permutes it
    std::vector<float> mask(std::size_t(c.n_kv), 0.0f);
    for (int r = 0; r < c.n_kv; ++r) {
      if (r >= c.closed_from || (c.closed_gaps && r % 5 == 2)) mask[r] = -INFINITY;
      else if (c.closed_gaps) mask[r] = 0.25f * float(r % 3) - 0.25f;
    }
    mask = round_through(GGML_TYPE_F16, mask, c.n_kv);
    ggml_tensor* m = c.no_mask ? nullptr : g.input({c.n_kv, 1}, mask, GGML_TYPE_F16);
    const float scale = 1.0f / std::sqrt(float(c.hd));
    ggml_tensor* out = transcribe::decode_attention(g.ctx(), q, k, v, m, scale);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->ne[0], c.hd);
    EXPECT_EQ(out->ne[1], c.heads);
    g.run(out);
    const std::vector<float> got = Graph::read(out);
    const int group = c.heads / c.heads_kv;
    double worst = 0;
    for (int h = 0; h < c.heads; ++h) {
      const int kh = h / group;
      std::vector<double> s(c.n_kv, -INFINITY);
      double top = -INFINITY;
      for (int r = 0; r < c.n_kv; ++r) {
        if (mask[r] == -INFINITY) continue;
        double dot = 0;
        for (int e = 0; e < c.hd; ++e) dot += double(qv[h * c.hd + e]) * kv_k[std::size_t(r) * G + kh * c.hd + e];
        s[r] = dot * scale + mask[r];
        top = std::max(top, s[r]);
      }
      double sum = 0;
      std::vector<double> want(c.hd, 0.0);
      for (int r = 0; r < c.n_kv; ++r) {
        if (s[r] == -INFINITY) continue;
        const double p = std::exp(s[r] - top);
        sum += p;
        for (int e = 0; e < c.hd; ++e) want[e] += p * kv_v[std::size_t(r) * G + kh * c.hd + e];
      }
      for (int e = 0; e < c.hd; ++e) {
        const double w = sum > 0 ? want[e] / sum : 0.0;
        worst = std::max(worst, std::abs(got[std::size_t(h) * c.hd + e] - w));
      }
    }
    EXPECT_LT(worst, 1e-4);
    if (c.one_head_closed) {
      for (float x : got) ASSERT_EQ(x, 0.0f);
    }
  }
  set_threads(2);
}

TEST(DecodeAttention, RefusesWhatItDoesNotTake) {
  Graph g;
  auto t = [&](ggml_type type, std::vector<int64_t> ne) {
    return ggml_new_tensor(g.ctx(), type, static_cast<int>(ne.size()), ne.data());
  };
  ggml_tensor* k = t(GGML_TYPE_F16, {64, 10, 2});
  ggml_tensor* m = t(GGML_TYPE_F16, {10, 1});
  const struct {
    const char* name;
    ggml_tensor *q, *k, *v, *mask;
  } cases[] = {
      {"two query tokens", t(GGML_TYPE_F32, {64, 2, 4}), k, k, m},
      {"F32 keys, F16 values", t(GGML_TYPE_F32, {64, 1, 4}), t(GGML_TYPE_F32, {64, 10, 2}), k, m},
      {"BF16 keys and values", t(GGML_TYPE_F32, {64, 1, 4}), t(GGML_TYPE_BF16, {64, 10, 2}), t(GGML_TYPE_BF16, {64, 10, 2}),
       m},
      {"heads not a multiple of key heads", t(GGML_TYPE_F32, {64, 1, 3}), k, k, m},
      {"more than eight heads a key head", t(GGML_TYPE_F32, {64, 1, 18}), k, k, m},
      {"head width not a multiple of 4", t(GGML_TYPE_F32, {58, 1, 4}), t(GGML_TYPE_F16, {58, 10, 2}),
       t(GGML_TYPE_F16, {58, 10, 2}), m},
      {"mask shorter than the rows", t(GGML_TYPE_F32, {64, 1, 4}), k, k, t(GGML_TYPE_F16, {8, 1})},
      {"F32 mask", t(GGML_TYPE_F32, {64, 1, 4}), k, k, t(GGML_TYPE_F32, {10, 1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transcribe::decode_attention(g.ctx(), c.q, c.k, c.v, c.mask, 1.0f), nullptr);
  }
}

}  // namespace
