// What a user does to another program's window through the window manager: resize it,
// maximise it, press its close control. Kept apart from the X headers' macros.
#pragma once

#include <string>

namespace bf::test {

// `window` is the client window's id as xwininfo prints it ("0x1a00007").
bool x11_resize(const std::string& display, const std::string& window, int width, int height);
bool x11_set_maximized(const std::string& display, const std::string& window, bool maximized);
bool x11_is_maximized(const std::string& display, const std::string& window);
// The close control: WM_DELETE_WINDOW, as the window manager sends it.
bool x11_close(const std::string& display, const std::string& window);

}  // namespace bf::test
