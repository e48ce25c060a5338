// The executable: command-line work runs here; a windowed run is the window module's, so
// that headless runs map none of the desktop's libraries.
#include <cstdio>
#include <cstdlib>
#include <variant>

#include "app/cli/cli.hpp"
#include "app/start/headless.hpp"
#include "app/start/start.hpp"
#include "app/start/window_module.hpp"

int main(int argc, char** argv) {
  // ONNX Runtime reads this when its first environment is made, on whichever thread loads a
  // model first; set here, before any thread, so that no setenv races a getenv later.
  ::setenv("ORT_DISABLE_TELEMETRY", "1", 0);
  auto parsed = bf::cli::parse_cli(argc, argv);
  if (auto* exit = std::get_if<bf::cli::CliExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  auto args = std::get<bf::cli::CliArgs>(std::move(parsed));
  if (!bf::app::is_headless(args)) return bf::app::run_window_module(argc, argv);
  return bf::app::start(std::move(args), nullptr);
}
