#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <system_error>
#include <vector>
#include <future>
#include <memory>

#include <gtest/gtest.h>
#include <pthread.h>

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

// A helper a body starts beside itself belongs to the same group: the group's stop reaches
// it through the token its own blocking calls read, and the group's join waits for it.
TEST(TaskGroup, AHelperStartedBesideABodyIsStoppedAndJoinedWithIt) {
  EXPECT_FALSE(bf::TaskGroup::spawn_beside("bf-test-orphan", [](std::stop_token) {}));
  EXPECT_FALSE(bf::current_stop_token().stop_possible());
  std::atomic<bool> helper_started{false}, helper_saw_stop{false}, helper_ended{false};
  bf::TaskGroup g;
  ASSERT_TRUE(g.spawn("bf-test-task", [&](std::stop_token stop) {
    EXPECT_TRUE(bf::TaskGroup::spawn_beside("bf-test-helper", [&](std::stop_token) {
      helper_started = true;
      // Deep inside a call that was handed no token.
      const auto own = bf::current_stop_token();
      while (!own.stop_requested()) std::this_thread::sleep_for(1ms);
      helper_saw_stop = true;
      helper_ended = true;
    }));
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
  }));
  for (int i = 0; i < 30000 && !helper_started; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(helper_started);
  EXPECT_EQ(g.running(), 2u);
  g.stop_and_join();
  EXPECT_TRUE(helper_saw_stop);
  EXPECT_TRUE(helper_ended);
  EXPECT_EQ(g.running(), 0u);
}

// The bounded join waits for the bodies that honour their stop and lets go the one that
// does not, within the limit.
TEST(TaskGroup, ABoundedJoinLetsGoABodyThatIgnoresItsStop) {
  auto release = std::make_shared<std::promise<void>>();
  auto gate = release->get_future().share();
  auto stubborn_ended = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> polite_ended{0};
  {
    bf::TaskGroup g;
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(g.spawn("bf-test-polite", [&](std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
        ++polite_ended;
      }));
    ASSERT_TRUE(g.spawn("bf-test-stuck", [gate, stubborn_ended](std::stop_token) {
      gate.wait();
      *stubborn_ended = true;
    }));
    EXPECT_FALSE(g.stop_and_join_for(50ms));
    EXPECT_EQ(polite_ended.load(), 2);
    EXPECT_FALSE(*stubborn_ended);
    EXPECT_EQ(g.running(), 1u);
  }
  release->set_value();
  bf::TaskGroup none;
  EXPECT_TRUE(none.stop_and_join_for(50ms));
  bf::TaskGroup quick;
  ASSERT_TRUE(quick.spawn("bf-test-quick", [](std::stop_token) {}));
  EXPECT_TRUE(quick.stop_and_join_for(30s));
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

// The application's detached threads run on a 2 MiB stack, whatever the process's default.
// Checked in a fresh process: the C library hands a new thread a cached stack of an ended
// one when it is big enough, so earlier tests' 8 MiB stacks would show through.
TEST(DetachedThreadsDeathTest, RunOnTheApplicationsStackSize) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [] {
    std::promise<std::pair<std::size_t, std::string>> seen;
    bf::spawn_detached("bf-test-stack", [&] {
      pthread_attr_t attr;
      std::size_t size = 0;
      char name[16] = {};
      if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
      }
      pthread_getname_np(pthread_self(), name, sizeof name);
      seen.set_value({size, name});
    });
    auto [size, name] = seen.get_future().get();
    std::fprintf(stderr, "stack %zu name %s\n", size, name.c_str());
    std::_Exit(0);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "stack 2097152 name bf-test-stack");
}

// A thread the system refuses (here: a stack no address space can hold) ends the process
// with the reason, rather than leaving its part silently dead.
TEST(DetachedThreadsDeathTest, ARefusedThreadEndsTheProcessWithTheReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string reason;
  bf::set_app_thread_stack(std::size_t{1} << 50);
  EXPECT_FALSE(bf::try_spawn_detached("bf-test-huge", [] {}, &reason));
  EXPECT_FALSE(reason.empty());
  EXPECT_EXIT(bf::spawn_detached("bf-test-huge", [] {}), ::testing::ExitedWithCode(1),
              "failed to spawn thread: bf-test-huge: ");
  bf::set_app_thread_stack(bf::kAppThreadStack);
}

// The owned threads (Worker, TaskGroup) run on the same 2 MiB stack as the detached ones, also
// checked in a fresh process each.
std::pair<std::size_t, std::string> own_stack_and_name() {
  pthread_attr_t attr;
  std::size_t size = 0;
  char name[16] = {};
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  pthread_getname_np(pthread_self(), name, sizeof name);
  return {size, name};
}

TEST(OwnedThreadsDeathTest, RunOnTheApplicationsStackSize) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string name;
    std::function<void(std::function<void()>)> run;  // runs the probe on a thread and waits for it
  };
  const std::vector<Case> cases = {
      {"bf-test-worker", [](std::function<void()> probe) { bf::Worker w("bf-test-worker", [&](std::stop_token) { probe(); }); }},
      {"bf-test-group",
       [](std::function<void()> probe) {
         bf::TaskGroup g;
         ASSERT_TRUE(g.spawn("bf-test-group", [&](std::stop_token) { probe(); }));
         g.stop_and_join();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = [&] {
      std::pair<std::size_t, std::string> seen;
      c.run([&] { seen = own_stack_and_name(); });
      std::fprintf(stderr, "stack %zu name %s\n", seen.first, seen.second.c_str());
      std::_Exit(0);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "stack 2097152 name " + c.name);
  }
}

// A refused owned thread: the group says so and runs nothing; a worker throws the reason (an
// owner that does not catch it ends the process with it).
TEST(OwnedThreads, ARefusedThreadIsReported) {
  bf::set_app_thread_stack(std::size_t{1} << 50);
  std::atomic<bool> ran{false};
  {
    bf::TaskGroup g;
    EXPECT_FALSE(g.spawn("bf-test-huge", [&](std::stop_token) { ran = true; }));
    EXPECT_EQ(g.running(), 0u);
  }
  EXPECT_FALSE(ran.load());
  try {
    bf::Worker w("bf-test-huge", [&](std::stop_token) { ran = true; });
    ADD_FAILURE() << "a refused worker started";
  } catch (const std::system_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("failed to spawn thread: bf-test-huge: ")) << e.what();
  }
  EXPECT_FALSE(ran.load());
  bf::set_app_thread_stack(bf::kAppThreadStack);
}

}  // namespace
