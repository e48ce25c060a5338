// The windowed run on a shell: the setup hook with its main window, the core initialisation
// in its fixed order, the window and run events, showing the main window, the tray's model
// switch, the login item and the edition record.
#pragma once

#include <chrono>

#include "app/core/core_state.hpp"

namespace bf::app {

inline constexpr std::string_view kMainLabel = "main";

platform::shell::WindowSpec main_window_spec(const std::optional<fs::path>& portable_dir);

// The windowed branch of the setup hook: main window, theme, log switches, core, first show.
// An error ends the start ("Failed to setup app: {}").
Result<void> setup_app(CoreState& state);

// Log records go to the pages' "log" event while debug mode is on.
void forward_log_to_pages(std::shared_ptr<platform::shell::Shell> shell);

// Creates the managers, stores, tray and windows in order. Fatal steps return their error
// ("Failed to initialize model manager: ..."); optional steps log and go on.
Result<void> initialize_core(CoreState& state);

// The coordinator thread (it takes inputs before the core exists); then, once the core has
// made every part the dictation reaches, the dictation's managers and collaborators. A
// collaborator the core lacks ends the start with its name.
void start_dictation_coordinator(CoreState& state);
Result<void> wire_dictation(CoreState& state);
// The shortcuts (their events go to the action map), their registrar and their connection to
// the secure-input fallback. Once per core, after the tray.
void make_shortcuts(CoreState& state);

// A toggle of the tray, a signal or a second launch, sent to the coordinator: a press in
// toggle mode, never debounced. Safe from any thread once start-up has made the dictation.
using CoordinatorInput = std::function<void(std::string_view binding, std::string_view shortcut)>;
CoordinatorInput coordinator_input(const CoreState& state);
// Cancels the dictation (or whatever operation runs).
std::function<void()> cancel_current_operation(const CoreState& state);

// Close requests hide a window; a theme change re-syncs the tray.
void on_main_window_event(CoreState& state, const platform::shell::WindowEvent& event);

// A move of the player or the pill (physical pixels).
void on_aux_window_moved(CoreState& state, std::string_view label, ui::PointI physical);

// A meeting running at exit, stopped by `stop` on a thread of its own: waited for until the
// deadline on `clock`, and what came of it logged.
void stop_meeting_on_exit(Clock& clock, std::function<MeetingStopOutcome()> stop);

// Exit: a running meeting gets 4 s to stop, the dictation's threads as long to end, the
// translator stops, the model unloads.
// Reopen: the tray comes back if the main window was hidden, and the window is shown.
inline constexpr std::chrono::seconds kExitMeetingDeadline{4};
inline constexpr std::chrono::seconds kExitDictationDeadline{4};
void on_run_event(CoreState& state, const platform::shell::RunEvent& event);

// Any thread.
// The texts telling the person what start-up (or a later read of the settings) repaired:
// the databases kept aside and recovered, a settings file moved aside. Each once.
std::vector<std::string> take_recovery_notices(CoreState& state);

void show_main_window(CoreState& state);
void switch_model_from_tray(CoreState& state, const std::string& model_id);

// Makes the login item agree with the setting; logs its outcome and gives back why it could not.
inline constexpr std::string_view kAutostartTarget = "brook_fen_lib::autostart";
Result<void> apply_autostart_setting(platform::shell::LoginItem* item, bool enabled);

// The build's edition record, fixed when the program is built.
nlohmann::ordered_json edition_info();

// The tray menu's actions wired to the state.
std::shared_ptr<ui::TrayActions> tray_actions(CoreState& state);

}  // namespace bf::app
