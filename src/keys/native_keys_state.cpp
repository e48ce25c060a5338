#include "keys/native_keys_state.hpp"

#include "base/log.hpp"

namespace bf::keys {

namespace {
constexpr std::string_view kTarget = "brook_fen_lib::shortcut::native_keys";
}

void native_keys_manager_thread(std::shared_ptr<NativeKeysShared> shared, Receiver<NativeKeysCommand> commands) {
  (void)shared;
  for (;;) {
    auto cmd = commands.recv();
    if (!cmd) {
      log::info(kTarget, "Command channel disconnected, shutting down");
      return;
    }
    if (cmd->kind == NativeKeysCommand::Kind::stop) {
      log::info(kTarget, "native-keys manager thread shutting down");
      return;
    }
  }
}

void stop_native_keys(std::unique_ptr<NativeKeysState> state) {
  if (!state) return;
  if (state->shared) state->shared->running.store(false, std::memory_order_release);
  state->recording.store(false, std::memory_order_release);
  {
    std::lock_guard g(state->sender_mu);
    // A manager that already ended has dropped its receiver: the stop is then discarded.
    if (state->sender) (void)state->sender->send({NativeKeysCommand::Kind::stop});
  }
  // The thread and the listener are taken out under their locks and waited for with no lock
  // held, so nothing that waits on those locks waits on the thread too.
  std::optional<std::thread> manager;
  {
    std::lock_guard g(state->thread_mu);
    manager = std::move(state->manager_thread);
    state->manager_thread.reset();
  }
  if (manager && manager->joinable()) manager->join();
  {
    std::lock_guard g(state->sender_mu);
    state->sender.reset();
  }
  std::optional<KeyListenerHandle> listener;
  {
    std::lock_guard g(state->recording_mu);
    listener = std::move(state->recording_listener);
    state->recording_listener.reset();
  }
  listener.reset();  // releases the recording listener and joins it
  {
    std::lock_guard g(state->binding_mu);
    state->recording_binding_id.clear();
  }
  state->shared.reset();
}

}  // namespace bf::keys
