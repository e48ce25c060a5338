#include "ui/tray.hpp"

#include <algorithm>
#include <chrono>

#include "base/log.hpp"

namespace bf::ui {

namespace shell = platform::shell;

std::string version_line() { return fmt::format("{} v{}", kProductName, kAppVersion); }

std::string_view tray_icon_path(TrayIconState state, bool warning, bool light) {
  switch (state) {
    case TrayIconState::recording:
      return light ? "resources/tray_recording_dark.png" : "resources/tray_recording.png";
    case TrayIconState::transcribing:
      return light ? "resources/tray_transcribing_dark.png" : "resources/tray_transcribing.png";
    case TrayIconState::idle:
      break;
  }
  if (warning) return light ? "resources/tray_idle_warning_dark.png" : "resources/tray_idle_warning.png";
  return light ? "resources/tray_idle_dark.png" : "resources/tray_idle.png";
}

TraySync::TraySync(std::shared_ptr<shell::Shell> sh, std::shared_ptr<const settings::SettingsStore> store,
                   std::filesystem::path resource_dir, TrayServices services)
    : shell_(std::move(sh)), store_(std::move(store)), resource_dir_(std::move(resource_dir)),
      services_(std::move(services)) {}

Result<shell::RgbaImage> TraySync::load_icon(std::string_view path) const {
  return shell::load_png(resource_dir_ / std::string(path));
}

namespace {
bool main_window_is_light(const shell::Shell& sh) {
  auto theme = sh.window_theme("main");
  return theme && *theme == shell::Theme::light;
}
}  // namespace

Result<void> TraySync::create_icon(std::function<void(std::string_view)> menu_handler) {
  std::string path(tray_icon_path(TrayIconState::idle, false, main_window_is_light(*shell_)));
  auto image = load_icon(path);
  if (!image) return fail(image.error().context("cannot load the tray icon " + path));
  shell::TraySpec spec;
  spec.id = "main";
  spec.icon = *image;
  spec.icon_path = path;
  spec.icon_is_template = true;
  spec.tooltip = version_line();
  shell_->set_tray_menu_handler(std::move(menu_handler));
  if (auto r = shell_->create_tray(spec); !r) return fail(r.error().context("cannot build the tray icon"));
  std::lock_guard g(mu_);
  icon_created_ = true;
  state_.icon_cache.emplace(path, std::move(*image));
  return {};
}

bool TraySync::icon_exists() const {
  std::lock_guard g(mu_);
  return icon_created_;
}

TrayIconState TraySync::icon_state() const {
  std::lock_guard g(mu_);
  return state_.icon_state;
}
std::uint64_t TraySync::request_count() const {
  std::lock_guard g(mu_);
  return state_.request_counter;
}
std::optional<std::string> TraySync::applied_icon() const {
  std::lock_guard g(mu_);
  return state_.applied_icon;
}

TrayModel TraySync::compute_model(TrayIconState st) const {
  auto s = store_->settings_from_store();
  bool light = main_window_is_light(*shell_);
  bool warning = services_.secure_input && services_.secure_input->secure_input_warning();
  TrayModel out;
  out.menu.model_loaded = services_.engine && services_.engine->is_model_loaded();
  if (services_.models) {
    std::vector<TrayModelEntry> list;
    for (auto& m : services_.models->available_models())
      if (m.is_downloaded) list.push_back({m.id, m.name});
    std::sort(list.begin(), list.end(), [](const TrayModelEntry& a, const TrayModelEntry& b) {
      return a.name != b.name ? a.name < b.name : a.id < b.id;
    });
    for (std::size_t i = 0; i < list.size();) {
      std::size_t j = i + 1;
      const std::string base = list[i].name;
      for (int n = 2; j < list.size() && list[j].name == base; ++j, ++n) list[j].name = fmt::format("{} {}", base, n);
      i = j;
    }
    out.menu.models = std::move(list);
  }
  out.menu.ui_language = resolve_ui_language(s.app_language, shell_->preferred_locale());
  out.menu.busy = st != TrayIconState::idle;
  out.menu.recording = st == TrayIconState::recording;
  out.menu.secure_input_warning = warning;
  out.menu.update_checks_enabled = s.update_checks_enabled;
  out.menu.update_checks_locked = services_.updates && services_.updates->update_checks_locked();
  out.menu.selected_model = s.selected_model;
  out.icon = std::string(tray_icon_path(st, warning, light));
  return out;
}

void TraySync::stop_following() {
  std::lock_guard g(mu_);
  stopped_ = true;
}

void TraySync::request_sync() { request(std::nullopt); }
void TraySync::sync_from_event(TrayIconState st) { request(st); }

void TraySync::request(std::optional<TrayIconState> new_state) {
  std::uint64_t number;
  TrayIconState st;
  {
    std::lock_guard g(mu_);
    if (new_state) state_.icon_state = *new_state;
    number = ++state_.request_counter;
    st = state_.icon_state;
    if (!icon_created_ || stopped_) return;
  }
  TrayModel model = compute_model(st);
  bool cached;
  {
    std::lock_guard g(mu_);
    cached = state_.icon_cache.count(model.icon) > 0;
  }
  if (!cached) {
    auto image = load_icon(model.icon);
    if (!image) {
      log::error(kTrayLogTarget, "Failed to load tray icon '{}': {}", model.icon, image.error().full());
    } else {
      std::lock_guard g(mu_);
      state_.icon_cache[model.icon] = std::move(*image);
    }
  }
  bool was_pending;
  {
    std::lock_guard g(mu_);
    if (number < state_.latest_request) {
      log::trace(kTrayLogTarget, "tray sync: request {} superseded by {}", number, state_.latest_request);
      return;
    }
    state_.pending = std::move(model);
    state_.latest_request = number;
    was_pending = state_.apply_pending;
    state_.apply_pending = true;
  }
  if (was_pending) {
    log::trace(kTrayLogTarget, "tray sync: apply already pending");
    return;
  }
  dispatch();
}

void TraySync::dispatch() {
  auto r = shell_->run_on_main([this] { apply(); });
  if (r) return;
  log::error(kTrayLogTarget, "Failed to dispatch tray update to the main thread: {}", r.error().full());
  std::lock_guard g(mu_);
  state_.apply_pending = false;
}

void TraySync::apply() {
  const auto start = std::chrono::steady_clock::now();
  TrayModel model;
  bool icon_changed, menu_changed;
  std::optional<shell::RgbaImage> image;
  {
    std::lock_guard g(mu_);
    if (!icon_created_) return;
    state_.apply_pending = false;
    if (!state_.pending) return;
    model = *state_.pending;
    icon_changed = !state_.applied_icon || *state_.applied_icon != model.icon;
    menu_changed = !state_.applied_menu || !(*state_.applied_menu == model.menu);
    if (!icon_changed && !menu_changed) {
      log::trace(kTrayLogTarget, "tray apply: nothing changed");
      return;
    }
    if (icon_changed) {
      auto it = state_.icon_cache.find(model.icon);
      if (it != state_.icon_cache.end()) image = it->second;
    }
  }
  bool icon_set = false, menu_set = false;
  if (icon_changed) {
    if (!image) {
      log::error(kTrayLogTarget, "Tray icon '{}' is not loaded", model.icon);
    } else if (auto r = shell_->set_tray_icon(*image, model.icon, true); !r) {
      log::error(kTrayLogTarget, "Failed to update tray icon '{}': {}", model.icon, r.error().full());
    } else {
      icon_set = true;
    }
  }
  if (menu_changed) {
    auto [menu, tooltip] = build_tray_menu(model.menu);
    if (auto r = shell_->set_tray_menu(menu); !r) {
      log::error(kTrayLogTarget, "Failed to set tray menu: {}", r.error().full());
    } else {
      menu_set = true;
      if (auto t = shell_->set_tray_tooltip(tooltip); !t)
        log::error(kTrayLogTarget, "Failed to set tray tooltip: {}", t.error().full());
    }
  }
  {
    std::lock_guard g(mu_);
    if (icon_set) state_.applied_icon = model.icon;
    if (menu_set) state_.applied_menu = model.menu;
  }
  log::debug(kTrayLogTarget, "tray apply: icon={} menu={} busy={} took={}us", icon_changed ? model.icon : "unchanged",
             menu_changed ? "rebuilt" : "unchanged", model.menu.busy,
             std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
}

void TraySync::set_visibility(bool visible) {
  if (auto r = shell_->set_tray_visible(visible); !r) {
    log::error(kTrayLogTarget, "Failed to set tray visibility: {}", r.error().full());
    return;
  }
  log::info(kTrayLogTarget, "Tray visibility set to: {}", visible);
}

void TraySync::recreate(bool no_tray_on_command_line) {
  if (no_tray_on_command_line) return;
  if (!store_->settings_from_store().show_tray_icon || !icon_exists()) return;
  log::info(kTrayLogTarget, "Recreating tray icon on relaunch");
  if (auto r = shell_->set_tray_visible(false); !r) {
    log::error(kTrayLogTarget, "Failed to recreate tray icon: {}", r.error().full());
    return;
  }
  if (auto r = shell_->set_tray_visible(true); !r)
    log::error(kTrayLogTarget, "Failed to recreate tray icon: {}", r.error().full());
}

}  // namespace bf::ui
