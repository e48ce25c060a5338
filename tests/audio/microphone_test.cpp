#include "audio/microphone.hpp"

#include <gtest/gtest.h>

#include <future>

#include "audio/rig.hpp"
#include "base/log.hpp"

namespace bf::audio {
namespace {

namespace pa = bf::platform::audio;
using pa::SampleFormat;

pa::SupportedConfigRange range(std::uint16_t ch, std::uint32_t lo, std::uint32_t hi, SampleFormat f) {
  return {ch, lo, hi, std::nullopt, f};
}

TEST(ChooseInputConfig, RateFilterThenFormatRank) {
  struct Case {
    std::uint32_t default_rate;
    std::vector<pa::SupportedConfigRange> ranges;
    SampleFormat format;
    std::uint16_t channels;
  };
  const std::vector<Case> cases = {
      {48000, {range(2, 8000, 96000, SampleFormat::I32), range(2, 8000, 96000, SampleFormat::F32)}, SampleFormat::F32, 2},
      {48000, {range(1, 48000, 48000, SampleFormat::I32), range(1, 48000, 48000, SampleFormat::I16)}, SampleFormat::I16, 1},
      {48000, {range(1, 48000, 48000, SampleFormat::F32), range(4, 48000, 48000, SampleFormat::F32)}, SampleFormat::F32, 1},
      {44100, {range(2, 48000, 48000, SampleFormat::F32), range(2, 44100, 44100, SampleFormat::I16)}, SampleFormat::I16, 2},
      // Nothing covers the default rate: the default configuration (U8, 3 channels) as given.
      {44100, {range(2, 48000, 48000, SampleFormat::F32)}, SampleFormat::U8, 3},
  };
  for (const auto& c : cases) {
    pa::VirtualAudioHost host;
    auto mic = host.add_input("m", {3, c.default_rate, std::nullopt, SampleFormat::U8});
    mic->ranges = c.ranges;
    auto cfg = choose_input_config(host, host.id_of(*mic));
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->sample_format, c.format);
    EXPECT_EQ(cfg->channels, c.channels);
    EXPECT_EQ(cfg->sample_rate, c.default_rate);
  }
  bf::log::ScopedCapture logs;
  pa::VirtualAudioHost host;
  auto mic = host.add_input("m", {1, 16000, std::nullopt, SampleFormat::I16});
  mic->fail_supported_configs = "busy";
  EXPECT_EQ(choose_input_config(host, host.id_of(*mic))->sample_format, SampleFormat::I16);
  EXPECT_TRUE(logs.contains("Could not enumerate input configs (busy), using device default"));
}

class MicFixture : public ::testing::Test {
 protected:
  std::unique_ptr<AudioRecorder> recorder(std::optional<std::uint16_t> channel = std::nullopt) {
    RecorderContext ctx{host, clock, testing::resource_dir(), nullptr};
    auto r = AudioRecorder::create(VadBackend::earshot, ctx, channel, nullptr);
    EXPECT_TRUE(r);
    return std::move(*r);
  }
  InputDevice dev(const pa::VirtualInputDevice& d) { return {host->id_of(d), false}; }
  std::shared_ptr<pa::VirtualAudioHost> host = std::make_shared<pa::VirtualAudioHost>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

TEST_F(MicFixture, ConfigurationIsCachedByNameAndDroppedOnFailure) {
  bf::log::ScopedCapture logs;
  auto a = host->add_input("Desk Mic", {2, 48000, std::nullopt, SampleFormat::F32});
  auto twin = host->add_input("Desk Mic", {1, 16000, std::nullopt, SampleFormat::I16});
  auto b = host->add_input("Other", {1, 16000, std::nullopt, SampleFormat::I16});
  auto r = recorder();
  ASSERT_TRUE(r->open(dev(*a)));
  r->close();
  ASSERT_TRUE(r->open(dev(*a)));
  EXPECT_EQ(a->default_config_queries.load(), 1);
  EXPECT_TRUE(logs.contains("(cached=true)"));
  r->close();
  ASSERT_TRUE(r->open(dev(*twin)));  // same name: shares the entry
  EXPECT_EQ(twin->default_config_queries.load(), 0);
  EXPECT_EQ(twin->last_built->sample_format, SampleFormat::F32);
  r->close();
  ASSERT_TRUE(r->open(dev(*b)));
  EXPECT_EQ(r->cached_config()->first, "Other");
  r->close();
  b->fail_build = "device busy";
  auto e = r->open(dev(*b));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "Failed to build input stream: device busy");
  EXPECT_FALSE(r->cached_config());
  auto u = host->add_input("Old", {1, 16000, std::nullopt, SampleFormat::U16});
  auto e2 = r->open(dev(*u));
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().message(), "Unsupported sample format: U16");
  u->name_unreadable = true;
  u->default_config.sample_format = SampleFormat::I16;
  ASSERT_TRUE(r->open(dev(*u)));
  EXPECT_FALSE(r->cached_config());  // a nameless device is never cached
}

