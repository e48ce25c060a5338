#include "app/start/headless.hpp"

#include <cstdio>
#include <filesystem>

#include "app/start/data_dir.hpp"
#include "app/headless_runs/headless_runs.hpp"

namespace bf::app {

bool is_headless(const cli::CliArgs& a) {
  return a.list_devices || a.list_models || a.transcribe_file.has_value() || a.translator.has_value();
}

int run_headless(const cli::CliArgs& a) {
  auto dir = app_data_dir();
  if (!dir) {
    std::fprintf(stderr, "error: no data folder: %s\n", dir.error().full().c_str());
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  headless::run_headless_process(a, *dir);
}

}  // namespace bf::app
