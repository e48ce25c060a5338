#include "platform/shell/virtual_shell.hpp"

#include <fmt/format.h>

namespace bf::platform::shell {

namespace {
Error no_window(std::string_view label) { return Error("no window labelled \"" + std::string(label) + "\"", "no_window"); }
}  // namespace

VirtualShell::VirtualShell() : main_thread_(std::this_thread::get_id()) {
  monitors_ = std::vector<Monitor>{{"virtual-1", 0, 0, 1920, 1080, 0, 0, 1920, 1040, 1.0}};
}

Result<void> VirtualShell::check_fail(std::string_view op, std::string_view label) const {
  for (const auto& [key, message] : failures_)
    if (key.first == op && (key.second.empty() || key.second == label)) return fail(message, "shell");
  return {};
}

VirtualShell::WindowRecord* VirtualShell::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}
const VirtualShell::WindowRecord* VirtualShell::find(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

Result<void> VirtualShell::create_window(const WindowSpec& spec) {
  std::lock_guard g(mu_);
  if (auto r = check_fail("create_window", spec.label); !r) return r;
  if (windows_.count(spec.label)) return fail("a window labelled \"" + spec.label + "\" exists", "window_exists");
  WindowRecord w;
  w.spec = spec;
  w.visible = spec.visible;
  w.focused = spec.visible && spec.focused && spec.focusable;
  w.size = spec.size;
  w.position = spec.position;
  windows_.emplace(spec.label, std::move(w));
  created_.push_back(spec.label);
  return {};
}

bool VirtualShell::has_window(std::string_view label) const {
  std::lock_guard g(mu_);
  return find(label) != nullptr;
}

std::vector<std::string> VirtualShell::window_labels() const {
  std::lock_guard g(mu_);
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

#define BF_WINDOW_OP(op, body)                                  \
  std::lock_guard g(mu_);                                       \
  if (auto r = check_fail(op, label); !r) return r;             \
  WindowRecord* w = find(label);                                \
  if (!w) return std::unexpected(no_window(label));             \
  body;                                                         \
  return {};

Result<void> VirtualShell::show_window(std::string_view label) {
  BF_WINDOW_OP("show_window", {
    w->visible = true;
    if (w->show_count++ == 0) {
      w->first_shown_size = w->size;
      w->first_shown_maximized = w->maximized;
    }
    if (w->spec.focused && w->spec.focusable) w->focused = true;
  })
}
Result<void> VirtualShell::hide_window(std::string_view label) {
  BF_WINDOW_OP("hide_window", {
    w->visible = false;
    w->focused = false;
    ++w->hide_count;
  })
}
Result<void> VirtualShell::focus_window(std::string_view label) {
  BF_WINDOW_OP("focus_window", {
    if (!w->spec.focusable) return fail("the window cannot take the focus", "not_focusable");
    for (auto& [l, other] : windows_) other.focused = false;
    w->focused = true;
  })
}
Result<void> VirtualShell::unminimize_window(std::string_view label) {
  BF_WINDOW_OP("unminimize_window", { w->minimized = false; })
}
Result<void> VirtualShell::set_size(std::string_view label, LogicalSize size) {
  BF_WINDOW_OP("set_size", { w->size = size; })
}
Result<void> VirtualShell::set_maximized(std::string_view label, bool maximized) {
  BF_WINDOW_OP("set_maximized", { w->maximized = maximized; })
}
Result<void> VirtualShell::set_position(std::string_view label, LogicalPosition position) {
  BF_WINDOW_OP("set_position", { w->position = position; })
}
Result<void> VirtualShell::set_theme(std::string_view label, ThemeChoice theme) {
  BF_WINDOW_OP("set_theme", { w->theme_choice = theme; })
}
Result<void> VirtualShell::make_panel(std::string_view label, const PanelAttributes& attributes) {
  BF_WINDOW_OP("make_panel", { w->panel = attributes; })
}
Result<void> VirtualShell::set_capture_excluded(std::string_view label, bool excluded) {
  BF_WINDOW_OP("set_capture_excluded", { w->capture_excluded = excluded; })
}
#undef BF_WINDOW_OP

Result<bool> VirtualShell::is_visible(std::string_view label) const {
  std::lock_guard g(mu_);
  if (auto r = check_fail("is_visible", label); !r) return std::unexpected(r.error());
  const WindowRecord* w = find(label);
  if (!w) return std::unexpected(no_window(label));
  return w->visible && !w->minimized;
}

Result<LogicalSize> VirtualShell::inner_size(std::string_view label) const {
  std::lock_guard g(mu_);
  const WindowRecord* w = find(label);
  if (!w) return std::unexpected(no_window(label));
  return w->size;
}

Result<bool> VirtualShell::is_maximized(std::string_view label) const {
  std::lock_guard g(mu_);
  const WindowRecord* w = find(label);
  if (!w) return std::unexpected(no_window(label));
  return w->maximized;
}

Result<LogicalPosition> VirtualShell::outer_position(std::string_view label) const {
  std::lock_guard g(mu_);
  if (auto r = check_fail("outer_position", label); !r) return std::unexpected(r.error());
  const WindowRecord* w = find(label);
  if (!w) return std::unexpected(no_window(label));
  if (positions_hidden_) return std::unexpected(Error("the desktop does not tell where windows are", "unsupported"));
  if (!w->position) return std::unexpected(Error("the window has no position yet", "no_position"));
  return *w->position;
}

void VirtualShell::set_positions_hidden(bool hidden) {
  std::lock_guard g(mu_);
  positions_hidden_ = hidden;
}

Result<double> VirtualShell::scale_factor(std::string_view label) const {
  std::lock_guard g(mu_);
  const WindowRecord* w = find(label);
  if (!w) return std::unexpected(no_window(label));
  // The scale of the monitor that holds the window's top-left corner, else the first one.
  if (!monitors_ || monitors_->empty()) return 1.0;
  if (w->position) {
    for (const auto& m : *monitors_) {
      double s = m.scale_factor > 0 ? m.scale_factor : 1.0;
      double px = w->position->x * s, py = w->position->y * s;
      if (px >= m.x && px < m.x + double(m.width) && py >= m.y && py < m.y + double(m.height)) return s;
    }
  }
  return monitors_->front().scale_factor > 0 ? monitors_->front().scale_factor : 1.0;
}

Result<Theme> VirtualShell::window_theme(std::string_view label) const {
  std::lock_guard g(mu_);
  if (auto r = check_fail("window_theme", label); !r) return std::unexpected(r.error());
  const WindowRecord* w = find(label);
  if (!w) return std::unexpected(no_window(label));
  switch (w->theme_choice) {
    case ThemeChoice::light: return Theme::light;
    case ThemeChoice::dark: return Theme::dark;
    case ThemeChoice::system: break;
  }
  return system_theme_;
}

Result<void> VirtualShell::set_activation_policy(ActivationPolicy policy) {
  std::lock_guard g(mu_);
  if (auto r = check_fail("set_activation_policy", ""); !r) return r;
  policy_ = policy;
  policy_history_.push_back(policy);
  return {};
}

ActivationPolicy VirtualShell::activation_policy() const {
  std::lock_guard g(mu_);
  return policy_;
}

Result<std::vector<Monitor>> VirtualShell::monitors() const {
  std::lock_guard g(mu_);
  if (!monitors_) return fail("the monitors cannot be listed", "no_monitors");
  return *monitors_;
}

std::optional<LogicalPosition> VirtualShell::pointer() const {
  std::lock_guard g(mu_);
  return pointer_;
}

std::optional<std::string> VirtualShell::preferred_locale() const {
  std::lock_guard g(mu_);
  return locale_;
}

bool VirtualShell::on_main_thread() const {
  std::lock_guard g(mu_);
  return std::this_thread::get_id() == main_thread_;
}

Result<void> VirtualShell::run_on_main(std::function<void()> task) {
  {
    std::lock_guard g(mu_);
    if (refuse_ || loop_ended_) return fail("the event loop no longer takes work", "loop_closed");
    queue_.push_back(std::move(task));
  }
  cv_.notify_all();
  return {};
}

void VirtualShell::emit(std::string_view name, const nlohmann::ordered_json& payload) {
  std::lock_guard g(mu_);
  emitted_.push_back({"", std::string(name), payload});
}

void VirtualShell::emit_to(std::string_view label, std::string_view name, const nlohmann::ordered_json& payload) {
  std::lock_guard g(mu_);
  emitted_.push_back({std::string(label), std::string(name), payload});
}

void VirtualShell::set_invoke_handler(InvokeHandler handler) {
  std::lock_guard g(mu_);
  invoke_handler_ = std::move(handler);
}

void VirtualShell::set_window_event_handler(std::function<void(const WindowEvent&)> handler) {
  std::lock_guard g(mu_);
  window_handler_ = std::move(handler);
}

Result<void> VirtualShell::create_tray(const TraySpec& spec) {
  std::lock_guard g(mu_);
  if (auto r = check_fail("create_tray", ""); !r) return r;
  if (tray_) return fail("the tray icon exists", "tray_exists");
  TrayRecord t;
  t.spec = spec;
  t.icon_path = spec.icon_path;
  t.icon_template = spec.icon_is_template;
  t.tooltip = spec.tooltip;
  tray_ = std::move(t);
  return {};
}

bool VirtualShell::has_tray() const {
  std::lock_guard g(mu_);
  return tray_.has_value();
}

#define BF_TRAY_OP(op, body)                                         \
  std::lock_guard g(mu_);                                            \
  if (auto r = check_fail(op, ""); !r) return r;                     \
  if (!tray_) return fail("there is no tray icon", "no_tray");       \
  body;                                                              \
  return {};

Result<void> VirtualShell::set_tray_icon(const RgbaImage&, std::string_view icon_path, bool is_template) {
  BF_TRAY_OP("set_tray_icon", {
    tray_->icon_path = std::string(icon_path);
    tray_->icon_template = is_template;
    ++tray_->icon_sets;
  })
}
Result<void> VirtualShell::set_tray_menu(const std::vector<MenuItem>& menu) {
  BF_TRAY_OP("set_tray_menu", {
    tray_->menu = menu;
    ++tray_->menu_sets;
  })
}
Result<void> VirtualShell::set_tray_tooltip(std::string_view tooltip) {
  BF_TRAY_OP("set_tray_tooltip", { tray_->tooltip = std::string(tooltip); })
}
Result<void> VirtualShell::set_tray_visible(bool visible) {
  BF_TRAY_OP("set_tray_visible", {
    tray_->visible = visible;
    ++tray_->visibility_sets;
  })
}
#undef BF_TRAY_OP

bool VirtualShell::tray_shown() const {
  std::lock_guard lock(mu_);
  return tray_host_ && tray_ && tray_->visible;
}

void VirtualShell::set_tray_host(bool present) {
  std::lock_guard lock(mu_);
  tray_host_ = present;
}

void VirtualShell::set_tray_menu_handler(std::function<void(std::string_view)> handler) {
  std::lock_guard g(mu_);
  tray_handler_ = std::move(handler);
}

Result<std::optional<std::string>> VirtualShell::show_dialog(const DialogRequest& request) {
  std::lock_guard g(mu_);
  if (auto r = check_fail("show_dialog", ""); !r) return std::unexpected(r.error());
  dialogs_.push_back(request);
  if (dialog_answers_.empty()) return std::optional<std::string>();
  auto a = dialog_answers_.front();
  dialog_answers_.pop_front();
  return a;
}

void VirtualShell::answer_dialogs(std::vector<std::optional<std::string>> answers) {
  std::lock_guard g(mu_);
  dialog_answers_.assign(answers.begin(), answers.end());
}

std::vector<DialogRequest> VirtualShell::dialogs() const {
  std::lock_guard g(mu_);
  return dialogs_;
}

Result<void> VirtualShell::write_clipboard_text(std::string_view text) {
  std::lock_guard g(mu_);
  if (auto r = check_fail("write_clipboard_text", ""); !r) return r;
  clipboard_ = std::string(text);
  return {};
}

Result<std::string> VirtualShell::read_clipboard_text() {
  std::lock_guard g(mu_);
  return clipboard_;
}

Result<void> VirtualShell::open_url(std::string_view url_or_path) {
  std::lock_guard g(mu_);
  if (auto r = check_fail("open_url", ""); !r) return r;
  opened_.emplace_back(url_or_path);
  return {};
}

int VirtualShell::run(std::function<void(const RunEvent&)> on_run_event) {
  {
    std::lock_guard g(mu_);
    main_thread_ = std::this_thread::get_id();
  }
  if (on_run_event) on_run_event({RunEvent::Kind::ready});
  for (;;) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !queue_.empty() || exit_requested_ || reopen_requested_; });
    if (reopen_requested_) {
      reopen_requested_ = false;
      bool any_visible = false;
      for (const auto& [label, w] : windows_) any_visible = any_visible || w.visible;
      l.unlock();
      if (on_run_event) on_run_event({RunEvent::Kind::reopen, any_visible});
      continue;
    }
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      task();
      continue;
    }
    // Exit: no more work is taken; what was queued is dropped with the loop.
    loop_ended_ = true;
    queue_.clear();
    int status = exit_status_;
    l.unlock();
    if (on_run_event) on_run_event({RunEvent::Kind::exit});
    return status;
  }
}

