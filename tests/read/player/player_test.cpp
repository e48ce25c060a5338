// The player window on the virtual shell, with every wait on a manual clock: notices, timed
// hides, the pointer holding the player, the visibility settings, placement and drags.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/recording_event_sink.hpp"
#include "platform/shell/virtual_shell.hpp"
#include "read/player/player.hpp"
#include "ui/aux_windows.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bf::platform::shell::LogicalPosition;
using bf::platform::shell::LogicalSize;
using bf::platform::shell::Monitor;
using bf::platform::shell::VirtualShell;
using bf::read::ReadPlayer;
using bf::settings::ReadBarMode;
using bf::settings::ReadPlayerPosition;

struct PlayerRig : ::testing::Test {
  fs::path dir = fs::temp_directory_path() /
                 ("bf-read-player-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::shared_ptr<VirtualShell> shell = std::make_shared<VirtualShell>();
  std::shared_ptr<bf::ManualClock> clock = std::make_shared<bf::ManualClock>();
  std::shared_ptr<bf::settings::SettingsStore> store;
  std::shared_ptr<bf::RecordingEventSink> events = std::make_shared<bf::RecordingEventSink>();
  std::atomic<bool> reading{false};
  // Runs on the timer's thread as it looks whether reading began.
  std::function<void()> on_look;
  std::atomic<int> looks{0};
  std::shared_ptr<ReadPlayer> player;

  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
    store = std::make_shared<bf::settings::SettingsStore>(dir);
    // One 1920 x 1080 monitor with a 40-pixel panel at the bottom.
    shell->set_monitors(std::vector<Monitor>{{"one", 0, 0, 1920, 1080, 0, 0, 1920, 1040, 1.0}});
    ASSERT_TRUE(shell->create_window(bf::ui::read_bar_spec(std::nullopt)));
    struct Looks final : bf::read::ReadingStatus {
      PlayerRig* rig;
      explicit Looks(PlayerRig* r) : rig(r) {}
      bool reading() override {
        if (rig->on_look) rig->on_look();
        ++rig->looks;
        return rig->reading.load();
      }
    };
    player = ReadPlayer::create({shell, store, clock, events, std::make_shared<Looks>(this)});
  }
  void TearDown() override {
    player->close();
    fs::remove_all(dir);
  }

