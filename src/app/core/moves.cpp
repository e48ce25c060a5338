// The user's drags of the read-aloud player and the meeting pill: the program's own moves are
// recognised and ignored; a drag is saved when the window's placement setting says to leave
// it where the user put it, and only the last of a burst of moves is stored. The player does
// this itself.
#include <thread>

#include "app/core/windowed.hpp"
#include "base/log.hpp"
#include "read/player/player.hpp"
#include "base/thread.hpp"

namespace bf::app {

namespace {
constexpr std::string_view kScribeTarget = "brook_fen_lib::scribe";
}  // namespace

void on_aux_window_moved(CoreState& st, std::string_view label, ui::PointI physical) {
  auto store = st.store;
  if (label == ui::kScribePillLabel) {
    auto* tracker = &st.pill_moves;
    ui::on_window_moved(
        st.pill_moves, physical,
        [store] { return store->settings_from_store().scribe_pill_mode == settings::ScribePillMode::where_i_leave_it; },
        [store, tracker](ui::PointI p, std::uint64_t generation, std::stop_token) {
          if (tracker->generation() != generation) return;
          auto r = store->update_settings([&](settings::AppSettings& s) { s.scribe_pill_position = std::pair(p.x, p.y); });
          if (r) log::info(kScribeTarget, "scribe: saved pill position ({}, {})", p.x, p.y);
        });
    return;
  }
  if (label == ui::kReadBarLabel) {
    // The player keeps its own record of where it is and saves the user's drags.
    if (auto managed = st.command_slot->get())
      if (auto player = managed->try_get<read::ReadPlayer>()) player->on_moved(physical);
  }
}

}  // namespace bf::app
