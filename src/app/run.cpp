#include "app/run.hpp"

#include "app/headless.hpp"

namespace bf::app {

int run(cli::CliArgs args) {
  if (is_headless(args)) return run_headless(args);
  return 0;
}

}  // namespace bf::app
