// The shared state behind a Shortcuts handle: the event handler, the system-wide facility's
// table, the native-keys manager, the recording-only keys' generations and the background
// worker. Private to the shortcut library.
#pragma once

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "keys/hotkey.hpp"
#include "keys/listener.hpp"
#include "shortcut/shortcuts.hpp"

namespace bf::shortcut {

// The system-wide shortcut facility: shortcut texts to combinations, one handler per
// registered combination, and a release for a combination that goes while held.
class GlobalFacility {
 public:
  using Handler = std::function<void(const keys::Hotkey& fired, bool pressed, Clock::time_point time)>;
  // Shortcuts the desktop let go of by itself, no longer registered here, with its reason.
  using LostHandler = std::function<void(const std::vector<keys::Hotkey>& lost, const std::string& reason)>;
  GlobalFacility(std::shared_ptr<platform::input::ShortcutBackend> backend, std::string missing);
  ~GlobalFacility();

  // The facility's grammar: the key listener's, with a main key, both sides of each
  // modifier, no Fn and no mouse button.
  static std::expected<keys::Hotkey, std::string> parse(std::string_view text);
  static std::string text_of(const keys::Hotkey& h) { return h.to_canonical_string(); }
  bool is_registered(const keys::Hotkey& h) const;
  Status register_shortcut(const keys::Hotkey& h, Handler handler);
  Status unregister_shortcut(const keys::Hotkey& h);
  bool available() const { return backend_ != nullptr; }
  void set_lost_handler(LostHandler handler);

 private:
  struct Entry {
    Handler handler;
    bool pressed = false;
  };
  void on_backend(const platform::input::Chord& c, bool pressed, Clock::time_point time);
  void on_lost(const std::vector<platform::input::Chord>& lost, const std::string& reason);
  std::shared_ptr<platform::input::ShortcutBackend> backend_;
  std::string missing_;
  std::mutex op_mu_;  // one registration at a time, so the in-use test and the grab go together
  mutable std::mutex mu_;
  std::map<std::pair<std::uint32_t, std::uint16_t>, std::pair<keys::Hotkey, Entry>> table_;
  LostHandler lost_handler_;
};

platform::input::Chord chord_of(const keys::Hotkey& h);

struct NativeKeysCommand {
  enum class Kind : std::uint8_t { Register, Unregister, Shutdown, Flush };
  Kind kind = Kind::Shutdown;
  std::string binding_id;
  std::string hotkey_text;
  std::shared_ptr<std::promise<Status>> reply;
};

// The native-keys implementation's state: the manager thread and its command channel, and
// the fields of shortcut recording.
struct NativeKeysState {
  std::mutex sender_mu;
  std::optional<Sender<NativeKeysCommand>> command_sender;
  std::mutex thread_mu;
  std::thread manager;
  // Shortcut recording.
  std::shared_ptr<std::atomic<bool>> recording_loop_active = std::make_shared<std::atomic<bool>>(false);
  std::mutex listener_mu;
  std::unique_ptr<keys::HotkeyManager> recording_listener;
  std::mutex binding_mu;
  std::optional<std::string> recording_binding_id;
  std::atomic<bool> shortcut_recording{false};
  std::mutex loop_mu;
  std::thread recording_loop;

  // Flags down, Shutdown, join the manager, then the recording loop and listener.
  void release();
  ~NativeKeysState() { release(); }
};

// One background worker: the recording-only key tasks run on it in the order asked.
class TaskQueue {
 public:
  TaskQueue();
  ~TaskQueue();
  void post(std::function<void()> task);
  void wait_idle();

 private:
  std::mutex mu_;
  std::condition_variable cv_, idle_cv_;
  std::deque<std::function<void()>> tasks_;
  bool busy_ = false, stop_ = false;
  std::thread thread_;
};

struct Shortcuts::Inner {
  explicit Inner(ShortcutsDeps d);
  ShortcutsDeps deps;
  GlobalFacility facility;

  std::mutex handler_mu;
  ShortcutEventHandler handler;

  std::mutex native_mu;
  std::shared_ptr<NativeKeysState> native;
  std::atomic<bool> global_override{false};  // this run fell back without storing it
  std::atomic<bool> initialized{false};      // initialize_shortcuts has run

  std::atomic<std::uint64_t> finish_generation{0};
  std::atomic<std::uint64_t> cancel_generation{0};
  bool cancel_held = false;  // the worker registered the cancel key and has not removed it yet
  std::mutex aliases_mu;
  std::vector<ShortcutBinding> aliases;

  TaskQueue tasks;

  settings::AppSettings load() const { return deps.store->settings_from_store(); }
  void emit(std::string_view name, const nlohmann::ordered_json& payload) const {
    if (deps.events) deps.events->emit(name, payload);
  }
  void deliver(ShortcutEvent e);
  // The desktop let go of these global shortcuts: logged, and told to the pages.
  void shortcuts_lost(const std::vector<keys::Hotkey>& lost, const std::string& reason);
  SecureInputHooks* secure() const { return deps.secure_input.get(); }
  void reconcile() {
    if (auto* h = secure()) h->reconcile();
  }
  std::shared_ptr<NativeKeysState> native_state() {
    std::lock_guard g(native_mu);
    return native;
  }
};

// Starts the manager thread; waits for its listener to start. On success the state is
// the one managed (when none was); bindings are registered when `with_bindings`.
std::expected<void, Error> start_native_keys(Shortcuts& s, bool with_bindings);
Status native_keys_send_register(NativeKeysState& st, const ShortcutBinding& b);
Status native_keys_send_unregister(NativeKeysState& st, const std::string& id);

inline bool trim_is_empty(std::string_view s) {
  for (char c : s)
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')) return false;
  return true;
}

std::string_view implementation_log_name(KeyboardImplementation impl);

}  // namespace bf::shortcut
