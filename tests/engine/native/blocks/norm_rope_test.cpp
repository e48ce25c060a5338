// The per-head norm and rotation in one step against a double-precision reference, and against
// ggml's own norm, weight product and NEOX rope: head widths, with and without the norm's
// weight, F32 and F16 results, rows read at a stride wider than a head, positions that are not
// 0, 1, 2, ..., and thread counts.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/native/blocks/norm_rope.hpp"
#include "ggml_harness.hpp"

namespace {

using namespace blocks_test;

TEST(NormRope, MatchesTheReferenceAndGgmlsSteps) {
  if (!transcribe::norm_rope_available()) GTEST_SKIP() << "needs AVX2, FMA and F16C";
  const struct {
    const char* name;
    int hd, heads, T, threads;
    bool weight;
    ggml_type type;
    int gap;  // values between one head's row and the next
  } cases[] = {
      {"qwen3 queries: 16 heads of 128", 128, 16, 37, 8, true, GGML_TYPE_F32, 0},
      {"keys into an F16 cache", 128, 8, 9, 3, true, GGML_TYPE_F16, 0},
      {"rotation alone, rows at a stride", 64, 3, 5, 2, false, GGML_TYPE_F32, 8},
      {"16 wide, one token", 16, 2, 1, 1, true, GGML_TYPE_F16, 0},
  };
  const float eps = 1e-6f, base = 1e6f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_threads(c.threads);
    Graph g;
    const int row = c.hd + c.gap;
    const auto xv = random_values(std::size_t(row) * c.heads * c.T, 61, 1.0f);
    const auto wv = random_values(std::size_t(c.hd), 62, 0.2f);
    std::vector<float> wone(wv);
    for (auto& e : wone) e += 1.0f;
    std::vector<int32_t> pos(c.T);
    for (int t = 0; t < c.T; ++t) pos[t] = 3 * t + 7;  // a chunk after a past, with gaps
    ggml_tensor* big = g.input({row, c.heads, c.T}, xv);
    ggml_tensor* x = ggml_view_3d(g.ctx(), big, c.hd, c.heads, c.T, big->nb[1], big->nb[2], 0);
    ggml_tensor* w = c.weight ? g.input({c.hd}, wone) : nullptr;
    ggml_tensor* p = g.input_i32({c.T}, pos);
    ggml_tensor* out = transcribe::norm_rope(g.ctx(), x, w, eps, p, base, c.type);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->type, c.type);
    // ggml's own steps beside it, on the same graph.
    ggml_tensor* y = ggml_cont(g.ctx(), x);
    if (c.weight) y = ggml_mul(g.ctx(), ggml_rms_norm(g.ctx(), y, eps), w);
    y = ggml_rope_ext(g.ctx(), y, p, nullptr, c.hd, GGML_ROPE_TYPE_NEOX, 4096, base, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    ggml_set_output(y);
    ggml_build_forward_expand(g.graph(), y);
    g.run(out);
    const auto got = Graph::read(out), theirs = Graph::read(y);
    double worst = 0, worst_ggml = 0;
    const int half = c.hd / 2;
    for (int t = 0; t < c.T; ++t)
      for (int h = 0; h < c.heads; ++h) {
        const float* r = &xv[(std::size_t(t) * c.heads + h) * row];
        double ss = 0;
        for (int e = 0; e < c.hd; ++e) ss += double(r[e]) * r[e];
        const double f = c.weight ? 1.0 / std::sqrt(ss / c.hd + eps) : 1.0;
        for (int i = 0; i < half; ++i) {
          const double a = r[i] * f * (c.weight ? wone[i] : 1.0), b = r[i + half] * f * (c.weight ? wone[i + half] : 1.0);
          const double th = pos[t] * std::pow(double(base), -2.0 * i / c.hd);
          const double want[2] = {a * std::cos(th) - b * std::sin(th), a * std::sin(th) + b * std::cos(th)};
          for (int u = 0; u < 2; ++u) {
            const std::size_t at = (std::size_t(t) * c.heads + h) * c.hd + i + u * half;
            worst = std::max(worst, std::abs(got[at] - want[u]));
            worst_ggml = std::max(worst_ggml, double(std::abs(got[at] - theirs[at])));
          }
        }
      }
    // F16 results are rounded to 11 bits; the angles go by float powers as ggml's do.
    EXPECT_LT(worst, c.type == GGML_TYPE_F16 ? 4e-3 : 2e-4);
    EXPECT_LT(worst_ggml, c.type == GGML_TYPE_F16 ? 4e-3 : 1e-5);
  }
  set_threads(2);
}