void VirtualShell::request_exit(int status) {
  {
    std::lock_guard g(mu_);
    if (exit_requested_) return;
    exit_requested_ = true;
    exit_status_ = status;
  }
  cv_.notify_all();
}

void VirtualShell::request_reopen() {
  {
    std::lock_guard g(mu_);
    reopen_requested_ = true;
  }
  cv_.notify_all();
}

void VirtualShell::set_unsupported_report(UnsupportedReport report) {
  std::lock_guard g(mu_);
  unsupported_report_ = std::move(report);
}

void VirtualShell::set_monitors(std::optional<std::vector<Monitor>> monitors) {
  std::lock_guard g(mu_);
  monitors_ = std::move(monitors);
}
void VirtualShell::set_pointer(std::optional<LogicalPosition> pointer) {
  std::lock_guard g(mu_);
  pointer_ = pointer;
}
void VirtualShell::set_locale(std::optional<std::string> locale) {
  std::lock_guard g(mu_);
  locale_ = std::move(locale);
}

void VirtualShell::set_system_theme(Theme theme) {
  std::vector<std::string> following;
  std::function<void(const WindowEvent&)> handler;
  {
    std::lock_guard g(mu_);
    if (system_theme_ == theme) return;
    system_theme_ = theme;
    for (const auto& [label, w] : windows_)
      if (w.theme_choice == ThemeChoice::system) following.push_back(label);
    handler = window_handler_;
  }
  if (!handler) return;
  for (const auto& label : following) handler({WindowEvent::Kind::theme_changed, label, 0, 0, theme});
}

