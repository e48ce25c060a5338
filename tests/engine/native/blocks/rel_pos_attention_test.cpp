// The fused relative-position attention against a plain double-precision reference:
// per head, scores ((q + u)·k_j + (q + v)·p_(T_q-1-i+j) + mask) / sqrt(dk), softmax over
// keys, values weighted. Shapes cross the 48-row task blocks, the 64-key score tiles, the
// 16-key softmax tail and the 128-value output chunks, with more keys than queries (cached
// keys) and fewer; inputs are read through strided views.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <ostream>
#include <vector>

#include <ggml-backend.h>
#include <ggml.h>

#include "engine/native/blocks/rel_pos_attention.hpp"
#include "ggml_harness.hpp"

namespace {

struct Case {
  int dk, heads, T, B, threads;
  bool pos_per_head = false;  // p held as [dk, L, H] (a precomputed projection), read permuted
  bool pos_batched = false;   // one position table per batch item
  int T_kv = 0;               // keys; 0: T
  enum Mask { none, per_row, shared_row, per_batch } mask = none;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << "dk " << c.dk << ", heads " << c.heads << ", T " << c.T << ", B " << c.B << ", threads " << c.threads
      << (c.pos_per_head ? ", p per head" : "") << (c.pos_batched ? ", p batched" : "") << ", keys "
      << (c.T_kv > 0 ? c.T_kv : c.T) << ", mask " << static_cast<int>(c.mask);
}

using blocks_test::set_threads;

class RelPosAttention : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override { set_threads(2); }
};

