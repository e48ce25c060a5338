// Media control over scripted players: what is paused and resumed, the deferred resume when
// the recording ends before the pause is done, a second pause while one is out, players the
// user touched meanwhile, and a player that never answers; the output listen that tells
// whether anything plays, one at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "fixtures/delivery_ports.hpp"
#include "base/log.hpp"
#include "dictation/delivery/media_control.hpp"

namespace bf::dictation {
namespace {

using platform::media::VirtualMediaPlayers;
using Player = VirtualMediaPlayers::Player;

const std::string kSpotify = "org.mpris.MediaPlayer2.spotify";
const std::string kVlc = "org.mpris.MediaPlayer2.vlc";
const std::string kRadio = "org.mpris.MediaPlayer2.radio";

struct Rig {
  std::shared_ptr<VirtualMediaPlayers> players = std::make_shared<VirtualMediaPlayers>();
  settings::AppSettings settings = settings::get_default_settings();
  std::unique_ptr<MediaControl> media;
  Rig() {
    settings.pause_media_while_recording = true;
    MediaDeps d;
    d.players = players;
    d.settings = std::make_shared<bf::dictation::testing::FakeSettings>([this] { return settings; });
    media = std::make_unique<MediaControl>(d);
  }
  void idle() {
    for (int i = 0; i < 5000 && media->busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(media->busy());
  }
};

TEST(MediaControl, PausesWhatPlaysAndResumesExactlyThat) {
  Rig rig;
  rig.players->set(kSpotify, Player{"Playing", true, {}});
  rig.players->set(kVlc, Player{"Playing", true, {}});
  rig.players->set(kRadio, Player{"Paused", true, {}});
  log::ScopedCapture logs;
  rig.media->pause_for_recording();
  rig.idle();
  EXPECT_TRUE(logs.contains("Paused media for recording: [\"spotify\", \"vlc\"]"));
  EXPECT_EQ(rig.players->get(kSpotify).status, "Paused");
  EXPECT_EQ(rig.players->get(kRadio).calls, std::vector<std::string>{}) << "a paused player is not touched";
  rig.media->resume_after_recording();
  rig.idle();
  EXPECT_TRUE(logs.contains("Resumed media after recording: [\"spotify\", \"vlc\"]"));
  EXPECT_EQ(rig.players->get(kVlc).calls, (std::vector<std::string>{"Pause", "Play"}));
  EXPECT_EQ(rig.players->get(kRadio).status, "Paused");
  EXPECT_TRUE(rig.media->paused().empty());
}

TEST(MediaControl, WhatTheUserDidMeanwhileDecidesTheResume) {
  struct Case {
    std::string name;
    std::function<void(VirtualMediaPlayers&)> meanwhile;
    std::vector<std::string> calls_after_pause;
    std::string log;
  } cases[] = {
      {"played again by the user: counted, not played twice",
       [](auto& p) { (void)p.play(kVlc, std::chrono::milliseconds(1)); }, {"Play"},
       "Resumed media after recording: [\"vlc\"]"},
      {"stopped by the user: left stopped and reported",
       [](auto& p) {
         auto pl = p.get(kVlc);
         pl.status = "Stopped";
         p.set(kVlc, pl);
       },
       {}, "Resumed [] after recording; could not resume [\"vlc\"]"},
      {"closed meanwhile", [](auto& p) { p.remove(kVlc); }, {}, "could not resume [\"vlc\"]"},
      {"closed, and another player paused by the user took its name: left paused",
       [](auto& p) {
         p.remove(kVlc);
         p.set(kVlc, Player{"Paused", true, {}});
       },
       {},
       "Resumed [] after recording; could not resume [\"vlc\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.players->set(kVlc, Player{"Playing", true, {}});
    rig.media->pause_for_recording();
    rig.idle();
    c.meanwhile(*rig.players);
    log::ScopedCapture logs;
    rig.media->resume_after_recording();
    rig.idle();
    EXPECT_TRUE(logs.contains(c.log));
    if (c.name == "closed meanwhile") continue;
    auto calls = rig.players->get(kVlc).calls;
    if (c.name.starts_with("closed, and another")) {
      EXPECT_EQ(calls, std::vector<std::string>{}) << "the new player was played";
      EXPECT_EQ(rig.players->get(kVlc).status, "Paused");
      continue;
    }
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 1, calls.end()), c.calls_after_pause);
  }
}

TEST(MediaControl, ARecordingThatEndsDuringThePauseIsResumedByThePauseThread) {
  Rig rig;
  rig.players->set(kVlc, Player{"Playing", true, {}});
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, go = false;
  rig.players->set_hook([&] {
    std::unique_lock g(mu);
    entered = true;
    cv.notify_all();
    cv.wait(g, [&] { return go; });
  });
  log::ScopedCapture logs;
  rig.media->pause_for_recording();
  {
    std::unique_lock g(mu);
    cv.wait(g, [&] { return entered; });
  }
  rig.media->pause_for_recording();  // a second start while the first pause is out
  EXPECT_TRUE(logs.contains("media pause already in flight"));
  rig.media->resume_after_recording();  // deferred to the pause thread
  {
    std::lock_guard g(mu);
    go = true;
  }
  cv.notify_all();
  rig.idle();
  EXPECT_TRUE(logs.contains("recording ended during pause; resuming immediately"));
  EXPECT_EQ(rig.players->get(kVlc).calls, (std::vector<std::string>{"Pause", "Play"}));
  EXPECT_EQ(rig.players->get(kVlc).status, "Playing");
}

// mpv answers a Pause before its state shows it: a recording that ends at once still finds
// the player paused by the app, and plays it again.
TEST(MediaControl, APlayerWhoseStateFollowsItsAnswerLateIsStillPlayedAgain) {
  for (int stale : {1, 3}) {
    SCOPED_TRACE(stale);
    Rig rig;
    Player vlc{"Playing", true, {}};
    vlc.stale_reads = stale;
    rig.players->set(kVlc, vlc);
    rig.media->pause_for_recording();
    rig.media->resume_after_recording();
    rig.idle();
    EXPECT_EQ(rig.players->get(kVlc).calls, (std::vector<std::string>{"Pause", "Play"}));
    EXPECT_EQ(rig.players->get(kVlc).status, "Playing");
  }
}

TEST(MediaControl, APlayerThatCannotPauseIsNeitherPausedNorPlayedAgain) {
  Rig rig;
  rig.players->set(kRadio, Player{"Playing", true, {}, /*can_pause=*/false});
  rig.players->set(kVlc, Player{"Playing", true, {}});
  log::ScopedCapture logs;
  rig.media->pause_for_recording();
  rig.idle();
  EXPECT_TRUE(logs.contains("media: radio cannot be paused; left playing"));
  EXPECT_TRUE(logs.contains("Paused media for recording: [\"vlc\"]"));
  EXPECT_EQ(rig.media->paused(), std::vector<std::string>{kVlc});
  // It played on, so the user paused it by hand: the end of the dictation leaves it so.
  auto radio = rig.players->get(kRadio);
  radio.status = "Paused";
  rig.players->set(kRadio, radio);
  rig.media->resume_after_recording();
  rig.idle();
  EXPECT_TRUE(logs.contains("Resumed media after recording: [\"vlc\"]"));
  EXPECT_EQ(rig.players->get(kRadio).calls, std::vector<std::string>{});
  EXPECT_EQ(rig.players->get(kRadio).status, "Paused");
}

TEST(MediaControl, OffOrSilentOrUnansweringPlayersPauseNothing) {
  Rig rig;
  rig.settings.pause_media_while_recording = false;
  rig.players->set(kVlc, Player{"Playing", true, {}});
  rig.media->pause_for_recording();
  rig.idle();
  EXPECT_TRUE(rig.players->get(kVlc).calls.empty());

  rig.settings.pause_media_while_recording = true;
  rig.players->set(kVlc, Player{"Stopped", true, {}});
  rig.players->set(kSpotify, Player{"Playing", false, {}});
  log::ScopedCapture logs;
  rig.media->pause_for_recording();
  rig.idle();
  EXPECT_TRUE(logs.contains("media: spotify left alone: org.mpris.MediaPlayer2.spotify did not answer within 1000 ms"));
  EXPECT_TRUE(logs.contains("no playing media session to pause"));
  rig.media->resume_after_recording();
  rig.idle();
  EXPECT_TRUE(rig.players->get(kVlc).calls.empty());
}


// A listen that answers what the test says, counting its calls and their windows.
struct Listener {
  std::mutex mu;
  std::condition_variable cv;
  std::expected<float, std::string> answer = 0.0f;
  bool hold = false;  // block until released
  std::vector<std::chrono::milliseconds> windows;
  std::expected<float, std::string> operator()(std::chrono::milliseconds window) {
    std::unique_lock g(mu);
    windows.push_back(window);
    cv.wait(g, [&] { return !hold; });
    return answer;
  }
  void release() {
    {
      std::lock_guard g(mu);
      hold = false;
    }
    cv.notify_all();
  }
  std::size_t calls() {
    std::lock_guard g(mu);
    return windows.size();
  }
};

struct ListenRig {
  std::shared_ptr<VirtualMediaPlayers> players = std::make_shared<VirtualMediaPlayers>();
  settings::AppSettings settings = settings::get_default_settings();
  std::shared_ptr<Listener> listener = std::make_shared<Listener>();
  std::unique_ptr<MediaControl> media;
  explicit ListenRig(std::chrono::milliseconds wait = std::chrono::milliseconds(1500)) {
    settings.pause_media_while_recording = true;
    MediaDeps d;
    d.players = players;
    d.settings = std::make_shared<bf::dictation::testing::FakeSettings>([this] { return settings; });
    d.output = std::make_shared<bf::dictation::testing::FakeOutputListener>([l = listener](std::chrono::milliseconds w) { return (*l)(w); });
    d.listen_wait = wait;
    media = std::make_unique<MediaControl>(d);
  }
  void idle() {
    for (int i = 0; i < 5000 && media->busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(media->busy());
  }
};

TEST(MediaControl, TheOutputListenTellsPlayingFromSilence) {
  struct Case {
    std::expected<float, std::string> level;
    std::optional<bool> playing;
    const char* log;
  } cases[] = {
      {0.4f, true, nullptr},
      {kPlayingLevel, true, nullptr},
      {0.0049f, false, nullptr},
      {0.0f, false, nullptr},
      {std::unexpected(std::string("the tap delivered nothing")), std::nullopt,
       "cannot listen to the output: the tap delivered nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level ? std::to_string(*c.level) : c.level.error());
    ListenRig rig;
    rig.listener->answer = c.level;
    log::ScopedCapture logs;
    EXPECT_EQ(rig.media->output_is_playing(), c.playing);
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log));
    }
    rig.idle();
    EXPECT_EQ(rig.listener->windows, std::vector{std::chrono::milliseconds(150)});
  }
  MediaDeps none;
  none.players = std::make_shared<VirtualMediaPlayers>();
  none.settings = std::make_shared<bf::dictation::testing::FakeSettings>([] { return settings::get_default_settings(); });
  MediaControl deaf(none);
  EXPECT_EQ(deaf.output_is_playing(), std::nullopt) << "no output to listen to is no answer, not silence";
}

TEST(MediaControl, OneListenAtATimeAndALateOneIsNoAnswer) {
  ListenRig rig(std::chrono::milliseconds(30));
  rig.listener->answer = 0.5f;
  rig.listener->hold = true;
  log::ScopedCapture logs;
  EXPECT_EQ(rig.media->output_is_playing(), std::nullopt) << "the listen has not answered in time";
  EXPECT_TRUE(logs.contains("no answer from the output listen (one may still be out)"));
  // The late reader still holds the listen: neither kind starts a second one.
  EXPECT_EQ(rig.media->output_is_playing(), std::nullopt);
  rig.media->request_listen_permission();
  EXPECT_EQ(rig.listener->calls(), 1u);
  rig.listener->release();
  rig.idle();
  rig.media->request_listen_permission();
  rig.idle();
  EXPECT_EQ(rig.listener->calls(), 2u) << "free again once the late one is done";

  // The permission listen is short, not waited for, and only logs a failure.
  ListenRig other;
  other.listener->answer = std::unexpected(std::string("sound server error -1 while create process tap"));
  other.media->request_listen_permission();
  other.idle();
  EXPECT_EQ(other.listener->windows, std::vector{std::chrono::milliseconds(100)});
  EXPECT_TRUE(logs.contains("asking for the output listen: sound server error -1 while create process tap"));
  other.listener->answer = 0.5f;
  EXPECT_EQ(other.media->output_is_playing(), true) << "and it leaves the listen free";
}

TEST(MediaControl, WithListeningAllowedAPauseTellsOfPlayingNoPlayerAnswersFor) {
  for (bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "listening allowed" : "listening not allowed");
    ListenRig rig;
    rig.settings.pause_media_listen_requested = allowed;
    rig.listener->answer = 0.3f;
    rig.players->set(kVlc, Player{"Paused", true, {}});
    log::ScopedCapture logs;
    rig.media->pause_for_recording();
    rig.idle();
    EXPECT_EQ(rig.listener->calls(), allowed ? 1u : 0u) << "the output is listened to only when allowed";
    EXPECT_EQ(logs.contains("the output is playing, but no MPRIS player says it is"), allowed);
    EXPECT_TRUE(logs.contains("no playing media session to pause"));
    EXPECT_TRUE(rig.media->paused().empty());
  }
  ListenRig rig;
  rig.settings.pause_media_listen_requested = true;
  rig.players->set(kVlc, Player{"Playing", true, {}});
  rig.media->pause_for_recording();
  rig.idle();
  EXPECT_EQ(rig.listener->calls(), 0u) << "a player paused through MPRIS needs no listen";
}

}  // namespace
}  // namespace bf::dictation
