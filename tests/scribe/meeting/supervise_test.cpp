// The monitor's stream supervision over a real capture session on the virtual devices, with a
// manual clock: a lost microphone is reopened with silence for the gap, and a far end that
// could not open at the start is attached later; both files stay on the session's time line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include "base/clock.hpp"
#include "platform/audio/virtual_host.hpp"
#include "platform/system_audio/virtual_host.hpp"
#include "scribe/capture/session.hpp"
#include "scribe/meeting/capture_adapter.hpp"
#include "scribe/meeting/monitor.hpp"
#include "fixture.hpp"

namespace bf::scribe {
namespace {

namespace pa = platform::audio;
namespace sa = platform::system_audio;
using testing::TempDir;

struct Desk {
  std::shared_ptr<pa::VirtualAudioHost> mic_host = std::make_shared<pa::VirtualAudioHost>();
  std::shared_ptr<sa::VirtualSystemAudioHost> sys = std::make_shared<sa::VirtualSystemAudioHost>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<pa::VirtualInputDevice> mic;
  std::shared_ptr<sa::VirtualOutput> speakers;
  TempDir dir;
  fs::path folder = dir.path() / "meeting-audio" / "2026-03-05_1407_sync";

  Desk() {
    mic = mic_host->add_input("Desk mic", pa::StreamConfig{1, 16000, std::nullopt, pa::SampleFormat::F32});
    mic->idle = pa::IdleMode::nothing;
    mic->period_frames = 160;
    mic_host->set_default_input(mic_host->id_of(*mic));
    speakers = sys->add_output("Speakers", sa::TapFormat{true, true, 32, 16000.0, 1});
    speakers->period_frames = 160;
    sys->set_default_output(sys->id_of(*speakers));
  }
  ~Desk() { EXPECT_TRUE(wait_capture_threads_ended(std::chrono::seconds(30))); }
  std::unique_ptr<CaptureSession> open() {
    CaptureHosts h{mic_host, sys, clock, std::chrono::seconds(30)};
    auto s = capture_opener(h)->open(CaptureOpenRequest{folder, std::nullopt, std::nullopt, true, false});
    EXPECT_TRUE(s) << (s ? "" : s.error().display());
    return s ? std::move(*s) : nullptr;
  }
  // One second at a time: `mic` and `far` say whether each device delivers a tone; the
  // monitor supervises after every second.
  void play(CaptureSession& s, int secs, bool mic_on, bool far_on) {
    for (int i = 0; i < secs; ++i) {
      if (mic_on) mic->feed(std::vector<float>(16000, 0.25f));
      if (far_on) speakers->feed(std::vector<float>(16000, 0.5f));
      if (mic_on) mic->wait_drained();
      if (far_on) speakers->wait_drained();
      clock->advance(std::chrono::seconds(1));
      s.supervise();
    }
  }
};

// Runs of equal "has sound" in the file: {sound, seconds}, rounded to whole seconds.
std::vector<std::pair<bool, int>> runs(const std::vector<std::int16_t>& v) {
  std::vector<std::pair<bool, int>> out;
  std::size_t i = 0;
  while (i < v.size()) {
    const bool sound = v[i] != 0;
    std::size_t j = i;
    while (j < v.size() && (v[j] != 0) == sound) ++j;
    out.push_back({sound, static_cast<int>(std::lround(static_cast<double>(j - i) / 16000.0))});
    i = j;
  }
  return out;
}

std::vector<std::int16_t> wav16(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::int16_t> out((bytes.size() - 44) / 2);
  std::memcpy(out.data(), bytes.data() + 44, out.size() * 2);
  return out;
}

TEST(MeetingSupervision, ALostMicrophoneComesBackWithSilenceForTheGap) {
  Desk d;
  auto s = d.open();
  ASSERT_TRUE(s);
  d.play(*s, 5, true, true);
  EXPECT_FALSE(s->health().mic_state);
  // Unplugged: lost with the device's error at once; no way back while it is gone.
  d.mic->unplug();
  d.play(*s, 1, false, true);
  auto h = s->health();
  ASSERT_TRUE(h.mic_state);
  EXPECT_TRUE(h.mic_state->starts_with("microphone_lost:")) << *h.mic_state;
  EXPECT_EQ(health_code(h), h.mic_state);
  d.play(*s, 3, false, true);
  EXPECT_TRUE(s->health().mic_state->starts_with("microphone_lost:"));
  // Plugged in again (a new device of the same name): back at the next attempt.
  auto again = d.mic_host->add_input("Desk mic", pa::StreamConfig{1, 16000, std::nullopt, pa::SampleFormat::F32});
  again->idle = pa::IdleMode::nothing;
  again->period_frames = 160;
  d.mic_host->set_default_input(d.mic_host->id_of(*again));
  d.mic = again;
  d.play(*s, 1, false, true);
  EXPECT_EQ(s->health().mic_state, "microphone_resumed:Desk mic");
  d.play(*s, 4, true, true);
  EXPECT_EQ(health_code(s->health()), "microphone_resumed:Desk mic");
  // Ten seconds after the reopen the note goes.
  d.play(*s, 8, true, true);
  EXPECT_FALSE(s->health().mic_state);
  auto f = s->finish();
  ASSERT_TRUE(f) << f.error().display();
  // 22 s on both streams; the microphone's file: 5 s, the 5 s it was away as silence, 12 s.
  const auto mic = wav16(f->mic_wav), far = wav16(*f->loopback_wav);
  EXPECT_NEAR(static_cast<double>(mic.size()) / 16000.0, 22.0, 0.05);
  EXPECT_NEAR(static_cast<double>(far.size()) / 16000.0, 22.0, 0.05);
  EXPECT_EQ(runs(mic), (std::vector<std::pair<bool, int>>{{true, 5}, {false, 5}, {true, 12}}));
}

TEST(MeetingSupervision, AStalledMicrophoneIsLostAfterThreeSecondsButNotWhilePaused) {
  Desk d;
  auto s = d.open();
  ASSERT_TRUE(s);
  d.play(*s, 2, true, true);
  s->pause();
  d.play(*s, 5, true, true);  // measured, not written
  EXPECT_FALSE(s->health().mic_state);
  s->resume();
  // The last buffer came at 6 s.
  d.play(*s, 2, false, true);
  EXPECT_FALSE(s->health().mic_state);  // exactly 3 s: not yet
  d.play(*s, 1, false, true);
  // Lost without an error, then reopened at once on the same device.
  EXPECT_EQ(s->health().mic_state, "microphone_resumed:Desk mic");
  d.play(*s, 2, true, true);
  EXPECT_TRUE(s->finish());
}

TEST(MeetingSupervision, AFarEndMissingAtTheStartIsAttachedLater) {
  Desk d;
  d.speakers->fail_create = -50;
  auto s = d.open();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->far_end_unavailable());
  d.play(*s, 3, true, false);
  EXPECT_TRUE(s->health().far_end_unavailable);
  EXPECT_EQ(health_code(s->health()), "loopback_unavailable");
  d.speakers->fail_create.reset();
  // Retries wait a quarter of the time awaited (at least half a second): within 1 s here.
  d.play(*s, 1, true, false);
  EXPECT_FALSE(s->far_end_unavailable());
  EXPECT_FALSE(health_code(s->health()));
  d.play(*s, 4, true, true);
  auto f = s->finish();
  ASSERT_TRUE(f) << f.error().display();
  ASSERT_TRUE(f->loopback_wav);
  const auto far = wav16(*f->loopback_wav);
  EXPECT_NEAR(static_cast<double>(far.size()) / 16000.0, 8.0, 0.05);
  EXPECT_EQ(runs(far), (std::vector<std::pair<bool, int>>{{false, 4}, {true, 4}}));
}

}  // namespace
}  // namespace bf::scribe
