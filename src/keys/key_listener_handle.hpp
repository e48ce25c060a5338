// What a started native key listener gives its owner, and what releasing it does: the
// running flag goes down, the stop action ends the listener's event loop, and the
// listener's thread is joined before anything it may still touch is dropped.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/channel.hpp"

namespace bf::keys {

// One event the listener reports to its owner.
struct KeyEvent {
  std::string key;  // the key or button, in shortcut text ("option_right", "mouse4")
  bool pressed = false;
};

// The part the listener's thread shares with the handle.
struct ListenerShared {
  std::atomic<bool> running{true};
};

class KeyListenerHandle {
 public:
  KeyListenerHandle(Receiver<KeyEvent> events, std::shared_ptr<ListenerShared> shared,
                    std::optional<std::thread> thread = std::nullopt, std::shared_ptr<void> extra = nullptr,
                    std::function<void()> stop = nullptr);
  KeyListenerHandle(KeyListenerHandle&&) noexcept = default;
  KeyListenerHandle& operator=(KeyListenerHandle&& o) noexcept;
  KeyListenerHandle(const KeyListenerHandle&) = delete;
  KeyListenerHandle& operator=(const KeyListenerHandle&) = delete;
  ~KeyListenerHandle() { release(); }

  Receiver<KeyEvent>& events() { return events_; }
  const std::shared_ptr<ListenerShared>& shared() const { return shared_; }

  // Stops the event loop and joins the thread; a released handle does nothing more.
  void release();

 private:
  Receiver<KeyEvent> events_;
  std::shared_ptr<ListenerShared> shared_;
  std::optional<std::thread> thread_;
  std::shared_ptr<void> extra_;
  std::function<void()> stop_;
};

}  // namespace bf::keys
