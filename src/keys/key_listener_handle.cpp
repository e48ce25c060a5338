#include "keys/key_listener_handle.hpp"

namespace bf::keys {

KeyListenerHandle::KeyListenerHandle(Receiver<KeyEvent> events, std::shared_ptr<ListenerShared> shared,
                                     std::optional<std::thread> thread, std::shared_ptr<void> extra,
                                     std::function<void()> stop)
    : events_(std::move(events)),
      shared_(std::move(shared)),
      thread_(std::move(thread)),
      extra_(std::move(extra)),
      stop_(std::move(stop)) {}

KeyListenerHandle& KeyListenerHandle::operator=(KeyListenerHandle&& o) noexcept {
  if (this != &o) {
    release();
    events_ = std::move(o.events_);
    shared_ = std::move(o.shared_);
    thread_ = std::move(o.thread_);
    extra_ = std::move(o.extra_);
    stop_ = std::move(o.stop_);
  }
  return *this;
}

void KeyListenerHandle::release() {
  if (shared_) shared_->running.store(false, std::memory_order_release);
  if (stop_) stop_();
  if (thread_) {
    if (thread_->joinable()) thread_->join();
    thread_.reset();
  }
  // The thread is gone: now its channel and shared parts can go, the stop action last.
  events_.reset();
  shared_.reset();
  extra_.reset();
  stop_ = nullptr;
}

}  // namespace bf::keys
