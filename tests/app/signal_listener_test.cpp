// The signal listener: pending signals count once however often they arrived, SIGUSR1 is
// handled before SIGUSR2, and without a coordinator each signal only warns.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "app/signal_listener.hpp"
#include "base/log.hpp"

namespace {

using bf::app::SignalHandlers;

struct Sent {
  std::mutex mu;
  std::vector<std::string> inputs;
  SignalHandlers handlers() {
    SignalHandlers h;
    h.send_input = [this](std::string_view binding, std::string_view shortcut) {
      std::lock_guard g(mu);
      inputs.push_back(std::string(binding) + "/" + std::string(shortcut));
    };
    return h;
  }
};

class SignalListener : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bf::app::open_signal_channel());
    ASSERT_TRUE(bf::app::catch_signals({SIGUSR1, SIGUSR2}));
    Sent drain;
    bf::app::process_pending_signals(drain.handlers());
  }
};

TEST_F(SignalListener, RepeatsCoalesceAndSigusr1ComesFirst) {
  Sent sent;
  ::raise(SIGUSR2);
  ::raise(SIGUSR1);
  ::raise(SIGUSR1);
  ::raise(SIGUSR1);
  EXPECT_EQ(bf::app::process_pending_signals(sent.handlers()), 2);
  EXPECT_EQ(sent.inputs, (std::vector<std::string>{"transcribe_with_post_process/SIGUSR1", "transcribe/SIGUSR2"}));
  EXPECT_EQ(bf::app::process_pending_signals(sent.handlers()), 0);
}

TEST_F(SignalListener, TheThreadHandlesWhatArrivedBeforeItWokeAndEndsWithItsApp) {
  Sent sent;
  ::raise(SIGUSR1);
  ::raise(SIGUSR1);
  ::raise(SIGUSR1);
  std::atomic<bool> gone{false};
  std::thread t([&] {
    bf::app::run_signal_listener([&]() -> std::optional<SignalHandlers> {
      if (gone) return std::nullopt;
      return sent.handlers();
    });
  });
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard g(sent.mu);
      if (!sent.inputs.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  gone = true;
  ::raise(SIGUSR2);  // wakes it; the app is gone, so the loop ends
  t.join();
  // Three arrivals, one input (the waking SIGUSR2 may or may not be seen before the end).
  ASSERT_FALSE(sent.inputs.empty());
  EXPECT_EQ(sent.inputs.front(), "transcribe_with_post_process/SIGUSR1");
  EXPECT_EQ(std::count(sent.inputs.begin(), sent.inputs.end(), "transcribe_with_post_process/SIGUSR1"), 1);
}

TEST_F(SignalListener, WithoutACoordinatorEachSignalWarns) {
  bf::log::ScopedCapture logs;
  ::raise(SIGUSR1);
  ::raise(SIGUSR2);
  EXPECT_EQ(bf::app::process_pending_signals(SignalHandlers{}), 2);
  int warned = 0;
  for (const auto& r : logs.records()) warned += r.message == "TranscriptionCoordinator not initialized";
  EXPECT_EQ(warned, 2);
}

}  // namespace
