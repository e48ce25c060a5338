// The Kaldi filterbank against a double-precision reference with a naive DFT, and its
// stacking, flooring and normalisation rules.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "engine/native/frontend/kaldi_fbank.hpp"

namespace {

using transcribe::FbankConfig;
using transcribe::KaldiFbank;

std::vector<float> noise(std::size_t n, unsigned seed, float sd = 0.2f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, sd);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

FbankConfig small_config(int lfr_m, int lfr_n) {
  FbankConfig c;
  c.num_mels = 20;
  c.frame_length = 400;
  c.frame_shift = 160;
  c.lfr_m = lfr_m;
  c.lfr_n = lfr_n;
  c.feature_dim = 20 * lfr_m;
  return c;
}

// Unstacked log energies, T x num_mels.
std::vector<double> reference(const FbankConfig& c, const std::vector<float>& x, int& T) {
  const int L = c.frame_length, N = 512, M = c.num_mels;
  T = 1 + (int(x.size()) - L) / c.frame_shift;
  auto mel = [](double f) { return 1127.0 * std::log(1 + f / 700.0); };
  auto hz = [](double m) { return 700.0 * (std::exp(m / 1127.0) - 1); };
  const double lo = mel(20), step = (mel(c.sample_rate / 2.0) - lo) / (M + 1);
  std::vector<double> out(std::size_t(T) * M);
  for (int t = 0; t < T; ++t) {
    std::vector<double> f(L);
    double mean = 0;
    for (int i = 0; i < L; ++i) {
      f[i] = x[t * c.frame_shift + i] * (c.upscale_samples ? 32768.0 : 1.0);
      mean += f[i] / L;
    }
    for (double& v : f) v -= mean;
    for (int i = L - 1; i >= 1; --i) f[i] -= 0.97 * f[i - 1];
    f[0] *= 0.03;
    for (int i = 0; i < L; ++i) f[i] *= 0.54 - 0.46 * std::cos(2 * std::numbers::pi * i / (L - 1));
    for (int j = 0; j < M; ++j) {
      const double l = hz(lo + j * step), ce = hz(lo + (j + 1) * step), r = hz(lo + (j + 2) * step);
      double e = 0;
      for (int k = 0; k <= N / 2; ++k) {
        const double fr = double(k) * c.sample_rate / N;
        if (fr <= l || fr >= r) continue;
        std::complex<double> s = 0;
        for (int i = 0; i < L; ++i) s += f[i] * std::polar(1.0, -2 * std::numbers::pi * k * i / N);
        e += (fr <= ce ? (fr - l) / (ce - l) : (r - fr) / (r - ce)) * std::norm(s);
      }
      out[std::size_t(t) * M + j] = std::log(std::max(e, 1.1920929e-7));
    }
  }
  return out;
}

TEST(KaldiFbank, MatchesReferenceWithStackingAndNormalisation) {
  FbankConfig c = small_config(7, 6);
  c.upscale_samples = true;
  c.apply_cmvn = true;
  for (int d = 0; d < c.feature_dim; ++d) {
    c.cmvn_shift.push_back(-0.1f * (d % 5));
    c.cmvn_scale.push_back(0.5f + 0.01f * d);
  }
  const auto x = noise(4000, 21);
  int T = 0;
  const auto ref = reference(c, x, T);
  KaldiFbank fb(c);
  std::vector<float> out;
  const int frames = fb.compute(x.data(), x.size(), out);
  ASSERT_EQ(T, 23);
  ASSERT_EQ(frames, 4);  // ceil(23 / 6)
  ASSERT_EQ(out.size(), std::size_t(4) * c.feature_dim);
  double worst = 0;
  for (int m = 0; m < frames; ++m)
    for (int k = 0; k < 7; ++k) {
      const int src = std::clamp(m * 6 - 3 + k, 0, T - 1);
      for (int j = 0; j < 20; ++j) {
        const int d = k * 20 + j;
        const double want = (ref[src * 20 + j] + c.cmvn_shift[d]) * c.cmvn_scale[d];
        worst = std::max(worst, std::abs(out[m * c.feature_dim + d] - want));
      }
    }
  // Float spectra and float band sums against double: log energies agree to ~1e-4.
  EXPECT_LT(worst, 1e-3);
}

// The frames shared out to workers give the same features, bit for bit, as one thread, for
// counts that split the frames unevenly, more workers than runs of 64 frames, and none; the
// threaded ones also match the reference (a worker's run left out or done twice shows).
TEST(KaldiFbank, FramesSharedOutToWorkersGiveTheSameFeatures) {
  const FbankConfig c = small_config(1, 1);
  for (const std::size_t n : {std::size_t{400 + 160 * 196}, std::size_t{400 + 160 * 299}, std::size_t{400 + 160 * 40}}) {
    const auto x = noise(n, 23);
    KaldiFbank fb(c);
    std::vector<float> one;
    const int frames = fb.compute(x.data(), x.size(), one, 1);
    int T = 0;
    const auto ref = reference(c, x, T);
    ASSERT_EQ(frames, T);
    for (const int threads : {0, 2, 3, 4, 8, 64}) {
      SCOPED_TRACE(std::to_string(n) + " samples, " + std::to_string(threads) + " threads");
      std::vector<float> out;
      ASSERT_EQ(fb.compute(x.data(), x.size(), out, threads), frames);
      EXPECT_EQ(out, one);
      double worst = 0;
      for (size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::abs(out[i] - ref[i]));
      EXPECT_LT(worst, 1e-3);
    }
  }
}

TEST(KaldiFbank, OneSecondStacksSeventeenFramesWithRepeatedEdges) {
  const FbankConfig c = small_config(7, 6);
  KaldiFbank fb(c);
  const auto x = noise(16000, 8);
  std::vector<float> out;
  ASSERT_EQ(fb.compute(x.data(), x.size(), out), 17);
  FbankConfig single = small_config(1, 1);
  KaldiFbank plain(single);
  std::vector<float> base;
  ASSERT_EQ(plain.compute(x.data(), x.size(), base), 98);
  // Output frame 0 = frames 0,0,0,0,1,2,3; the last output frame repeats frame 97.
  const int src0[7] = {0, 0, 0, 0, 1, 2, 3};
  for (int k = 0; k < 7; ++k)
    for (int j = 0; j < 20; ++j) EXPECT_EQ(out[k * 20 + j], base[src0[k] * 20 + j]);
  for (int k = 0; k < 7; ++k) {
    const int src = std::min(16 * 6 - 3 + k, 97);
    for (int j = 0; j < 20; ++j) EXPECT_EQ(out[16 * 140 + k * 20 + j], base[src * 20 + j]);
  }
}

TEST(KaldiFbank, ShortOrMissingInputGivesNoFrames) {
  KaldiFbank fb(small_config(1, 1));
  const auto x = noise(400, 1);
  std::vector<float> out = {1.0f};
  EXPECT_EQ(fb.compute(x.data(), 399, out), 0);
  EXPECT_TRUE(out.empty());
  out = {1.0f};
  EXPECT_EQ(fb.compute(nullptr, 400, out), 0);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(fb.compute(x.data(), 400, out), 1);
  // A negative shift from a broken model file counts no frames past the first window.
  FbankConfig backwards = small_config(1, 1);
  backwards.frame_shift = -1;
  const auto longer = noise(500, 2);
  out = {1.0f};
  EXPECT_EQ(KaldiFbank(backwards).compute(longer.data(), longer.size(), out), 0);
  EXPECT_TRUE(out.empty());
}

TEST(KaldiFbank, ConstantSignalSitsOnTheFloor) {
  KaldiFbank fb(small_config(1, 1));
  std::vector<float> x(1600, 0.3f), out;
  ASSERT_GT(fb.compute(x.data(), x.size(), out), 0);
  for (float v : out) EXPECT_FLOAT_EQ(v, std::log(1.1920929e-7f));
}

TEST(KaldiFbank, UpscalingShiftsLogEnergiesByThirtyLnTwo) {
  FbankConfig on = small_config(1, 1), off = small_config(1, 1);
  on.upscale_samples = true;
  const auto x = noise(2000, 3);
  std::vector<float> a, b;
  KaldiFbank(on).compute(x.data(), x.size(), a);
  KaldiFbank(off).compute(x.data(), x.size(), b);
  ASSERT_EQ(a.size(), b.size());
  const float floor = std::log(1.1920929e-7f);
  int compared = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (b[i] <= floor + 1.0f) continue;
    EXPECT_NEAR(a[i] - b[i], 30 * std::log(2.0), 1e-3);
    ++compared;
  }
  EXPECT_GT(compared, 0);
}

}  // namespace
