// The in-process desktop: every window, attribute, tray change and emitted event is kept so
// tests can assert on them; monitors, the pointer, the theme, the locale and failures are set
// by the test. The main thread is the thread that made the shell until run() takes another;
// tests that do not run the loop call drain() to do the queued main-thread work.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/shell/shell.hpp"

namespace bf::platform::shell {

class VirtualShell final : public Shell {
 public:
  struct WindowRecord {
    WindowSpec spec;
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    bool maximized = false;
    LogicalSize size;
    // The size and maximised state the window had when it was first shown.
    std::optional<LogicalSize> first_shown_size;
    bool first_shown_maximized = false;
    std::optional<LogicalPosition> position;
    ThemeChoice theme_choice = ThemeChoice::system;
    std::optional<PanelAttributes> panel;
    std::optional<bool> capture_excluded;
    int show_count = 0;
    int hide_count = 0;
  };
  struct Emitted {
    std::string target;  // "" for every window, else the label
    std::string name;
    nlohmann::ordered_json payload;
  };
  struct TrayRecord {
    TraySpec spec;
    std::string icon_path;
    bool icon_template = true;
    std::vector<MenuItem> menu;
    std::string tooltip;
    bool visible = true;
    int icon_sets = 0;
    int menu_sets = 0;
    int visibility_sets = 0;
  };

  VirtualShell();