void VirtualShell::fail_next(std::string operation, std::string label, std::string message) {
  std::lock_guard g(mu_);
  failures_[{std::move(operation), std::move(label)}] = std::move(message);
}
void VirtualShell::clear_failures() {
  std::lock_guard g(mu_);
  failures_.clear();
}
void VirtualShell::refuse_main_thread_work(bool refuse) {
  std::lock_guard g(mu_);
  refuse_ = refuse;
}

int VirtualShell::drain() {
  {
    std::lock_guard g(mu_);
    main_thread_ = std::this_thread::get_id();
  }
  int ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard g(mu_);
      if (queue_.empty()) return ran;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
    ++ran;
  }
}

std::optional<std::expected<nlohmann::ordered_json, std::string>> VirtualShell::invoke(std::string window, std::string name,
                                                                               nlohmann::json args) {
  return invoke_request({std::move(window), std::move(name), std::move(args), {}});
}

std::optional<std::expected<nlohmann::ordered_json, std::string>> VirtualShell::invoke_text(std::string window,
                                                                                    std::string_view text) {
  auto read = read_invoke_message(window, text);
  if (!read) return std::nullopt;
  return invoke_request(std::move(read->request));
}

std::optional<std::expected<nlohmann::ordered_json, std::string>> VirtualShell::invoke_request(InvokeRequest request) {
  InvokeHandler handler;
  {
    std::lock_guard g(mu_);
    handler = invoke_handler_;
  }
  if (!handler) return std::expected<nlohmann::ordered_json, std::string>(std::unexpected("no command handler"));
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::expected<nlohmann::ordered_json, std::string>> answer;
  };
  auto slot = std::make_shared<Slot>();
  handler(request, [slot](std::expected<nlohmann::ordered_json, std::string> r) {
    {
      std::lock_guard g(slot->mu);
      slot->answer = std::move(r);
    }
    slot->cv.notify_all();
  });
  // Commands may answer from another thread; a call that never answers gives none.
  std::unique_lock l(slot->mu);
  slot->cv.wait_for(l, std::chrono::seconds(20), [&] { return slot->answer.has_value(); });
  return slot->answer;
}

