// Many queries' attention over an F16 cache against a double-precision softmax, over the
// prompts, chunks after a past, group sizes, head widths, masks and thread counts a decoder's
// prompt meets.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/native/blocks/prompt_attention.hpp"
#include "ggml_harness.hpp"

namespace {

using namespace blocks_test;

enum class Mask {
  causal,      // position j open to query i when j <= past + i
  gaps,        // causal, every seventh position closed, finite biases on the others
  hole,        // causal with positions 16 .. 47 closed for every query: whole panels closed
  late_rows,   // causal, and queries 3 and 40 see nothing at all (their result is zeros)
};

struct Case {
  const char* name;
  int hd, heads, heads_kv, T, past, threads;
  Mask mask;
  int mask_pad;  // the mask wider and taller than the keys and queries by this much
};

TEST(PromptAttention, MatchesTheReferenceSoftmax) {
  if (!transcribe::prompt_attention_available()) GTEST_SKIP() << "needs AVX2, FMA and F16C";
  const Case cases[] = {
      {"qwen3 prompt: 16 heads on 8, 128 wide", 128, 16, 8, 100, 0, 8, Mask::causal, 0},
      {"chunk after a past, rows not a whole block", 128, 16, 8, 37, 70, 3, Mask::causal, 0},
      {"gaps and biases, padded mask", 64, 8, 2, 45, 5, 2, Mask::gaps, 3},
      {"closed panels in the middle", 64, 4, 4, 70, 0, 4, Mask::hole, 0},
      {"queries that see nothing", 32, 6, 3, 50, 0, 2, Mask::late_rows, 0},
      {"eight a group, 256 wide, one thread", 256, 8, 1, 20, 3, 1, Mask::causal, 0},
      {"one query", 128, 4, 2, 1, 9, 2, Mask::gaps, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_threads(c.threads);
    Graph g;
    const int G = c.heads_kv * c.hd, n_kv = c.past + c.T, n_ctx = n_kv + 11;
    // The cache as a prompt reads it: rows of all key heads side by side, more rows than read.
    std::vector<float> kv_k = round_through(GGML_TYPE_F16, random_values(std::size_t(G) * n_ctx, 21, 1.0f), G);
    std::vector<float> kv_v = round_through(GGML_TYPE_F16, random_values(std::size_t(G) * n_ctx, 22, 1.0f), G);
    ggml_tensor* kt = g.input({G, n_ctx}, kv_k, GGML_TYPE_F16);
    ggml_tensor* vt = g.input({G, n_ctx}, kv_v, GGML_TYPE_F16);
    const size_t es = sizeof(ggml_fp16_t);
    ggml_tensor* k = ggml_view_3d(g.ctx(), kt, c.hd, n_kv, c.heads_kv, G * es, c.hd * es, 0);
    ggml_tensor* v = ggml_view_3d(g.ctx(), vt, c.hd, n_kv, c.heads_kv, G * es, c.hd * es, 0);
    std::vector<float> qv = random_values(std::size_t(c.hd) * c.heads * c.T, 23, 1.0f);
    ggml_tensor* q3 = g.input({c.hd, c.heads, c.T}, qv);
    ggml_tensor* q = ggml_permute(g.ctx(), q3, 0, 2, 1, 3);  // [hd, T, H], as a prompt permutes it
    const int mw = n_kv + c.mask_pad, mh = c.T + c.mask_pad;
    std::vector<float> mask(std::size_t(mw) * mh, -INFINITY);
    for (int i = 0; i < c.T; ++i)
      for (int j = 0; j < n_kv; ++j) {
        float& m = mask[std::size_t(i) * mw + j];
        if (j > c.past + i) continue;
        if (c.mask == Mask::gaps && j % 7 == 3) continue;
        if (c.mask == Mask::hole && j >= 16 && j < 48) continue;
        if (c.mask == Mask::late_rows && (i == 3 || i == 40)) continue;
        m = c.mask == Mask::gaps ? 0.25f * float(j % 3) - 0.25f : 0.0f;
      }
    mask = round_through(GGML_TYPE_F16, mask, mw);
    ggml_tensor* m = g.input({mw, mh}, mask, GGML_TYPE_F16);
    const float scale = 1.0f / std::sqrt(float(c.hd));
    ggml_tensor* out = transcribe::prompt_attention(g.ctx(), q, k, v, m, scale);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->ne[0], c.hd);
    ASSERT_EQ(out->ne[1], c.heads);
    ASSERT_EQ(out->ne[2], c.T);
    g.run(out);
    const std::vector<float> got = Graph::read(out);
    const int group = c.heads / c.heads_kv;
    double worst = 0;
    for (int i = 0; i < c.T; ++i)
      for (int h = 0; h < c.heads; ++h) {
        const int kh = h / group;
        const float* qi = &qv[(std::size_t(i) * c.heads + h) * c.hd];
        std::vector<double> s(n_kv, -INFINITY);
        double top = -INFINITY;
        for (int j = 0; j < n_kv; ++j) {
          const float mj = mask[std::size_t(i) * mw + j];
          if (mj == -INFINITY) continue;
          double dot = 0;
          for (int e = 0; e < c.hd; ++e) dot += double(qi[e]) * kv_k[std::size_t(j) * G + kh * c.hd + e];
          s[j] = dot * scale + mj;
          top = std::max(top, s[j]);
        }
        double sum = 0;
        std::vector<double> want(c.hd, 0.0);
        for (int j = 0; j < n_kv; ++j) {
          if (s[j] == -INFINITY) continue;
          const double p = std::exp(s[j] - top);
          sum += p;
          for (int e = 0; e < c.hd; ++e) want[e] += p * kv_v[std::size_t(j) * G + kh * c.hd + e];
        }
        const float* gi = &got[(std::size_t(i) * c.heads + h) * c.hd];
        for (int e = 0; e < c.hd; ++e) {
          if (sum == 0) {
            ASSERT_EQ(gi[e], 0.0f) << "query " << i << " head " << h;
            continue;
          }
          worst = std::max(worst, std::abs(gi[e] - want[e] / sum));
        }
      }
    EXPECT_LT(worst, 1e-4);
  }
  set_threads(2);
}

TEST(PromptAttention, RefusesWhatItDoesNotTake) {
  Graph g;
  auto t = [&](ggml_type type, std::vector<int64_t> ne) {
    return ggml_new_tensor(g.ctx(), type, static_cast<int>(ne.size()), ne.data());
  };
  ggml_tensor* q = t(GGML_TYPE_F32, {64, 5, 4});
  ggml_tensor* k = t(GGML_TYPE_F16, {64, 10, 2});
  ggml_tensor* m = t(GGML_TYPE_F16, {10, 5});
  const struct {
    const char* name;
    ggml_tensor *q, *k, *v, *mask;
  } cases[] = {
      {"F32 keys", q, t(GGML_TYPE_F32, {64, 10, 2}), k, m},
      {"heads not a multiple of key heads", t(GGML_TYPE_F32, {64, 5, 3}), k, k, m},
      {"more than eight heads a key head", t(GGML_TYPE_F32, {64, 5, 18}), k, k, m},
      {"head width not a multiple of 16", t(GGML_TYPE_F32, {40, 5, 4}), t(GGML_TYPE_F16, {40, 10, 2}),
       t(GGML_TYPE_F16, {40, 10, 2}), m},
      {"values of other rows", q, k, t(GGML_TYPE_F16, {64, 9, 2}), m},
      {"mask shorter than the rows", q, k, k, t(GGML_TYPE_F16, {8, 5})},
      {"mask of fewer queries", q, k, k, t(GGML_TYPE_F16, {10, 4})},
      {"a mask per head", q, k, k, t(GGML_TYPE_F16, {10, 5, 4})},
      {"F32 mask", q, k, k, t(GGML_TYPE_F32, {10, 5})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transcribe::prompt_attention(g.ctx(), c.q, c.k, c.v, c.mask, 1.0f), nullptr);
  }
  if (transcribe::prompt_attention_available()) {
    EXPECT_NE(transcribe::prompt_attention(g.ctx(), q, k, k, m, 1.0f), nullptr);
  }
}

}  // namespace
