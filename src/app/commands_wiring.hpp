// The command layer on the windowed start: the managed state the dispatcher's arms look up,
// filled from the core, and the shell's page bridge handed to the dispatcher.
#pragma once

#include "app/core/core_state.hpp"

namespace bf::app {

// After the core initialisation. Until it runs the pages' commands are refused.
void attach_commands(CoreState& state);

}  // namespace bf::app
