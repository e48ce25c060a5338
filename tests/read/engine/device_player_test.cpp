// The output player on the virtual audio host: device choice, volume, start offsets, positions
// and the output errors.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/log.hpp"
#include "platform/audio/virtual_host.hpp"
#include "read/engine/device_player.hpp"

namespace bf::read {
namespace {

namespace pa = bf::platform::audio;
using namespace std::chrono_literals;

struct Rig {
  std::shared_ptr<pa::VirtualAudioHost> host = std::make_shared<pa::VirtualAudioHost>();
  std::shared_ptr<pa::VirtualOutputDevice> main = host->add_output("Main", {1, 24000, std::nullopt, pa::SampleFormat::F32});
  std::shared_ptr<pa::VirtualOutputDevice> usb = host->add_output("USB", {2, 48000, std::nullopt, pa::SampleFormat::F32});
  std::shared_ptr<OutputDeviceHolder> holder = std::make_shared<OutputDeviceHolder>();
  DevicePlayer player{host, holder};
  Rig() { host->set_default_output(host->id_of(*main)); }
  void want(std::optional<std::string> n) {
    std::lock_guard g(holder->mu);
    holder->name = std::move(n);
  }
};

SentenceAudio clip(std::size_t n, float v = 0.5f) { return make_sentence_audio(std::vector<float>(n, v), "x", 24000); }

TEST(DevicePlayer, ChoosesTheWantedDeviceOrTheDefault) {
  for (std::optional<std::string> name : {std::optional<std::string>{}, std::optional<std::string>{"Default"},
                                          std::optional<std::string>{"default"}}) {
    Rig r;
    r.want(name);
    log::ScopedCapture cap;
    auto p = r.player.open();
    ASSERT_TRUE(p);
    EXPECT_TRUE(r.main->has_stream());
    EXPECT_FALSE(cap.contains("not found"));
  }
  Rig r;
  r.want("USB");
  auto p = r.player.open();
  ASSERT_TRUE(p);
  EXPECT_TRUE(r.usb->has_stream());
  EXPECT_FALSE(r.main->has_stream());
  p->reset();
  EXPECT_FALSE(r.usb->has_stream()) << "dropping the player closes the stream";
  r.want("Gone");
  log::ScopedCapture cap;
  auto q = r.player.open();
  ASSERT_TRUE(q);
  EXPECT_TRUE(r.main->has_stream());
  EXPECT_TRUE(cap.contains("read: output device 'Gone' not found, using default"));
}

TEST(DevicePlayer, VolumeIsClampedAndASilentClipStillEnds) {
  Rig r;
  auto p = r.player.open();
  ASSERT_TRUE(p);
  auto loud = (*p)->play(1.7f, clip(100), Duration{0});
  ASSERT_TRUE(loud);
  r.main->pump(100);
  auto rec = r.main->recorded();
  EXPECT_FLOAT_EQ(rec[10], 0.5f) << "1.7 plays at 1.0";
  EXPECT_TRUE((*loud)->finished());
  r.main->clear_recorded();
  auto quiet = (*p)->play(-0.2f, clip(100), Duration{0});
  ASSERT_TRUE(quiet);
  EXPECT_FALSE((*quiet)->finished());
  r.main->pump(120);
  rec = r.main->recorded();
  EXPECT_FLOAT_EQ(rec[10], 0.0f) << "-0.2 plays at 0.0";
  EXPECT_TRUE((*quiet)->finished());
}

TEST(DevicePlayer, StartOffsetsPositionsAndStop) {
  Rig r;
  auto p = r.player.open();
  ASSERT_TRUE(p);
  auto pb = (*p)->play(1.0f, clip(48000), 1500ms);
  ASSERT_TRUE(pb);
  EXPECT_EQ((*pb)->position(), 1500ms);
  r.main->pump(6000);
  EXPECT_EQ((*pb)->position(), 1750ms);
  r.main->pump(6000);
  EXPECT_TRUE((*pb)->finished());
  EXPECT_NEAR(std::chrono::duration<double>((*pb)->position()).count(), 2.0, 0.001);
  auto rec = r.main->recorded();
  EXPECT_EQ(std::count(rec.begin(), rec.end(), 0.5f), 12000) << "the last 0.5 s played";

  auto beyond = (*p)->play(1.0f, clip(100), 5s);
  ASSERT_TRUE(beyond);
  r.main->pump(1);
  EXPECT_TRUE((*beyond)->finished());

  auto stopped = (*p)->play(1.0f, clip(24000), Duration{0});
  r.main->pump(10);
  (*stopped)->stop();
  EXPECT_TRUE((*stopped)->finished());
  r.main->clear_recorded();
  r.main->pump(100);
  rec = r.main->recorded();
  EXPECT_EQ(std::count(rec.begin(), rec.end(), 0.0f), 100) << "a stopped clip is silent at once";
}

// An output that holds 100 ms before the device plays it: the position counts only what has
// been played, from the start offset on, and a clip ends once its last frame has been played.
TEST(DevicePlayer, PositionAndEndFollowWhatTheDeviceHasPlayed) {
  Rig r;
  r.main->latency_frames = 2400;
  auto p = r.player.open();
  ASSERT_TRUE(p);
  auto pb = (*p)->play(1.0f, clip(12000), 250ms);  // 6000 frames left to play
  ASSERT_TRUE(pb);
  struct Step {
    std::size_t pump;
    Duration position;
    bool mixed;
    bool finished;
  };
  const Step steps[] = {
      {1200, 250ms, false, false},  // all of it still in the buffer: never before the start offset
      {2400, 300ms, false, false},
      {2400, 400ms, true, false},  // mixed to its end, 100 ms not played yet
      {2399, Duration{499'958'333}, true, false},
      {1, 500ms, true, true},
      {2400, 500ms, true, true},
  };
  std::size_t pumped = 0;
  for (const auto& s : steps) {
    r.main->pump(s.pump);
    pumped += s.pump;
    SCOPED_TRACE(pumped);
    EXPECT_EQ((*pb)->position(), s.position);
    EXPECT_EQ((*pb)->mixed(), s.mixed);
    EXPECT_EQ((*pb)->finished(), s.finished);
  }

  // A stop ends the clip at once, whatever the buffer still holds: the stream goes with it.
  auto stopped = (*p)->play(1.0f, clip(24000), Duration{0});
  ASSERT_TRUE(stopped);
  r.main->pump(4800);
  EXPECT_EQ((*stopped)->position(), 100ms);
  (*stopped)->stop();
  EXPECT_TRUE((*stopped)->finished());
  EXPECT_FALSE(r.main->has_stream()) << "the 100 ms the output held would still be heard";
}

// The engine asks a clip where it is while the device plays it, from another thread. The
// device renders its streams under its own lock, and the mixer asks the stream for what has
// been played under the mixer's: neither may wait on the other.
TEST(DevicePlayer, AClipIsAskedWhereItIsWhileTheDevicePlaysIt) {
  Rig r;
  r.main->latency_frames = 2400;
  auto p = r.player.open();
  ASSERT_TRUE(p);
  auto pb = (*p)->play(1.0f, clip(240 * 2000), Duration{0});
  ASSERT_TRUE(pb);
  std::atomic<bool> done{false};
  std::thread device([&] {
    for (int i = 0; i < 2000; ++i) r.main->pump(240);
    done = true;
  });
  std::thread watchdog([&] {
    for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(100ms);
    if (!done) {
      ADD_FAILURE() << "the device and the clip's questions wait on each other";
      std::_Exit(1);  // the two threads can never be joined
    }
  });
  Duration last{0};
  while (!done) {
    const Duration at = (*pb)->position();
    EXPECT_GE(at, last) << "the position went back";
    last = at;
    (void)(*pb)->finished();
    (void)(*pb)->mixed();
  }
  device.join();
  watchdog.join();
  EXPECT_TRUE((*pb)->mixed());
  EXPECT_EQ((*pb)->position(), Duration{std::chrono::milliseconds(19900)}) << "2400 of 480000 frames are still held";
}

TEST(DevicePlayer, OutputErrors) {
  {
    Rig r;
    r.host->set_default_output(std::nullopt);
    auto p = r.player.open();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().code(), "read_no_output_device");
  }
  {
    Rig r;
    r.want("USB");
    r.host->fail_devices = "no listing";
    auto p = r.player.open();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().code(), "read_no_output_device");
    EXPECT_NE(p.error().text().find("no listing"), std::string::npos);
  }
  {
    Rig r;
    r.main->fail_build = "busy";
    auto p = r.player.open();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().code(), "read_output_failed");
    EXPECT_NE(p.error().text().find("busy"), std::string::npos);
  }
}

}  // namespace
}  // namespace bf::read
