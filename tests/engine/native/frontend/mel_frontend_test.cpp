// The mel front end against a plain double-precision reference (naive DFT, Slaney filters
// computed here), plus its frame-count and padding rules at the boundaries.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "engine/native/frontend/mel_frontend.hpp"

namespace {

using transcribe::FrontendConfig;
using transcribe::MelFrontend;

std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 0.2f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

double ref_mel(double f) { return f < 1000 ? 3.0 * f / 200.0 : 15.0 + 27.0 * std::log(f / 1000.0) / std::log(6.4); }
double ref_hz(double m) { return m < 15 ? 200.0 * m / 3.0 : 1000.0 * std::pow(6.4, (m - 15.0) / 27.0); }

// Reference features (mel-major) or an empty vector where the front end must refuse.
std::vector<double> reference(const FrontendConfig& c, const std::vector<float>& x, int& frames) {
  const int n = static_cast<int>(x.size()), nfft = c.n_fft, hop = c.hop_length, win = c.win_length;
  const bool pow2 = (nfft & (nfft - 1)) == 0;
  const bool none = c.pad_mode == "none", constant = c.pad_mode == "constant";
  int T;
  if (none) {
    if (n < win) return {};
    T = 1 + (n - win) / hop;
  } else {
    T = c.ceil_frame_count ? (n + hop - 1) / hop : n / hop + 1;
    if (T < 2 || (!constant && n <= nfft / 2)) return {};
  }
  std::vector<double> y(n);
  for (int i = 0; i < n; ++i) y[i] = x[i] - (i > 0 ? double(c.pre_emphasis) * x[i - 1] : 0.0);
  // Padded signal as a function of the frame-relative position.
  const int P = nfft / 2;
  const bool lead = !(pow2 && none);
  auto at = [&](long p) -> double {
    if (!lead) return p < n ? y[p] : 0.0;
    long i = p - P;
    if (i >= 0 && i < n) return y[i];
    if (none || constant) return 0.0;
    if (i < 0) return y[-i];
    return y[2 * (n - 1) - i];
  };
  std::vector<double> w(nfft, 0.0);
  if (c.window_samples.empty()) {
    const double D = c.window == "hann_periodic" ? win : win - 1;
    for (int i = 0; i < win; ++i) w[(nfft - win) / 2 + i] = 0.5 * (1 - std::cos(2 * std::numbers::pi * i / D));
  } else {
    const int off = none ? 0 : (nfft - win) / 2;
    for (int i = 0; i < win && i < int(c.window_samples.size()); ++i) w[off + i] = c.window_samples[i];
  }
  const int bins = nfft / 2 + 1, M = c.num_mels;
  std::vector<double> pts(M + 2);
  for (int i = 0; i < M + 2; ++i)
    pts[i] = ref_hz(ref_mel(c.f_min) + (ref_mel(c.f_max) - ref_mel(c.f_min)) * i / (M + 1));
  std::vector<double> out(std::size_t(M) * T);
  for (int t = 0; t < T; ++t) {
    std::vector<double> power(bins);
    for (int k = 0; k < bins; ++k) {
      std::complex<double> s = 0;
      for (int i = 0; i < nfft; ++i)
        s += at(long(t) * hop + i) * w[i] * std::polar(1.0, -2 * std::numbers::pi * k * i / nfft);
      power[k] = std::norm(s);
    }
    for (int m = 0; m < M; ++m) {
      double e = 0;
      for (int k = 0; k < bins; ++k) {
        const double f = double(c.sample_rate) * k / nfft;
        const double tri = std::max(0.0, std::min((f - pts[m]) / (pts[m + 1] - pts[m]),
                                                  (pts[m + 2] - f) / (pts[m + 2] - pts[m + 1])));
        e += tri * 2.0 / (pts[m + 2] - pts[m]) * power[k];
      }
      out[std::size_t(m) * T + t] = e;
    }
  }
  const bool log10_mode = c.normalize == "per_utterance" || c.normalize == "global";
  for (double& v : out) v = log10_mode ? std::log10(std::max(v, 1e-10)) : std::log(v + std::ldexp(1.0, -24));
  frames = T;
  if (c.normalize == "none") {
    if (!none)
      for (int m = 0; m < M; ++m)
        for (int t = n / hop; t < T; ++t) out[std::size_t(m) * T + t] = 0;
    return out;
  }
  if (log10_mode) {
    double g = c.global_log_mel_max;
    if (c.normalize == "per_utterance") {
      g = -1e300;
      for (int m = 0; m < M; ++m)
        for (int t = 0; t < T - 1; ++t) g = std::max(g, out[std::size_t(m) * T + t]);
    }
    std::vector<double> r(std::size_t(M) * (T - 1));
    for (int m = 0; m < M; ++m)
      for (int t = 0; t < T - 1; ++t) r[std::size_t(m) * (T - 1) + t] = (std::max(out[std::size_t(m) * T + t], g - 8) + 4) / 4;
    frames = T - 1;
    return r;
  }
  const int V = constant ? T - 1 : T;
  for (int m = 0; m < M; ++m) {
    double* row = out.data() + std::size_t(m) * T;
    double mean = 0, var = 0;
    for (int t = 0; t < V; ++t) mean += row[t] / V;
    for (int t = 0; t < V; ++t) var += (row[t] - mean) * (row[t] - mean);
    const double sd = V > 1 ? std::sqrt(var / (V - 1)) : 0.0;
    for (int t = 0; t < T; ++t) row[t] = t < V ? (row[t] - mean) / (sd + 1e-5) : 0.0;
  }
  return out;
}

struct Variant {
  const char* name;
  int n_fft, win;
  const char* pad;
  const char* window;
  const char* normalize;
  float pre_emphasis;
  bool ceil;
  bool explicit_window;
  int n_samples;
};

// Log-domain features agree to float rounding; normalised ones are scaled by 1/sd and
// compared with a looser bound.
constexpr double kLogTol = 2e-4;
constexpr double kNormTol = 2e-3;

TEST(MelFrontend, MatchesDoubleReferenceInEveryVariant) {
  const Variant variants[] = {
      {"pow2 reflect sym per_feature", 512, 400, "reflect", "hann_symmetric", "per_feature", 0.97f, false, false, 2400},
      {"pow2 constant periodic per_feature", 512, 400, "constant", "hann_periodic", "per_feature", 0.97f, false, false, 2000},
      {"pow2 none per_feature", 512, 400, "none", "hann_symmetric", "per_feature", 0.97f, false, false, 2000},
      {"pow2 reflect none-norm ceil", 512, 400, "reflect", "hann_periodic", "none", 0.0f, true, false, 1920},
      {"pow2 reflect none-norm", 256, 256, "reflect", "hann_symmetric", "none", 0.97f, false, false, 1920},
      {"pow2 per_utterance", 512, 400, "reflect", "hann_periodic", "per_utterance", 0.0f, false, false, 2400},
      {"pow2 global", 512, 400, "constant", "hann_periodic", "global", 0.97f, false, false, 2400},
      {"pow2 explicit window none-pad", 512, 400, "none", "hann_symmetric", "none", 0.97f, false, true, 2000},
      {"pow2 explicit window reflect", 512, 400, "reflect", "hann_symmetric", "per_feature", 0.97f, false, true, 2000},
      {"n400 reflect per_feature", 400, 400, "reflect", "hann_symmetric", "per_feature", 0.97f, false, false, 2400},
      {"n400 constant per_utterance", 400, 400, "constant", "hann_periodic", "per_utterance", 0.0f, false, false, 2400},
      {"n400 none-pad global", 400, 320, "none", "hann_periodic", "global", 0.97f, false, false, 2400},
      {"n400 none-norm", 400, 400, "reflect", "hann_symmetric", "none", 0.97f, false, false, 2000},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    FrontendConfig c;
    c.num_mels = 24;
    c.n_fft = v.n_fft;
    c.win_length = v.win;
    c.pad_mode = v.pad;
    c.window = v.window;
    c.normalize = v.normalize;
    c.pre_emphasis = v.pre_emphasis;
    c.ceil_frame_count = v.ceil;
    if (v.explicit_window) {
      // Shorter than win_length: the rest of the window stays 0.
      c.window_samples.resize(300);
      for (int i = 0; i < 300; ++i) c.window_samples[i] = 0.3f + 0.002f * i;
    }
    const auto x = noise(v.n_samples, 7);
    int ref_frames = 0;
    const auto ref = reference(c, x, ref_frames);
    ASSERT_FALSE(ref.empty());
    MelFrontend fe(c);
    std::vector<float> out;
    int mels = -1, frames = -1;
    ASSERT_FALSE(fe.compute(x.data(), x.size(), out, mels, frames, 2));
    ASSERT_EQ(mels, 24);
    ASSERT_EQ(frames, ref_frames);
    ASSERT_EQ(out.size(), ref.size());
    const bool log_domain = std::string(v.normalize) != "per_feature";
    double worst = 0;
    for (std::size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::abs(out[i] - ref[i]));
    EXPECT_LT(worst, log_domain ? kLogTol : kNormTol);
  }
}

TEST(MelFrontend, ExplicitFiltersAreUsedUnchanged) {
  FrontendConfig c;
  c.num_mels = 2;
  c.n_fft = 8;
  c.win_length = 8;
  c.hop_length = 4;
  c.normalize = "none";
  c.pre_emphasis = 0.0f;
  c.mel_filterbank = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};  // 2 x 9: DC and Nyquist
  MelFrontend fe(c);
  std::vector<float> x(40, 0.25f);  // constant signal: only DC power
  std::vector<float> out;
  int mels = 0, frames = 0;
  ASSERT_FALSE(fe.compute(x.data(), x.size(), out, mels, frames, 1));
  // Frame 2 lies inside the signal: DC = sum of the 8 window values times 0.25.
  double wsum = 0;
  for (int i = 0; i < 8; ++i) wsum += 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / 7.0);
  EXPECT_NEAR(out[2], std::log(std::pow(0.25 * wsum, 2) + std::ldexp(1.0, -24)), 1e-5);
  EXPECT_NEAR(out[frames + 2], std::log(std::ldexp(1.0, -24)), 1e-3);
}