void VirtualShell::deliver_window_event(const WindowEvent& event) {
  std::function<void(const WindowEvent&)> handler;
  {
    std::lock_guard g(mu_);
    handler = window_handler_;
    if (event.kind == WindowEvent::Kind::moved)
      if (WindowRecord* w = find(event.label)) {
        double s = 1.0;
        if (monitors_ && !monitors_->empty() && monitors_->front().scale_factor > 0) s = monitors_->front().scale_factor;
        w->position = LogicalPosition{event.x / s, event.y / s};
      }
    // A resize or maximise the user made is the window's state, as on a desktop.
    if (event.kind == WindowEvent::Kind::resized || event.kind == WindowEvent::Kind::maximized_changed)
      if (WindowRecord* w = find(event.label)) {
        if (event.kind == WindowEvent::Kind::resized) w->size = event.size;
        w->maximized = event.maximized;
      }
  }
  if (handler) handler(event);
}

void VirtualShell::click_tray_item(std::string_view item_id) {
  std::function<void(std::string_view)> handler;
  {
    std::lock_guard g(mu_);
    handler = tray_handler_;
  }
  if (handler) handler(item_id);
}

std::optional<VirtualShell::WindowRecord> VirtualShell::window(std::string_view label) const {
  std::lock_guard g(mu_);
  const WindowRecord* w = find(label);
  if (!w) return std::nullopt;
  return *w;
}
std::vector<std::string> VirtualShell::created_order() const {
  std::lock_guard g(mu_);
  return created_;
}
std::vector<VirtualShell::Emitted> VirtualShell::emitted() const {
  std::lock_guard g(mu_);
  return emitted_;
}
std::vector<VirtualShell::Emitted> VirtualShell::emitted_named(std::string_view name) const {
  std::lock_guard g(mu_);
  std::vector<Emitted> out;
  for (const auto& e : emitted_)
    if (e.name == name) out.push_back(e);
  return out;
}
void VirtualShell::clear_emitted() {
  std::lock_guard g(mu_);
  emitted_.clear();
}
std::optional<VirtualShell::TrayRecord> VirtualShell::tray() const {
  std::lock_guard g(mu_);
  return tray_;
}
std::vector<ActivationPolicy> VirtualShell::policy_history() const {
  std::lock_guard g(mu_);
  return policy_history_;
}
std::string VirtualShell::clipboard() const {
  std::lock_guard g(mu_);
  return clipboard_;
}
std::vector<std::string> VirtualShell::opened() const {
  std::lock_guard g(mu_);
  return opened_;
}
std::vector<std::string> VirtualShell::unsupported() const {
  std::lock_guard g(mu_);
  return unsupported_;
}
bool VirtualShell::loop_ended() const {
  std::lock_guard g(mu_);
  return loop_ended_;
}

}  // namespace bf::platform::shell
