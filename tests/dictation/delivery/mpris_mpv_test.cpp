// Media control against a real MPRIS player: mpv with mpv-mpris on a private session bus, its
// state read apart from the app through playerctl. A dictation pauses the players that play
// and gives back exactly those; what the user or the player does meanwhile (plays it, stops
// it, closes it, opens another in its name, hangs) decides what is given back.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "audio/wav_writer.hpp"
#include "base/log.hpp"
#include "dictation/delivery/media_control.hpp"
#include "fixtures/dbus_session.hpp"
#include "fixtures/delivery_ports.hpp"
#include "fixtures/mpv_player.hpp"
#include "fixtures/remove_at_exit.hpp"

namespace bf::dictation {
namespace {

namespace fs = std::filesystem;
using test::MpvPlayer;

constexpr auto kDeadline = std::chrono::milliseconds(300);

// One second of a quiet tone, made once for every player of this binary.
const fs::path& clip() {
  static const fs::path path = [] {
    char tmpl[] = "/tmp/bf-mpv-clip-XXXXXX";
    fs::path dir = ::mkdtemp(tmpl) ? tmpl : fs::temp_directory_path();
    test::remove_at_exit(dir);
    std::vector<float> s(16000);
    for (size_t i = 0; i < s.size(); ++i) s[i] = 0.1f * std::sin(2.0f * static_cast<float>(M_PI) * 440.0f * i / 16000);
    auto p = dir / "tone.wav";
    (void)audio::save_wav(p, s);
    return p;
  }();
  return path;
}

struct Rig {
  test::DbusSession bus;
  settings::AppSettings settings = settings::get_default_settings();
  std::unique_ptr<MediaControl> media;
  Rig() {
    settings.pause_media_while_recording = true;
    MediaDeps d;
    d.players = platform::media::open_mpris(bus.address());
    d.settings = std::make_shared<testing::FakeSettings>([this] { return settings; });
    d.call_deadline = kDeadline;
    media = std::make_unique<MediaControl>(d);
  }
  std::unique_ptr<MpvPlayer> player(bool paused = false, bool idle = false) {
    return std::make_unique<MpvPlayer>(bus.address(), clip(), paused, idle);
  }
  // How long the media control's threads took to finish.
  std::chrono::milliseconds idle() {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000 && media->busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(media->busy()) << "the media control never finished";
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  }
};

std::string messages(const log::ScopedCapture& logs) {
  std::string out;
  for (const auto& r : logs.records()) out += r.message + "\n";
  return out;
}

#define SKIP_WITHOUT_MPV()                                                 \
  do {                                                                     \
    if (auto why = test::mpv_missing(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

TEST(MprisMpv, ADictationPausesThePlayersThatPlayAndResumesOnlyThose) {
  SKIP_WITHOUT_MPV();
  Rig rig;
  ASSERT_FALSE(rig.bus.address().empty()) << "dbus-daemon did not start";
  auto first = rig.player();
  auto second = rig.player();
  auto paused_by_user = rig.player(/*paused=*/true);
  ASSERT_EQ(first->bus_name(), "org.mpris.MediaPlayer2.mpv");
  ASSERT_FALSE(second->bus_name().empty());
  ASSERT_FALSE(paused_by_user->bus_name().empty());
  // What mpv-mpris says of every player it serves, read as the app reads it.
  EXPECT_EQ(platform::media::open_mpris(rig.bus.address())->can_pause(first->bus_name(), kDeadline), true);

  log::ScopedCapture logs;
  rig.media->pause_for_recording();
  rig.idle();
  EXPECT_EQ(first->wait_for("Paused"), "Paused");
  EXPECT_EQ(second->wait_for("Paused"), "Paused");
  EXPECT_TRUE(logs.contains(fmt::format("Paused media for recording: [\"mpv\", \"{}\"]", second->instance())));
  EXPECT_EQ(rig.media->paused(), (std::vector<std::string>{first->bus_name(), second->bus_name()}));

  rig.media->resume_after_recording();
  rig.idle();
  EXPECT_EQ(first->wait_for("Playing"), "Playing");
  EXPECT_EQ(second->wait_for("Playing"), "Playing");
  EXPECT_TRUE(logs.contains(fmt::format("Resumed media after recording: [\"mpv\", \"{}\"]", second->instance())));
  // Given a moment to start, the one the user had paused would show it now.
  EXPECT_EQ(paused_by_user->state(), "Paused");
  EXPECT_TRUE(rig.media->paused().empty());
}

TEST(MprisMpv, ARecordingThatEndsAtOnceLeavesThePlayerPlaying) {
  SKIP_WITHOUT_MPV();
  Rig rig;
  auto mpv = rig.player();
  ASSERT_FALSE(mpv->bus_name().empty());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    rig.media->pause_for_recording();
    rig.media->resume_after_recording();  // usually while the pause is still out
    rig.idle();
    EXPECT_EQ(mpv->wait_for("Playing"), "Playing");
    EXPECT_TRUE(rig.media->paused().empty());
  }
}

TEST(MprisMpv, WhatHappensToThePlayerDuringTheDictationDecidesTheResume) {
  struct Case {
    std::string name;
    bool idle;  // mpv stays up after a stop
    std::function<void(Rig&, std::unique_ptr<MpvPlayer>&, std::unique_ptr<MpvPlayer>&)> meanwhile;
    // The state playerctl reads of "mpv" after the resume; empty: no such player.
    std::string after;
    std::string log;
  } cases[] = {
      {"played again by the user: counted, not played twice", false,
       [](Rig& r, auto& mpv, auto&) {
         ASSERT_TRUE(test::playerctl(r.bus.address(), "mpv", "play"));
         ASSERT_EQ(mpv->wait_for("Playing"), "Playing");
       },
       "Playing", "Resumed media after recording: [\"mpv\"]"},
      {"stopped by the user: left stopped and reported", true,
       [](Rig& r, auto& mpv, auto&) {
         ASSERT_TRUE(test::playerctl(r.bus.address(), "mpv", "stop"));
         ASSERT_EQ(mpv->wait_for("Stopped"), "Stopped");
       },
       "Stopped", "Resumed [] after recording; could not resume [\"mpv\"]"},
      {"closed by the user", false, [](Rig&, auto& mpv, auto&) { mpv->quit(); }, "",
       "Resumed [] after recording; could not resume [\"mpv\"]"},
      {"closed, and another player opened paused in its name: that one stays paused", false,
       [](Rig& r, auto& mpv, auto& next) {
         mpv->quit();
         next = r.player(/*paused=*/true);
         ASSERT_EQ(next->bus_name(), "org.mpris.MediaPlayer2.mpv");
       },
       "Paused", "Resumed [] after recording; could not resume [\"mpv\"]"},
  };
  SKIP_WITHOUT_MPV();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto mpv = rig.player(false, c.idle);
    std::unique_ptr<MpvPlayer> next;
    ASSERT_EQ(mpv->bus_name(), "org.mpris.MediaPlayer2.mpv");
    rig.media->pause_for_recording();
    rig.idle();
    ASSERT_EQ(mpv->wait_for("Paused"), "Paused");
    c.meanwhile(rig, mpv, next);
    log::ScopedCapture logs;
    rig.media->resume_after_recording();
    rig.idle();
    EXPECT_TRUE(logs.contains(c.log)) << messages(logs);
    // A wrong Play would take a moment to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto states = test::playerctl_states(rig.bus.address());
    auto it = states.find("mpv");
    EXPECT_EQ(it == states.end() ? "" : it->second, c.after);
  }
}

// `early` hangs as the first dictation starts, `late` as the second ends.
TEST(MprisMpv, AHungPlayerCostsOneDeadlineAndIsNeverPausedOrPlayed) {
  SKIP_WITHOUT_MPV();
  Rig rig;
  auto early = rig.player();
  auto late = rig.player();
  ASSERT_EQ(early->bus_name(), "org.mpris.MediaPlayer2.mpv");
  ASSERT_FALSE(late->bus_name().empty());

  early->hang();
  log::ScopedCapture logs;
  rig.media->pause_for_recording();
  const auto took = rig.idle();
  EXPECT_GE(took.count(), kDeadline.count() * 9 / 10);
  EXPECT_LT(took.count(), kDeadline.count() * 4);
  EXPECT_TRUE(logs.contains("media: mpv left alone: org.mpris.MediaPlayer2.mpv did not answer within 300 ms"))
      << messages(logs);
  // playerctl would wait on a hung player too: it is woken first.
  early->wake();
  EXPECT_EQ(late->wait_for("Paused"), "Paused");
  EXPECT_EQ(early->state(), "Playing") << "a player that did not answer was paused all the same";

  // The first dictation ends: the one it paused plays again, the hung one was never touched.
  rig.media->resume_after_recording();
  rig.idle();
  EXPECT_EQ(late->wait_for("Playing"), "Playing");
  EXPECT_EQ(early->state(), "Playing");

  // The next one pauses both; one of them hangs before the end. It costs the deadline, is
  // reported, and when it wakes it has not been played behind the app's back.
  rig.media->pause_for_recording();
  rig.idle();
  ASSERT_EQ(late->wait_for("Paused"), "Paused");
  ASSERT_EQ(early->wait_for("Paused"), "Paused");
  late->hang();
  rig.media->resume_after_recording();
  const auto resumed = rig.idle();
  EXPECT_GE(resumed.count(), kDeadline.count() * 9 / 10);
  EXPECT_TRUE(logs.contains(fmt::format("Resumed [\"mpv\"] after recording; could not resume [\"{}\"]",
                                        late->instance())))
      << messages(logs);
  late->wake();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(late->state(), "Paused");
  EXPECT_EQ(early->state(), "Playing");
}

}  // namespace
}  // namespace bf::dictation
