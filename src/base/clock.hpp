// The one injectable clock. Every time-out, delay and timer reads a Clock, so that a test
// of a ten-second idle unload runs in milliseconds on a ManualClock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace bf {

class Clock {
 public:
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<std::chrono::steady_clock, duration>;
  virtual ~Clock() = default;

  // Monotonic time, for intervals and deadlines.
  virtual time_point now() const = 0;
  // Wall-clock time, for time stamps in files and logs.
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  // Blocks until `deadline` (on this clock) or until `pred()` holds, whichever comes first;
  // the lock is released while waiting. Returns pred().
  template <class Pred>
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  time_point deadline, Pred pred) {
    while (!pred()) {
      if (now() >= deadline) return pred();
      wait_step(lock, cv, deadline);
    }
    return true;
  }
  template <class Pred>
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, duration d,
                Pred pred) {
    return wait_until(lock, cv, now() + d, pred);
  }
  // Sleeps until `d` has passed on this clock.
  void sleep_for(duration d);

  // The process-wide real clock.
  static std::shared_ptr<Clock> system();

 protected:
  // One bounded wait towards `deadline`; may return early (spurious wakeups are fine).
  virtual void wait_step(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         time_point deadline) = 0;
};

class SystemClock final : public Clock {
 public:
  time_point now() const override;
  std::chrono::system_clock::time_point wall_now() const override;

 protected:
  void wait_step(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 time_point deadline) override;
};

// A clock that moves only when a test advances it. advance() wakes every wait on this clock at
// once; a wait also looks again after a millisecond of real time, which covers a wake-up that
// comes between its check of the time and the start of its wait. Tests step time with
// advance_when_waiting(), which first lets the component under test reach its next wait, so no
// test has to sleep real time to let a thread catch up.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point wall_start =
                           std::chrono::system_clock::time_point{std::chrono::seconds{1767225600}});
  time_point now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  void advance(duration d);
  void set_wall(std::chrono::system_clock::time_point t);

  // The number of waits on this clock in progress whose deadlines lie ahead.
  std::size_t waiting() const;
  // Blocks until at least `n` waits on this clock are in progress with their deadlines ahead,
  // or `limit` of real time has passed; true when they are.
  bool wait_until_waiting(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits (as above) for `n` waits, then advances by `d`. False when they did not come.
  bool advance_when_waiting(duration d, std::size_t n = 1,
                            std::chrono::milliseconds limit = std::chrono::seconds(10));

 protected:
  void wait_step(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 time_point deadline) override;

 private:
  struct Waiter {
    std::condition_variable* cv;
    time_point deadline;
  };
  std::size_t waiting_locked() const;

  mutable std::mutex mu_;
  mutable std::condition_variable waiters_changed_;
  duration elapsed_{0};
  std::chrono::system_clock::time_point wall_start_;
  std::vector<Waiter*> waiters_;
};

}  // namespace bf
