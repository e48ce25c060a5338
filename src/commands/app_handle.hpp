// What the command arms reach through the application: events to every window, the data and
// log folders, the opener, the main window and the dictation's cancel. The app (or a test,
// or tools/invoke) fills one and gives it with the command parts; an unset hook means the part
// behind it is not there.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/events.hpp"
#include "settings/app_settings.hpp"

namespace bf::commands {

struct AppHandle {
  std::shared_ptr<EventSink> events;  // to every window; null drops them
  // The application data folder (the portable one in portable mode).
  std::function<Result<std::filesystem::path>()> app_data_dir;
  // The shell's own log folder (used outside portable mode).
  std::function<Result<std::filesystem::path>()> shell_log_dir;
  // The portable data folder once start-up has settled it; never starts the detection.
  std::function<std::optional<std::filesystem::path>()> portable_data_dir;
  // Opens a folder, file or address with the system's default handler.
  std::function<Result<void>(const std::string& target)> open;
  // The desktop's file chooser for one file to open; none when the user cancels.
  std::function<Result<std::optional<std::filesystem::path>>(const std::string& title)> pick_file;
  // The chooser for where to save a file (the name offered first) and for a folder.
  std::function<Result<std::optional<std::filesystem::path>>(const std::string& title, const std::string& suggested_name)>
      pick_save_file;
  std::function<Result<std::optional<std::filesystem::path>>(const std::string& title)> pick_folder;
  // The resource folder (sounds, models shipped with the app).
  std::filesystem::path resource_dir;
  // True when update checks are locked off (BF_DISABLE_UPDATER).
  std::function<bool()> update_checks_locked;
  std::function<void()> show_main_window;
  std::function<void()> cancel_current_operation;
  // What start-up repaired (damaged files kept aside), each text given once.
  std::function<std::vector<std::string>()> take_recovery_notices;
  // Effects of the setting commands on the windows, the tray and the desktop. Each returns at
  // once (window work is queued for the main thread); an unset hook is a part that is not there.
  std::function<void()> request_tray_sync;
  std::function<void(bool visible)> set_tray_visibility;
  std::function<void()> update_overlay_position;
  std::function<Result<void>(settings::Theme)> apply_window_theme;  // to the window "main"
  std::function<void(bool enabled)> apply_autostart;                // the login item
  // The media control's listen to the system output: started and left running, or run once
  // to its verdict (true sound, false silence, nothing when no verdict came).
  std::function<void()> request_media_listen;
  std::function<std::optional<bool>()> test_media_listen;
  // Where the battery report comes from ("/sys/class/power_supply").
  std::filesystem::path power_supply_dir = "/sys/class/power_supply";

  void emit(std::string_view name, const nlohmann::ordered_json& payload) const {
    if (events) events->emit(name, payload);
  }
};

// The opener of this desktop: `xdg-open` with the target as its one argument, no shell.
Result<void> open_with_desktop(const std::string& target);

}  // namespace bf::commands
