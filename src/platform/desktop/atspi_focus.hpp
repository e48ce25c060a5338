// The focused element through AT-SPI 2: the application (by process id when known, else any)
// whose active window holds an element with the focused state. Every call waits at most
// 250 ms for the application, and the search visits a bounded number of elements, so an
// unresponsive or huge application costs little.
#pragma once

#include <memory>

#include "platform/desktop/x11_desktop.hpp"

namespace bf::platform::desktop {

std::shared_ptr<FocusSource> make_atspi_focus_source();

}  // namespace bf::platform::desktop
