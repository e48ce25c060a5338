// Which desktop backend this session gets: forced by the caller (a setting or BF_DESKTOP),
// else from the session (XDG_SESSION_TYPE, WAYLAND_DISPLAY, DISPLAY). The choice is logged
// once, with its reason.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/desktop/desktop.hpp"

namespace bf::platform::desktop {

enum class Backend : std::uint8_t { virtual_, x11, wayland };
std::string_view backend_name(Backend b);
std::optional<Backend> parse_backend(std::string_view name);  // "virtual", "x11", "wayland"

struct SessionFacts {
  std::optional<std::string> session_type;     // XDG_SESSION_TYPE
  std::optional<std::string> wayland_display;  // WAYLAND_DISPLAY
  std::optional<std::string> display;          // DISPLAY
  static SessionFacts from_env();
};

struct BackendChoice {
  Backend backend;
  std::string reason;
};
BackendChoice choose_backend(const SessionFacts& session, std::optional<Backend> forced);

// Opens the chosen backend; where it cannot open, the next one that can (Wayland, then X11
// through XWayland, then the virtual desktop), each step logged.
std::shared_ptr<Desktop> make_desktop(const SessionFacts& session, std::optional<Backend> forced);

}  // namespace bf::platform::desktop
