// The secure-input monitor and its fallback. Once a second the monitor asks the platform
// probe whether another program holds the keyboard (on X11: another client's keyboard grab),
// finds the holder when a period begins, and once the state has lasted 3 seconds counts it as
// stuck: then, while the native-keys implementation is active, it registers shadow copies of
// the keyed bindings through the global-shortcut implementation. Bindings made only of
// modifiers or of a mouse button are immune and need none. The state goes to the pages as
// SecureInputStatus ("secure-input-changed", get_secure_input_status) and to the tray.
//
// The shortcut code is reached only through SecureInputPorts, which the app hands over once
// the shortcut subsystem is made: this library knows nothing of the keyboard implementations.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/events.hpp"
#include "types/records.hpp"
#include "platform/secure_input/probe.hpp"
#include "settings/store.hpp"

namespace bf::shortcut {

inline constexpr std::string_view kSecureInputTarget = "brook_fen_lib::secure_input::imp";
inline constexpr std::string_view kSecureInputChanged = "secure-input-changed";
// The state must last this long, without a break, to count as stuck.
inline constexpr std::chrono::seconds kSustainedAfter{3};

// The key listener's modifier bits, one per side.
namespace mods {
inline constexpr std::uint32_t command_left = 0x1, shift_left = 0x2, control_left = 0x4, option_left = 0x8,
                               fn = 0x10, command_right = 0x20, shift_right = 0x40, control_right = 0x80,
                               option_right = 0x100;
}

// A shortcut text as the key listener's parser reads it.
struct ParsedHotkey {
  std::uint32_t modifiers = 0;
  std::optional<std::string> key;  // the main key's display name; none for modifier-only
};

// What the fallback needs of the shortcut subsystem and the tray. Until they are handed over
// no binding is shadowed (not initialised, registration refused) and the tray is not redrawn.
class SecureInputPorts {
 public:
  virtual ~SecureInputPorts() = default;
  virtual std::optional<ParsedHotkey> parse_hotkey(std::string_view text) = 0;
  // The canonical text of {modifiers, key}; both sides of a modifier print as its plain name.
  virtual std::string canonical_text(std::uint32_t modifiers, const std::string& key) = 0;
  virtual bool should_register_binding(std::string_view id, const settings::AppSettings& settings) = 0;
  virtual Result<void> register_global_shortcut(const settings::ShortcutBinding& binding) = 0;
  virtual Result<void> unregister_global_shortcut(const settings::ShortcutBinding& binding) = 0;
  // The command initialize_shortcuts has succeeded in this process.
  virtual bool shortcuts_initialized() = 0;
  virtual void request_tray_sync() = 0;
};

// Registration through the keyboard implementation in use; implemented over the shortcut
// subsystem and kept as managed state (the setting commands that switch a binding on or off
// use it).
class BindingRegistrar {
 public:
  virtual ~BindingRegistrar() = default;
  virtual Result<void> register_binding(const settings::ShortcutBinding& binding) = 0;
  virtual Result<void> unregister_binding(const settings::ShortcutBinding& binding) = 0;
  virtual void suspend_all() = 0;
  virtual void resume_all() = 0;
};

// True when a key's display name, lower-cased, begins with "mouse".
bool is_mouse_key(std::string_view key);

struct Culprit {
  std::int32_t pid = 0;
  std::string name;
};

// One per process, created before the monitor starts and shared by every caller.
class SecureInputState {
 public:
  SecureInputState(std::shared_ptr<platform::secure_input::SecureInputProbe> probe,
                   std::shared_ptr<const settings::SettingsStore> store, std::shared_ptr<EventSink> events,
                   std::shared_ptr<Clock> clock = Clock::system());
  ~SecureInputState();
  SecureInputState(const SecureInputState&) = delete;
  SecureInputState& operator=(const SecureInputState&) = delete;

  // The ports in use; null until the app hands them over.
  std::shared_ptr<SecureInputPorts> ports() const;
  void set_ports(std::shared_ptr<SecureInputPorts> ports);

  // The report; `enabled` is a live probe (unknown counts as off).
  commands::types::SecureInputStatus status() const;
  // Emits the report as "secure-input-changed".
  void emit_changed() const;
  // Brings the shadow registrations in line with the state and the settings, then refreshes
  // the tray and emits the report. Blocking; runs one at a time.
  void reconcile_fallback();

  // One pass of the monitor (everything but its one-second sleep).
  void poll();
  // Starts the monitor thread unless it was started before; true when this call started it.
  bool start_monitor();
  // Ends the monitor thread and waits for it (also done by the destructor).
  void stop_monitor();

  // A live probe: true only when the platform says another program holds the keyboard.
  bool live_enabled() const;
  bool enabled_flag() const { return enabled_.load(); }
  bool sustained() const { return sustained_.load(); }
  // A shortcut recording was refused; the previous value of the flag.
  bool set_recorder_blocked() { return recorder_blocked_.exchange(true); }
  bool recorder_blocked() const { return recorder_blocked_.load(); }
  // The recording-time bindings (cancel, transcribe_submit) are registered.
  void set_cancel_registered(bool on) { cancel_registered_.store(on); }
  bool cancel_registered() const { return cancel_registered_.load(); }
  std::optional<Culprit> culprit() const;
  // The holder as the probe finds it now (the culprit is only who held it when the period
  // began). May block briefly.
  std::optional<Culprit> find_holder() const;
  // The tray's warning: a refused recording, or a stuck state that some binding feels.
  bool tray_warning() const;
  std::vector<settings::ShortcutBinding> shadows() const;

 private:
  struct Lists {
    std::vector<std::pair<std::string, settings::ShortcutBinding>> shadows;  // (id, shadow)
    std::vector<bool> shadow_degraded;
    std::vector<std::string> covered, degraded, uncovered;
  };
  void refresh_and_emit() const;

  std::shared_ptr<platform::secure_input::SecureInputProbe> probe_;
  std::shared_ptr<const settings::SettingsStore> store_;
  std::shared_ptr<EventSink> events_;
  std::shared_ptr<Clock> clock_;

  mutable std::mutex ports_mu_;
  std::shared_ptr<SecureInputPorts> ports_;

  mutable std::mutex first_seen_mu_;
  std::optional<Clock::time_point> first_seen_;
  mutable std::mutex culprit_mu_;
  std::optional<Culprit> culprit_;
  mutable std::mutex lists_mu_;
  Lists lists_;
  std::mutex reconcile_lock_;

  std::atomic<bool> enabled_{false};
  std::atomic<bool> sustained_{false};
  std::atomic<bool> recorder_blocked_{false};
  std::atomic<bool> cancel_registered_{false};
  std::atomic<bool> monitor_started_{false};

  std::mutex monitor_mu_;
  std::condition_variable monitor_cv_;
  bool stopping_ = false;
  std::thread monitor_;
};

}  // namespace bf::shortcut
