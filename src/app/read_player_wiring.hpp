// The read-aloud player's place in the running application: made on the shell, the settings
// and the app's events, registered as managed state (the read commands and the window's move
// handler find it there), and its position and visibility applied once the windows exist.
#pragma once

#include <functional>
#include <memory>

#include "app/core/core_state.hpp"
#include "read/player/player.hpp"

namespace bf::app {

// `reading`: whether the engine plays, pauses or renders.
std::shared_ptr<read::ReadPlayer> attach_read_player(CoreState& st, const std::shared_ptr<ManagedState>& managed,
                                                     std::function<bool()> reading);

}  // namespace bf::app
