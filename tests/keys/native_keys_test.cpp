#include <gtest/gtest.h>

#include "base/log.hpp"
#include "keys/native_keys_state.hpp"

using namespace bf::keys;

namespace {

// A state whose manager thread runs, as the shortcut start-up builds it.
std::unique_ptr<NativeKeysState> started_state() {
  auto state = std::make_unique<NativeKeysState>();
  auto [tx, rx] = bf::make_channel<NativeKeysCommand>();
  state->sender = std::move(tx);
  state->manager_thread.emplace(native_keys_manager_thread, state->shared, std::move(rx));
  return state;
}

// A listener whose thread runs until its running flag drops or its stop action fires.
struct FakeListener {
  std::shared_ptr<std::atomic<bool>> stop_called = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> thread_ended = std::make_shared<std::atomic<bool>>(false);

  KeyListenerHandle start() {
    auto shared = std::make_shared<ListenerShared>();
    auto [tx, rx] = bf::make_channel<KeyEvent>();
    auto stop = stop_called;
    auto ended = thread_ended;
    std::thread t([shared, stop, ended, tx = std::move(tx)] {
      while (shared->running.load(std::memory_order_acquire) && !stop->load()) {
        tx.send({"f1", true});
        std::this_thread::yield();
      }
      ended->store(true);
    });
    return KeyListenerHandle(std::move(rx), shared, std::move(t), nullptr, [stop] { stop->store(true); });
  }
};

}  // namespace

TEST(NativeKeys, StopEndsTheManagerThreadAndReleasesTheState) {
  bf::log::ScopedCapture cap;
  auto state = started_state();
  auto shared = state->shared;
  stop_native_keys(std::move(state));
  EXPECT_FALSE(shared->running.load());
  EXPECT_TRUE(cap.contains("native-keys manager thread shutting down"));
  EXPECT_EQ(shared.use_count(), 1) << "the state and its thread let go of the shared part";
}

TEST(NativeKeys, SecondStartIsReleasedAndTheFirstKeepsWorking) {
  auto first = started_state();
  auto second = started_state();
  stop_native_keys(std::move(second));
  EXPECT_TRUE(first->shared->running.load());
  // The first manager still receives commands: its receiver is alive.
  ASSERT_TRUE(first->sender->send({NativeKeysCommand::Kind::stop}));
  first->manager_thread->join();
  first->manager_thread.reset();
  stop_native_keys(std::move(first));
}

TEST(NativeKeys, ReleasingWhileRecordingStopsTheRecordingListener) {
  FakeListener listener;
  auto state = started_state();
  state->recording_listener.emplace(listener.start());
  state->recording_binding_id = "transcribe";
  state->recording = true;
  stop_native_keys(std::move(state));
  EXPECT_TRUE(listener.stop_called->load());
  EXPECT_TRUE(listener.thread_ended->load());
}

TEST(NativeKeys, StateWithoutManagerThreadIsReleasedWithoutWaiting) {
  auto state = std::make_unique<NativeKeysState>();
  auto [tx, rx] = bf::make_channel<NativeKeysCommand>();
  state->sender = std::move(tx);
  stop_native_keys(std::move(state));
  // The stop command was queued and the channel closed: the receiver sees both, in order.
  auto cmd = rx.recv();
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->kind, NativeKeysCommand::Kind::stop);
  EXPECT_FALSE(rx.recv());
}

TEST(NativeKeys, ManagerEndsWhenItsChannelCloses) {
  bf::log::ScopedCapture cap;
  auto [tx, rx] = bf::make_channel<NativeKeysCommand>();
  std::thread t(native_keys_manager_thread, std::make_shared<NativeKeysShared>(), std::move(rx));
  tx.reset();
  t.join();
  EXPECT_TRUE(cap.contains("Command channel disconnected, shutting down"));
}

TEST(KeyListenerHandle, ReleaseJoinsTheThreadAndDropsTheChannel) {
  FakeListener listener;
  auto handle = listener.start();
  auto shared = handle.shared();
  handle.release();
  EXPECT_FALSE(shared->running.load());
  EXPECT_TRUE(listener.thread_ended->load());
  EXPECT_FALSE(handle.events().try_recv());
  handle.release();  // a second release does nothing
}
