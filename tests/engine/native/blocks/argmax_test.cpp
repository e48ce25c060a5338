// The vector argmax against the scan it stands in for and against an index worked out apart
// (the least index among those holding the largest non-NaN value): lengths around a vector's
// eight lanes and as wide as a vocabulary, ties in other lanes and in the tail, NaNs, infinities
// and signed zeros, each row read at an offset so that no load lines up.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/native/blocks/argmax.hpp"

namespace {

using transcribe::first_argmax;
using transcribe::first_argmax_scan;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Apart from either: the largest value among the non-NaNs, then where it first stands; a NaN at
// 0 is never displaced.
int32_t expected(const std::vector<float>& v) {
  if (v.size() < 2 || std::isnan(v[0])) return 0;
  float mx = v[0];
  for (float x : v)
    if (!std::isnan(x) && x > mx) mx = x;
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] == mx) return static_cast<int32_t>(i);
  return -1;
}

struct Row {
  std::string name;
  std::vector<float> v;
};

std::vector<float> random_row(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::normal_distribution<float> d(0.0f, 4.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(g);
  return v;
}

std::vector<Row> rows() {
  std::vector<Row> out;
  for (size_t n : {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 33, 25055}) out.push_back({"random " + std::to_string(n), random_row(n, 7 + n)});
  auto with = [](std::vector<float> v, std::initializer_list<std::pair<size_t, float>> set) {
    for (auto [i, x] : set) v[i] = x;
    return v;
  };
  const auto base = random_row(43, 3);
  out.push_back({"tie in two lanes", with(base, {{13, 50}, {5, 50}, {30, 50}})});
  out.push_back({"tie within one vector", with(base, {{22, 50}, {17, 50}})});
  out.push_back({"largest in the tail", with(base, {{42, 50}})});
  out.push_back({"tie between body and tail", with(base, {{41, 50}, {9, 50}})});
  out.push_back({"largest first", with(base, {{0, 50}, {12, 50}})});
  out.push_back({"NaN first", with(base, {{0, kNaN}, {12, 50}})});
  out.push_back({"NaNs passed over", with(base, {{3, kNaN}, {12, kNaN}, {20, 50}, {40, kNaN}})});
  out.push_back({"NaN at the largest's lane", with(base, {{4, kNaN}, {12, 50}, {20, 50}})});
  out.push_back({"infinity", with(base, {{25, kInf}, {35, kInf}})});
  out.push_back({"every value -inf", std::vector<float>(19, -kInf)});
  out.push_back({"-inf then NaNs", with(std::vector<float>(19, kNaN), {{0, -kInf}})});
  out.push_back({"NaNs with one value", with(std::vector<float>(19, kNaN), {{0, -3}, {11, 2}})});
  out.push_back({"signed zeros", with(std::vector<float>(21, -1), {{6, -0.0f}, {9, 0.0f}, {14, 0.0f}})});
  out.push_back({"all equal", std::vector<float>(37, 2.5f)});
  return out;
}

TEST(FirstArgmax, IsTheScansIndexAndTheFirstOfTheLargest) {
  for (const Row& r : rows())
    for (size_t offset : {0, 1, 3}) {
      // Copied past `offset` leading floats, so that the vector loads fall across lines.
      std::vector<float> buf(offset, 0.0f);
      buf.insert(buf.end(), r.v.begin(), r.v.end());
      const float* v = buf.data() + offset;
      const int64_t n = static_cast<int64_t>(r.v.size());
      const int32_t want = expected(r.v);
      EXPECT_EQ(first_argmax_scan(v, n), want) << r.name;
      EXPECT_EQ(first_argmax(v, n), want) << r.name << ", offset " << offset;
    }
}

}  // namespace
