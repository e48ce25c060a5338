// Host features of the ONNX engines: frame counting, windows, stacking and normalisation,
// and both feature modes against a plain double-precision computation written here.
#include <cmath>
#include <complex>
#include <numbers>

#include <gtest/gtest.h>

#include "engine/onnx/core/features.hpp"

namespace bf::onnx {
namespace {

MelConfig sense_voice_config() {
  MelConfig c;
  c.num_mel_bins = 80;
  c.frame_length = 400;
  c.frame_shift = 160;
  c.low_freq = 20.0f;
  c.preemphasis = 0.97f;
  c.window = WindowKind::Hamming;
  c.snip_edges = true;
  c.normalize_samples = true;
  return c;
}
MelConfig gigaam_config() {
  MelConfig c;
  c.num_mel_bins = 64;
  c.frame_length = 320;
  c.frame_shift = 160;
  c.low_freq = 0.0f;
  c.high_freq = 8000.0f;
  c.window = WindowKind::Hann;
  c.snip_edges = false;
  return c;
}

std::vector<float> tone(std::size_t n) {
  // Tones over a little broadband noise, so that no filter sits at the rounding floor of
  // single precision.
  std::vector<float> x(n);
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.02;
    x[i] = static_cast<float>(0.3 * std::sin(0.07 * static_cast<double>(i)) + 0.1 * std::sin(0.9 * static_cast<double>(i)) +
                              0.05 * std::cos(2.3 * static_cast<double>(i) + 0.4) + noise);
  }
  return x;
}

// The features written out directly in double precision: a naive DFT, the HTK mel
// triangles in the bin domain, natural logarithms.
std::vector<std::vector<double>> reference(const std::vector<float>& s, const MelConfig& c) {
  const bool kaldi = c.preemphasis.has_value();
  const std::size_t L = c.frame_length, shift = c.frame_shift, n = s.size();
  std::size_t frames = 0, fft = L;
  if (kaldi) {
    frames = c.snip_edges ? (n >= L ? (n - L) / shift + 1 : 0) : (n + shift - 1) / shift;
    fft = 1;
    while (fft < L) fft *= 2;
  } else {
    frames = n >= L ? (n - L) / shift + 1 : 0;
  }
  const double pi2 = 2.0 * std::numbers::pi;
  auto mel = [](double f) { return 1127.0 * std::log(1.0 + f / 700.0); };
  const double hi = c.high_freq ? *c.high_freq : c.sample_rate / 2.0;
  const double ml = mel(c.low_freq), mh = mel(hi);
  std::vector<double> edge(c.num_mel_bins + 2);
  for (std::size_t i = 0; i < edge.size(); ++i) {
    double m = ml + static_cast<double>(i) * (mh - ml) / static_cast<double>(c.num_mel_bins + 1);
    edge[i] = 700.0 * (std::exp(m / 1127.0) - 1.0) * static_cast<double>(fft) / c.sample_rate;
  }
  std::vector<std::vector<double>> out;
  for (std::size_t t = 0; t < frames; ++t) {
    std::vector<double> x(L, 0.0);
    for (std::size_t k = 0; k < L; ++k) {
      std::size_t i = t * shift + k;
      double v = i < n ? s[i] : 0.0;
      x[k] = kaldi && !c.normalize_samples ? v * 32768.0 : v;
    }
    if (kaldi) {
      const double a = *c.preemphasis;
      for (std::size_t k = L - 1; k >= 1; --k) x[k] -= a * x[k - 1];
      x[0] *= 1.0 - a;
    }
    for (std::size_t k = 0; k < L; ++k) {
      double w = c.window == WindowKind::Hann ? 0.5 * (1.0 - std::cos(pi2 * k / L))
                                              : 0.54 - 0.46 * std::cos(pi2 * k / (L - 1));
      x[k] *= w;
    }
    std::vector<double> p(fft / 2 + 1);
    for (std::size_t b = 0; b <= fft / 2; ++b) {
      std::complex<double> acc = 0.0;
      for (std::size_t k = 0; k < L; ++k) acc += x[k] * std::polar(1.0, -pi2 * static_cast<double>(b * k) / fft);
      p[b] = std::norm(acc);
    }
    std::vector<double> row;
    for (std::size_t j = 0; j < c.num_mel_bins; ++j) {
      double e = 0.0;
      for (std::size_t b = 0; b <= fft / 2; ++b) {
        double xb = static_cast<double>(b), l = edge[j], m = edge[j + 1], r = edge[j + 2];
        double w = xb > l && xb < m ? (xb - l) / (m - l) : (xb >= m && xb < r ? (r - xb) / (r - m) : 0.0);
        e += w * p[b];
      }
      row.push_back(kaldi ? std::log(std::max(e, 1e-10)) : std::log(std::min(std::max(e, 1e-9), 1e9)));
    }
    out.push_back(row);
  }
  return out;
}

TEST(Features, BothModesMatchTheDoublePrecisionReference) {
  auto s = tone(2000);
  auto kaldi_scaled = sense_voice_config();
  kaldi_scaled.normalize_samples = false;
  auto kaldi_padded = sense_voice_config();
  kaldi_padded.snip_edges = false;
  for (const auto& c : {sense_voice_config(), kaldi_scaled, kaldi_padded, gigaam_config()}) {
    auto got = compute_fbank(s, c);
    auto want = reference(s, c);
    ASSERT_EQ(got.rows, want.size());
    ASSERT_EQ(got.cols, c.num_mel_bins);
    double worst = 0.0;
    std::size_t wt = 0, wj = 0;
    for (std::size_t t = 0; t < got.rows; ++t)
      for (std::size_t j = 0; j < got.cols; ++j) {
        double d = std::abs(got.row(t)[j] - want[t][j]) / std::max(1.0, std::abs(want[t][j]));
        if (d > worst) {
          worst = d;
          wt = t;
          wj = j;
        }
      }
    EXPECT_LT(worst, 2e-4) << "mode " << (c.preemphasis ? "kaldi" : "plain") << " snip=" << c.snip_edges << " at frame "
                           << wt << " bin " << wj;
  }
}

TEST(Features, FrameCountsAtTheEdges) {
  struct Case {
    MelConfig config;
    std::size_t samples, frames;
  };
  auto padded = sense_voice_config();
  padded.snip_edges = false;
  const Case cases[] = {
      {sense_voice_config(), 399, 0}, {sense_voice_config(), 400, 1}, {sense_voice_config(), 560, 2},
      {padded, 1, 1},                 {padded, 161, 2},               {gigaam_config(), 319, 0},
      {gigaam_config(), 320, 1},      {gigaam_config(), 16000, 99},
  };
  for (const auto& c : cases) {
    auto m = compute_fbank(tone(c.samples), c.config);
    EXPECT_EQ(m.rows, c.frames) << c.samples;
    EXPECT_EQ(m.cols, c.config.num_mel_bins);
    EXPECT_EQ(m.data.size(), c.frames * c.config.num_mel_bins);
  }
}

TEST(Features, SilenceGivesTheFloorOfEachMode) {
  std::vector<float> zeros(800, 0.0f);
  for (auto [c, floor] : {std::pair{sense_voice_config(), std::log(1e-10f)}, std::pair{gigaam_config(), std::log(1e-9f)}}) {
    auto m = compute_fbank(zeros, c);
    ASSERT_GT(m.rows, 0u);
    for (float v : m.data) EXPECT_FLOAT_EQ(v, floor);
  }
  EXPECT_NEAR(std::log(1e-10f), -23.03f, 0.01f);
  EXPECT_NEAR(std::log(1e-9f), -20.72f, 0.01f);
}

TEST(Features, ScalingOnlyWhenSamplesAreNotNormalised) {
  auto s = tone(800);
  auto as_given = sense_voice_config();
  auto scaled = sense_voice_config();
  scaled.normalize_samples = false;
  std::vector<float> big(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) big[i] = s[i] * 32768.0f;
  auto a = compute_fbank(big, as_given), b = compute_fbank(s, scaled);
  ASSERT_EQ(a.data.size(), b.data.size());
  for (std::size_t i = 0; i < a.data.size(); ++i) EXPECT_NEAR(a.data[i], b.data[i], 1e-3f);
  auto c = compute_fbank(s, as_given);
  EXPECT_GT(b.data[10] - c.data[10], 20.0f);  // 2 ln 32768 ≈ 20.8
}

TEST(Features, Windows) {
  auto hann = make_window(WindowKind::Hann, 4);
  auto hamming = make_window(WindowKind::Hamming, 3);
  const float want_hann[] = {0.0f, 0.5f, 1.0f, 0.5f};
  const float want_hamming[] = {0.08f, 1.0f, 0.08f};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(hann[static_cast<size_t>(i)], want_hann[i], 1e-6f);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(hamming[static_cast<size_t>(i)], want_hamming[i], 1e-6f);
}

TEST(Features, FilterBankEdges) {
  // The top edge at half the sample rate: the last filter's right side reaches bin 256 of 512.
  auto fb = mel_filterbank(80, 512, 16000, 20.0f, 8000.0f);
  ASSERT_EQ(fb.rows, 80u);
  ASSERT_EQ(fb.cols, 257u);
  EXPECT_LT(fb.row(79)[256], 1e-4f);  // on the right edge, up to single-precision rounding
  EXPECT_GT(fb.row(79)[255], 0.0f);
  EXPECT_EQ(fb.row(0)[0], 0.0f);
  for (std::size_t j = 0; j < fb.rows; ++j) {
    float peak = 0.0f;
    for (std::size_t k = 0; k < fb.cols; ++k) peak = std::max(peak, fb.row(j)[k]);
    EXPECT_LE(peak, 1.0f);
    EXPECT_GT(peak, 0.0f) << j;
  }
}

TEST(Features, LowFrameRateStackingAndCmvn) {
  Matrix m{13, 2, {}};
  for (int i = 0; i < 26; ++i) m.data.push_back(static_cast<float>(i));
  auto none = apply_lfr(Matrix{6, 2, std::vector<float>(12, 1.0f)}, 7, 6);
  EXPECT_EQ(none.rows, 0u);
  EXPECT_EQ(none.cols, 14u);
  auto two = apply_lfr(m, 7, 6);
  ASSERT_EQ(two.rows, 2u);
  ASSERT_EQ(two.cols, 14u);
  EXPECT_EQ(two.row(0)[0], 0.0f);
  EXPECT_EQ(two.row(0)[13], 13.0f);
  EXPECT_EQ(two.row(1)[0], 12.0f);  // input row 6
  Matrix x{1, 3, {1.0f, 2.0f, 3.0f}};
  const float neg_mean[] = {-1.0f, -1.0f, -1.0f}, inv[] = {2.0f, 3.0f, 0.5f};
  apply_cmvn(x, neg_mean, inv);
  EXPECT_EQ(x.data, (std::vector<float>{0.0f, 3.0f, 1.0f}));
}

}  // namespace
}  // namespace bf::onnx
