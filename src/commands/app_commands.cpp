// Application and diagnostic commands: the update-check trigger, the main window, cancelling a
// dictation, the portable and update-lock flags, the data and log folders, the settings, the
// log level and the typing pace. The secure-input report and the keyboard diagnostic belong
// to the shortcut subsystem and answer not-available until it is built.
#include <algorithm>

#include "base/log.hpp"
#include "commands/arm_support.hpp"
#include "commands/vocab_ports.hpp"
#include "audio/recording_manager.hpp"

namespace bf::commands {

namespace {

std::expected<std::shared_ptr<AppHandle>, std::string> app_of(Call& c) { return c.need(c.parts().app, "app"); }
std::expected<std::shared_ptr<settings::SettingsStore>, std::string> store_of(Call& c) {
  return c.need(c.parts().settings, "settings");
}

Result<std::filesystem::path> data_dir_of(const AppHandle& app) {
  return app.app_data_dir();
}

}  // namespace

void add_app_arms(Arms& arms) {
  (void)arms.add("trigger_update_check", [](Call& c) -> Answer {
    auto app = app_of(c);
    auto store = store_of(c);
    if (!app) return err(app.error());
    if (!store) return err(store.error());
    if (!(*store)->settings_from_store().update_checks_enabled) return ok();
    if ((*app)->update_checks_locked()) return ok();
    (*app)->emit("check-for-updates", nullptr);
    return ok();
  });
  (void)arms.add("show_main_window_command", [](Call& c) -> Answer {
    auto app = app_of(c);
    if (!app) return err(app.error());
    (*app)->show_main_window();
    return ok();
  });
  (void)arms.add("cancel_operation", [](Call& c) -> Answer {
    auto app = app_of(c);
    if (!app) return err(app.error());
    if ((*app)->cancel_current_operation()) {
    } else if (auto rec = c.parts().recording) {
      // Without the dictation flow, cancelling stops a recording and drops its samples.
      log::info(kLogTarget, "Initiating operation cancellation...");
      rec->cancel_recording();
      log::info(kLogTarget, "Operation cancellation completed - returned to idle state");
    }
    return ok();
  });
  (void)arms.add("take_recovery_notices", [](Call& c) -> Answer {
    auto app = app_of(c);
    if (!app) return err(app.error());
    return ok(ojson((*app)->take_recovery_notices()));
  });
  (void)arms.add("is_portable", [](Call& c) -> Answer {
    auto app = app_of(c);
    if (!app) return err(app.error());
    return ok((*app)->portable_data_dir().has_value());
  });
  (void)arms.add("is_update_checks_locked", [](Call& c) -> Answer {
    auto app = app_of(c);
    if (!app) return err(app.error());
    return ok((*app)->update_checks_locked());
  });
  (void)arms.add("get_app_dir_path", [](Call& c) -> Answer {
    auto app = app_of(c);
    if (!app) return err(app.error());
    auto dir = data_dir_of(**app);
    if (!dir) return err(fmt::format("Failed to get app data directory: {}", dir.error().full()));
    return ok(dir->string());
  });
  (void)arms.add("get_app_settings", [](Call& c) -> Answer {
    auto store = store_of(c);
    if (!store) return err(store.error());
    return ok(types::settings_for_page((*store)->settings_from_store()));
  });
  (void)arms.add("get_default_settings", [](Call&) -> Answer {
    return ok(types::settings_for_page(settings::get_default_settings()));
  });
  (void)arms.add("get_log_dir_path", [](Call& c) -> Answer {
    auto app = app_of(c);
    if (!app) return err(app.error());
    auto dir = log_dir_of(**app);
    if (!dir) return err(fmt::format("Failed to get log directory: {}", dir.error().full()));
    return ok(dir->string());
  });
  (void)arms.add("set_log_level", [](Call& c) -> Answer {
    auto store = store_of(c);
    if (!store) return err(store.error());
    auto level = c.args().get<settings::LogLevel>("level");
    // trace 5, debug 4, info 3, warn 2, error 1: the next record anywhere is judged by it.
    log::LOG_LEVEL_FILTER.store(static_cast<std::uint8_t>(5 - static_cast<int>(level)));
    return change_settings(**store, [&](settings::AppSettings& s) { s.log_level = level; });
  });
  (void)arms.add("change_typing_wpm_setting", [](Call& c) -> Answer {
    auto store = store_of(c);
    if (!store) return err(store.error());
    auto wpm = std::clamp<std::uint32_t>(c.args().get<std::uint32_t>("wpm"), 20, 120);
    return change_settings(**store, [&](settings::AppSettings& s) { s.typing_wpm = wpm; });
  });
  (void)arms.add("open_app_data_dir", [](Call& c) -> Answer {
    auto app = app_of(c);
    if (!app) return err(app.error());
    auto dir = data_dir_of(**app);
    if (!dir) return err(fmt::format("Failed to get app data directory: {}", dir.error().full()));
    if (auto r = (*app)->open(dir->string()); !r)
      return err(fmt::format("Failed to open app data directory: {}", r.error().full()));
    return ok();
  });
  // The on-device Apple model does not exist on this system.
  // There is no system language model on this desktop unless the app provides a bridge.
  (void)arms.add("check_apple_intelligence_available", [](Call& c) -> Answer {
    auto ports = c.parts().language_models;
    return ok(ports && ports->on_device_available());
  });
}

}  // namespace bf::commands
