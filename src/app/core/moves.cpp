// The user's drags of the read-aloud player and the meeting pill: the program's own moves are
// recognised and ignored; a drag is saved when the window's placement setting says to leave
// it where the user put it, and only the last of a burst of moves is stored. The player and
// the meetings do this themselves.
#include <thread>

#include "app/core/windowed.hpp"
#include "base/log.hpp"
#include "read/player/player.hpp"
#include "scribe/meeting/state_event.hpp"
#include "base/thread.hpp"

namespace bf::app {

void on_aux_window_moved(CoreState& st, std::string_view label, ui::PointI physical) {
  if (label == ui::kScribePillLabel) {
    // The meetings tell their own placements from the user's drags and store the last of a
    // burst of drags once 0.9 s have passed.
    if (auto meetings = st.meetings) scribe::on_pill_moved(meetings, {physical.x, physical.y});
    return;
  }
  if (label == ui::kReadBarLabel) {
    // The player keeps its own record of where it is and saves the user's drags.
    if (auto player = st.read_player) player->on_moved(physical);
  }
}

}  // namespace bf::app