struct CountCase {
  const char* name;
  const char* pad;
  bool ceil;
  int n_fft, win;
  int n_samples;
  int frames;  // -1: refused
};

TEST(MelFrontend, FrameCountsAndRefusalsAtTheBoundaries) {
  const CountCase cases[] = {
      {"reflect at n_fft/2", "reflect", false, 512, 400, 256, -1},
      {"reflect one more", "reflect", false, 512, 400, 257, 2},
      {"reflect one second", "reflect", false, 512, 400, 16000, 101},
      {"constant below hop", "constant", false, 512, 400, 159, -1},
      {"constant one hop", "constant", false, 512, 400, 160, 2},
      {"none below window", "none", false, 512, 400, 399, -1},
      {"none exactly one window", "none", false, 512, 400, 400, 1},
      {"none one sample more", "none", false, 512, 400, 401, 1},
      {"none one window plus hop", "none", false, 512, 400, 560, 2},
      {"ceil one second", "reflect", true, 512, 400, 16000, 100},
      {"ceil one sample more", "reflect", true, 512, 400, 16001, 101},
      {"n400 reflect at n_fft/2", "reflect", false, 400, 400, 200, -1},
      {"n400 none exactly one window", "none", false, 400, 400, 400, 1},
  };
  for (const CountCase& k : cases) {
    SCOPED_TRACE(k.name);
    FrontendConfig c;
    c.num_mels = 8;
    c.pad_mode = k.pad;
    c.ceil_frame_count = k.ceil;
    c.n_fft = k.n_fft;
    c.win_length = k.win;
    c.normalize = "none";
    MelFrontend fe(c);
    const auto x = noise(k.n_samples, 3);
    std::vector<float> out = {42.0f};
    int mels = -5, frames = -5;
    const bool failed = fe.compute(x.data(), x.size(), out, mels, frames, 1);
    if (k.frames < 0) {
      EXPECT_TRUE(failed);
      EXPECT_EQ(out, std::vector<float>{42.0f});
      EXPECT_EQ(mels, -5);
      EXPECT_EQ(frames, -5);
    } else {
      ASSERT_FALSE(failed);
      EXPECT_EQ(frames, k.frames);
      EXPECT_EQ(out.size(), std::size_t(8) * k.frames);
    }
  }
}

