// The desktop shell port: windows by label with their page, size, position, visibility,
// focus and panel attributes; monitors; the pointer; the theme; the main-thread queue; events
// to the pages and the page bridge's commands; the tray with its menu; clipboard, opener and
// the run loop. Two implementations: VirtualShell (in-process, records everything, for tests
// and machines without a display) and the GTK/WebKitGTK shell of the linux platform.
//
// Threads: every call may be made from any thread unless it says "main thread". The run loop
// belongs to the thread that calls run(); work for it goes through run_on_main(), which
// refuses work once the loop has ended.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/events.hpp"

namespace bf::platform::shell {

inline constexpr std::string_view kLogTarget = "brook_fen_lib::shell";

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

// One monitor in global desktop coordinates, physical pixels, origin at the top-left of the
// primary monitor.
struct Monitor {
  std::string name;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  std::int32_t work_x = 0, work_y = 0;
  std::uint32_t work_width = 0, work_height = 0;
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

enum class Theme : std::uint8_t { light, dark };
// What the window asks for: the desktop's appearance, or a fixed one.
enum class ThemeChoice : std::uint8_t { system, light, dark };
// Regular: taskbar entry; Accessory: none (the app lives in the tray); Prohibited: never
// activates (used while the overlay panel is made).
enum class ActivationPolicy : std::uint8_t { regular, accessory, prohibited };
// Above ordinary windows: floating; the status level of the recording overlay.
enum class WindowLevel : std::uint8_t { normal, floating, status };

struct WindowSpec {
  std::string label;
  std::string page;  // path inside the embedded assets, "/" for the main page
  std::string title;
  LogicalSize size;
  std::optional<LogicalSize> min_size;
  std::optional<LogicalPosition> position;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool visible = true;
  bool transparent = false;
  bool decorations = true;
  bool always_on_top = false;
  bool focused = true;    // takes the focus when shown
  bool focusable = true;  // can ever take the keyboard focus
  bool shadow = true;
  // The web view's storage; none: the shell's default folder.
  std::optional<std::filesystem::path> data_dir;
};

// Panel attributes of a window that floats over every application without taking focus.
struct PanelAttributes {
  WindowLevel level = WindowLevel::status;
  bool non_activating = true;
  bool all_workspaces = true;
  bool over_fullscreen = true;
  bool shadow = false;
  bool transparent = true;
  bool operator==(const PanelAttributes&) const = default;
};

struct WindowEvent {
  // quit_requested: the window's quit key (Ctrl+Q); its close key (Ctrl+W) is a close_requested.
  // maximized_changed: the window was maximised or given back its normal size.
  enum class Kind : std::uint8_t {
    close_requested, moved, resized, focused, unfocused, theme_changed, quit_requested, maximized_changed
  };
  Kind kind;
  std::string label;
  std::int32_t x = 0, y = 0;  // moved: the new physical position
  Theme theme = Theme::light;  // theme_changed
  LogicalSize size = {};       // resized: the new inner size
  bool maximized = false;      // resized and maximized_changed: whether it is maximised now
};

struct RunEvent {
  enum class Kind : std::uint8_t { ready, exit, reopen };
  Kind kind;
  bool has_visible_windows = false;  // reopen
};

// A tray menu entry. Ids are the contract with the menu handler.
struct MenuItem {
  enum class Kind : std::uint8_t { normal, check, separator, submenu };
  Kind kind = Kind::normal;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;  // "Ctrl+Q"; empty for none
  std::vector<MenuItem> children;
  bool operator==(const MenuItem&) const = default;
  static MenuItem separator() { return MenuItem{Kind::separator, {}, {}, true, false, {}, {}}; }
};

// A decoded image, RGBA with 8 bits per channel, rows top to bottom.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
  bool operator==(const RgbaImage&) const = default;
};

struct TraySpec {
  std::string id;
  RgbaImage icon;
  std::string icon_path;  // the resource the icon was read from
  bool icon_is_template = true;
  std::string tooltip;
};

// A modal dialog. The answer: for confirm, "ok" or none; for a pick, the chosen path or none;
// for the others none.
struct DialogRequest {
  enum class Kind : std::uint8_t { info, warning, error, confirm, pick_folder, pick_file, save_file };
  Kind kind = Kind::info;
  std::string title;
  std::string text;
  std::optional<std::filesystem::path> start_folder;  // picks only
  std::string suggested_name;                         // save_file only
};

// The page bridge: every invoke(name, args) of a page reaches the handler, which answers
// exactly once through `reply`, with the JSON result or an error text. The reply may be
// called from any thread, at any later time.
using InvokeReply = std::function<void(std::expected<nlohmann::ordered_json, std::string>)>;
struct InvokeRequest {
  std::string window;  // the label of the window whose page asked
  std::string name;
  nlohmann::json args;  // an object keyed by the camelCase argument names
  // JSON pointers into `args` of the keys the page's text gave twice (`args` kept the last).
  std::vector<std::string> repeated_keys;
};
using InvokeHandler = std::function<void(const InvokeRequest& request, InvokeReply reply)>;

// A page's invoke as its text: {"id": <integer>, "name": ..., "args": {...}}, read for the
// window `window`. Nothing when the text is not such an object.
struct PageInvoke {
  std::int64_t id = 0;
  InvokeRequest request;
};
std::optional<PageInvoke> read_invoke_message(std::string_view window, std::string_view text);

// A feature the desktop cannot give here (capture exclusion under X11, exact panel levels,
// absolute positions on Wayland): reported once by name, never fatal.
using UnsupportedReport = std::function<void(std::string_view feature, std::string_view why)>;

class Shell {
 public:
  virtual ~Shell() = default;