// Into a cache's rows: the values land in the rows given, as the step's own result would be,
// and the rows around them keep theirs.
TEST(NormRope, WritesIntoTheRowsGiven) {
  if (!transcribe::norm_rope_available()) GTEST_SKIP() << "needs AVX2, FMA and F16C";
  const int hd = 32, heads = 2, T = 5, G = hd * heads, n_ctx = 9, first = 3;
  for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_F32}) {
    SCOPED_TRACE(ggml_type_name(type));
    Graph g;
    const auto xv = random_values(std::size_t(G) * T, 71, 1.0f);
    const auto before = round_through(type, random_values(std::size_t(G) * n_ctx, 72, 1.0f), G);
    ggml_tensor* cache = g.param({G, n_ctx}, before, type);
    ggml_tensor* x = g.input({hd, heads, T}, xv);
    ggml_tensor* w = g.input({hd}, random_values(hd, 73, 1.0f));
    ggml_tensor* p = g.input_i32({T}, {0, 1, 2, 3, 4});
    g.upload_params();  // the step writes only into rows it can reach in the CPU's buffer
    const size_t es = ggml_element_size(cache);
    ggml_tensor* rows = ggml_view_1d(g.ctx(), cache, int64_t(G) * T, size_t(first) * G * es);
    ggml_tensor* into = transcribe::norm_rope(g.ctx(), x, w, 1e-6f, p, 1e4f, type, rows);
    ggml_tensor* own = transcribe::norm_rope(g.ctx(), x, w, 1e-6f, p, 1e4f, type);
    ASSERT_NE(into, nullptr);
    ASSERT_NE(own, nullptr);
    ggml_set_output(own);
    ggml_build_forward_expand(g.graph(), own);
    g.run(into);
    const auto all = Graph::read(cache), want = Graph::read(own);
    for (int r = 0; r < n_ctx; ++r)
      for (int c = 0; c < G; ++c) {
        const std::size_t at = std::size_t(r) * G + c;
        const float expect = r >= first && r < first + T ? want[std::size_t(r - first) * G + c] : before[at];
        ASSERT_EQ(all[at], expect) << "row " << r << " value " << c;
      }
  }
}

TEST(NormRope, RefusesWhatItDoesNotTake) {
  Graph g;
  auto t = [&](ggml_type type, std::vector<int64_t> ne) {
    return ggml_new_tensor(g.ctx(), type, static_cast<int>(ne.size()), ne.data());
  };
  ggml_tensor* x = t(GGML_TYPE_F32, {64, 4, 5});
  ggml_tensor* p = t(GGML_TYPE_I32, {5});
  ggml_tensor* w = t(GGML_TYPE_F32, {64});
  const struct {
    const char* name;
    ggml_tensor *x, *w, *p;
    ggml_type type;
  } cases[] = {
      {"head width not a multiple of 16", t(GGML_TYPE_F32, {40, 4, 5}), t(GGML_TYPE_F32, {40}), p, GGML_TYPE_F32},
      {"F16 input", t(GGML_TYPE_F16, {64, 4, 5}), w, p, GGML_TYPE_F32},
      {"positions of other tokens", x, w, t(GGML_TYPE_I32, {4}), GGML_TYPE_F32},
      {"weight of another width", x, t(GGML_TYPE_F32, {32}), p, GGML_TYPE_F32},
      {"Q8_0 result", x, w, p, GGML_TYPE_Q8_0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transcribe::norm_rope(g.ctx(), c.x, c.w, 1e-6f, c.p, 1e4f, c.type), nullptr);
  }
  // Rows of another type or count, or not yet in the CPU's buffer, are not written into.
  EXPECT_EQ(transcribe::norm_rope(g.ctx(), x, w, 1e-6f, p, 1e4f, GGML_TYPE_F16, t(GGML_TYPE_F32, {64 * 20})), nullptr);
  EXPECT_EQ(transcribe::norm_rope(g.ctx(), x, w, 1e-6f, p, 1e4f, GGML_TYPE_F16, t(GGML_TYPE_F16, {64 * 19})), nullptr);
  EXPECT_EQ(transcribe::norm_rope(g.ctx(), x, w, 1e-6f, p, 1e4f, GGML_TYPE_F16, t(GGML_TYPE_F16, {64 * 20})), nullptr);
  if (transcribe::norm_rope_available()) {
    EXPECT_NE(transcribe::norm_rope(g.ctx(), x, w, 1e-6f, p, 1e4f, GGML_TYPE_F16), nullptr);
  }
}

}  // namespace
