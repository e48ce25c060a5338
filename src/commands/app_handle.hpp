// What the command arms reach through the application: events to every window, the data and
// log folders, the opener, the main window, the dictation's cancel and the desktop parts the
// setting commands act on. The app implements it over its real parts; tests and tools give a
// fake. The file chooser, the tray, the overlay and the media listen may be absent.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/events.hpp"
#include "settings/app_settings.hpp"

namespace bf::commands {

// The desktop's file chooser; each pick gives none when the user cancels.
class FileChooser {
 public:
  virtual ~FileChooser() = default;
  virtual Result<std::optional<std::filesystem::path>> pick_file(const std::string& title) = 0;
  // Where to save a file, the name offered first.
  virtual Result<std::optional<std::filesystem::path>> pick_save_file(const std::string& title,
                                                                      const std::string& suggested_name) = 0;
  virtual Result<std::optional<std::filesystem::path>> pick_folder(const std::string& title) = 0;
};

// The tray icon; each call returns at once (the work is queued for the main thread).
class TrayControl {
 public:
  virtual ~TrayControl() = default;
  virtual void request_tray_sync() = 0;
  virtual void set_tray_visibility(bool visible) = 0;
};

// Where the overlay window sits; moves it at once when it exists.
class OverlayPlacement {
 public:
  virtual ~OverlayPlacement() = default;
  virtual void update_overlay_position() = 0;
};

// The media control's listen to the system output: started and left running, or run once to
// its verdict (true sound, false silence, nothing when no verdict came).
class MediaListen {
 public:
  virtual ~MediaListen() = default;
  virtual void request_media_listen() = 0;
  virtual std::optional<bool> test_media_listen() = 0;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  std::shared_ptr<EventSink> events;  // to every window; null drops them
  // The resource folder (sounds, models shipped with the app).
  std::filesystem::path resource_dir;
  // Where the battery report comes from ("/sys/class/power_supply").
  std::filesystem::path power_supply_dir = "/sys/class/power_supply";

  void emit(std::string_view name, const nlohmann::ordered_json& payload) const {
    if (events) events->emit(name, payload);
  }

  // The application data folder (the portable one in portable mode).
  virtual Result<std::filesystem::path> app_data_dir() const = 0;
  // The shell's own log folder (used outside portable mode).
  virtual Result<std::filesystem::path> shell_log_dir() const = 0;
  // The portable data folder once start-up has settled it; never starts the detection.
  virtual std::optional<std::filesystem::path> portable_data_dir() const = 0;
  // Opens a folder, file or address with the system's default handler.
  virtual Result<void> open(const std::string& target) const = 0;
  // True when update checks are locked off (BF_DISABLE_UPDATER).
  virtual bool update_checks_locked() const = 0;
  virtual void show_main_window() const = 0;
  // Cancels the dictation under way; false when this process runs no dictation flow.
  virtual bool cancel_current_operation() const = 0;
  // What start-up repaired (damaged files kept aside), each text given once.
  virtual std::vector<std::string> take_recovery_notices() const = 0;
  // Effects of the setting commands on the main window and the login item; each returns at once.
  virtual Result<void> apply_window_theme(settings::Theme theme) const = 0;  // to the window "main"
  virtual Result<void> apply_autostart(bool enabled) const = 0;  // the login item; why it could not

  // The parts a desktop may lack; null when it does.
  virtual FileChooser* file_chooser() const = 0;
  virtual TrayControl* tray() const = 0;
  virtual OverlayPlacement* overlay_placement() const = 0;
  virtual MediaListen* media_listen() const = 0;
};

// The opener of this desktop: `xdg-open` with the target as its one argument, no shell.
Result<void> open_with_desktop(const std::string& target);

}  // namespace bf::commands
