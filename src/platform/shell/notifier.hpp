// Desktop notifications: a short message the desktop shows outside the app's windows.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace bf::platform::shell {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Hands the message to the desktop; fails when nothing there takes it. The desktop may
  // still drop it later, which is logged, never reported back.
  virtual Result<void> notify(std::string_view summary, std::string_view body) = 0;
};

// The session bus's notification service (org.freedesktop.Notifications), under `app_name`.
std::shared_ptr<Notifier> make_session_bus_notifier(std::string app_name);

}  // namespace bf::platform::shell
