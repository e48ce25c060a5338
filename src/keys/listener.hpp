// The running half of the native key listener. A HotkeyManager takes an event source
// (platform/input), tracks the left and right modifier keys, turns every relevant key,
// modifier and mouse-button change into a RawKeyEvent, and answers for each event whether it
// belongs to a registered shortcut and so is kept from other applications (the swallow set).
// A HotkeyDispatcher owns a manager on a thread of its own and turns the raw events into
// Pressed and Released events of registered hotkeys.
//
// Two rules keep other applications whole: a key or modifier release is withheld exactly
// when its press was, so nobody sees half a key stroke; and a hotkey unregistered while held
// yields its Released event, so a held push-to-talk shortcut always ends.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/thread_annotations.hpp"
#include "keys/hotkey.hpp"
#include "platform/input/input_source.hpp"

namespace bf::keys {

struct RawKeyEvent {
  std::uint32_t kind = 0;     // 0 a key or mouse button, 1 a modifier key
  std::uint32_t changed = 0;  // kind 1: the side flag of the modifier that changed
  Modifiers modifiers;        // held after this event
  bool pressed = false;
  std::optional<Key> key;     // absent for kind 1
  Clock::time_point time{};   // the source's time stamp
};

enum class HotkeyState : std::uint8_t { Pressed, Released };
struct HotkeyEvent {
  HotkeyId id = 0;
  HotkeyState state = HotkeyState::Pressed;
  Clock::time_point time{};
};

// The registered hotkeys whose events are kept from other applications.
class SwallowSet {
 public:
  // `notify` false: the caller holds a lock of its own and calls notify_changed() once it
  // is released (the callback reaches the input source).
  void insert(const Hotkey& h, bool notify = true);
  void erase(const Hotkey& h, bool notify = true);
  void notify_changed();
  // Does a registered hotkey match this event (no key: a modifier press)?
  bool any_matches(Modifiers held, std::optional<Key> key) const;
  std::vector<Hotkey> snapshot() const;
  // Called after every change, with the set as it is then.
  void on_change(std::function<void(const std::vector<Hotkey>&)> f);

 private:
  // Orders the callbacks, so the last one called carries the newest set.
  Mutex notify_mu_;
  mutable Mutex mu_ BF_ACQUIRED_AFTER(notify_mu_);
  std::unordered_set<Hotkey> set_ BF_GUARDED_BY(mu_);
  std::function<void(const std::vector<Hotkey>&)> on_change_ BF_GUARDED_BY(mu_);
};

// The combinations a source can withhold by itself: keys with modifiers of either side or
// none, no Fn, no mouse button.
std::vector<platform::input::Chord> chords_of(const std::vector<Hotkey>& hotkeys);

class HotkeyManager {
 public:
  // Starts a source from `factory`; `swallow` may be null (recording, diagnostic).
  static std::expected<std::unique_ptr<HotkeyManager>, KeyListenerError> create(
      const platform::input::InputSourceFactory& factory, std::shared_ptr<SwallowSet> swallow = nullptr);
  ~HotkeyManager();
  HotkeyManager(const HotkeyManager&) = delete;
  HotkeyManager& operator=(const HotkeyManager&) = delete;

  Receiver<RawKeyEvent>& raw_events() { return raw_; }
  // How many raw events the tap has sent so far.
  std::uint64_t raw_sent() const;
  const std::shared_ptr<SwallowSet>& swallow() const { return swallow_; }
  std::string_view source_name() const;

  struct Tap;  // the state the source's thread shares with the manager

 private:
  HotkeyManager() = default;
  std::unique_ptr<platform::input::InputSource> source_;
  std::shared_ptr<Tap> tap_;
  std::shared_ptr<SwallowSet> swallow_;
  Receiver<RawKeyEvent> raw_;
};

class HotkeyDispatcher {
 public:
  // Moves the manager into the dispatcher thread.
  explicit HotkeyDispatcher(std::unique_ptr<HotkeyManager> manager, std::shared_ptr<Clock> clock = Clock::system());
  ~HotkeyDispatcher();
  HotkeyDispatcher(const HotkeyDispatcher&) = delete;
  HotkeyDispatcher& operator=(const HotkeyDispatcher&) = delete;

  std::expected<HotkeyId, KeyListenerError> register_hotkey(std::string_view text);
  std::expected<void, KeyListenerError> unregister_hotkey(HotkeyId id);
  Receiver<HotkeyEvent>& events() { return events_; }
  // Waits until every raw event sent before the call has been dispatched (tests); false when
  // the dispatcher ended first.
  bool wait_dispatched();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<Clock> clock_;
  Receiver<HotkeyEvent> events_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::thread thread_;
};

}  // namespace bf::keys
