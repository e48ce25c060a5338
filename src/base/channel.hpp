// A many-sender, one-receiver channel between threads. Sending fails once the receiver is
// gone; receiving ends (nullopt) once every sender is gone and nothing is queued, which is
// how a worker learns that its owner has let go of it. Timed receives read a Clock.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <optional>
#include <utility>

#include "base/clock.hpp"

namespace bf {

enum class RecvStatus { ok, timeout, closed };

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  int senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // False when the receiver has been dropped; the value is then discarded.
  bool send(T value) const {
    if (!s_) return false;
    {
      std::lock_guard g(s_->mu);
      if (!s_->receiver_alive) return false;
      s_->queue.push_back(std::move(value));
    }
    s_->cv.notify_one();
    return true;
  }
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

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard g(s_->mu);
    ++s_->senders;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  // Blocks for the next value; nullopt once every sender is gone and the queue is empty.
  std::optional<T> recv(RecvStatus* status = nullptr) {
    if (!s_) return closed(status);
    std::unique_lock l(s_->mu);
    s_->cv.wait(l, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return pop_locked(status);
  }
  std::optional<T> try_recv(RecvStatus* status = nullptr) {
    if (!s_) return closed(status);
    std::lock_guard g(s_->mu);
    return pop_locked(status);
  }
  // As recv, but gives up (status timeout) once `stop` is asked for.
  std::optional<T> recv(const std::stop_token& stop, RecvStatus* status = nullptr) {
    if (!s_) return closed(status);
    auto st = s_;
    std::stop_callback wake(stop, [st] {
      std::lock_guard g(st->mu);
      st->cv.notify_all();
    });
    std::unique_lock l(s_->mu);
    s_->cv.wait(l, [&] { return !s_->queue.empty() || s_->senders == 0 || stop.stop_requested(); });
    return pop_locked(status);
  }
  // As recv, but gives up (status timeout) once `deadline` has passed on `clock`.
  std::optional<T> recv_until(Clock& clock, Clock::time_point deadline,
                              RecvStatus* status = nullptr) {
    if (!s_) return closed(status);
    std::unique_lock l(s_->mu);
    clock.wait_until(l, s_->cv, deadline, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return pop_locked(status);
  }
  explicit operator bool() const { return static_cast<bool>(s_); }
  void reset() {
    if (!s_) return;
    {
      std::lock_guard g(s_->mu);
      s_->receiver_alive = false;
      s_->queue.clear();
    }
    s_.reset();
  }

 private:
  static std::optional<T> closed(RecvStatus* status) {
    if (status) *status = RecvStatus::closed;
    return std::nullopt;
  }
  std::optional<T> pop_locked(RecvStatus* status) {
    // One named result on every path, so it is built in the caller's slot: gcc 12 warns
    // falsely of an uninitialised variant when a T or an optional is moved into the return.
    std::optional<T> out;
    if (s_->queue.empty()) {
      if (status) *status = s_->senders == 0 ? RecvStatus::closed : RecvStatus::timeout;
      return out;
    }
    out.emplace(std::move(s_->queue.front()));
    s_->queue.pop_front();
    if (status) *status = RecvStatus::ok;
    return out;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace bf
