#include "base/clock.hpp"

#include <thread>
#include <vector>

namespace bf {

void Clock::sleep_for(duration d) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  wait_for(lock, cv, d, [] { return false; });
}

std::shared_ptr<Clock> Clock::system() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

Clock::time_point SystemClock::now() const {
  return time_point(std::chrono::duration_cast<duration>(
      std::chrono::steady_clock::now().time_since_epoch()));
}
std::chrono::system_clock::time_point SystemClock::wall_now() const {
  return std::chrono::system_clock::now();
}
void SystemClock::wait_step(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            time_point deadline) {
  cv.wait_until(lock, std::chrono::steady_clock::time_point(
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              deadline.time_since_epoch())));
}

ManualClock::ManualClock(std::chrono::system_clock::time_point wall_start)
    : wall_start_(wall_start) {}
Clock::time_point ManualClock::now() const {
  std::lock_guard g(mu_);
  return time_point(elapsed_);
}
std::chrono::system_clock::time_point ManualClock::wall_now() const {
  std::lock_guard g(mu_);
  return wall_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}
void ManualClock::advance(duration d) {
  {
    std::lock_guard g(mu_);
    elapsed_ += d;
    // Each waiter unregisters under mu_ before its condition variable can go away.
    for (Waiter* w : waiters_) w->cv->notify_all();
  }
  waiters_changed_.notify_all();
}
void ManualClock::set_wall(std::chrono::system_clock::time_point t) {
  std::lock_guard g(mu_);
  wall_start_ = t - std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}
std::size_t ManualClock::waiting_locked() const {
  std::size_t n = 0;
  for (const Waiter* w : waiters_) n += w->deadline > time_point(elapsed_) ? 1 : 0;
  return n;
}
std::size_t ManualClock::waiting() const {
  std::lock_guard g(mu_);
  return waiting_locked();
}
bool ManualClock::wait_until_waiting(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return waiters_changed_.wait_for(lock, limit, [&] { return waiting_locked() >= n; });
}
bool ManualClock::advance_when_waiting(duration d, std::size_t n, std::chrono::milliseconds limit) {
  if (!wait_until_waiting(n, limit)) return false;
  advance(d);
  return true;
}
void ManualClock::wait_step(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            time_point deadline) {
  Waiter self{&cv, deadline};
  {
    std::lock_guard g(mu_);
    if (time_point(elapsed_) >= deadline) return;
    waiters_.push_back(&self);
  }
  waiters_changed_.notify_all();
  cv.wait_for(lock, std::chrono::milliseconds(1));
  {
    std::lock_guard g(mu_);
    std::erase(waiters_, &self);
  }
  waiters_changed_.notify_all();
}

}  // namespace bf
