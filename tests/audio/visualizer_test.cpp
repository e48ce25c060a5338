#include "audio/visualizer.hpp"

#include <gtest/gtest.h>

#include "audio/support.hpp"
#include "base/recording_event_sink.hpp"

namespace bf::audio {
namespace {

TEST(Visualizer, FftSizeFollowsTheRate) {
  for (auto [rate, n] : std::vector<std::pair<std::uint32_t, std::size_t>>{
           {16000, 512}, {44100, 1024}, {48000, 2048}, {8000, 256}, {96000, 2048}})
    EXPECT_EQ(Visualizer(rate).fft_size(), n) << rate;
}

TEST(Visualizer, ThousandHertzLightsBandSixAt48k) {
  Visualizer v(48000);
  EXPECT_EQ(v.bands()[6], (std::pair<std::uint32_t, std::uint32_t>{38, 46}));  // bins 38 to 45
  auto s = testing::sine(1000, 48000, 2048, 1.0f);
  auto levels = v.push(s.data(), s.size());
  ASSERT_TRUE(levels);
  ASSERT_EQ(levels->size(), 16u);
  const auto peak = std::max_element(levels->begin(), levels->end()) - levels->begin();
  EXPECT_EQ(peak, 6);
  EXPECT_GT((*levels)[6], 0.5f);
}

TEST(Visualizer, SilenceAndConstantsGiveZeroAndShortBlocksWait) {
  Visualizer v(16000);
  std::vector<float> zeros(512, 0.0f), dc(512, 0.7f), half(300, 0.0f);
  EXPECT_EQ(*v.push(zeros.data(), zeros.size()), std::vector<float>(16, 0.0f));
  EXPECT_EQ(*v.push(dc.data(), dc.size()), std::vector<float>(16, 0.0f));
  EXPECT_FALSE(v.push(half.data(), half.size()));
  EXPECT_TRUE(v.push(half.data(), half.size()));
  // One block of 3N gives one vector and leaves nothing behind.
  std::vector<float> big(1536, 0.0f);
  EXPECT_TRUE(v.push(big.data(), big.size()));
  EXPECT_FALSE(v.push(half.data(), half.size()));
}

TEST(MicLevelEmitter, ThrottlesToOnePer33msAndStaysQuietWithoutOverlay) {
  auto sink = std::make_shared<RecordingEventSink>();
  auto clock = std::make_shared<ManualClock>();
  auto overlay = std::make_shared<OverlaySwitch>(false);
  MicLevelEmitter e(sink, clock, overlay);
  std::vector<float> levels(16, 0.1f);
  e.emit(levels);
  EXPECT_TRUE(sink->events().empty());
  overlay->set(true);
  for (int i = 0; i < 10; ++i) {
    e.emit(levels);
    clock->advance(std::chrono::milliseconds(10));
  }
  // At 0, 40 and 80 ms: each more than 32 ms after the one before.
  auto ev = sink->named("mic-level");
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].payload.dump(), "[0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1]");
}

}  // namespace
}  // namespace bf::audio