  // "virtual" or "linux".
  virtual std::string_view kind() const = 0;

  // Windows. Creation fails when the label exists or the desktop refuses.
  virtual Result<void> create_window(const WindowSpec& spec) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual Result<void> show_window(std::string_view label) = 0;
  virtual Result<void> hide_window(std::string_view label) = 0;
  virtual Result<void> focus_window(std::string_view label) = 0;
  virtual Result<void> unminimize_window(std::string_view label) = 0;
  virtual Result<bool> is_visible(std::string_view label) const = 0;
  virtual Result<void> set_size(std::string_view label, LogicalSize size) = 0;
  virtual Result<LogicalSize> inner_size(std::string_view label) const = 0;
  virtual Result<void> set_maximized(std::string_view label, bool maximized) = 0;
  virtual Result<bool> is_maximized(std::string_view label) const = 0;
  virtual Result<void> set_position(std::string_view label, LogicalPosition position) = 0;
  // The window's top-left corner, logical points; fails where the desktop does not tell
  // (Wayland keeps window positions to itself).
  virtual Result<LogicalPosition> outer_position(std::string_view label) const = 0;
  virtual Result<double> scale_factor(std::string_view label) const = 0;
  virtual Result<void> set_theme(std::string_view label, ThemeChoice theme) = 0;
  virtual Result<Theme> window_theme(std::string_view label) const = 0;
  // Turns a window into a floating, non-activating panel.
  virtual Result<void> make_panel(std::string_view label, const PanelAttributes& attributes) = 0;
  // Keeps a window out of screen capture (true) or lets capture see it (false).
  virtual Result<void> set_capture_excluded(std::string_view label, bool excluded) = 0;
  virtual Result<void> set_activation_policy(ActivationPolicy policy) = 0;
  virtual ActivationPolicy activation_policy() const = 0;

  // Desktop facts.
  virtual Result<std::vector<Monitor>> monitors() const = 0;
  // Logical points, global, top-left origin; none when the desktop does not tell.
  virtual std::optional<LogicalPosition> pointer() const = 0;
  // The user's preferred locale ("es_ES"); none when unknown.
  virtual std::optional<std::string> preferred_locale() const = 0;

  // Main thread.
  virtual bool on_main_thread() const = 0;
  // Queues `task` for the run loop; fails once the loop has ended.
  virtual Result<void> run_on_main(std::function<void()> task) = 0;

  // Events to pages: to every window, or to one window's page.
  virtual void emit(std::string_view name, const nlohmann::ordered_json& payload) = 0;
  virtual void emit_to(std::string_view label, std::string_view name, const nlohmann::ordered_json& payload) = 0;
  virtual void set_invoke_handler(InvokeHandler handler) = 0;
  virtual void set_window_event_handler(std::function<void(const WindowEvent&)> handler) = 0;

  // Tray.
  virtual Result<void> create_tray(const TraySpec& spec) = 0;
  virtual bool has_tray() const = 0;
  virtual Result<void> set_tray_icon(const RgbaImage& icon, std::string_view icon_path, bool is_template) = 0;
  virtual Result<void> set_tray_menu(const std::vector<MenuItem>& menu) = 0;
  virtual Result<void> set_tray_tooltip(std::string_view tooltip) = 0;
  virtual Result<void> set_tray_visible(bool visible) = 0;
  // Whether the desktop actually shows the icon: it exists, is visible and something on the
  // desktop hosts it. A tray nobody hosts cannot bring a hidden window back.
  virtual bool tray_shown() const = 0;
  virtual void set_tray_menu_handler(std::function<void(std::string_view item_id)> handler) = 0;

  // Dialogs (they wait for the user; from the main thread they run a nested loop).
  virtual Result<std::optional<std::string>> show_dialog(const DialogRequest& request) = 0;

  // Clipboard and opener.
  virtual Result<void> write_clipboard_text(std::string_view text) = 0;
  virtual Result<std::string> read_clipboard_text() = 0;
  virtual Result<void> open_url(std::string_view url_or_path) = 0;

  // Runs the loop on the calling thread until exit is asked for; `on_run_event` hears ready
  // (once the loop turns), reopen and, last of all, exit. Returns the exit status.
  virtual int run(std::function<void(const RunEvent&)> on_run_event) = 0;
  // Asks the loop to end with `status`; callable from any thread.
  virtual void request_exit(int status) = 0;

  virtual void set_unsupported_report(UnsupportedReport report) = 0;
};

// Forwards every event to the shell's pages.
class ShellEventSink final : public EventSink {
 public:
  explicit ShellEventSink(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {}
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override { shell_->emit(name, payload); }

 private:
  std::shared_ptr<Shell> shell_;
};

// Reads a PNG file into RGBA pixels.
Result<RgbaImage> load_png(const std::filesystem::path& path);

}  // namespace bf::platform::shell
