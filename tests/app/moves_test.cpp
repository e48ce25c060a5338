// Drags of the read-aloud player on the virtual shell: only the user's own drags are saved,
// and only where the placement setting leaves the window where the user put it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "app/core/windowed.hpp"
#include "platform/shell/virtual_shell.hpp"
#include "read/player/player.hpp"

namespace {

namespace fs = std::filesystem;
using bf::platform::shell::VirtualShell;
using bf::platform::shell::WindowEvent;

template <class F>
bool eventually(F done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  return done();
}

TEST(AuxWindowMoves, OnlyTheUsersDragsAreSavedWhereTheSettingAsks) {
  fs::path dir = fs::temp_directory_path() / ("bf-moves-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto shell = std::make_shared<VirtualShell>();
  auto clock = std::make_shared<bf::ManualClock>();
  bf::app::CoreState st;
  st.shell = shell;
  st.clock = clock;
  st.store = std::make_shared<bf::settings::SettingsStore>(dir);
  ASSERT_TRUE(shell->create_window(bf::ui::scribe_pill_spec(std::nullopt)));
  ASSERT_TRUE(shell->create_window(bf::ui::read_bar_spec(std::nullopt)));
  auto moved = [&](std::string label, int x, int y) {
    bf::app::on_main_window_event(st, {WindowEvent::Kind::moved, label, x, y});
  };

  // The pill's moves belong to the meetings (pill_moves_test); without them nothing is kept.
  moved("scribe_pill", 300, 40);
  EXPECT_EQ(clock->waiting(), 0u);
  EXPECT_FALSE(st.store->settings_from_store().scribe_pill_position.has_value());

  // The player saves its own drags: near the mouse nothing is saved.
  auto player = bf::read::ReadPlayer::create({shell, st.store, clock, nullptr, {}});
  st.read_player = player;
  moved("read_bar", 50, 60);
  EXPECT_EQ(clock->waiting(), 0u);
  EXPECT_EQ(player->position(), (bf::ui::PointI{50, 60}));

  // The player left where the user puts it: a burst of moves ends in one store, of the last.
  ASSERT_TRUE(st.store->update_settings(
      [](auto& s) { s.read_player_position = bf::settings::ReadPlayerPosition::where_i_leave_it; }));
  moved("read_bar", 10, 10);
  moved("read_bar", 20, 20);
  moved("read_bar", 30, 30);
  ASSERT_TRUE(clock->wait_until_waiting(3));
  clock->advance(std::chrono::milliseconds(900));
  ASSERT_TRUE(eventually([&] { return st.store->settings_from_store().read_bar_position.has_value(); }));
  EXPECT_EQ(*st.store->settings_from_store().read_bar_position, (std::pair<std::int32_t, std::int32_t>{30, 30}));
  EXPECT_EQ(*st.store->settings_from_store().read_bar_size, (std::pair<std::int32_t, std::int32_t>{452, 240}));
  player->close();
  fs::remove_all(dir);
}

}  // namespace
