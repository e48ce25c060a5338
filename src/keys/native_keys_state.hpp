// The state of the native-keys shortcut implementation as far as its release touches it,
// and the release itself. The manager thread owns the listener; every other thread talks to
// it through the command channel, so stopping means: flags down, stop command, join, then
// drop what is left (closing the channel only after the join).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/channel.hpp"
#include "keys/key_listener_handle.hpp"

namespace bf::keys {

struct NativeKeysCommand {
  enum class Kind : std::uint8_t { stop };
  Kind kind = Kind::stop;
};

struct NativeKeysShared {
  std::atomic<bool> running{true};
};

struct NativeKeysState {
  std::shared_ptr<NativeKeysShared> shared = std::make_shared<NativeKeysShared>();
  std::mutex sender_mu;
  std::optional<Sender<NativeKeysCommand>> sender;
  std::mutex thread_mu;
  std::optional<std::thread> manager_thread;
  std::mutex recording_mu;
  std::optional<KeyListenerHandle> recording_listener;  // present while a shortcut is recorded
  std::mutex binding_mu;
  std::string recording_binding_id;
  std::atomic<bool> recording{false};
};

// The manager thread's loop: ends on the stop command or when every sender is gone.
void native_keys_manager_thread(std::shared_ptr<NativeKeysShared> shared, Receiver<NativeKeysCommand> commands);

// Stops the manager thread and releases everything the state holds; waits for the thread
// without a time limit. Reports nothing.
void stop_native_keys(std::unique_ptr<NativeKeysState> state);

}  // namespace bf::keys
