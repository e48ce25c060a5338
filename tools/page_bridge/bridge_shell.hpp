// The virtual desktop shell with its page bridge opened to a test server: every call goes to
// the VirtualShell, and the events meant for pages and the invoke handler are also handed to
// the server, which carries them to a real browser.
#pragma once

#include <memory>
#include <mutex>

#include "platform/shell/virtual_shell.hpp"

namespace bf::page_bridge {

namespace shell = platform::shell;

class BridgeShell final : public shell::Shell {
 public:
  using EventTap = std::function<void(std::string_view target, std::string_view name, const nlohmann::ordered_json&)>;
  BridgeShell(std::shared_ptr<shell::VirtualShell> inner, EventTap tap) : v_(std::move(inner)), tap_(std::move(tap)) {}

  shell::VirtualShell& inner() { return *v_; }
  // The handler the core set, for the server's invoke requests.
  shell::InvokeHandler invoke_handler() const {
    std::lock_guard g(mu_);
    return handler_;
  }

  std::string_view kind() const override { return v_->kind(); }
  Result<void> create_window(const shell::WindowSpec& s) override { return v_->create_window(s); }
  bool has_window(std::string_view l) const override { return v_->has_window(l); }
  std::vector<std::string> window_labels() const override { return v_->window_labels(); }
  Result<void> show_window(std::string_view l) override { return v_->show_window(l); }
  Result<void> hide_window(std::string_view l) override { return v_->hide_window(l); }
  Result<void> focus_window(std::string_view l) override { return v_->focus_window(l); }
  Result<void> unminimize_window(std::string_view l) override { return v_->unminimize_window(l); }
  Result<bool> is_visible(std::string_view l) const override { return v_->is_visible(l); }
  Result<void> set_size(std::string_view l, shell::LogicalSize s) override { return v_->set_size(l, s); }
  Result<shell::LogicalSize> inner_size(std::string_view l) const override { return v_->inner_size(l); }
  Result<void> set_maximized(std::string_view l, bool m) override { return v_->set_maximized(l, m); }
  Result<bool> is_maximized(std::string_view l) const override { return v_->is_maximized(l); }
  Result<void> set_position(std::string_view l, shell::LogicalPosition p) override { return v_->set_position(l, p); }
  Result<shell::LogicalPosition> outer_position(std::string_view l) const override { return v_->outer_position(l); }
  Result<double> scale_factor(std::string_view l) const override { return v_->scale_factor(l); }
  Result<void> set_theme(std::string_view l, shell::ThemeChoice t) override { return v_->set_theme(l, t); }
  Result<shell::Theme> window_theme(std::string_view l) const override { return v_->window_theme(l); }
  Result<void> make_panel(std::string_view l, const shell::PanelAttributes& a) override { return v_->make_panel(l, a); }
  Result<void> set_capture_excluded(std::string_view l, bool e) override { return v_->set_capture_excluded(l, e); }
  Result<void> set_activation_policy(shell::ActivationPolicy p) override { return v_->set_activation_policy(p); }
  shell::ActivationPolicy activation_policy() const override { return v_->activation_policy(); }
  Result<std::vector<shell::Monitor>> monitors() const override { return v_->monitors(); }
  std::optional<shell::LogicalPosition> pointer() const override { return v_->pointer(); }
  std::optional<std::string> preferred_locale() const override { return v_->preferred_locale(); }
  bool on_main_thread() const override { return v_->on_main_thread(); }
  Result<void> run_on_main(std::function<void()> task) override { return v_->run_on_main(std::move(task)); }
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    tap_("", name, payload);
    v_->emit(name, payload);
  }
  void emit_to(std::string_view label, std::string_view name, const nlohmann::ordered_json& payload) override {
    tap_(label, name, payload);
    v_->emit_to(label, name, payload);
  }
  void set_invoke_handler(shell::InvokeHandler h) override {
    {
      std::lock_guard g(mu_);
      handler_ = h;
    }
    v_->set_invoke_handler(std::move(h));
  }
  void set_window_event_handler(std::function<void(const shell::WindowEvent&)> h) override {
    v_->set_window_event_handler(std::move(h));
  }
  Result<void> create_tray(const shell::TraySpec& s) override { return v_->create_tray(s); }
  bool has_tray() const override { return v_->has_tray(); }
  bool tray_shown() const override { return v_->tray_shown(); }
  Result<void> set_tray_icon(const shell::RgbaImage& i, std::string_view p, bool t) override {
    return v_->set_tray_icon(i, p, t);
  }
  Result<void> set_tray_menu(const std::vector<shell::MenuItem>& m) override { return v_->set_tray_menu(m); }
  Result<void> set_tray_tooltip(std::string_view t) override { return v_->set_tray_tooltip(t); }
  Result<void> set_tray_visible(bool v) override { return v_->set_tray_visible(v); }
  void set_tray_menu_handler(std::function<void(std::string_view)> h) override { v_->set_tray_menu_handler(std::move(h)); }
  Result<std::optional<std::string>> show_dialog(const shell::DialogRequest& r) override { return v_->show_dialog(r); }
  Result<void> write_clipboard_text(std::string_view t) override { return v_->write_clipboard_text(t); }
  Result<std::string> read_clipboard_text() override { return v_->read_clipboard_text(); }
  Result<void> open_url(std::string_view u) override { return v_->open_url(u); }
  int run(std::function<void(const shell::RunEvent&)> e) override { return v_->run(std::move(e)); }
  void request_exit(int status) override { v_->request_exit(status); }
  void set_unsupported_report(shell::UnsupportedReport r) override { v_->set_unsupported_report(std::move(r)); }

 private:
  std::shared_ptr<shell::VirtualShell> v_;
  EventTap tap_;
  mutable std::mutex mu_;
  shell::InvokeHandler handler_;
};

}  // namespace bf::page_bridge
