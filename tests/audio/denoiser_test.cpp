#include "audio/denoiser.hpp"

#include <gtest/gtest.h>

#include "audio/support.hpp"

namespace bf::audio {
namespace {

std::vector<float> speech(std::size_t n) {
  auto x = testing::load_mono(testing::speech_clip_path());
  x.erase(x.begin(), x.begin() + 16000);
  x.resize(n);
  return x;
}

TEST(Denoiser, StreamingFormKeepsLengthAndStartsWithSilence) {
  Denoiser d;
  auto x = speech(1000);
  std::vector<float> out;
  for (std::size_t off = 0; off < x.size(); off += 100) {
    const std::size_t before = out.size();
    d.process(x.data() + off, 100, out);
    ASSERT_EQ(out.size(), before + 100);
  }
  for (std::size_t i = 0; i < 159; ++i) ASSERT_EQ(out[i], 0.0f) << i;
  for (float v : out) ASSERT_LE(std::fabs(v), 1.0f);
}

TEST(Denoiser, AlignedFormWithFlushGivesBackEverySampleInPlace) {
  auto x = speech(16000 + 77);  // not a whole number of blocks
  Denoiser d;
  std::vector<float> out;
  for (std::size_t off = 0; off < x.size(); off += 480)
    d.process_aligned(x.data() + off, std::min<std::size_t>(480, x.size() - off), out);
  EXPECT_LT(out.size(), x.size());
  d.flush(out);
  ASSERT_EQ(out.size(), x.size());
  EXPECT_GT(testing::correlation(out, 0, x, 0, x.size()), 0.9);
  EXPECT_GT(testing::correlation(out, x.size() - 300, x, x.size() - 300, 300), 0.7);
}

TEST(Denoiser, QuietsStationaryNoise) {
  std::vector<float> noise(32000);
  std::uint32_t s = 1;
  for (auto& v : noise) {
    s = s * 1664525u + 1013904223u;
    v = 0.05f * (static_cast<float>(s >> 8) / 8388608.0f - 1.0f);
  }
  Denoiser d;
  std::vector<float> out;
  d.process_aligned(noise.data(), noise.size(), out);
  d.flush(out);
  double in_e = 0, out_e = 0;
  for (std::size_t i = 16000; i < 32000; ++i) {
    in_e += noise[i] * noise[i];
    out_e += out[i] * out[i];
  }
  EXPECT_LT(out_e, 0.25 * in_e);
}

}  // namespace
}  // namespace bf::audio
