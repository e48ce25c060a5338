// Granite block attention with Shaw distance embeddings against a double reference.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "engine/native/blocks/granite_shaw.hpp"
#include "engine/native/support/engine_log.hpp"
#include "ggml_harness.hpp"
#include "reference.hpp"

namespace {

using namespace blocks_test;
using ref::Vec;
namespace gc = transcribe::granite_conformer;

constexpr int D = 16, H = 2, HD = 4, INNER = H * HD, BS = 4, NDIST = 2 * BS - 1;

struct ShawSetup {
  gc::ShawAttnWeights t;
  std::map<std::string, std::vector<float>> v;
};

ShawSetup make(Graph& g) {
  ShawSetup s;
  unsigned seed = 70;
  auto add = [&](const char* n, std::vector<int64_t> ne, float scale, float offset = 0) {
    std::size_t c = 1;
    for (auto e : ne) c *= std::size_t(e);
    auto vals = random_values(c, ++seed, scale);
    for (auto& x : vals) x += offset;
    return g.param(ne, vals, GGML_TYPE_F32, &s.v[n]);
  };
  s.t.norm_w = add("nw", {D}, 0.1f, 1);
  s.t.norm_b = add("nb", {D}, 0.1f);
  s.t.q_w = add("q", {D, INNER}, 0.4f);
  s.t.kv_w = add("kv", {D, 2 * INNER}, 0.4f);
  s.t.dist_emb = add("dist", {HD, NDIST}, 0.5f);
  s.t.out_w = add("o", {INNER, D}, 0.4f);
  s.t.out_b = add("ob", {D}, 0.1f);
  return s;
}

std::vector<int32_t> distances() {
  std::vector<int32_t> ids(BS * BS);
  for (int i = 0; i < BS; ++i)
    for (int j = 0; j < BS; ++j) ids[i * BS + j] = j - i + BS - 1;
  return ids;
}

TEST(GraniteShaw, BlockAttentionMatchesReference) {
  const struct {
    const char* name;
    int T, n_blocks, B;
  } cases[] = {
      {"exact blocks", 8, 2, 1},
      {"padded last block, batch of two", 6, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g;
    ShawSetup s = make(g);
    const int T_pad = c.n_blocks * BS, nbB = c.n_blocks * c.B;
    auto xv = random_values(std::size_t(D) * c.T * c.B, 5, 1.0f);
    // Mask: key j hidden from query i in block blk when (i + j + blk) % 5 == 4, else a small bias.
    std::vector<float> mask(std::size_t(BS) * BS * nbB);
    for (int blk = 0; blk < nbB; ++blk)
      for (int i = 0; i < BS; ++i)
        for (int j = 0; j < BS; ++j)
          mask[(std::size_t(blk) * BS + i) * BS + j] = (i + j + blk) % 5 == 4 ? -INFINITY : 0.05f * (j - i);
    const auto ids = distances();
    ggml_tensor* zero_pad = c.T < T_pad ? g.input({D, T_pad - c.T, c.B}, std::vector<float>(std::size_t(D) * (T_pad - c.T) * c.B, 0.0f)) : nullptr;
    ggml_tensor* out = gc::shaw_block_attn(g.ctx(), g.input({D, c.T, c.B}, xv), zero_pad, g.input_i32({BS * BS}, ids),
                                           g.input({BS, BS, 1, nbB}, mask), s.t, H, HD, 1e-5f, BS, c.n_blocks, c.T);
    ASSERT_NE(out, nullptr);
    g.run(out);
    Vec want;
    for (int b = 0; b < c.B; ++b) {
      Vec xb(xv.begin() + std::size_t(b) * c.T * D, xv.begin() + std::size_t(b + 1) * c.T * D);
      Vec h = ref::layer_norm(xb, c.T, D, &s.v["nw"], &s.v["nb"], 1e-5);
      h.resize(std::size_t(T_pad) * D, 0.0);
      Vec q = ref::linear(h, T_pad, D, INNER, s.v["q"]);
      Vec kv = ref::linear(h, T_pad, D, 2 * INNER, s.v["kv"]);
      Vec att(std::size_t(T_pad) * INNER, 0.0);
      for (int blk = 0; blk < c.n_blocks; ++blk)
        for (int hh = 0; hh < H; ++hh)
          for (int i = 0; i < BS; ++i) {
            const int ti = blk * BS + i;
            double row[BS];
            for (int j = 0; j < BS; ++j) {
              const int tj = blk * BS + j;
              double cs = 0, ps = 0;
              for (int e = 0; e < HD; ++e) {
                const double qe = q[std::size_t(ti) * INNER + hh * HD + e];
                cs += qe * kv[std::size_t(tj) * 2 * INNER + hh * HD + e];
                ps += qe * s.v["dist"][ids[i * BS + j] * HD + e];
              }
              row[j] = (cs + ps) / std::sqrt(double(HD)) + mask[(std::size_t(b * c.n_blocks + blk) * BS + i) * BS + j];
            }
            ref::softmax(row, BS);
            for (int j = 0; j < BS; ++j)
              for (int e = 0; e < HD; ++e)
                att[std::size_t(ti) * INNER + hh * HD + e] += row[j] * kv[std::size_t(blk * BS + j) * 2 * INNER + INNER + hh * HD + e];
          }
      att.resize(std::size_t(c.T) * INNER);
      Vec o = ref::linear(att, c.T, INNER, D, s.v["o"], &s.v["ob"]);
      want.insert(want.end(), o.begin(), o.end());
    }
    EXPECT_LT(max_abs_diff(Graph::read(out), want), 1e-4);
  }
}

TEST(GraniteShaw, PaddingWithoutZeroPadIsRefused) {
  Graph g;
  ShawSetup s = make(g);
  std::vector<std::string> lines;
  transcribe::set_log_sink([](int, const char* t, void* u) { static_cast<std::vector<std::string>*>(u)->push_back(t); }, &lines);
  ggml_tensor* out = gc::shaw_block_attn(g.ctx(), g.input({D, 6, 1}, random_values(6 * D, 1)), nullptr,
                                         g.input_i32({BS * BS}, distances()), g.input({BS, BS, 1, 2}, std::vector<float>(32, 0.0f)),
                                         s.t, H, HD, 1e-5f, BS, 2, 6);
  transcribe::set_log_sink(nullptr, nullptr);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(lines, std::vector<std::string>{"granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc"});
}

}  // namespace
