#include "app/start/startup.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace bf::app {

Result<void> apply_metal_residency() {
  const char* v = std::getenv("BF_METAL_RESIDENCY");
  int rc = (v != nullptr && std::strcmp(v, "1") == 0) ? ::unsetenv("GGML_METAL_NO_RESIDENCY")
                                                      : ::setenv("GGML_METAL_NO_RESIDENCY", "1", 1);
  if (rc != 0) return fail(std::string("cannot set GGML_METAL_NO_RESIDENCY: ") + std::strerror(errno), "env");
  return {};
}

Result<void> EventRegistry::add(std::string_view name) {
  if (std::find(names_.begin(), names_.end(), name) != names_.end())
    return fail("typed event \"" + std::string(name) + "\" is registered twice", "duplicate_event");
  names_.emplace_back(name);
  return {};
}

Result<void> register_typed_events(EventRegistry& registry) {
  for (auto name : kTypedEventNames)
    if (auto r = registry.add(name); !r) return r;
  return {};
}

bool wants_accessory_policy(const cli::CliArgs& args, const StartupSettings& s) {
  return s.show_tray_icon && (s.start_hidden || args.start_hidden) && !args.no_tray && s.onboarding_completed;
}

}  // namespace bf::app
