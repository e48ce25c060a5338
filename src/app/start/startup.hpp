// The steps of start-up that need no window: the Metal residency switch, the typed event
// names, and the Accessory start decision.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/cli.hpp"
#include "base/error.hpp"

namespace bf::app {

// Residency sets stay off unless BF_METAL_RESIDENCY is exactly "1": sets or clears
// GGML_METAL_NO_RESIDENCY before any engine loads.
Result<void> apply_metal_residency();

// The typed events, in registration order.
inline constexpr std::array<std::string_view, 10> kTypedEventNames = {
    "read-state-event",       "read-voice-download-progress", "scribe-state-event", "scribe-check-in",
    "scribe-interrupted-event", "translator-progress",        "update-progress",    "history-update-payload",
    "stream-text-event",      "stream-phase-event",
};

// Event names, each registered once.
class EventRegistry {
 public:
  // A name given twice is a programming error: the caller stops start-up.
  Result<void> add(std::string_view name);
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> names_;
};

Result<void> register_typed_events(EventRegistry& registry);

// The settings the windowed start reads before the event loop.
struct StartupSettings {
  bool show_tray_icon = true;
  bool start_hidden = false;
  bool onboarding_completed = false;
};

// Start as an Accessory (no Dock icon): hidden start with a tray icon to come back through.
bool wants_accessory_policy(const cli::CliArgs& args, const StartupSettings& settings);

}  // namespace bf::app
