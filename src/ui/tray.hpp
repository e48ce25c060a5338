// The tray icon: its state (idle, recording, transcribing), its localised menu and the
// coalescing sync that brings both up to date on the main thread. Every request computes a
// complete TrayModel on the calling thread; the newest request wins, at most one apply is
// queued, and the apply touches the icon and the menu only when they changed.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread.hpp"
#include "platform/shell/shell.hpp"
#include "settings/store.hpp"
#include "base/version.hpp"

namespace bf::ui {

inline constexpr std::string_view kTrayLogTarget = "brook_fen_lib::tray";
inline constexpr std::string_view kProductName = "Brook Fen";
using bf::kAppVersion;
// "Brook Fen v1.9.2": the menu's version line and the icon's tooltip.
std::string version_line();

enum class TrayIconState : std::uint8_t { idle = 0, recording = 1, transcribing = 2 };

struct TrayModelEntry {
  std::string id;
  std::string name;
  bool operator==(const TrayModelEntry&) const = default;
};

struct TrayMenuModel {
  std::string selected_model;
  std::vector<TrayModelEntry> models;
  std::string ui_language;
  bool busy = false;
  bool recording = false;
  bool secure_input_warning = false;
  bool model_loaded = false;
  bool update_checks_enabled = true;
  bool update_checks_locked = false;
  bool operator==(const TrayMenuModel&) const = default;
};

struct TrayModel {
  TrayMenuModel menu;
  std::string icon;  // resource path, one of the eight tray icons
};

// A model the registry knows, as the tray needs it.
struct TrayModelSource {
  std::string id;
  std::string name;
  bool is_downloaded = false;
};

// What the tray reads of the rest of the application, one interface per part.
class TrayModelCatalog {
 public:
  virtual ~TrayModelCatalog() = default;
  virtual std::vector<TrayModelSource> available_models() = 0;
};
class TrayEngineState {
 public:
  virtual ~TrayEngineState() = default;
  virtual bool is_model_loaded() = 0;
};
// The secure-input monitor: another program holding the keyboard degrades the shortcuts.
class TraySecureInput {
 public:
  virtual ~TraySecureInput() = default;
  virtual bool secure_input_warning() = 0;
};
class TrayUpdateLock {
 public:
  virtual ~TrayUpdateLock() = default;
  virtual bool update_checks_locked() = 0;
};

// An absent part reads as: no models listed, none loaded, no warning, checks not locked.
struct TrayServices {
  std::shared_ptr<TrayModelCatalog> models;
  std::shared_ptr<TrayEngineState> engine;
  std::shared_ptr<TraySecureInput> secure_input;
  std::shared_ptr<TrayUpdateLock> updates;
};

// Label texts of one interface language.
struct TrayStrings {
  std::string cancel, check_updates, copy_last_transcript, language_pack, quit, secure_input_warning, settings,
      start_dictation, stop_dictation, unload_model;
};

// "system" or empty: the desktop's locale with '_' as '-', "en" when it reports none.
std::string resolve_ui_language(std::string_view app_language, const std::optional<std::string>& system_locale);
bool is_supported_ui_language(std::string_view code);
TrayStrings tray_strings(const std::optional<std::string>& code);
// The menu and the tooltip for a model.
std::pair<std::vector<platform::shell::MenuItem>, std::string> build_tray_menu(const TrayMenuModel& model);

// The icon for a state; `light` when the main window shows the light theme.
std::string_view tray_icon_path(TrayIconState state, bool warning, bool light);

class TraySync {
 public:
  TraySync(std::shared_ptr<platform::shell::Shell> shell, std::shared_ptr<const settings::SettingsStore> store,
           std::filesystem::path resource_dir, TrayServices services);

  // Creates the tray icon with the idle image and the tooltip; fatal errors are returned.
  Result<void> create_icon(std::function<void(std::string_view item_id)> menu_handler);
  bool icon_exists() const;

  void request_sync();
  void sync_from_event(TrayIconState state);
  void set_visibility(bool visible);
  // Hides and shows the icon again, unless there is no tray to bring back.
  void recreate(bool no_tray_on_command_line);
  // The exit: the event loop has ended and the icon goes with the process, so later
  // requests (the model's unload asks for one) are dropped instead of dispatched.
  void stop_following();

  TrayModel compute_model(TrayIconState state) const;
  // What it was made with: for a check of the app's wiring.
  const TrayServices& services() const { return services_; }
  // Main thread.
  void apply();

  TrayIconState icon_state() const;
  std::uint64_t request_count() const;
  std::optional<std::string> applied_icon() const;

 private:
  struct State {
    std::optional<TrayModel> pending;
    std::optional<TrayMenuModel> applied_menu;
    std::map<std::string, platform::shell::RgbaImage> icon_cache;
    std::optional<std::string> applied_icon;
    std::uint64_t request_counter = 0;
    std::uint64_t latest_request = 0;
    bool apply_pending = false;
    TrayIconState icon_state = TrayIconState::idle;
  };
  void request(std::optional<TrayIconState> new_state);
  void dispatch();
  Result<platform::shell::RgbaImage> load_icon(std::string_view path) const;

  std::shared_ptr<platform::shell::Shell> shell_;
  std::shared_ptr<const settings::SettingsStore> store_;
  std::filesystem::path resource_dir_;
  TrayServices services_;
  mutable std::mutex mu_;
  State state_;
  bool icon_created_ = false;
  bool stopped_ = false;
};

// What the tray's menu items reach. Every part is there in the app but the coordinator,
// which a core without a dictation lacks; the handler says so when it is asked for.
class TrayActions {
 public:
  virtual ~TrayActions() = default;
  // The coordinator's input: binding "transcribe", shortcut "tray", pressed, toggle mode.
  // False when no coordinator runs.
  virtual bool toggle_dictation() = 0;
  virtual void cancel_current_operation() = 0;
  virtual void show_main_window() = 0;
  // The newest history entry with text: (transcription_text, post_processed_text), or an
  // error text; none when there is no entry.
  virtual Result<std::optional<std::pair<std::string, std::optional<std::string>>>> latest_entry() = 0;
  virtual bool is_model_loaded() = 0;
  virtual void unload_model() = 0;
  // Blocking (it may load a model): the handler runs it on a thread of `tasks()`.
  virtual void switch_model(const std::string& model_id) = 0;
  // The owner's short-lived threads; they end before the owner's parts go.
  virtual TaskGroup& tasks() = 0;
  virtual bool is_recording() = 0;
  virtual bool update_checks_locked() = 0;
  virtual void exit(int status) = 0;
};

// The tray menu handler (main thread). A model switch's thread keeps `actions` alive.
void handle_tray_menu_event(platform::shell::Shell& shell, const settings::SettingsStore& store,
                            const std::shared_ptr<TrayActions>& actions, std::string_view item_id);

}  // namespace bf::ui
