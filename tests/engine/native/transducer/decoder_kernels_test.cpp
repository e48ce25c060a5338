#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "engine/native/transducer/decoder_heads.hpp"
#include "engine/native/transducer/decoder_kernels.hpp"

namespace {

using namespace transcribe::parakeet;

std::vector<HeadKernel> kernels() {
  std::vector<HeadKernel> k;
  for (HeadKernel c : {HeadKernel::portable, HeadKernel::avx2, HeadKernel::avx512})
    if (head_kernel_available(c)) k.push_back(c);
  return k;
}

const char* name(HeadKernel k) {
  return k == HeadKernel::avx512 ? "avx512" : k == HeadKernel::avx2 ? "avx2" : "portable";
}

struct Rng {
  std::uint64_t z;
  float next(float lo, float hi) {
    z = z * 6364136223846793005ull + 1442695040888963407ull;
    return lo + (hi - lo) * static_cast<float>(z >> 40) / static_cast<float>(1u << 24);
  }
  std::vector<float> values(size_t n, float lo, float hi) {
    std::vector<float> v(n);
    for (float& x : v) x = next(lo, hi);
    return v;
  }
};

// A Q8_0 matrix of random int8 values and FP16-like scales, beside its F32 copy.
std::pair<HeadMatrix, HeadMatrix> q8_and_f32(int rows, int cols, Rng& rng) {
  HeadMatrix q;
  q.rows = rows;
  q.cols = cols;
  q.q8.resize(static_cast<size_t>(rows) * cols);
  q.scales.resize(q.q8.size() / 32);
  for (auto& v : q.q8) v = static_cast<std::int8_t>(std::lround(rng.next(-127.0f, 127.0f)));
  for (auto& s : q.scales) s = std::ldexp(std::round(rng.next(1024.0f, 2047.0f)), -17);  // 11 significant bits
  std::vector<float> f(q.q8.size());
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) f[static_cast<size_t>(r) * cols + c] = q.at(r, c);
  return {std::move(q), HeadMatrix::from_f32(rows, cols, std::move(f))};
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The products against a double-precision sum, over shapes that cross the row groups (8 and
// 4), the frame tiles (4) and the column lanes (8, 16); a tile of frames gives each frame
// what one row product gives, and Q8_0 weights what their F32 copy gives, to the bit.
TEST(ParakeetDecoderKernels, ProductsMatchADoubleReferenceAndAgreeBitForBit) {
  struct Shape {
    int rows, cols, T;
    bool q8;
  };
  const Shape shapes[] = {{1, 5, 1, false},   {7, 16, 3, false},  {9, 17, 5, false}, {13, 31, 4, false},
                          {33, 48, 9, false}, {19, 1024, 6, false}, {9, 32, 5, true},  {21, 96, 7, true}};
  for (HeadKernel k : kernels()) {
    for (const Shape& s : shapes) {
      SCOPED_TRACE(::testing::Message() << name(k) << " " << s.rows << "x" << s.cols << " T=" << s.T << " q8=" << s.q8);
      Rng rng{static_cast<std::uint64_t>(s.rows * 131 + s.cols)};
      HeadMatrix W, F;  // F: the F32 copy of a Q8_0 W
      if (s.q8) {
        std::tie(W, F) = q8_and_f32(s.rows, s.cols, rng);
      } else {
        W = HeadMatrix::from_f32(s.rows, s.cols, rng.values(static_cast<size_t>(s.rows) * s.cols, -1, 1));
      }
      const auto X = rng.values(static_cast<size_t>(s.T) * s.cols, -2, 2);
      const auto b = rng.values(static_cast<size_t>(s.rows), -1, 1);
      // Rows from r0 on, so that a product starting inside the matrix is covered.
      const int r0 = s.rows > 2 ? 1 : 0;
      std::vector<float> Y(static_cast<size_t>(s.T) * s.rows, -7.0f), y(static_cast<size_t>(s.rows));
      head_frames(W, r0, s.rows, X.data(), s.T, b.data(), Y.data(), static_cast<size_t>(s.rows), k);
      for (int t = 0; t < s.T; ++t) {
        const float* x = X.data() + static_cast<size_t>(t) * s.cols;
        head_rows(W, r0, s.rows, x, b.data() + r0, y.data(), k);
        for (int r = r0; r < s.rows; ++r) {
          double ref = b[static_cast<size_t>(r)], mag = std::fabs(ref);
          for (int c = 0; c < s.cols; ++c) {
            ref += static_cast<double>(W.at(r, c)) * x[c];
            mag += std::fabs(static_cast<double>(W.at(r, c)) * x[c]);
          }
          const float got = Y[static_cast<size_t>(t) * s.rows + r];
          EXPECT_NEAR(got, ref, 1e-6 * mag + 1e-7) << "t " << t << " r " << r;
          EXPECT_TRUE(same_bits(got, y[static_cast<size_t>(r - r0)])) << "t " << t << " r " << r;
        }
        if (r0 > 0) {
          EXPECT_EQ(Y[static_cast<size_t>(t) * s.rows], -7.0f) << "a row before r0 was written";
        }
      }
      if (s.q8) {
        std::vector<float> yq(static_cast<size_t>(s.T) * s.rows), yf(yq.size());
        head_frames(W, 0, s.rows, X.data(), s.T, nullptr, yq.data(), static_cast<size_t>(s.rows), k);
        head_frames(F, 0, s.rows, X.data(), s.T, nullptr, yf.data(), static_cast<size_t>(s.rows), k);
        for (size_t i = 0; i < yq.size(); ++i) EXPECT_TRUE(same_bits(yq[i], yf[i])) << i;
      }
    }
  }
}

double sigm(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// The cells of a layer whose width is no multiple of the 16-unit blocks, done in two runs of
// blocks, against the LSTM's equations in double.
TEST(ParakeetDecoderKernels, LstmCellsMatchADoubleReference) {
  for (HeadKernel k : kernels()) {
    for (int P : {5, 16, 37}) {
      SCOPED_TRACE(::testing::Message() << name(k) << " P=" << P);
      Rng rng{static_cast<std::uint64_t>(P)};
      const auto gates = rng.values(static_cast<size_t>(4 * P), -9, 9);
      const auto c_prev = rng.values(static_cast<size_t>(P), -3, 3);
      std::vector<float> c(static_cast<size_t>(P), NAN), h(static_cast<size_t>(P), NAN);
      const int blocks = (P + 15) / 16;
      lstm_cells(gates.data(), c_prev.data(), c.data(), h.data(), P, 0, blocks / 2, k);
      lstm_cells(gates.data(), c_prev.data(), c.data(), h.data(), P, blocks / 2, blocks, k);
      for (int j = 0; j < P; ++j) {
        auto gate = [&](int g) { return static_cast<double>(gates[static_cast<size_t>(lstm_gate_row(P, g, j))]); };
        const double cn = sigm(gate(1)) * c_prev[static_cast<size_t>(j)] + sigm(gate(0)) * std::tanh(gate(2));
        EXPECT_NEAR(c[static_cast<size_t>(j)], cn, 2e-6) << j;
        EXPECT_NEAR(h[static_cast<size_t>(j)], sigm(gate(3)) * std::tanh(cn), 2e-6) << j;
      }
    }
  }
  // Every row of the layout belongs to exactly one gate of one unit.
  for (int P : {5, 16, 37}) {
    std::vector<int> seen(static_cast<size_t>(4 * P), 0);
    for (int g = 0; g < 4; ++g)
      for (int j = 0; j < P; ++j) ++seen[static_cast<size_t>(lstm_gate_row(P, g, j))];
    EXPECT_EQ(seen, std::vector<int>(static_cast<size_t>(4 * P), 1)) << P;
  }
}

// Entropy confidence and argmax over widths that leave a partial lane block; argmax keeps
// the first of equal values.
TEST(ParakeetDecoderKernels, ConfidenceAndArgmaxMatchAPlainScan) {
  for (HeadKernel k : kernels()) {
    for (int V : {1, 5, 17, 1025}) {
      SCOPED_TRACE(::testing::Message() << name(k) << " V=" << V);
      Rng rng{static_cast<std::uint64_t>(V) + 7};
      auto logits = rng.values(static_cast<size_t>(V), -12, 12);
      double mx = logits[0];
      for (float v : logits) mx = std::max(mx, static_cast<double>(v));
      double S = 0, H = 0;
      for (float v : logits) S += std::exp(v - mx);
      for (float v : logits) {
        const double p = std::exp(v - mx) / S;
        H -= p * std::log(p);
      }
      const double want = V == 1 ? 1.0 : 1.0 - H / std::log(static_cast<double>(V));
      EXPECT_NEAR(entropy_confidence(logits.data(), V, k), want, 1e-5);
      int best = 0;
      for (int i = 1; i < V; ++i)
        if (logits[static_cast<size_t>(i)] > logits[static_cast<size_t>(best)]) best = i;
      EXPECT_EQ(head_argmax(logits.data(), V, k), best);
      if (V > 3) {
        logits[static_cast<size_t>(V - 1)] = logits[static_cast<size_t>(V - 3)] = 100.0f;
        EXPECT_EQ(head_argmax(logits.data(), V, k), V - 3);
        logits[0] = std::numeric_limits<float>::quiet_NaN();
        EXPECT_EQ(head_argmax(logits.data(), V, k), 0);
      }
    }
  }
}

// The packed predictor: layer 0's table row for each token (and the no-token row) is
// Wx · embed[token] + bias in gate order; a later layer's rows are [Wx | Wh] in that order.
TEST(ParakeetDecoderKernels, PackedPredictorHoldsTheTokenGatesAndTheJoinedRows) {
  const int P = 20, V = 7;
  Rng rng{99};
  ParakeetDecoder d;
  d.P = P;
  d.V = V;
  d.embed = rng.values(static_cast<size_t>(V * P), -1, 1);
  d.layers.resize(2);
  for (auto& L : d.layers) {
    L.wx = HeadMatrix::from_f32(4 * P, P, rng.values(static_cast<size_t>(4 * P * P), -1, 1));
    L.wh = HeadMatrix::from_f32(4 * P, P, rng.values(static_cast<size_t>(4 * P * P), -1, 1));
    L.bias = rng.values(static_cast<size_t>(4 * P), -1, 1);
  }
  const auto layers = d.layers;
  const auto embed = d.embed;
  ASSERT_TRUE(pack_transducer(d));
  EXPECT_TRUE(d.layers.empty());
  EXPECT_TRUE(d.embed.empty());
  ASSERT_EQ(d.lstm_layers(), 2);
  ASSERT_EQ(d.token_gates.size(), static_cast<size_t>((V + 1) * 4 * P));
  for (int tok = 0; tok <= V; ++tok)
    for (int g = 0; g < 4; ++g)
      for (int j = 0; j < P; ++j) {
        const int src = g * P + j, row = lstm_gate_row(P, g, j);
        double want = layers[0].bias[static_cast<size_t>(src)], mag = std::fabs(want);
        for (int c = 0; tok < V && c < P; ++c) {
          const double term = static_cast<double>(layers[0].wx.at(src, c)) * embed[static_cast<size_t>(tok * P + c)];
          want += term;
          mag += std::fabs(term);
        }
        EXPECT_NEAR(d.token_gates[static_cast<size_t>(tok * 4 * P + row)], want, 1e-6 * mag) << tok << " " << g << " " << j;
        EXPECT_EQ(d.cells[0].w.at(row, j), layers[0].wh.at(src, j));
        EXPECT_EQ(d.cells[1].w.at(row, j), layers[1].wx.at(src, j));
        EXPECT_EQ(d.cells[1].w.at(row, P + j), layers[1].wh.at(src, j));
        EXPECT_EQ(d.cells[1].bias[static_cast<size_t>(row)], layers[1].bias[static_cast<size_t>(src)]);
      }
  // A layer of the wrong width is refused.
  ParakeetDecoder bad;
  bad.P = P;
  bad.V = V;
  bad.embed = embed;
  bad.layers = {layers[0]};
  bad.layers[0].wh = HeadMatrix::from_f32(4 * P, P - 1, std::vector<float>(static_cast<size_t>(4 * P * (P - 1))));
  EXPECT_FALSE(pack_transducer(bad));
}

}  // namespace
