// The Wayland desktop. Keystrokes and typed text through the compositor's virtual-keyboard
// protocol (a keymap made for the text is uploaded, then its keys are pressed), or, where the
// compositor has none, through a uinput keyboard (which needs /dev/uinput to be writable).
// The clipboard through the data-control protocol (this process serves its text and sees
// every read and every new selection), or through wl-clipboard's wl-copy and wl-paste where
// the compositor has no data-control (reads are not visible then, so the served paste falls
// back to the timed one). The frontmost application is the activated window of the
// compositor's toplevel list (wlroots compositors keep one), named by its app id; without
// that list it is unknown. The focused element comes from AT-SPI 2.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/x11_desktop.hpp"

namespace bf::platform::desktop {

// Connects to the compositor (`display`, else $WAYLAND_DISPLAY).
Result<std::shared_ptr<Desktop>> open_wayland_desktop(std::optional<std::string> display,
                                                      std::shared_ptr<FocusSource> focus);

// ---- the protocol layer, testable on its own ----

// The keys a text needs: each distinct character gets a keycode of its own (from 9 on, in
// order of first appearance) after the fixed keys of the chords, and the text becomes a
// sequence of those keycodes. Characters past the room of one keymap start a new chunk.
struct KeymapChunk {
  std::string keymap;                  // XKB keymap text (xkb_v1 format)
  std::vector<std::uint32_t> strokes;  // evdev key codes (XKB keycode − 8), pressed in order
};
// The fixed keys every keymap carries, as evdev key codes.
std::uint32_t fixed_evdev_code(Key key);
std::vector<KeymapChunk> plan_typing(std::string_view utf8, std::size_t max_keys_per_chunk = 200);
// The keymap with the fixed keys alone, for chords.
std::string chord_keymap();

// A uinput keyboard: opens `device` and creates the virtual device. The error names the fix
// when the device cannot be written.
class UinputKeyboard;
Result<std::unique_ptr<SyntheticKeyboard>> open_uinput_keyboard(const std::filesystem::path& device = "/dev/uinput");
// The evdev key code and Shift of an ASCII character on a US layout (uinput types through
// the compositor's layout); none for anything else.
struct UsKey {
  std::uint16_t code;
  bool shift;
  bool operator==(const UsKey&) const = default;
};
std::optional<UsKey> us_layout_key(char32_t c);

}  // namespace bf::platform::desktop
