#include "app/headless.hpp"

#include <cstdio>

namespace bf::app {

bool is_headless(const cli::CliArgs& a) {
  return a.list_devices || a.list_models || a.transcribe_file.has_value() || a.translator.has_value();
}

int run_headless(const cli::CliArgs& a) {
  const char* what = a.list_devices      ? "--list-devices"
                     : a.list_models     ? "--list-models"
                     : a.transcribe_file ? "--transcribe-file"
                     : a.translator      ? "--translator"
                                         : nullptr;
  if (what == nullptr) {
    std::fputs("error: nothing to do headlessly\n", stderr);
    return 2;
  }
  std::fprintf(stderr, "error: %s is not available yet\n", what);
  return 1;
}

}  // namespace bf::app