  void set(const std::function<void(bf::settings::AppSettings&)>& change) { ASSERT_TRUE(store->update_settings(change)); }
  bool visible() {
    shell->drain();
    return shell->window(bf::read::kPlayerLabel)->visible;
  }
  // Moves the clock once `waiters` threads wait on it, then lets them take the step.
  void step(bf::Clock::duration d, std::size_t waiters) {
    ASSERT_TRUE(clock->advance_when_waiting(d, waiters));
    ASSERT_TRUE(clock->wait_until_waiting(waiters));
  }
  // A hide comes from a timer thread through the main-thread queue.
  bool hidden_soon() {
    for (int i = 0; i < 500; ++i) {
      if (!visible()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::vector<bool> held_events() const {
    std::vector<bool> out;
    for (const auto& e : events->named("read-player-held")) out.push_back(e.payload.get<bool>());
    return out;
  }
};

TEST_F(PlayerRig, NoticeStaysWhileThePointerHoldsItAndHidesFiveSecondsAfterTheRelease) {
  shell->set_pointer(LogicalPosition{900, 900});  // on the player, bottom centre at (734, 776)
  player->flash(5.0);
  ASSERT_TRUE(visible());
  ASSERT_TRUE(clock->wait_until_waiting(2));  // the notice's timer and the hover watcher
  step(100ms, 2);
  EXPECT_TRUE(player->held());
  for (int i = 0; i < 10; ++i) step(1s, 2);
  EXPECT_TRUE(visible()) << "held for 10 s past a 5 s notice";

  shell->set_pointer(LogicalPosition{10, 10});
  step(100ms, 2);
  EXPECT_TRUE(player->held()) << "the hold lasts 1.5 s after the pointer leaves";
  step(1500ms, 2);
  EXPECT_FALSE(player->held());
  for (int i = 0; i < 49; ++i) step(100ms, 2);
  EXPECT_TRUE(visible()) << "4.9 s after the release";
  ASSERT_TRUE(clock->advance_when_waiting(200ms, 2));
  EXPECT_TRUE(hidden_soon());
  EXPECT_EQ(held_events(), (std::vector<bool>{true, false}));
}

TEST_F(PlayerRig, NoticeHidesUnlessPinnedOrReading) {
  player->flash(5.0);
  ASSERT_TRUE(visible());
  ASSERT_TRUE(clock->advance_when_waiting(5s, 2));
  EXPECT_TRUE(hidden_soon()) << "an idle notice hides";

  reading = true;
  player->flash(5.0);
  ASSERT_TRUE(visible());
  step(6s, 1);  // the timer found reading and ended; the watcher is left
  EXPECT_TRUE(visible()) << "reading began during the notice";

  reading = false;
  set([](auto& s) { s.read_bar_mode = ReadBarMode::always; });
  player->flash(5.0);
  step(60s, 1);
  EXPECT_TRUE(visible()) << "a pinned player stays";
}

TEST_F(PlayerRig, AShowDuringTheNoticesLastLookKeepsThePlayer) {
  player->flash(5.0);
  ASSERT_TRUE(visible());
  on_look = [this] { player->show(); };  // lands after the timer decided to hide
  ASSERT_TRUE(clock->advance_when_waiting(5s, 2));
  for (int i = 0; i < 500 && looks.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(looks.load(), 1);
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(visible()) << "the older notice's hide came after a newer show";
    std::this_thread::sleep_for(5ms);
  }
}

TEST_F(PlayerRig, NewerShowCancelsAnOlderTimedHide) {
  player->show();
  ASSERT_TRUE(visible());
  player->hide_later(10.0);
  step(5s, 2);
  player->show();  // reading again within the 10 s
  step(20s, 1);    // the old timer ended; only the watcher waits
  EXPECT_TRUE(visible());

  player->hide_later(10.0);
  step(9s, 2);
  EXPECT_TRUE(visible());
  ASSERT_TRUE(clock->advance_when_waiting(1s, 2));
  EXPECT_TRUE(hidden_soon());
  EXPECT_FALSE(player->wait_hold(player->generation() - 1, 0s)) << "an older generation never waits";
  EXPECT_TRUE(player->wait_hold(player->generation(), 0s)) << "zero with nobody holding: at once";
}

TEST_F(PlayerRig, VisibilitySettingsApplyAtOnce) {
  player->show();
  ASSERT_TRUE(visible());
  player->apply_visibility();  // auto, idle, the pointer away: hidden at once
  EXPECT_TRUE(hidden_soon());

  set([](auto& s) { s.read_bar_mode = ReadBarMode::always; });
  player->apply_visibility();
  EXPECT_TRUE(visible());

  // A notice is running when the player is switched off: it hides now, the timer does nothing.
  set([](auto& s) { s.read_bar_mode = ReadBarMode::auto_; });
  player->flash(7.0);
  set([](auto& s) { s.read_show_bar = false; });
  auto gen = player->generation();
  player->apply_visibility();
  EXPECT_FALSE(visible());
  EXPECT_EQ(player->generation(), gen + 1);
  auto hides = shell->window(bf::read::kPlayerLabel)->hide_count;
  ASSERT_TRUE(clock->wait_until_waiting(0));
  clock->advance(10s);
  shell->drain();
  EXPECT_EQ(shell->window(bf::read::kPlayerLabel)->hide_count, hides);

  set([](auto& s) { s.read_show_bar = true; });
  reading = true;
  player->show();
  player->apply_visibility();  // auto while reading: left alone
  EXPECT_TRUE(visible());
}

TEST_F(PlayerRig, HidingUnderThePointerReleasesOnceAndEndsTheWatcher) {
  shell->set_pointer(LogicalPosition{900, 900});
  player->show();
  ASSERT_TRUE(visible());
  step(100ms, 1);
  ASSERT_TRUE(player->held());
  player->dismiss();
  EXPECT_FALSE(visible());
  ASSERT_TRUE(clock->advance_when_waiting(100ms, 1));
  for (int i = 0; i < 500 && player->watcher_running(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(player->watcher_running());
  EXPECT_EQ(held_events(), (std::vector<bool>{true, false}));
}

TEST_F(PlayerRig, PlacementMovesAndSizesTheWindowAndForgetsASpotOffScreen) {
  set([](auto& s) {
    s.read_player_position = ReadPlayerPosition::where_i_leave_it;
    s.read_bar_position = std::pair(3000, 200);  // a monitor that is gone
    s.read_bar_size = std::pair(452, 240);
  });
  player->place_on_main();
  auto p = player->last_placement();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->forgotten);
  EXPECT_EQ(p->mode, ReadPlayerPosition::bottom_center);
  EXPECT_EQ(shell->window(bf::read::kPlayerLabel)->position, (LogicalPosition{734, 1040 - 240 - 24}));
  auto s = store->settings_from_store();
  EXPECT_FALSE(s.read_bar_position);
  EXPECT_FALSE(s.read_bar_size);
  EXPECT_EQ(s.read_player_position, ReadPlayerPosition::where_i_leave_it);

  // Scale 2: the window is sized in points, placed in pixels.
  shell->set_monitors(std::vector<Monitor>{{"hi", 0, 0, 2880, 1800, 0, 50, 2880, 1750, 2.0}});
  set([](auto& s) { s.read_player_position = ReadPlayerPosition::bottom_center; });
  player->place_on_main();
  EXPECT_EQ(player->position(), (bf::ui::PointI{988, 1272}));
  EXPECT_EQ(shell->window(bf::read::kPlayerLabel)->position, (LogicalPosition{494, 636}));
  EXPECT_EQ(shell->window(bf::read::kPlayerLabel)->size, (LogicalSize{452, 240}));

  // No monitor: nothing moves and the last placement stays.
  shell->set_monitors(std::nullopt);
  auto before = player->last_placement();
  player->place_on_main();
  EXPECT_EQ(player->last_placement(), before);
}

TEST_F(PlayerRig, PageSizeWishIsClampedAndKeepsTheDraggedEdges) {
  player->place_on_main();  // bottom centre: (734, 776)
  player->fit_on_main(50, 20);
  EXPECT_EQ(shell->window(bf::read::kPlayerLabel)->size, (LogicalSize{120, 40}));
  EXPECT_EQ(player->position(), (bf::ui::PointI{900, 1040 - 40 - 24})) << "re-anchored at bottom centre";

  // The user drags it to the right part of the screen; a taller page keeps its bottom and right edges.
  shell->deliver_window_event({bf::platform::shell::WindowEvent::Kind::moved, "read_bar", 1500, 500});
  player->on_moved({1500, 500});
  player->fit_on_main(200, 100);
  EXPECT_EQ(player->position(), (bf::ui::PointI{1500 + 120 - 200, 500 + 40 - 100}));
  EXPECT_EQ(shell->window(bf::read::kPlayerLabel)->size, (LogicalSize{200, 100}));
}

TEST_F(PlayerRig, DragsAreSavedOnceAfterTheBurstAndOwnMovesAreNot) {
  set([](auto& s) { s.read_player_position = ReadPlayerPosition::where_i_leave_it; });
  player->place_on_main();
  auto own = *player->position();
  player->on_moved({own.x + 1, own.y - 1});  // the program's own move, reported a pixel off
  EXPECT_EQ(clock->waiting(), 0u) << "no save started";

  player->on_moved({100, 100});
  step(500ms, 1);
  player->on_moved({200, 150});
  ASSERT_TRUE(clock->wait_until_waiting(2));
  clock->advance(899ms);  // 1.399 s after the first drag, 899 ms after the second
  ASSERT_TRUE(clock->wait_until_waiting(1));
  EXPECT_FALSE(store->settings_from_store().read_bar_position) << "nothing before 900 ms";
  clock->advance(1ms);
  for (int i = 0; i < 500 && !store->settings_from_store().read_bar_position; ++i) std::this_thread::sleep_for(10ms);
  auto s = store->settings_from_store();
  EXPECT_EQ(s.read_bar_position, std::pair(200, 150));
  EXPECT_EQ(s.read_bar_size, std::pair(452, 240));

  // A program move 3 pixels off its target counts as a drag.
  player->place_on_main();
  auto placed = *player->position();
  player->on_moved({placed.x + 3, placed.y});
  EXPECT_TRUE(clock->wait_until_waiting(1));
}

}  // namespace
