// Message queues between the audio threads. A Channel is unbounded (or bounded to one
// message for the init hand-over) with any number of senders and one receiver; it closes
// when every Sender is gone, or when the Receiver is gone (sends then fail). Deadlines
// read the injected Clock.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.hpp"

namespace bf::audio {

enum class RecvStatus { ok, timeout, closed };

template <typename T>
class Channel {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> items;
    int senders = 0;
    bool receiver_alive = true;
  };

 public:
  class Receiver;
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) { attach(); }
    Sender(const Sender& o) : s_(o.s_) { attach(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender() { reset(); }
    void reset() {
      if (!s_) return;
      {
        std::lock_guard g(s_->mu);
        --s_->senders;
      }
      s_->cv.notify_all();
      s_.reset();
    }
    explicit operator bool() const { return static_cast<bool>(s_); }
    // False when the receiver is gone (or this sender is empty).
    bool send(T v) const {
      if (!s_) return false;
      {
        std::lock_guard g(s_->mu);
        if (!s_->receiver_alive) return false;
        s_->items.push_back(std::move(v));
      }
      s_->cv.notify_all();
      return true;
    }
    bool receiver_gone() const {
      if (!s_) return true;
      std::lock_guard g(s_->mu);
      return !s_->receiver_alive;
    }

   private:
    void attach() {
      if (!s_) return;
      std::lock_guard g(s_->mu);
      ++s_->senders;
    }
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        reset();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    ~Receiver() { reset(); }
    void reset() {
      if (!s_) return;
      {
        std::lock_guard g(s_->mu);
        s_->receiver_alive = false;
        s_->items.clear();
      }
      s_.reset();
    }
    explicit operator bool() const { return static_cast<bool>(s_); }
    std::optional<T> try_recv(RecvStatus* status = nullptr) {
      std::lock_guard g(s_->mu);
      return take(status);
    }
    // Waits until a message arrives, the channel closes, or `deadline` passes on `clock`.
    std::optional<T> recv_until(Clock& clock, Clock::time_point deadline,
                                RecvStatus* status = nullptr) {
      std::unique_lock lock(s_->mu);
      clock.wait_until(lock, s_->cv, deadline,
                       [&] { return !s_->items.empty() || s_->senders == 0; });
      return take(status);
    }
    // Waits without a time limit.
    std::optional<T> recv(RecvStatus* status = nullptr) {
      std::unique_lock lock(s_->mu);
      s_->cv.wait(lock, [&] { return !s_->items.empty() || s_->senders == 0; });
      return take(status);
    }

   private:
    std::optional<T> take(RecvStatus* status) {
      if (!s_->items.empty()) {
        T v = std::move(s_->items.front());
        s_->items.pop_front();
        if (status) *status = RecvStatus::ok;
        return v;
      }
      if (status) *status = s_->senders == 0 ? RecvStatus::closed : RecvStatus::timeout;
      return std::nullopt;
    }
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

// A notification without payload, sent at most once.
struct Ready {};

}  // namespace bf::audio
