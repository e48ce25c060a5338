// Read aloud's place in the running application: its state made from the settings at core
// start-up, the hooks into the selection capture and the player window, the read shortcut
// actions and the start-up voice thread.
#pragma once

#include <memory>

#include "app/core/core_state.hpp"
#include "read/capture/selection_capture.hpp"
#include "read/flow/read_state.hpp"

namespace bf::app {

// The core initialisation's read-aloud step: the state from the settings, its player (window
// still to come), the read shortcut actions and the start-up voice thread. Once per core.
read::ReadStatePtr make_read_aloud(CoreState& st);
// With the windows made: the player's first place and visibility.
void place_read_player(CoreState& st);

// The selection capture on this core's desktop, shell and keystroke synthesiser (read aloud and
// the fix box share it, and with it the one capture lock).
read::SelectionCapturePorts selection_capture_ports(CoreState& st);

}  // namespace bf::app
