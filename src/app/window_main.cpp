// The window module's entry: the whole application, as the executable's main was before the
// windowed part moved out of it.
#include <cstdio>
#include <variant>

#include "app/cli/cli.hpp"
#include "app/run.hpp"

extern "C" __attribute__((visibility("default"))) int brook_fen_window_main(int argc, char** argv) {
  auto parsed = bf::cli::parse_cli(argc, argv);
  if (auto* exit = std::get_if<bf::cli::CliExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  return bf::app::run(std::get<bf::cli::CliArgs>(std::move(parsed)));
}
