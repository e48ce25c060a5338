#include "audio/resampler.hpp"

#include <gtest/gtest.h>

#include "audio/support.hpp"

namespace bf::audio {
namespace {

TEST(FftResampler, GeometryFollowsTheRates) {
  struct Case {
    std::uint32_t rate;
    std::size_t in, out, delay;
  };
  for (const Case& c : {Case{48000, 1026, 342, 171}, Case{44100, 1323, 480, 240},
                        Case{32000, 1024, 512, 256}, Case{8000, 1024, 2048, 1024}}) {
    auto r = FftResampler::create(c.rate, 16000);
    ASSERT_TRUE(r) << c.rate;
    EXPECT_EQ(r->in_fft_size(), c.in) << c.rate;
    EXPECT_EQ(r->out_fft_size(), c.out) << c.rate;
    EXPECT_EQ(r->output_delay(), c.delay) << c.rate;
  }
}

TEST(FrameResampler, OneSecondAt48kComesOutAtTheExpectedLength) {
  auto fr = FrameResampler::create(48000);
  ASSERT_TRUE(fr);
  auto in = testing::sine(1000, 48000, 48000);
  std::vector<float> out;
  for (std::size_t off = 0; off < in.size(); off += 4800) fr->feed(in.data() + off, 4800, out);
  fr->flush(out);
  EXPECT_EQ(fr->total_out(), 16000u + 171u);
  EXPECT_EQ(out.size(), 16171u);
}

TEST(FrameResampler, KeepsAmplitudeAndLagsByTheDelay) {
  for (std::uint32_t rate : {48000u, 44100u}) {
    auto fr = FrameResampler::create(rate);
    ASSERT_TRUE(fr);
    auto in = testing::sine(440, rate, rate);
    std::vector<float> out;
    fr->feed(in.data(), in.size(), out);
    fr->flush(out);
    const std::size_t delay = fr->converter().output_delay();
    auto ref = testing::sine(440, 16000, 16000);
    // Skip the edges, where the segment filter ramps in and out.
    EXPECT_GT(testing::correlation(out, delay + 1000, ref, 1000, 12000), 0.9999) << rate;
    float peak = 0;
    for (std::size_t i = delay + 1000; i < delay + 13000; ++i) peak = std::max(peak, std::fabs(out[i]));
    EXPECT_NEAR(peak, 0.5f, 0.01f) << rate;
  }
}

TEST(FrameResampler, RemovesWhatCannotBeRepresentedAt16k) {
  auto fr = FrameResampler::create(48000);
  ASSERT_TRUE(fr);
  auto in = testing::sine(12000, 48000, 48000);  // above 8 kHz
  std::vector<float> out;
  fr->feed(in.data(), in.size(), out);
  double e = 0;
  for (std::size_t i = 2000; i < 14000; ++i) e += out[i] * out[i];
  EXPECT_LT(std::sqrt(e / 12000), 0.005);
}

}  // namespace
}  // namespace bf::audio
