// The X11 desktop: keystrokes and typed text through XTest, the clipboard through the
// CLIPBOARD (and, for Shift+Insert, PRIMARY) selection owned by a hidden window of this
// process, the focused application through the EWMH properties (or the input focus where no
// window manager runs), and the focused element through AT-SPI 2.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/desktop/desktop.hpp"

namespace bf::platform::desktop {

// Where the focused element comes from (AT-SPI 2 on the linux desktops); `pid` names the
// frontmost application when known, so the search starts there.
class FocusSource {
 public:
  virtual ~FocusSource() = default;
  virtual std::unique_ptr<FocusedElement> focused_element(std::optional<std::int32_t> pid) = 0;
};

// Opens the display (`display`, else $DISPLAY). Errors name the display.
Result<std::shared_ptr<Desktop>> open_x11_desktop(std::optional<std::string> display,
                                                  std::shared_ptr<FocusSource> focus);

}  // namespace bf::platform::desktop