TEST_F(MicFixture, ChannelChoice) {
  struct Case {
    std::uint16_t device_channels;
    std::optional<std::uint16_t> selected;
    std::string line;
  };
  for (const Case& c : {Case{2, 1, "Using selected input channel: 2"},
                        Case{2, 2, "Selected input channel 3 is out of range for a 2-channel device; averaging all channels instead"},
                        Case{1, 0, "Using selected input channel: 1"},
                        Case{2, std::nullopt, "Averaging all 2 input channels"}}) {
    bf::log::ScopedCapture logs;
    auto mic = host->add_input("m" + std::to_string(host->devices()->size()),
                               {c.device_channels, 16000, std::nullopt, SampleFormat::I16});
    auto r = recorder(c.selected);
    ASSERT_TRUE(r->open(dev(*mic)));
    EXPECT_TRUE(logs.contains(c.line)) << c.line;
    r->close();
  }
}

// A device hands over audio only period by period, and between periods the recorder thread
// sleeps on its sample queue. Each command wakes it at once: the start takes the first period
// as its first audio, the stop ends with the device's next periods, and the close ends the
// thread while the device hands over nothing at all, on a clock that never moves, where the
// thread's own check would wait for the clock.
TEST_F(MicFixture, CommandsReachTheRecorderWhileTheDeviceHandsOverNothing) {
  bf::log::ScopedCapture logs;
  auto mic = host->add_input("Quiet Mic", {1, 16000, std::nullopt, SampleFormat::F32});
  mic->idle = pa::IdleMode::nothing;
  mic->period_frames = 512;  // whole frames of the voice detector: no padding at the end
  auto r = recorder();
  ASSERT_TRUE(r->open(dev(*mic)));
  auto [ready_tx, ready_rx] = make_channel<Ready>();
  ASSERT_TRUE(r->send(CmdStart{std::move(ready_tx), clock->now(), 0, {}}));
  mic->feed(std::vector<float>(512, 0.25f));
  auto ready = std::async(std::launch::async, [rx = std::move(ready_rx)]() mutable { return rx.recv().has_value(); });
  ASSERT_EQ(ready.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(ready.get());
  mic->wait_drained();
  auto stopped = std::async(std::launch::async, [&] { return r->stop(); });
  // The device goes on period by period until the stop has what it waits for.
  for (int i = 0; i < 2000 && stopped.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready; ++i) {
    mic->feed(std::vector<float>(512, 0.5f));
    mic->wait_drained();
  }
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto rec = stopped.get();
  ASSERT_TRUE(rec);
  ASSERT_GE(rec->size(), 1024u);
  EXPECT_EQ(rec->size() % 512, 0u);
  EXPECT_EQ(rec->front(), 0.25f);
  EXPECT_EQ(rec->back(), 0.5f);
  EXPECT_FALSE(logs.contains("Timed out waiting for EndOfStream from audio callback"));
  auto closed = std::async(std::launch::async, [&] { r->close(); });
  const bool in_time = closed.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!in_time) clock->advance(std::chrono::hours(1));  // let a thread that missed its command go
  EXPECT_TRUE(in_time) << "the recorder thread did not read the shutdown";
  closed.wait();
}

}  // namespace
}  // namespace bf::audio
