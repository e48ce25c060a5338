// What each tray menu item does.
#include <thread>

#include "base/log.hpp"
#include "ui/tray.hpp"

namespace bf::ui {

namespace {
constexpr std::string_view kAppTarget = "brook_fen_lib";
constexpr std::string_view kSignalTarget = "brook_fen_lib::signal_handle";
constexpr std::string_view kModelPrefix = "model_select:";

void copy_last_transcript(platform::shell::Shell& sh, TrayActions& a) {
  auto entry = a.latest_entry();
  if (!entry) {
    log::error(kTrayLogTarget, "Failed to fetch last completed transcription entry: {}", entry.error().full());
    return;
  }
  if (!*entry) {
    log::warn(kTrayLogTarget, "No completed transcription history entries available for tray copy.");
    return;
  }
  const auto& [raw, processed] = **entry;
  auto blank = [](const std::string& s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos; };
  // A blank clean-up result falls back to the words as heard, as the fix box's last
  // transcript does.
  const std::string& text = processed && !blank(*processed) ? *processed : raw;
  if (blank(text)) {
    log::warn(kTrayLogTarget, "Last completed transcription is empty; skipping tray copy.");
    return;
  }
  if (auto r = sh.write_clipboard_text(text); !r) {
    log::error(kTrayLogTarget, "Failed to copy last transcript to clipboard: {}", r.error().full());
    return;
  }
  log::info(kTrayLogTarget, "Copied last transcript to clipboard via tray.");
}

}  // namespace

void handle_tray_menu_event(platform::shell::Shell& sh, const settings::SettingsStore& store,
                            const std::shared_ptr<TrayActions>& actions, std::string_view id) {
  auto& a = *actions;
  if (id == "toggle_dictation") {
    if (!a.toggle_dictation()) log::warn(kSignalTarget, "TranscriptionCoordinator not initialized");
  } else if (id == "cancel") {
    a.cancel_current_operation();
  } else if (id == "copy_last_transcript") {
    copy_last_transcript(sh, a);
  } else if (id == "settings" || id == "secure_input_warning") {
    a.show_main_window();
  } else if (id == "check_updates") {
    if (!store.settings_from_store().update_checks_enabled || a.update_checks_locked()) return;
    a.show_main_window();
    sh.emit("check-for-updates", nullptr);
  } else if (id == "unload_model") {
    if (a.is_model_loaded()) {
      a.unload_model();
      log::info(kAppTarget, "Model unloaded via tray.");
    } else {
      log::warn(kAppTarget, "No model is currently loaded.");
    }
  } else if (id.starts_with(kModelPrefix)) {
    std::string model(id.substr(kModelPrefix.size()));
    if (model == store.settings_from_store().selected_model) return;
    if (!a.tasks().spawn("bf-tray-switch", [actions, model](std::stop_token) { actions->switch_model(model); }))
      log::error(kAppTarget, "Failed to switch model via tray: cannot start its thread");
  } else if (id == "quit") {
    if (a.is_recording()) a.cancel_current_operation();
    a.exit(0);
  }
}

}  // namespace bf::ui
