// The vector exponent a softmax takes (e^x for x <= 0) against the C library's, over the
// whole range a sum can see and past it, at the ends of its polynomial's interval (x log2(e)
// half-way between integers) and at zero, which must come out as exactly one.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/native/blocks/simd_exp.hpp"

namespace {

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) std::vector<float> exp_nonpositive(const std::vector<float>& x) {
  std::vector<float> out(x.size());
  for (size_t i = 0; i + 8 <= x.size(); i += 8)
    _mm256_storeu_ps(out.data() + i, transcribe::simd::exp8_nonpositive(_mm256_loadu_ps(x.data() + i)));
  return out;
}

TEST(SimdExp, NonPositiveMatchesTheLibraryOverASoftmaxsRange) {
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) GTEST_SKIP() << "no AVX2 and FMA";
  std::vector<float> x;
  for (int i = 0; i <= 800000; ++i) x.push_back(-80.0f * static_cast<float>(i) / 800000.0f);
  for (int n = 0; n <= 115; ++n) {  // x log2(e) = -(n + 1/2) and just either side
    const float mid = -(static_cast<float>(n) + 0.5f) / 1.44269504088896341f;
    for (float v : {mid, std::nextafter(mid, 0.0f), std::nextafter(mid, -1.0f)})
      if (v >= -80.0f) x.push_back(v);
  }
  while (x.size() % 8 != 0) x.push_back(0.0f);
  const auto got = exp_nonpositive(x);
  EXPECT_EQ(got[0], 1.0f);
  double worst = 0;
  float at = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double want = std::exp(static_cast<double>(x[i]));
    const double rel = std::fabs(got[i] - want) / want;
    if (!(rel <= worst)) worst = rel, at = x[i];
  }
  EXPECT_LT(worst, 4e-7) << "at x = " << at;
}

TEST(SimdExp, NonPositiveFloorsFarScoresAndPassesNaN) {
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) GTEST_SKIP() << "no AVX2 and FMA";
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const auto got = exp_nonpositive({-80.0f, -80.5f, -200.0f, -1e30f, -inf, nan, -0.0f, -1e-30f});
  const float floor = got[0];
  EXPECT_NEAR(floor, std::exp(-80.0), 4e-7 * std::exp(-80.0));
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(got[i], floor) << i;
  EXPECT_TRUE(std::isnan(got[5]));
  EXPECT_EQ(got[6], 1.0f);
  EXPECT_EQ(got[7], 1.0f);
}
#endif

}  // namespace
