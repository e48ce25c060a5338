#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/clock.hpp"

using namespace std::chrono_literals;

TEST(ManualClock, WaitEndsWhenTimeIsAdvancedNotBefore) {
  bf::ManualClock clock;
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  std::thread t([&] {
    std::unique_lock lock(mu);
    clock.wait_for(lock, cv, 10s, [] { return false; });
    done = true;
  });
  ASSERT_TRUE(clock.wait_until_waiting(1));
  EXPECT_FALSE(done);
  EXPECT_TRUE(clock.advance_when_waiting(9s));
  // Still waiting, with its deadline a second ahead.
  ASSERT_TRUE(clock.wait_until_waiting(1));
  EXPECT_FALSE(done);
  clock.advance(1s);
  t.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(clock.waiting(), 0u);
}

TEST(ManualClock, CountsOnlyWaitsWhoseDeadlinesLieAhead) {
  bf::ManualClock clock;
  EXPECT_FALSE(clock.wait_until_waiting(1, 5ms));
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> passes{0};
  // A component that waits 2 s, counts a pass, and waits again until released.
  std::thread t([&] {
    std::unique_lock lock(mu);
    while (!clock.wait_for(lock, cv, 2s, [&] { return release; })) ++passes;
  });
  std::thread u([&] {
    std::unique_lock lock(mu);
    clock.wait_for(lock, cv, 1h, [&] { return release; });
  });
  ASSERT_TRUE(clock.wait_until_waiting(2));
  for (int i = 1; i <= 50; ++i) {
    ASSERT_TRUE(clock.advance_when_waiting(2s, 2));
    ASSERT_TRUE(clock.wait_until_waiting(2));
    EXPECT_EQ(passes.load(), i);
  }
  {
    std::lock_guard g(mu);
    release = true;
  }
  cv.notify_all();
  t.join();
  u.join();
  EXPECT_EQ(clock.waiting(), 0u);
}

TEST(ManualClock, WallTimeFollowsAdvance) {
  bf::ManualClock clock{std::chrono::system_clock::time_point{100s}};
  clock.advance(5s);
  EXPECT_EQ(clock.wall_now().time_since_epoch(), 105s);
}
