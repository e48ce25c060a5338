// What the keyboard implementations hand on for every press and release of a binding.
#pragma once

#include <functional>
#include <string>

#include "base/clock.hpp"

namespace bf::shortcut {

struct ShortcutEvent {
  std::string binding_id;
  std::string shortcut;  // the text the implementation reports (its normalised form, or as stored)
  bool pressed = false;
  Clock::time_point uptime{};  // the sender's monotonic time stamp of the key edge
};

// Runs on the thread that delivers key events; it must not wait for a shortcut registration.
using ShortcutEventHandler = std::function<void(const ShortcutEvent&)>;

}  // namespace bf::shortcut