TEST_P(RelPosAttention, MatchesTheDoubleReference) {
  const Case c = GetParam();
  if (!transcribe::rel_pos_attention_available(c.dk)) GTEST_SKIP() << "neither AVX-512 nor AVX2 on this CPU";
  set_threads(c.threads);
  const int d = c.dk * c.heads, T = c.T, B = c.B, Tk = c.T_kv > 0 ? c.T_kv : T, L = T + Tk - 1, pad = 16,
            PB = c.pos_batched ? B : 1;
  // Rows pad floats longer than d: the attention must follow the row stride.
  auto qv = blocks_test::random_values(static_cast<size_t>(d + pad) * T * B, 11, 1.0f);
  auto kv = blocks_test::random_values(static_cast<size_t>(d + pad) * Tk * B, 12, 1.0f);
  auto vv = blocks_test::random_values(static_cast<size_t>(d + pad) * Tk * B, 13, 1.0f);
  auto pv = blocks_test::random_values(static_cast<size_t>(d) * L * PB, 14, 1.0f);
  auto uv = blocks_test::random_values(static_cast<size_t>(d), 15, 0.5f);
  auto bv = blocks_test::random_values(static_cast<size_t>(d), 16, 0.5f);
  // A loud key makes one score dominate its row: the softmax must subtract the row maximum.
  for (int e = 0; e < d; ++e) kv[static_cast<size_t>(Tk / 2) * (d + pad) + e] *= 8.0f;
  // Masks [MB][MR][Tk]: finite offsets and hidden keys; under per_row the first query sees no
  // key at all (it gets zeros).
  const int MR = c.mask == Case::per_row || c.mask == Case::per_batch ? T : 1, MB = c.mask == Case::per_batch ? B : 1;
  std::vector<float> mv(static_cast<size_t>(MB) * MR * Tk, 0.0f);
  for (int b = 0; b < MB; ++b)
    for (int i = 0; i < MR; ++i)
      for (int j = 0; j < Tk; ++j) {
        float& m = mv[(static_cast<size_t>(b) * MR + i) * Tk + j];
        m = (j + i + b) % 5 == 0 ? -INFINITY : 0.25f * static_cast<float>((j * 7 + i) % 3);
        if (c.mask == Case::per_row && i == 0) m = -INFINITY;
      }
  auto mask_at = [&](int b, int i, int j) -> double {
    if (c.mask == Case::none) return 0.0;
    return mv[(static_cast<size_t>(MB == 1 ? 0 : b) * MR + (MR == 1 ? 0 : i)) * Tk + j];
  };

  blocks_test::Graph g;
  auto view = [&](ggml_tensor* t) {
    return ggml_view_3d(g.ctx(), t, d, t->ne[1], B, t->nb[1], t->nb[2], 0);
  };
  ggml_tensor* q = view(g.input({d + pad, T, B}, qv));
  ggml_tensor* k = view(g.input({d + pad, Tk, B}, kv));
  ggml_tensor* v = view(g.input({d + pad, Tk, B}, vv));
  ggml_tensor* mask = c.mask == Case::none ? nullptr : g.input({Tk, MR, 1, MB}, mv);
  // p[b][l][h * dk + e] in both layouts.
  ggml_tensor* p = nullptr;
  if (c.pos_per_head) {
    std::vector<float> per_head(pv.size());
    for (int b = 0; b < PB; ++b)
      for (int l = 0; l < L; ++l)
        for (int h = 0; h < c.heads; ++h)
          for (int e = 0; e < c.dk; ++e)
            per_head[((static_cast<size_t>(b) * c.heads + h) * L + l) * c.dk + e] =
                pv[(static_cast<size_t>(b) * L + l) * d + h * c.dk + e];
    ggml_tensor* held = g.input({c.dk, L, c.heads, PB}, per_head);
    p = ggml_permute(g.ctx(), held, 0, 2, 1, 3);  // [dk, H, L, PB]
  } else {
    p = ggml_reshape_4d(g.ctx(), g.input({d, L, PB}, pv), c.dk, c.heads, L, PB);
  }
  ggml_tensor* out =
      transcribe::rel_pos_attention(g.ctx(), q, k, v, p, g.input({d}, uv), g.input({d}, bv), c.heads, mask);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(out->ne[0], d);
  ASSERT_EQ(out->ne[1], T);
  ASSERT_EQ(out->ne[2], B);
  g.run(out);
  const auto got = blocks_test::Graph::read(out);

  auto at = [&](const std::vector<float>& x, int b, int t, int col) {
    const int rows = &x == &qv ? T : Tk;
    return static_cast<double>(x[(static_cast<size_t>(b) * rows + t) * (d + pad) + col]);
  };
  const double scale = 1.0 / std::sqrt(static_cast<double>(c.dk));
  double worst = 0;
  std::vector<double> w(static_cast<size_t>(Tk));
  for (int b = 0; b < B; ++b)
    for (int h = 0; h < c.heads; ++h)
      for (int i = 0; i < T; ++i) {
        double mx = -INFINITY;
        for (int j = 0; j < Tk; ++j) {
          const int l = T - 1 - i + j;
          double s = 0;
          for (int e = 0; e < c.dk; ++e) {
            const int col = h * c.dk + e;
            const double qe = at(qv, b, i, col);
            s += (qe + uv[static_cast<size_t>(col)]) * at(kv, b, j, col) +
                 (qe + bv[static_cast<size_t>(col)]) *
                     pv[((c.pos_batched ? static_cast<size_t>(b) : 0) * L + l) * d + col];
          }
          w[static_cast<size_t>(j)] = (s + mask_at(b, i, j)) * scale;
          mx = std::max(mx, w[static_cast<size_t>(j)]);
        }
        double sum = 0;
        for (auto& x : w) sum += (x = mx == -INFINITY ? 0.0 : std::exp(x - mx));
        for (int e = 0; e < c.dk; ++e) {
          const int col = h * c.dk + e;
          double o = 0;
          for (int j = 0; j < Tk; ++j) o += w[static_cast<size_t>(j)] * at(vv, b, j, col);
          o = sum > 0 ? o / sum : 0.0;
          worst = std::max(worst, std::fabs(got[(static_cast<size_t>(b) * T + i) * d + col] - o));
        }
      }
  // Float rounding of sums over dk and over T values of order one.
  EXPECT_LT(worst, 2e-4);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, RelPosAttention,
    ::testing::Values(Case{16, 1, 1, 1, 1}, Case{16, 2, 5, 1, 3}, Case{32, 2, 49, 1, 4}, Case{48, 3, 20, 1, 2},
                      Case{64, 1, 97, 2, 3}, Case{128, 2, 70, 1, 8}, Case{144, 1, 10, 1, 2},
                      Case{16, 4, 130, 1, 5, true}, Case{32, 2, 33, 2, 2, true, true}, Case{64, 2, 17, 3, 7, false, true},
                      // A streamed chunk on cached keys, queries on fewer keys, masks of each form.
                      Case{128, 2, 14, 1, 4, true, false, 97, Case::per_row},
                      Case{16, 2, 60, 1, 3, false, false, 9, Case::shared_row},
                      Case{32, 1, 50, 2, 2, false, false, 0, Case::per_batch},
                      Case{64, 2, 20, 1, 2, false, false, 0, Case::per_row}));

