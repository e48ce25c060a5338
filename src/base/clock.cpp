#include "base/clock.hpp"

#include <thread>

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
  std::lock_guard g(mu_);
  elapsed_ += d;
}
void ManualClock::set_wall(std::chrono::system_clock::time_point t) {
  std::lock_guard g(mu_);
  wall_start_ = t - std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}
void ManualClock::wait_step(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            time_point) {
  cv.wait_for(lock, std::chrono::milliseconds(1));
}

}  // namespace bf
