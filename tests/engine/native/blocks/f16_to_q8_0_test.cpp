// The vector F16 -> Q8_0 conversion gives exactly ggml's bytes (F16 to F32, then its
// reference quantisation over the whole tensor), over every F16 value, ties, zeros,
// subnormal-only blocks and infinities and NaNs where the reference's order decides.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/native/blocks/f16_to_q8_0.hpp"

namespace {

using transcribe::f16_to_q8_0;
using transcribe::kQ8_0Block;
using transcribe::kQ8_0BlockBytes;

std::vector<unsigned char> ggml_bytes(const std::vector<ggml_fp16_t>& h) {
  std::vector<float> wide(h.size());
  ggml_fp16_to_fp32_row(h.data(), wide.data(), static_cast<int64_t>(h.size()));
  std::vector<unsigned char> out(h.size() / kQ8_0Block * kQ8_0BlockBytes);
  const int64_t rows = static_cast<int64_t>(h.size()) / kQ8_0Block;
  ggml_quantize_chunk(GGML_TYPE_Q8_0, wide.data(), out.data(), 0, rows, kQ8_0Block, nullptr);
  return out;
}

void expect_same_bytes(const std::vector<ggml_fp16_t>& h, const char* what) {
  std::vector<unsigned char> got(h.size() / kQ8_0Block * kQ8_0BlockBytes, 0xAA);
  ASSERT_TRUE(f16_to_q8_0(h.data(), got.data(), static_cast<int64_t>(h.size())));
  const auto want = ggml_bytes(h);
  for (size_t b = 0; b < want.size() / kQ8_0BlockBytes; ++b) {
    const size_t at = b * kQ8_0BlockBytes;
    if (std::memcmp(got.data() + at, want.data() + at, kQ8_0BlockBytes) == 0) continue;
    std::string values;
    for (int j = 0; j < kQ8_0Block; ++j) values += std::to_string(ggml_fp16_to_fp32(h[b * kQ8_0Block + j])) + " ";
    ADD_FAILURE() << what << ": block " << b << " differs; its values: " << values;
    return;
  }
}

bool vector_form_here() {
  ggml_fp16_t h[kQ8_0Block] = {};
  unsigned char out[kQ8_0BlockBytes];
  return f16_to_q8_0(h, out, kQ8_0Block);
}

ggml_fp16_t f16(float v) { return ggml_fp32_to_fp16(v); }
constexpr ggml_fp16_t kInf = 0x7C00, kNegInf = 0xFC00, kNaN = 0x7E00, kNegZero = 0x8000;

TEST(F16ToQ8_0, EveryF16ValueInOrderAndShuffled) {
  if (!vector_form_here()) GTEST_SKIP() << "no AVX-512 here";
  std::vector<ggml_fp16_t> all(65536);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<ggml_fp16_t>(i);
  expect_same_bytes(all, "in order");
  std::mt19937 rng(7);
  for (int round = 0; round < 4; ++round) {
    std::shuffle(all.begin(), all.end(), rng);
    expect_same_bytes(all, "shuffled");
  }
  // Without infinities and NaNs every block takes the vector steps.
  std::vector<ggml_fp16_t> finite;
  for (auto v : all)
    if ((v & 0x7C00) != 0x7C00) finite.push_back(v);
  finite.resize(finite.size() / kQ8_0Block * kQ8_0Block);
  expect_same_bytes(finite, "finite, shuffled");
}

TEST(F16ToQ8_0, WeightLikeValuesOverSizes) {
  if (!vector_form_here()) GTEST_SKIP() << "no AVX-512 here";
  std::mt19937 rng(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<float> log_scale(-12.0f, 10.0f);
  for (int64_t blocks : {1, 2, 3, 33, 1000}) {
    std::vector<ggml_fp16_t> h(static_cast<size_t>(blocks * kQ8_0Block));
    for (size_t b = 0; b < h.size() / kQ8_0Block; ++b) {
      const float scale = std::exp2(log_scale(rng));
      for (int j = 0; j < kQ8_0Block; ++j) h[b * kQ8_0Block + j] = f16(normal(rng) * scale);
    }
    expect_same_bytes(h, ("blocks " + std::to_string(blocks)).c_str());
  }
}

TEST(F16ToQ8_0, EdgeBlocks) {
  if (!vector_form_here()) GTEST_SKIP() << "no AVX-512 here";
  auto block = [](std::initializer_list<ggml_fp16_t> head, ggml_fp16_t rest) {
    std::vector<ggml_fp16_t> b(kQ8_0Block, rest);
    std::copy(head.begin(), head.end(), b.begin());
    return b;
  };
  std::vector<ggml_fp16_t> last_nan(kQ8_0Block, f16(1.0f));
  last_nan.back() = kNaN;
  std::vector<ggml_fp16_t> inf_last(kQ8_0Block, f16(-3.0f));
  inf_last.back() = kNegInf;
  const std::vector<std::pair<const char*, std::vector<ggml_fp16_t>>> cases = {
      {"zeros", block({}, 0)},
      {"negative zeros", block({}, kNegZero)},
      // amax 127 makes the scale 1: halves round away from zero.
      {"ties", block({f16(127.0f), f16(0.5f), f16(-0.5f), f16(1.5f), f16(-1.5f), f16(2.5f), f16(-2.5f), f16(126.5f),
                      f16(-126.5f), f16(0.49975586f), f16(-0.49975586f)},
                     f16(63.5f))},
      {"one subnormal", block({0x0001}, 0)},
      {"subnormals", block({0x03FF, 0x8001, 0x0200, 0x83FF}, 0x0010)},
      {"largest values", block({0x7BFF, 0xFBFF}, f16(1.0f))},
      {"NaN first", block({kNaN}, f16(2.0f))},
      {"NaN last", last_nan},
      {"NaN mid", block({f16(100.0f), kNaN, f16(1.0f)}, f16(0.25f))},
      {"infinity", block({kInf}, f16(1.0f))},
      {"infinity last", inf_last},
      {"NaN and infinity", block({kInf, kNaN, kNegInf}, f16(0.0f))},
  };
  for (const auto& [what, b] : cases) {
    // Alone, and between ordinary blocks.
    expect_same_bytes(b, what);
    std::vector<ggml_fp16_t> around(kQ8_0Block, f16(0.75f));
    around.insert(around.end(), b.begin(), b.end());
    around.insert(around.end(), kQ8_0Block, f16(-9.0f));
    expect_same_bytes(around, what);
  }
}

}  // namespace
