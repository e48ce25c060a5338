// The meeting recorder's place in the running application: its controller with the hooks
// into the shell, the settings, the managers, the media pause, the shortcuts and capture.
#pragma once

#include <memory>

#include "app/core/core_state.hpp"
#include "scribe/meeting/controller.hpp"

namespace bf::app {

// The core initialisation's meeting steps: the idle controller with its recovery thread, the
// remembered pill spot checked against the monitors, and the suggestion watcher when asked for.
scribe::ControllerPtr make_meetings(CoreState& st);
void check_pill_spot(CoreState& st);
void start_meeting_suggestions(CoreState& st);
// The controller with its steps on a bare core (a test's), which has no core initialisation.
scribe::ControllerPtr attach_meetings(CoreState& st);

}  // namespace bf::app
