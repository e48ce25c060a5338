// Named, owned threads: every long-lived thread has a name (shown by the debugger and ps)
// and an owner that stops and joins it.
#pragma once

#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.hpp"

namespace bf {

// A joinable thread on the application's stack size (app_thread_stack) with a stop source, as
// std::jthread but for the stack, which it takes no size for. Destroying or assigning over a
// running one asks it to stop and joins it.
class StackThread {
 public:
  StackThread() = default;
  // Starts `body` on a new thread named `name`; nothing when the system refuses it (`reason`
  // then says why).
  static std::optional<StackThread> start(std::string name, std::function<void(std::stop_token)> body,
                                          std::string* reason = nullptr);
  StackThread(StackThread&& other) noexcept;
  StackThread& operator=(StackThread&& other) noexcept;
  ~StackThread();

  bool joinable() const { return joinable_; }
  void request_stop() { stop_.request_stop(); }
  void join();
  void detach();
  // Whether the caller runs on this thread.
  bool is_current() const;

 private:
  pthread_t id_{};
  bool joinable_ = false;
  std::stop_source stop_{std::nostopstate};
};

// A named thread owned by one object: destroying or resetting it asks the body to stop
// (through the stop token it is given) and waits for it to end. A body that blocks elsewhere
// (a channel, a socket, a condition variable) registers a std::stop_callback that wakes it.
class Worker {
 public:
  Worker() = default;
  // Starts `body` on a new thread named `name` (cut to the 15 bytes the kernel keeps), on the
  // application's stack size. A thread the system refuses throws std::system_error "failed
  // to spawn thread: {name}: {reason}": an owner that can go on without it catches that, and
  // any other ends the process with it.
  Worker(std::string name, std::function<void(std::stop_token)> body);
  Worker(Worker&&) noexcept = default;
  // Stops and joins the thread held before taking `other`'s.
  Worker& operator=(Worker&& other) noexcept;
  ~Worker() { stop_and_join(); }

  bool running() const { return thread_.joinable(); }
  void request_stop() { thread_.request_stop(); }
  // Asks the body to stop and waits for it; a no-op when nothing runs. Must not be called
  // from the worker's own thread.
  void stop_and_join();

 private:
  StackThread thread_;
};

// Short-lived named threads owned by one object (timers, one-off queries, background loads):
// each body runs once with a stop token, on the application's stack size; finished threads
// are reaped at the next spawn.
// stop_and_join (and the destructor) asks every running body to stop and waits for them all.
// When the last owner goes on one of the group's own threads, that thread cannot be joined:
// it is let go, and it touches nothing of the group on its way out.
class TaskGroup {
 public:
  TaskGroup();
  ~TaskGroup() { stop_and_join(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // False when the group is stopping or the thread cannot start (the body does not run).
  bool spawn(std::string name, std::function<void(std::stop_token)> body);
  // Spawns on the group whose body the calling thread runs, so that a helper thread of a
  // task is stopped and joined with it; false on a thread of no group.
  static bool spawn_beside(std::string name, std::function<void(std::stop_token)> body);
  void stop_and_join();
  // As stop_and_join, but waits at most `limit` for the bodies to return: the ones still
  // running then are let go (they keep what they hold). False when some were let go.
  bool stop_and_join_for(std::chrono::milliseconds limit);
  // Bodies started and not yet finished.
  std::size_t running() const;

 private:
  struct Shared;
  static bool spawn_on(const std::shared_ptr<Shared>& shared, std::string name,
                       std::function<void(std::stop_token)> body);
  // The group of the body the calling thread runs.
  static std::weak_ptr<Shared>& current_group();
  std::shared_ptr<Shared> shared_;
};

// The stop token of the Worker or TaskGroup body the calling thread runs (one that is never
// stopped on any other thread): blocking calls deep in a body (an HTTP request) end early
// through it without each layer passing it down.
std::stop_token current_stop_token();

// Waits until `deadline` on `clock`; false (at once) when `stop` is asked for first.
bool sleep_until(Clock& clock, Clock::time_point deadline, const std::stop_token& stop);

// Starts `fn` on a new thread named `name`. For threads that must stay detached; anything
// with an owner uses Worker or TaskGroup.
std::thread spawn_named(std::string name, std::function<void()> fn);

// The stack of the application's own detached threads (spawn_detached): 2 MiB suffices for
// every body they run, and keeps a dozen idle threads from reserving 8 MiB each.
inline constexpr std::size_t kAppThreadStack = std::size_t{2} << 20;
std::size_t app_thread_stack();
void set_app_thread_stack(std::size_t bytes);

// Starts `fn` detached on a thread named `name` with the application's stack size. The
// threads the application cannot run without are started this way: when the system refuses
// one, the process ends with "failed to spawn thread: {what}: {reason}" (logged and on
// standard error), since going on without it would leave a part silently dead.
void spawn_detached(std::string name, std::function<void()> fn);
// The same, answering the system's refusal instead of ending the process.
bool try_spawn_detached(std::string name, std::function<void()> fn, std::string* reason = nullptr);
// Ends the process because the thread `what` could not be started.
[[noreturn]] void thread_spawn_failed(std::string_view what, std::string_view reason);

// Sets the calling thread's name.
void set_thread_name(const std::string& name);

}  // namespace bf
