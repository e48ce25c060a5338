// The meeting pill's own placements on the virtual shell: the move that follows one is the
// program's, not a drag.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "app/core/windowed.hpp"
#include "app/core/meetings_wiring.hpp"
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

struct PillRig {
  fs::path dir = fs::temp_directory_path() / ("bf-moves-pill-" + std::to_string(::getpid()));
  std::shared_ptr<VirtualShell> shell = std::make_shared<VirtualShell>();
  std::shared_ptr<bf::ManualClock> clock = std::make_shared<bf::ManualClock>();
  bf::app::CoreState st;
  bf::scribe::ControllerPtr c;
  PillRig() {
    fs::remove_all(dir);
    st.shell = shell;
    st.clock = clock;
    st.store = std::make_shared<bf::settings::SettingsStore>(dir);
    st.deps.data_dir = dir;
    st.deps.start_threads = false;
    EXPECT_TRUE(shell->create_window(bf::ui::scribe_pill_spec(std::nullopt)));
    shell->set_window_event_handler([this](const WindowEvent& e) { bf::app::on_main_window_event(st, e); });
    c = bf::app::attach_meetings(st);
  }
  ~PillRig() {
    c.reset();
    fs::remove_all(dir);
  }
  void moved(int x, int y) { shell->deliver_window_event({WindowEvent::Kind::moved, "scribe_pill", x, y}); }
  std::optional<std::pair<std::int32_t, std::int32_t>> saved() const {
    return st.store->settings_from_store().scribe_pill_position;
  }
};

// The meeting controller places the pill itself: the move that follows is the program's, not a
// drag, so "where I leave it" keeps no spot until the user moves the pill.
TEST(AuxWindowMoves, ThePillsOwnPlacementIsNotTakenForADrag) {
  PillRig r;
  ASSERT_TRUE(r.c);
  bf::scribe::place_pill(r.c);
  auto pos = r.shell->window("scribe_pill")->position;
  ASSERT_TRUE(pos);
  const int x = static_cast<int>(pos->x), y = static_cast<int>(pos->y);
  r.moved(x, y);
  EXPECT_EQ(r.clock->waiting(), 0u);
  r.moved(x + 40, y + 30);
  ASSERT_TRUE(r.clock->advance_when_waiting(std::chrono::milliseconds(900)));
  ASSERT_TRUE(eventually([&] { return r.saved().has_value(); }));
  EXPECT_EQ(*r.saved(), (std::pair<std::int32_t, std::int32_t>{x + 40, y + 30}));
}

// A drag is a burst of move events: nothing is stored while it goes on, and 0.9 s after the
// last one only that spot is.
TEST(AuxWindowMoves, ABurstOfPillMovesIsStoredOnceAsItsLastSpot) {
  PillRig r;
  ASSERT_TRUE(r.c);
  r.moved(300, 40);
  r.moved(310, 50);
  r.moved(320, 60);
  ASSERT_TRUE(r.clock->wait_until_waiting(3));
  r.clock->advance(std::chrono::milliseconds(899));
  ASSERT_TRUE(r.clock->wait_until_waiting(3));
  EXPECT_FALSE(r.saved());
  r.clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(eventually([&] { return r.saved().has_value() && r.clock->waiting() == 0; }));
  EXPECT_EQ(*r.saved(), (std::pair<std::int32_t, std::int32_t>{320, 60}));
  // Placed by the program at the top, the pill's moves are not the user's to keep.
  ASSERT_TRUE(r.st.store->update_settings([](auto& s) {
    s.scribe_pill_mode = bf::settings::ScribePillMode::top;
    s.scribe_pill_position.reset();
  }));
  r.moved(500, 500);
  EXPECT_EQ(r.clock->waiting(), 0u);
  EXPECT_FALSE(r.saved());
}

}  // namespace
