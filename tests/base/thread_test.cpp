#include <atomic>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "base/thread.hpp"

namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, StoppingWakesSleepersJoinsThemAndRefusesNewWork) {
  auto clock = std::make_shared<bf::ManualClock>();
  std::atomic<int> woke_early{0}, slept_out{0};
  bf::TaskGroup g;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(g.spawn("bf-test-timer", [&, clock](std::stop_token stop) {
      // A deadline the manual clock never reaches: only the stop can end the wait.
      if (bf::sleep_until(*clock, clock->now() + 1h, stop)) ++slept_out;
      else ++woke_early;
    }));
  ASSERT_TRUE(clock->wait_until_waiting(3));
  EXPECT_EQ(g.running(), 3u);
  g.stop_and_join();
  EXPECT_EQ(woke_early.load(), 3);
  EXPECT_EQ(slept_out.load(), 0);
  EXPECT_EQ(g.running(), 0u);
  bool ran = false;
  EXPECT_FALSE(g.spawn("bf-test-late", [&](std::stop_token) { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(TaskGroup, SleepUntilReachesADeadlineWithoutAStop) {
  auto clock = std::make_shared<bf::ManualClock>();
  bf::TaskGroup g;
  std::promise<bool> result;
  auto got = result.get_future();
  ASSERT_TRUE(g.spawn("bf-test-timer", [&, clock](std::stop_token stop) {
    result.set_value(bf::sleep_until(*clock, clock->now() + 5s, stop));
  }));
  ASSERT_TRUE(clock->advance_when_waiting(5s));
  EXPECT_TRUE(got.get());
}

// The owner's last reference goes on one of the group's own threads (a timer that outlives
// the object that started it): that thread cannot join itself and must not hang or crash.
TEST(TaskGroup, TheLastOwnerMayGoOnOneOfItsOwnThreads) {
  struct Owner {
    bf::TaskGroup tasks;
  };
  auto owner = std::make_shared<Owner>();
  std::promise<void> gone;
  auto done = gone.get_future();
  std::weak_ptr<Owner> weak = owner;
  std::promise<void> go;
  auto start = go.get_future().share();
  ASSERT_TRUE(owner->tasks.spawn("bf-test-last", [keep = owner, start, &gone](std::stop_token) mutable {
    start.wait();
    keep.reset();  // the group is destroyed here, on its own thread
    gone.set_value();
  }));
  owner.reset();
  go.set_value();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(weak.expired());
}

}  // namespace
