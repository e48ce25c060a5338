// The desktop shell on Linux: a GTK 3 main loop, WebKitGTK web views serving the embedded
// pages through the "bf" URI scheme (nothing is loaded from the network), the page bridge,
// an Ayatana AppIndicator tray and the overlay as an undecorated keep-above window that never
// takes the focus. What X11 or Wayland cannot do (capture exclusion, exact panel levels,
// absolute positions on Wayland) is reported once as unsupported.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/shell/shell.hpp"

namespace bf::platform::shell {

struct PageAsset {
  std::span<const unsigned char> bytes;
  std::string mime_type;
  // Set when the bytes are not embedded (a recording read from disk): `bytes` points into it.
  std::shared_ptr<const std::string> owned;
};
// The embedded page or file for a path ("/" is the main page).
using AssetLookup = std::function<std::optional<PageAsset>(std::string_view path)>;

// Fails when no display can be opened.
Result<std::shared_ptr<Shell>> make_gtk_shell(AssetLookup assets);

// True while a GTK menu of this process is on screen (it holds the keyboard meanwhile).
// Callable from any thread; counts from the first make_gtk_shell on.
bool gtk_menu_shown();

}  // namespace bf::platform::shell