// Positions laid out once for F frames (rows of 2F - 1, one after another, zeros past the last),
// read by a run of T <= F frames through a view from its first position: the run gives what
// its own positions give, bit for bit, with the view reaching into the next row and, at T = F,
// past the last row into the zeros; one block of query rows and several, several threads.
TEST(RelPosAttentionLaidOut, AViewIntoALongerLayoutGivesTheRunsOwnPositionsResults) {
  if (!transcribe::rel_pos_attention_available(16)) GTEST_SKIP() << "neither AVX-512 nor AVX2 on this CPU";
  const struct {
    int dk, heads, T, F, threads;
  } cases[] = {{16, 2, 5, 9, 3}, {32, 2, 63, 63, 8}, {64, 1, 49, 80, 2}, {16, 4, 100, 130, 5}, {128, 2, 1, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "dk " << c.dk << ", heads " << c.heads << ", T " << c.T << ", F " << c.F
                                    << ", threads " << c.threads);
    set_threads(c.threads);
    const int d = c.dk * c.heads, T = c.T, L = 2 * T - 1, P = 2 * c.F - 1;
    const auto qv = blocks_test::random_values(static_cast<size_t>(d) * T, 21, 1.0f);
    const auto kv = blocks_test::random_values(static_cast<size_t>(d) * T, 22, 1.0f);
    const auto vv = blocks_test::random_values(static_cast<size_t>(d) * T, 23, 1.0f);
    const auto pv = blocks_test::random_values(static_cast<size_t>(d) * P, 24, 1.0f);  // [P][d]
    const auto uv = blocks_test::random_values(static_cast<size_t>(d), 25, 0.5f);
    const auto bv = blocks_test::random_values(static_cast<size_t>(d), 26, 0.5f);
    auto run = [&](bool laid_out) {
      blocks_test::Graph g;
      ggml_tensor* p_all = ggml_reshape_3d(g.ctx(), g.input({d, P}, pv), c.dk, c.heads, P);
      ggml_tensor* p = nullptr;
      ggml_tensor* positions = nullptr;
      if (laid_out) {
        const int64_t floats = static_cast<int64_t>(P) * d + 64;
        ggml_tensor* held = g.input({floats}, std::vector<float>(static_cast<size_t>(floats)));
        const size_t row = static_cast<size_t>(P) * sizeof(float);
        ggml_tensor* kept = ggml_cpy(g.ctx(), transcribe::rel_pos_pack_positions(g.ctx(), p_all, false),
                                     ggml_view_3d(g.ctx(), held, P, c.dk, c.heads, row, row * c.dk, 0));
        positions = ggml_view_3d(g.ctx(), kept, transcribe::rel_pos_read_width(L), c.dk, c.heads, row, row * c.dk,
                                 static_cast<size_t>(c.F - T) * sizeof(float));
      } else {
        p = ggml_view_3d(g.ctx(), p_all, c.dk, c.heads, L, p_all->nb[1], p_all->nb[2],
                         static_cast<size_t>(c.F - T) * p_all->nb[2]);
      }
      ggml_tensor* out = transcribe::rel_pos_attention(g.ctx(), g.input({d, T, 1}, qv), g.input({d, T, 1}, kv),
                                                       g.input({d, T, 1}, vv), p, g.input({d}, uv), g.input({d}, bv),
                                                       c.heads, nullptr, positions);
      EXPECT_NE(out, nullptr);
      if (out == nullptr) return std::vector<float>();
      g.run(out);
      return blocks_test::Graph::read(out);
    };
    const auto want = run(false), got = run(true);
    ASSERT_EQ(got.size(), static_cast<size_t>(d) * T);
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
  }
  set_threads(2);
}

