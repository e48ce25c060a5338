// The shortcut subsystem: which bindings are registered, with which of the two keyboard
// implementations, and what their presses and releases become.
//
//  - global shortcuts: the desktop's system-wide shortcut facility (X11 key grabs, the
//    GlobalShortcuts portal), ordinary combinations only;
//  - native keys: the program's own key listener (keys/listener.hpp) on its manager thread,
//    which also offers a modifier alone, one side of a modifier, Fn and mouse buttons.
//
// Every operation reads the settings afresh; the settings are the only record of what should
// be registered. Presses and releases go to the one event handler (the action map).
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/events.hpp"
#include "types/records.hpp"
#include "keys/listener.hpp"
#include "platform/input/input_source.hpp"
#include "platform/input/shortcut_backend.hpp"
#include "settings/app_settings.hpp"
#include "settings/store.hpp"
#include "shortcut/shortcut_events.hpp"

namespace bf::shortcut {

inline constexpr std::string_view kTarget = "brook_fen_lib::shortcut";
inline constexpr std::string_view kGlobalTarget = "brook_fen_lib::shortcut::global_shortcuts";
inline constexpr std::string_view kNativeTarget = "brook_fen_lib::shortcut::native_keys";
inline constexpr std::string_view kSecureTarget = "brook_fen_lib::secure_input::imp";

using Status = std::expected<void, std::string>;
using settings::KeyboardImplementation;
using settings::ShortcutBinding;

// The secure-input monitor's side of the shortcuts (built elsewhere).
class SecureInputHooks {
 public:
  virtual ~SecureInputHooks() = default;
  virtual void reconcile() = 0;                          // reconcile_secure_input_fallback
  virtual void set_cancel_registered(bool on) = 0;       // the recording-time keys are (not) registered
  virtual bool sustained() = 0;
  virtual bool secure_input_enabled() = 0;               // live check
  virtual bool mark_recorder_blocked() = 0;              // sets the flag; true when it was not yet set
  virtual void announce() = 0;                           // tray refresh and "secure-input-changed"
  virtual std::optional<std::pair<std::int32_t, std::string>> find_holder() = 0;
};

// The speech packs, preloaded again after a settings change.
class PackPreloader {
 public:
  virtual ~PackPreloader() = default;
  virtual void preload_packs_after_settings_change(std::string_view trigger) = 0;
};

struct ShortcutsDeps {
  std::shared_ptr<settings::SettingsStore> store;
  std::shared_ptr<EventSink> events;  // to every window
  // The system-wide facility; null when this desktop offers none (`backend_missing` says why).
  std::shared_ptr<platform::input::ShortcutBackend> backend;
  std::string backend_missing = "no system-wide shortcut facility on this desktop";
  // The native key listener's event source.
  platform::input::InputSourceFactory input;
  std::shared_ptr<Clock> clock = Clock::system();
  std::string app_name = "Brook Fen";
  // Absent where no secure-input monitor runs: secure input then counts as off.
  std::shared_ptr<SecureInputHooks> secure_input;
  // Starts the speech-pack preload after a settings change ("setting"); absent: no preload.
  std::shared_ptr<PackPreloader> packs;
};

class Shortcuts {
 public:
  explicit Shortcuts(ShortcutsDeps deps);
  ~Shortcuts();
  Shortcuts(const Shortcuts&) = delete;
  Shortcuts& operator=(const Shortcuts&) = delete;

  void set_event_handler(ShortcutEventHandler handler);
  // What it was made with: for a check of the app's wiring.
  const ShortcutsDeps& deps() const;
  // Waits until the background registrations asked for so far have run (tests, shutdown).
  void wait_idle();
  // Set once initialize_shortcuts has registered the bindings; never cleared.
  bool initialized() const;

  struct Inner;
  Inner& inner() { return *inner_; }

 private:
  std::shared_ptr<Inner> inner_;
};

// ---- Global-shortcut implementation ----
Status validate_global_shortcut(std::string_view text);
Status register_global_shortcut(Shortcuts& s, ShortcutBinding binding);
Status unregister_global_shortcut(Shortcuts& s, ShortcutBinding binding);

// ---- Native-keys implementation ----
Status register_native_shortcut(Shortcuts& s, ShortcutBinding binding);
Status unregister_native_shortcut(Shortcuts& s, ShortcutBinding binding);
bool native_keys_started(Shortcuts& s);
// Returns once every key event the listener's source delivered before the call has been
// handed to the event handler (tests).
Status native_keys_flush(Shortcuts& s);
// Stops the manager thread and its listener (application exit).
void release_native_keys(Shortcuts& s);

// ---- Bindings ----
bool should_register_binding(std::string_view id, const settings::AppSettings& settings);
// The registered binding other than `id` that holds the combination `text`, if any.
std::optional<std::string> holder_of(std::string_view id, std::string_view text, const settings::AppSettings& settings,
                                     KeyboardImplementation impl);
// The implementation in force: the stored one, unless a passing failure of native keys
// switched this run to global shortcuts without storing it.
KeyboardImplementation active_implementation(Shortcuts& s, const settings::AppSettings& settings);
void init_global_shortcuts(Shortcuts& s);
// Starts native keys and registers the bindings; the error says why the listener could not
// start (its code "permanent" when retrying cannot help: no access to input, no source here).
std::expected<void, Error> init_native_shortcuts(Shortcuts& s);
void suspend_all_shortcuts(Shortcuts& s);
void resume_all_shortcuts(Shortcuts& s);
settings::BindingMap get_bindings(Shortcuts& s);
std::expected<commands::types::BindingResponse, std::string> change_binding(Shortcuts& s, std::string_view id,
                                                                           std::string_view text);
std::expected<commands::types::BindingResponse, std::string> reset_binding(Shortcuts& s, std::string_view id);
Status validate_shortcut_for_implementation(std::string_view text, KeyboardImplementation impl);
// The bare-typing-key rule: false when the text alone would type text.
bool passes_typing_key_rule(std::string_view text);
Status register_binding(Shortcuts& s, const ShortcutBinding& b);    // through the active implementation
Status unregister_binding(Shortcuts& s, const ShortcutBinding& b);

// ---- Recording-only keys (cancel, finish-and-send) ----
// Start side of a dictation (after the recorder started) and its stop side; both return at
// once and leave the work to the background worker.
void register_cancel_shortcut(Shortcuts& s);
void unregister_cancel_shortcut(Shortcuts& s);
std::vector<std::string> finish_and_send_aliases(std::string_view submit_text, const settings::AppSettings& settings);

// ---- Implementation switch, shortcut recording, diagnostic, start-up ----
std::expected<commands::types::ImplementationChangeResult, std::string> change_keyboard_implementation_setting(
    Shortcuts& s, const std::string& implementation);
std::string get_keyboard_implementation(Shortcuts& s);
Status start_native_keys_recording(Shortcuts& s, const std::string& binding_id);
Status stop_native_keys_recording(Shortcuts& s);
// The payload of "native-keys-event" for one raw listener event.
nlohmann::ordered_json native_keys_event_payload(const keys::RawKeyEvent& e);
std::expected<commands::types::KeyboardDiagnosticReport, std::string> run_keyboard_diagnostic(
    Shortcuts& s, std::optional<std::uint32_t> duration_secs);
// Registers the bindings with the configured implementation once per process.
void initialize_shortcuts(Shortcuts& s);

}  // namespace bf::shortcut
