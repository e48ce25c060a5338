// The dictation's collaborators over the app's real parts: the shell's main loop, the overlay
// window, the tray, the delivery, the media players, the recording-only keys, the
// post-processing pipeline, the local translator and the other parts' shortcut actions.
#pragma once

#include "dictation/ports.hpp"

namespace bf::app {

struct CoreState;

// The collaborators of the core's dictation, from the parts the core initialisation made.
// What the core lacks is left null: `dictation::DictationPorts::create` names it.
dictation::DictationWiring dictation_wiring(const CoreState& state);

}  // namespace bf::app
