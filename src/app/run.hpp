// The whole application: the start function with the windowed run (the desktop shell, the
// core and its event loop). The executable does headless work itself and loads this, in the
// window module, only for a windowed run.
#pragma once

#include "app/cli/cli.hpp"
#include "app/start/start.hpp"

namespace bf::app {

// Returns the process exit status.
int run(cli::CliArgs args);

}  // namespace bf::app
