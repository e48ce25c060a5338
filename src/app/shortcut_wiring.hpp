// The shortcut subsystem of a windowed run: the event source and the system-wide shortcut
// backend of this desktop, the settings store and the pages' events.
#pragma once

#include <memory>

#include "app/core/core_state.hpp"
#include "shortcut/shortcuts.hpp"

namespace bf::app {

std::shared_ptr<shortcut::Shortcuts> make_shortcuts(CoreState& st);

}  // namespace bf::app
