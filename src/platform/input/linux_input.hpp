// The real event sources and system-wide shortcut backends of this desktop.
//
//  - X11: XInput 2 raw key and button events on the root window (every key, also modifiers
//    alone and one side of a modifier), with passive key grabs for the combinations the
//    listener wants withheld; and a shortcut backend of key grabs alone.
//  - evdev: the input devices under /dev/input, where the user may read them (the `input`
//    group); events cannot be withheld there.
//  - Wayland: the GlobalShortcuts portal as the shortcut backend, where the desktop offers it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/input/input_source.hpp"
#include "platform/input/shortcut_backend.hpp"

namespace bf::platform::input {

// XInput 2 raw events of the display named by DISPLAY (or `display`), stamped on arrival
// with `clock` (the system clock when null).
InputSourceFactory x11_input_factory(std::string display = {}, std::shared_ptr<Clock> clock = nullptr);
// Key grabs on the root window of that display.
Result<std::shared_ptr<ShortcutBackend>> x11_shortcut_backend(std::string display = {},
                                                              std::shared_ptr<Clock> clock = nullptr);
// True while one of this process's X11 sources or backends holds an active keyboard grab
// (a grabbed combination being held). Blocks for one round trip per connection.
bool x11_holds_keyboard_grab();

// The input devices in `dir` (/dev/input) with keys or mouse buttons.
InputSourceFactory evdev_input_factory(std::filesystem::path dir = "/dev/input");
// A source over already open streams of `struct input_event` records (a device, a pipe or a
// recorded file); the source takes the descriptors over.
std::unique_ptr<InputSource> evdev_source_from_fds(std::vector<int> fds);
// The message for a desktop whose input devices this user may not read.
std::string input_group_message(const std::filesystem::path& dir);

// The freedesktop GlobalShortcuts portal; an error when it is not offered.
struct PortalOptions {
  std::string bus_address;  // empty: the session bus
  std::shared_ptr<Clock> clock;  // for the time limit and the event times; null: the system clock
  // How long each request waits for the desktop's answer (which may wait for the user).
  std::chrono::milliseconds time_limit{std::chrono::seconds(30)};
};
Result<std::shared_ptr<ShortcutBackend>> portal_shortcut_backend(PortalOptions options = {});

// What this desktop offers, chosen by BF_PLATFORM, WAYLAND_DISPLAY and DISPLAY: the native
// listener's source, and the system-wide shortcut backend (or why there is none).
struct DesktopInput {
  std::string kind;  // "virtual", "x11", "wayland"
  InputSourceFactory input;
  std::shared_ptr<ShortcutBackend> backend;
  std::string backend_missing;
  std::shared_ptr<ScriptedInputHub> hub;  // the virtual desktop's
};
DesktopInput detect_desktop_input(bool virtual_platform);

}  // namespace bf::platform::input
