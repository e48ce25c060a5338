#include "platform/desktop/desktop_select.hpp"

#include <cstdlib>

#include "base/log.hpp"
#include "platform/desktop/atspi_focus.hpp"
#include "platform/desktop/virtual_desktop.hpp"
#include "platform/desktop/wayland_desktop.hpp"
#include "platform/desktop/x11_desktop.hpp"

namespace bf::platform::desktop {

std::string_view backend_name(Backend b) {
  switch (b) {
    case Backend::virtual_: return "virtual";
    case Backend::x11: return "x11";
    case Backend::wayland: return "wayland";
  }
  return "?";
}

std::optional<Backend> parse_backend(std::string_view name) {
  if (name == "virtual") return Backend::virtual_;
  if (name == "x11") return Backend::x11;
  if (name == "wayland") return Backend::wayland;
  return std::nullopt;
}

SessionFacts SessionFacts::from_env() {
  auto get = [](const char* n) -> std::optional<std::string> {
    const char* v = std::getenv(n);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
  };
  return {get("XDG_SESSION_TYPE"), get("WAYLAND_DISPLAY"), get("DISPLAY")};
}

BackendChoice choose_backend(const SessionFacts& s, std::optional<Backend> forced) {
  if (forced) return {*forced, "forced by the setting"};
  if (s.session_type == "wayland") return {Backend::wayland, "XDG_SESSION_TYPE is wayland"};
  if (s.session_type == "x11") return {Backend::x11, "XDG_SESSION_TYPE is x11"};
  if (s.wayland_display) return {Backend::wayland, "WAYLAND_DISPLAY is set"};
  if (s.display) return {Backend::x11, "DISPLAY is set"};
  return {Backend::virtual_, "no display in this session"};
}

std::shared_ptr<Desktop> make_desktop(const SessionFacts& session, std::optional<Backend> forced) {
  auto choice = choose_backend(session, forced);
  Backend b = choice.backend;
  if (b == Backend::wayland) {
    auto w = open_wayland_desktop(session.wayland_display, make_atspi_focus_source());
    if (w) {
      log::info(kLogTarget, "text delivery: wayland desktop ({})", choice.reason);
      return *w;
    }
    log::warn(kLogTarget, "text delivery: the wayland desktop cannot be used ({}); trying X11", w.error().full());
    b = Backend::x11;
  }
  if (b == Backend::x11) {
    auto x = open_x11_desktop(session.display, make_atspi_focus_source());
    if (x) {
      log::info(kLogTarget, "text delivery: x11 desktop ({})", choice.reason);
      return *x;
    }
    log::warn(kLogTarget, "text delivery: the X11 desktop cannot be used ({}); nothing reaches other applications",
              x.error().full());
  } else {
    log::info(kLogTarget, "text delivery: virtual desktop ({})", choice.reason);
  }
  return std::make_shared<VirtualDesktop>();
}

}  // namespace bf::platform::desktop
