// The start function: prepares the process environment and logging, registers the typed
// events, then does the headless work or hands the prepared state to the windowed run.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/cli/cli.hpp"
#include "app/start/startup.hpp"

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

// The windowed application over the prepared state; the process exit status.
using WindowedRun = std::function<int(const AppState&)>;

// Returns the process exit status. Only a headless record may come without `windowed`.
int start(cli::CliArgs args, const WindowedRun& windowed);

}  // namespace bf::app