TEST(MelFrontend, NullSamplesAndShortLog10InputsFail) {
  FrontendConfig c;
  MelFrontend fe(c);
  std::vector<float> out;
  int mels = 0, frames = 0;
  EXPECT_TRUE(fe.compute(nullptr, 16000, out, mels, frames, 1));
  FrontendConfig u;
  u.pad_mode = "none";
  u.normalize = "per_utterance";
  MelFrontend one_frame(u);
  const auto x = noise(400, 1);  // one frame only
  EXPECT_TRUE(one_frame.compute(x.data(), x.size(), out, mels, frames, 1));
}

TEST(MelFrontend, NoneNormalisationZeroesFramesPastTheSignal) {
  FrontendConfig c;
  c.num_mels = 8;
  c.normalize = "none";
  MelFrontend fe(c);
  const auto x = noise(16000, 5);
  std::vector<float> out;
  int mels = 0, frames = 0;
  ASSERT_FALSE(fe.compute(x.data(), x.size(), out, mels, frames, 1));
  ASSERT_EQ(frames, 101);
  for (int m = 0; m < 8; ++m) {
    EXPECT_EQ(out[m * 101 + 100], 0.0f);
    EXPECT_NE(out[m * 101 + 99], 0.0f);
  }
}

TEST(MelFrontend, SingleValidFrameGivesFiniteFeatures) {
  // 160..319 samples with constant padding leave one frame for the statistics.
  for (int n : {160, 200, 319}) {
    SCOPED_TRACE(n);
    FrontendConfig c;
    c.num_mels = 16;
    c.pad_mode = "constant";
    MelFrontend fe(c);
    const auto x = noise(n, 11);
    std::vector<float> out;
    int mels = 0, frames = 0;
    ASSERT_FALSE(fe.compute(x.data(), x.size(), out, mels, frames, 1));
    ASSERT_EQ(frames, 2);
    for (float v : out) EXPECT_EQ(v, 0.0f);
  }
  FrontendConfig none;
  none.num_mels = 16;
  none.pad_mode = "none";
  MelFrontend fe(none);
  const auto x = noise(400, 2);
  std::vector<float> out;
  int mels = 0, frames = 0;
  ASSERT_FALSE(fe.compute(x.data(), x.size(), out, mels, frames, 1));
  for (float v : out) EXPECT_TRUE(std::isfinite(v));
}

