// The command layer's handle on the application, over the core's shell, tray, overlay placer,
// media control and login item.
#pragma once

#include <memory>

#include "app/core/core_state.hpp"
#include "commands/app_handle.hpp"

namespace bf::app {

// Takes the core's parts as they are now; the tray, the overlay placement and the media listen
// are there when the core has them.
std::shared_ptr<commands::AppHandle> make_app_handle(CoreState& state);

}  // namespace bf::app
