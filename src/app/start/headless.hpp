// Headless runs: one piece of command-line work, then an exit status.
#pragma once

#include "app/cli/cli.hpp"

namespace bf::app {

// True when the run does command-line work instead of opening windows.
bool is_headless(const cli::CliArgs& args);

// Does the headless work the record asks for and ends the process with its exit status;
// returns only when the data folder cannot be found (the status to end with).
int run_headless(const cli::CliArgs& args);

}  // namespace bf::app
