#include <gtest/gtest.h>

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
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done);
  clock.advance(9s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done);
  clock.advance(1s);
  t.join();
  EXPECT_TRUE(done);
}

TEST(ManualClock, WallTimeFollowsAdvance) {
  bf::ManualClock clock{std::chrono::system_clock::time_point{100s}};
  clock.advance(5s);
  EXPECT_EQ(clock.wall_now().time_since_epoch(), 105s);
}
