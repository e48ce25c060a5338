// The meeting recorder's place in the running application: its controller with the hooks
// into the shell, the settings, the managers, the media pause, the shortcuts and capture.
#pragma once

#include <memory>

#include "app/core/core_state.hpp"
#include "scribe/meeting/controller.hpp"

namespace bf::app {

scribe::ControllerPtr attach_meetings(CoreState& st, const std::shared_ptr<ManagedState>& managed);

}  // namespace bf::app
