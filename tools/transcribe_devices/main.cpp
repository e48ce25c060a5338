// Prints the native engine's compute devices with their registry indices, as the
// application's --list-devices does.
#include <cstdio>

#include "engine/native/binding/binding.hpp"

int main() {
  if (auto r = bf::engine::init_backends(); !r) {
    std::fprintf(stderr, "Failed to initialize transcribe-native backends: %s\n", r.error().display().c_str());
  }
  std::fputs(bf::engine::format_device_listing(bf::engine::list_devices()).c_str(), stdout);
  return 0;
}
