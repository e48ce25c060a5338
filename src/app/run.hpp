// The start function: prepares the process environment and logging, then does the run.
#pragma once

#include "app/cli.hpp"

namespace bf::app {

inline constexpr std::string_view kLogTarget = "brook_fen_lib";

// Returns the process exit status.
int run(cli::CliArgs args);

}  // namespace bf::app
