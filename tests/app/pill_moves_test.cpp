// The meeting pill's own placements on the virtual shell: the move that follows one is the
// program's, not a drag.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "app/core/windowed.hpp"
#include "app/meetings_wiring.hpp"
#include "base/managed_state.hpp"
#include "platform/shell/virtual_shell.hpp"
#include "scribe/meeting/state_event.hpp"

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

// The meeting controller places the pill itself: the move that follows is the program's, not a
// drag, so "where I leave it" keeps no spot until the user moves the pill.
TEST(AuxWindowMoves, ThePillsOwnPlacementIsNotTakenForADrag) {
  fs::path dir = fs::temp_directory_path() / ("bf-moves-pill-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto shell = std::make_shared<VirtualShell>();
  bf::app::CoreState st;
  st.shell = shell;
  st.clock = std::make_shared<bf::ManualClock>();
  st.store = std::make_shared<bf::settings::SettingsStore>(dir);
  st.deps.data_dir = dir;
  st.deps.start_threads = false;
  ASSERT_TRUE(shell->create_window(bf::ui::scribe_pill_spec(std::nullopt)));
  shell->set_window_event_handler([&](const WindowEvent& e) { bf::app::on_main_window_event(st, e); });
  auto c = bf::app::attach_meetings(st, std::make_shared<bf::ManagedState>());
  ASSERT_TRUE(c);
  bf::scribe::place_pill(c);
  auto pos = shell->window("scribe_pill")->position;
  ASSERT_TRUE(pos);
  const int x = static_cast<int>(pos->x), y = static_cast<int>(pos->y);
  shell->deliver_window_event({WindowEvent::Kind::moved, "scribe_pill", x, y});
  EXPECT_EQ(st.pill_moves.generation(), 0u);
  shell->deliver_window_event({WindowEvent::Kind::moved, "scribe_pill", x + 40, y + 30});
  ASSERT_TRUE(eventually([&] { return st.store->settings_from_store().scribe_pill_position.has_value(); }));
  EXPECT_EQ(*st.store->settings_from_store().scribe_pill_position, (std::pair<std::int32_t, std::int32_t>{x + 40, y + 30}));
  fs::remove_all(dir);
}

}  // namespace