  std::string_view kind() const override { return "virtual"; }
  Result<void> create_window(const WindowSpec& spec) override;
  bool has_window(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  Result<void> show_window(std::string_view label) override;
  Result<void> hide_window(std::string_view label) override;
  Result<void> focus_window(std::string_view label) override;
  Result<void> unminimize_window(std::string_view label) override;
  Result<bool> is_visible(std::string_view label) const override;
  Result<void> set_size(std::string_view label, LogicalSize size) override;
  Result<LogicalSize> inner_size(std::string_view label) const override;
  Result<void> set_maximized(std::string_view label, bool maximized) override;
  Result<bool> is_maximized(std::string_view label) const override;
  Result<void> set_position(std::string_view label, LogicalPosition position) override;
  // The position last set or moved to; fails when none was, or while positions are hidden.
  Result<LogicalPosition> outer_position(std::string_view label) const override;
  Result<double> scale_factor(std::string_view label) const override;
  Result<void> set_theme(std::string_view label, ThemeChoice theme) override;
  Result<Theme> window_theme(std::string_view label) const override;
  Result<void> make_panel(std::string_view label, const PanelAttributes& attributes) override;
  Result<void> set_capture_excluded(std::string_view label, bool excluded) override;
  Result<void> set_activation_policy(ActivationPolicy policy) override;
  ActivationPolicy activation_policy() const override;
  Result<std::vector<Monitor>> monitors() const override;
  std::optional<LogicalPosition> pointer() const override;
  std::optional<std::string> preferred_locale() const override;
  bool on_main_thread() const override;
  Result<void> run_on_main(std::function<void()> task) override;
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override;
  void emit_to(std::string_view label, std::string_view name, const nlohmann::ordered_json& payload) override;
  void set_invoke_handler(InvokeHandler handler) override;
  void set_window_event_handler(std::function<void(const WindowEvent&)> handler) override;
  Result<void> create_tray(const TraySpec& spec) override;
  bool has_tray() const override;
  Result<void> set_tray_icon(const RgbaImage& icon, std::string_view icon_path, bool is_template) override;
  Result<void> set_tray_menu(const std::vector<MenuItem>& menu) override;
  Result<void> set_tray_tooltip(std::string_view tooltip) override;
  Result<void> set_tray_visible(bool visible) override;
  bool tray_shown() const override;
  void set_tray_menu_handler(std::function<void(std::string_view item_id)> handler) override;
  Result<std::optional<std::string>> show_dialog(const DialogRequest& request) override;
  Result<void> write_clipboard_text(std::string_view text) override;
  Result<std::string> read_clipboard_text() override;
  Result<void> open_url(std::string_view url_or_path) override;
  int run(std::function<void(const RunEvent&)> on_run_event) override;
  void request_exit(int status) override;
  void set_unsupported_report(UnsupportedReport report) override;

  // --- what tests set ---
  void set_monitors(std::optional<std::vector<Monitor>> monitors);  // none: listing fails
  void set_pointer(std::optional<LogicalPosition> pointer);
  // A desktop that does not tell where windows are (as Wayland): outer_position fails.
  void set_positions_hidden(bool hidden);
  void set_locale(std::optional<std::string> locale);
  void set_system_theme(Theme theme);  // tells every window following the system
  // Whether the desktop hosts tray icons (a status-notifier host runs); true at start.
  void set_tray_host(bool present);
  // The next calls of `operation` ("create_window", "show_window", "set_tray_menu",
  // "create_tray", "set_activation_policy", "write_clipboard_text", ...) on `label` (empty for
  // any) fail with `message` until cleared.
  void fail_next(std::string operation, std::string label, std::string message);
  void clear_failures();
  // The answers the next dialogs give, in order; a dialog with none left answers none.
  void answer_dialogs(std::vector<std::optional<std::string>> answers);
  // The main-thread queue refuses work from now on.
  void refuse_main_thread_work(bool refuse);

  // --- what tests drive ---
  // Runs the queued main-thread work on the calling thread (which becomes the main thread),
  // including work queued while draining. Returns how many tasks ran.
  int drain();
  // A page's invoke, as the bridge delivers it; the reply is kept.
  std::optional<std::expected<nlohmann::ordered_json, std::string>> invoke(std::string window, std::string name,
                                                                   nlohmann::json args);
  // A page's invoke as the text its bridge posts ({"id":..,"name":..,"args":..}), read as the
  // desktop shell reads it; none when the text is no invoke or nothing answers.
  std::optional<std::expected<nlohmann::ordered_json, std::string>> invoke_text(std::string window, std::string_view text);
  void deliver_window_event(const WindowEvent& event);
  void click_tray_item(std::string_view item_id);
  void request_reopen();

  // --- what tests read ---
  std::optional<WindowRecord> window(std::string_view label) const;
  std::vector<std::string> created_order() const;
  std::vector<Emitted> emitted() const;
  std::vector<Emitted> emitted_named(std::string_view name) const;
  void clear_emitted();
  std::optional<TrayRecord> tray() const;
  std::vector<ActivationPolicy> policy_history() const;
  std::string clipboard() const;
  std::vector<std::string> opened() const;
  std::vector<std::string> unsupported() const;
  std::vector<DialogRequest> dialogs() const;
  bool loop_ended() const;

 private:
  Result<void> check_fail(std::string_view op, std::string_view label) const;
  std::optional<std::expected<nlohmann::ordered_json, std::string>> invoke_request(InvokeRequest request);
  WindowRecord* find(std::string_view label);
  const WindowRecord* find(std::string_view label) const;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, WindowRecord, std::less<>> windows_;
  std::vector<std::string> created_;
  std::vector<Emitted> emitted_;
  std::optional<TrayRecord> tray_;
  bool tray_host_ = true;
  ActivationPolicy policy_ = ActivationPolicy::regular;
  std::vector<ActivationPolicy> policy_history_;
  std::optional<std::vector<Monitor>> monitors_;
  std::optional<LogicalPosition> pointer_;
  bool positions_hidden_ = false;
  std::optional<std::string> locale_;
  Theme system_theme_ = Theme::dark;
  std::map<std::pair<std::string, std::string>, std::string> failures_;
  bool refuse_ = false;
  bool exit_requested_ = false;
  bool loop_ended_ = false;
  bool reopen_requested_ = false;
  int exit_status_ = 0;
  std::deque<std::function<void()>> queue_;
  std::thread::id main_thread_;
  std::string clipboard_;
  std::vector<std::string> opened_;
  std::vector<std::string> unsupported_;
  std::vector<DialogRequest> dialogs_;
  std::deque<std::optional<std::string>> dialog_answers_;
  InvokeHandler invoke_handler_;
  std::function<void(const WindowEvent&)> window_handler_;
  std::function<void(std::string_view)> tray_handler_;
  UnsupportedReport unsupported_report_;
};

}  // namespace bf::platform::shell