// A streamed chunk against its key and value caches: the step that joins them gives, bit for
// bit, the attention over the joins made apart, and leaves the outs (the caches themselves
// or tensors of their own) holding the last Tc frames of the joins. Chunks shorter and
// longer than the caches; more threads than runs of 16 channels; new frames read through
// rows wider than d.
struct CachedCase {
  int dk, heads, T, Tc, threads;
  bool in_place;
};

void PrintTo(const CachedCase& c, std::ostream* os) {
  *os << "dk " << c.dk << ", heads " << c.heads << ", T " << c.T << ", cache " << c.Tc << ", threads " << c.threads
      << (c.in_place ? ", in place" : ", outs apart");
}

class RelPosAttentionCached : public ::testing::TestWithParam<CachedCase> {
 protected:
  void TearDown() override { set_threads(2); }
};

TEST_P(RelPosAttentionCached, GivesTheAttentionOverTheJoinsAndKeepsTheirLastFrames) {
  const CachedCase c = GetParam();
  if (!transcribe::rel_pos_attention_available(c.dk)) GTEST_SKIP() << "neither AVX-512 nor AVX2 on this CPU";
  set_threads(c.threads);
  const int d = c.dk * c.heads, T = c.T, Tc = c.Tc, Tk = Tc + T, L = T + Tk - 1, pad = 16;
  const auto qv = blocks_test::random_values(static_cast<size_t>(d) * T, 21, 1.0f);
  const auto kc = blocks_test::random_values(static_cast<size_t>(d) * Tc, 22, 1.0f);
  const auto vc = blocks_test::random_values(static_cast<size_t>(d) * Tc, 23, 1.0f);
  const auto kn = blocks_test::random_values(static_cast<size_t>(d + pad) * T, 24, 1.0f);
  const auto vn = blocks_test::random_values(static_cast<size_t>(d + pad) * T, 25, 1.0f);
  const auto pv = blocks_test::random_values(static_cast<size_t>(d) * L, 26, 1.0f);
  const auto uv = blocks_test::random_values(static_cast<size_t>(d), 27, 0.5f);
  const auto bv = blocks_test::random_values(static_cast<size_t>(d), 28, 0.5f);
  std::vector<float> mv(static_cast<size_t>(Tk) * T);
  for (size_t i = 0; i < mv.size(); ++i) mv[i] = i % 7 == 3 ? -INFINITY : 0.1f * static_cast<float>(i % 5);
  // The joins, frame by frame: the cache's, then the chunk's (without the rows' padding).
  auto join = [&](const std::vector<float>& cache, const std::vector<float>& fresh) {
    std::vector<float> all(cache);
    for (int t = 0; t < T; ++t)
      all.insert(all.end(), fresh.begin() + static_cast<ptrdiff_t>(t) * (d + pad),
                 fresh.begin() + static_cast<ptrdiff_t>(t) * (d + pad) + d);
    return all;
  };
  const std::vector<float> k_all = join(kc, kn), v_all = join(vc, vn);

  blocks_test::Graph apart;
  auto positions = [&](blocks_test::Graph& g) {
    return ggml_reshape_3d(g.ctx(), g.input({d, L}, pv), c.dk, c.heads, L);
  };
  ggml_tensor* want = transcribe::rel_pos_attention(apart.ctx(), apart.input({d, T}, qv), apart.input({d, Tk}, k_all),
                                                    apart.input({d, Tk}, v_all), positions(apart),
                                                    apart.input({d}, uv), apart.input({d}, bv), c.heads,
                                                    apart.input({Tk, T}, mv));
  ASSERT_NE(want, nullptr);
  apart.run(want);

  // Caches updated in place are held a channel (keys) or a head (values) at a time.
  auto held = [&](const std::vector<float>& frames, bool keys) {
    if (!c.in_place) return frames;
    std::vector<float> out(frames.size());
    for (int j = 0; j < Tc; ++j)
      for (int ch = 0; ch < d; ++ch)
        out[keys ? static_cast<size_t>(ch) * Tc + j
                 : (static_cast<size_t>(ch / c.dk) * Tc + j) * c.dk + ch % c.dk] = frames[static_cast<size_t>(j) * d + ch];
    return out;
  };
  blocks_test::Graph joined;
  transcribe::RelPosCaches caches;
  caches.k_cache = joined.param({d, Tc}, held(kc, true));
  caches.v_cache = joined.param({d, Tc}, held(vc, false));
  auto rows = [&](const std::vector<float>& v) {
    ggml_tensor* t = joined.input({d + pad, T}, v);
    return ggml_view_2d(joined.ctx(), t, d, T, t->nb[1], 0);
  };
  caches.k_new = rows(kn);
  caches.v_new = rows(vn);
  caches.k_out = c.in_place ? caches.k_cache : joined.param({d, Tc}, std::vector<float>(kc.size(), NAN));
  caches.v_out = c.in_place ? caches.v_cache : joined.param({d, Tc}, std::vector<float>(vc.size(), NAN));
  ggml_tensor* got = transcribe::rel_pos_attention_cached(joined.ctx(), joined.input({d, T}, qv), caches,
                                                          positions(joined), joined.input({d}, uv),
                                                          joined.input({d}, bv), c.heads, joined.input({Tk, T}, mv));
  ASSERT_NE(got, nullptr);
  joined.run(got);
  EXPECT_EQ(blocks_test::Graph::read(got), blocks_test::Graph::read(want));
  const std::vector<float> k_last(k_all.end() - static_cast<ptrdiff_t>(Tc) * d, k_all.end());
  const std::vector<float> v_last(v_all.end() - static_cast<ptrdiff_t>(Tc) * d, v_all.end());
  EXPECT_EQ(blocks_test::Graph::read(caches.k_out), held(k_last, true));
  EXPECT_EQ(blocks_test::Graph::read(caches.v_out), held(v_last, false));
  if (!c.in_place) {
    EXPECT_EQ(blocks_test::Graph::read(caches.k_cache), kc);  // read, not written
    EXPECT_EQ(blocks_test::Graph::read(caches.v_cache), vc);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, RelPosAttentionCached,
                         ::testing::Values(CachedCase{64, 4, 14, 70, 8, true}, CachedCase{64, 2, 14, 70, 3, false},
                                           CachedCase{16, 3, 9, 4, 4, true}, CachedCase{32, 1, 5, 7, 3, true},
                                           CachedCase{16, 2, 1, 1, 1, false}, CachedCase{32, 2, 50, 20, 3, true}));

// Shapes the steps do not take are refused, so the caller keeps ggml's path.
TEST(RelPosAttentionShapes, RefusesWhatDoesNotFit) {
  blocks_test::Graph g;
  auto t = [&](std::vector<int64_t> ne) { return ggml_new_tensor(g.ctx(), GGML_TYPE_F32, static_cast<int>(ne.size()), ne.data()); };
  ggml_tensor* q = t({64, 5});
  ggml_tensor* u = t({64});
  EXPECT_EQ(transcribe::rel_pos_attention(g.ctx(), q, q, q, t({8, 8, 9}), u, u, 8), nullptr);    // dk 8
  EXPECT_EQ(transcribe::rel_pos_attention(g.ctx(), q, q, q, t({16, 4, 8}), u, u, 4), nullptr);   // 2T - 2 positions
  EXPECT_EQ(transcribe::rel_pos_attention(g.ctx(), q, t({64, 6}), q, t({16, 4, 10}), u, u, 4), nullptr);  // values
  EXPECT_EQ(transcribe::rel_pos_attention(g.ctx(), q, q, q, t({16, 4, 9}), u, u, 4, t({4, 5})), nullptr);  // mask
  EXPECT_EQ(transcribe::rel_pos_attention(g.ctx(), q, q, q, t({16, 4, 9}), t({32}), u, 4), nullptr);     // bias
  EXPECT_EQ(transcribe::rel_pos_attention(g.ctx(), q, q, q, t({16, 4, 9}), u, u, 3), nullptr);           // heads
  if (transcribe::rel_pos_attention_available(16)) {
    EXPECT_NE(transcribe::rel_pos_attention(g.ctx(), q, q, q, t({16, 4, 9}), u, u, 4), nullptr);
  }
}

}  // namespace
