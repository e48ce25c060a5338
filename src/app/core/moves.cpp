// The user's drags of the read-aloud player and the meeting pill: the program's own moves are
// recognised and ignored; a drag is saved when the window's placement setting says to leave
// it where the user put it, and only the last of a burst of moves is stored.
#include <thread>

#include "app/core/windowed.hpp"
#include "base/log.hpp"

namespace bf::app {

namespace {
constexpr std::string_view kReadTarget = "brook_fen_lib::read";
constexpr std::string_view kScribeTarget = "brook_fen_lib::scribe";
}  // namespace

void on_aux_window_moved(CoreState& st, std::string_view label, ui::PointI physical) {
  auto store = st.store;
  if (label == ui::kScribePillLabel) {
    auto* tracker = &st.pill_moves;
    ui::on_window_moved(
        st.pill_moves, physical,
        [store] { return store->settings_from_store().scribe_pill_mode == settings::ScribePillMode::where_i_leave_it; },
        [store, tracker](ui::PointI p, std::uint64_t generation) {
          if (tracker->generation() != generation) return;
          auto r = store->update_settings([&](settings::AppSettings& s) { s.scribe_pill_position = std::pair(p.x, p.y); });
          if (r) log::info(kScribeTarget, "scribe: saved pill position ({}, {})", p.x, p.y);
        });
    return;
  }
  if (label == ui::kReadBarLabel) {
    auto* tracker = &st.player_moves;
    auto shell = st.shell;
    auto clock = st.clock ? st.clock : Clock::system();
    ui::on_window_moved(
        st.player_moves, physical,
        [store] {
          return store->settings_from_store().read_player_position == settings::ReadPlayerPosition::where_i_leave_it;
        },
        [store, tracker, shell, clock, deadline = clock->now() + std::chrono::milliseconds(900)](
            ui::PointI p, std::uint64_t generation) {
          ui::sleep_until(*clock, deadline);
          if (tracker->generation() != generation) return;
          auto size = shell->inner_size(ui::kReadBarLabel);
          auto scale = shell->scale_factor(ui::kReadBarLabel);
          std::optional<settings::PixelPair> physical_size;
          if (size && scale)
            physical_size = std::pair(std::int32_t(size->width * *scale), std::int32_t(size->height * *scale));
          auto r = store->update_settings([&](settings::AppSettings& s) {
            s.read_bar_position = std::pair(p.x, p.y);
            if (physical_size) s.read_bar_size = physical_size;
          });
          if (r)
            log::info(kReadTarget, "read: saved the player's position ({}, {}) size {}", p.x, p.y,
                      physical_size ? fmt::format("{}x{}", physical_size->first, physical_size->second) : "unknown");
        });
  }
}

}  // namespace bf::app
