// The desktop port: what text delivery needs of the desktop it runs on. Synthetic keystrokes
// and typed text (through a keyboard handle made once, the "synthesiser"), the pasteboard
// with a change count and a lazily served text whose reads are reported, the frontmost
// application and the focused user-interface element.
//
// Implementations: VirtualDesktop (in-process, deterministic, for tests and machines without
// a display) and the linux backends (X11 with XTest and owned selections, Wayland with the
// virtual-keyboard and data-control protocols or uinput and wl-clipboard, AT-SPI 2 for the
// focused element), picked at run time by make_desktop (desktop_select.hpp).
//
// Threads: every call may be made from any thread. Callbacks of a served text (reads, loss
// of ownership) arrive on a thread of the backend; they must be short and must not call back
// into the desktop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace bf::platform::desktop {

inline constexpr std::string_view kLogTarget = "brook_fen_lib::desktop";

// Keys the delivery presses by name. `command` is the key the desktop's applications paste
// with (Control here); `meta` is the logo key (Super).
enum class Key : std::uint8_t { shift, control, alt, meta, return_, insert, v };
std::string_view key_name(Key key);

// The synthetic keyboard. One sequence (a chord, a typed text) at a time: the holder of
// KeySynthesizerState locks it for the whole sequence.
class SyntheticKeyboard {
 public:
  virtual ~SyntheticKeyboard() = default;
  virtual Result<void> press(Key key) = 0;
  virtual Result<void> release(Key key) = 0;
  // A press followed at once by its release.
  virtual Result<void> click(Key key);
  // Enters the whole text into the focused application; an empty text is refused.
  virtual Result<void> enter_text(std::string_view utf8) = 0;
  // Before synthetic keys go out: keys still down (the shortcut that asked for them) would
  // join them. Keyboards whose keys cannot mix with the user's need do nothing.
  virtual void let_go_of_held_keys() {}
};

// The holder of the one synthetic keyboard of the process, made with the app and handed to
// its users; its keyboard is absent until initialize_enigo has made it, and is read and set
// under `mu`.
struct KeySynthesizerState {
  std::mutex mu;
  std::unique_ptr<SyntheticKeyboard> keyboard;
};

// An image on the clipboard, as the clipboard gave it (its type and its bytes).
struct ClipboardImage {
  std::string mime;  // "image/png"
  std::vector<std::uint8_t> bytes;
  bool operator==(const ClipboardImage&) const = default;
};

// A text served on request: the desktop answers each read itself (the text for the plain
// text types, an empty answer or the marker's value for the marker types) and reports it.
struct ServedText {
  std::string text;
  // One request for a type; `plain_text` is false for the marker types.
  std::function<void(bool plain_text)> on_read;
  // Another client took the clipboard.
  std::function<void()> on_ownership_lost;
  // Also offered as the X primary selection (what Shift+Insert pastes in some applications).
  bool also_primary = false;
};

// The clipboard types that tell clipboard managers to keep the text out of their history.
inline constexpr std::string_view kPlainTextType = "public.utf8-plain-text";
inline const std::vector<std::string>& transient_marker_types();

// The application that has the keyboard focus.
struct FrontmostApp {
  std::optional<std::string> app_id;  // WM_CLASS class or Wayland app id; none when unknown
  std::string name;                   // its display name; empty when none
  std::int32_t pid = 0;
  bool operator==(const FrontmostApp&) const = default;
};

struct TextRange {
  std::int64_t location = 0;
  std::int64_t length = 0;
  bool operator==(const TextRange&) const = default;
};
// Screen coordinates, logical points, origin at the top left of the primary monitor.
struct ScreenRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// The focused user-interface element, as the accessibility layer shows it. Every answer is
// optional: an application may not expose it.
class FocusedElement {
 public:
  virtual ~FocusedElement() = default;
  // The role's name ("text", "entry", "combo box", "terminal", ...).
  virtual std::optional<std::string> role() = 0;
  virtual std::optional<TextRange> selected_range() = 0;
  virtual std::optional<ScreenRect> bounds_for_range(TextRange range) = 0;
  virtual std::optional<ScreenRect> frame() = 0;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // "virtual", "x11" or "wayland".
  virtual std::string_view kind() const = 0;

  // Makes the synthetic keyboard; the errors are the synthesiser's own texts.
  virtual Result<std::unique_ptr<SyntheticKeyboard>> create_keyboard() = 0;

  // Pasteboard. The change count moves on every change of the clipboard's content, by this
  // process or another one (as far as the desktop tells).
  virtual Result<std::optional<std::string>> read_clipboard_text() = 0;
  virtual Result<std::optional<ClipboardImage>> read_clipboard_image() = 0;
  virtual Result<void> write_clipboard_text(std::string_view text) = 0;
  virtual Result<void> write_clipboard_image(const ClipboardImage& image) = 0;
  virtual Result<void> clear_clipboard() = 0;
  virtual std::int64_t clipboard_change_count() = 0;
  // The text of the X primary selection (what the user selected last, held by the application
  // it was selected in). None when nobody holds it, when this process holds it itself, or when
  // the desktop has no such selection. Reading it changes nothing on the clipboard.
  virtual Result<std::optional<std::string>> read_primary_text() { return std::optional<std::string>{}; }
  // Puts `served` on the clipboard, with the plain-text type and the transient markers;
  // answers the change count it got.
  virtual Result<std::int64_t> serve_clipboard_text(ServedText served) = 0;

  // At exit: hands what this process serves on the clipboard to the desktop's clipboard
  // manager, where there is one, so the user's clipboard outlives the process.
  virtual void hand_over_clipboard() {}

  // Focus.
  virtual std::optional<FrontmostApp> frontmost_app() = 0;
  // Asks the desktop to raise and focus a window of the application with this process id;
  // true when the request was made (the switch itself may follow later). False where this
  // desktop lets no program activate another's window.
  virtual bool activate_app(std::int32_t /*pid*/) { return false; }
  // None when the focused element cannot be reached at all.
  virtual std::unique_ptr<FocusedElement> focused_element() = 0;
};

// The `initialize_enigo` command's work: makes the synthetic keyboard of `desktop` (none: an
// error) and keeps it in `keys`. A second call after a success answers success at once.
// Errors: "Failed to initialize input system: {}".
Result<void> initialize_enigo(KeySynthesizerState& keys, Desktop* desktop);

inline const std::vector<std::string>& transient_marker_types() {
  static const std::vector<std::string> types = {
      "org.nspasteboard.TransientType", "org.nspasteboard.ConcealedType", "org.nspasteboard.AutoGeneratedType",
      // The one the clipboard managers of this desktop honour (its value is "secret").
      "x-kde-passwordManagerHint"};
  return types;
}

}  // namespace bf::platform::desktop
