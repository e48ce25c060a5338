// The start function: prepares the process environment and logging, registers the typed
// events, then does the headless work or becomes the windowed instance.
#pragma once

#include "app/cli/cli.hpp"
#include "app/startup.hpp"

namespace bf::app {

inline constexpr std::string_view kLogTarget = "brook_fen_lib";

// What start-up hands on to the rest of the application.
struct AppState {
  cli::CliArgs cli;
  bool headless = false;
  EventRegistry events;
};

// The option names present in the record, for the log (values may be private text).
std::string describe(const cli::CliArgs& args);

// Returns the process exit status.
int run(cli::CliArgs args);

}  // namespace bf::app