// Each worker pads its own part of the signal: any count, splitting the frames unevenly,
// gives the one-thread bits in every padding mode.
TEST(MelFrontend, ThreadCountDoesNotChangeTheResult) {
  for (int n_fft : {512, 400})
    for (const char* pad : {"reflect", "constant", "none"}) {
      SCOPED_TRACE(std::to_string(n_fft) + " " + pad);
      FrontendConfig c;
      c.n_fft = n_fft;
      c.num_mels = 32;
      c.pad_mode = pad;
      c.pre_emphasis = 0.97f;
      MelFrontend fe(c);
      const auto x = noise(8000, 9);
      std::vector<float> a, b;
      int m = 0, t1 = 0, t2 = 0;
      ASSERT_FALSE(fe.compute(x.data(), x.size(), a, m, t1, 1));
      for (int threads : {3, 8}) {
        ASSERT_FALSE(fe.compute(x.data(), x.size(), b, m, t2, threads));
        EXPECT_EQ(t1, t2);
        EXPECT_EQ(a, b) << threads;
      }
    }
}

// A frame's power that overflows to infinity makes every band NaN, as the whole sum over the
// filter's bins does (zero times infinity), although a band otherwise sums only its own bins.
TEST(MelFrontend, AnOverflowingFrameIsNaNInEveryBand) {
  FrontendConfig c;
  c.num_mels = 16;
  c.normalize = "none";
  c.pre_emphasis = 0.0f;
  MelFrontend fe(c);
  auto x = noise(4000, 3);
  x[2000] = 1e30f;
  std::vector<float> out;
  int mels = 0, frames = 0;
  ASSERT_FALSE(fe.compute(x.data(), x.size(), out, mels, frames, 2));
  const int t = 2000 / c.hop_length;
  for (int m = 0; m < mels; ++m) {
    EXPECT_TRUE(std::isnan(out[static_cast<size_t>(m) * frames + t])) << m;
    EXPECT_TRUE(std::isfinite(out[static_cast<size_t>(m) * frames + 2])) << m;
  }
}

TEST(MelFrontend, PerUtteranceOnThirtySecondsStaysInItsRange) {
  FrontendConfig c;
  c.n_fft = 400;
  c.num_mels = 80;
  c.normalize = "per_utterance";
  MelFrontend fe(c);
  const auto x = noise(480000, 4);
  std::vector<float> out;
  int mels = 0, frames = 0;
  ASSERT_FALSE(fe.compute(x.data(), x.size(), out, mels, frames, 2));
  EXPECT_EQ(frames, 3000);
  const float hi = *std::max_element(out.begin(), out.end());
  const float lo = *std::min_element(out.begin(), out.end());
  EXPECT_GE(lo, hi - 2.0f - 1e-6f);  // (G-8+4)/4 .. (G+4)/4 spans exactly 2
}

}  // namespace
