// Named, owned threads: every long-lived thread has a name (shown by the debugger and ps)
// and an owner that stops and joins it.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <thread>

namespace bf {

// A named thread owned by one object: destroying or resetting it asks the body to stop
// (through the stop token it is given) and waits for it to end. A body that blocks elsewhere
// (a channel, a socket, a condition variable) registers a std::stop_callback that wakes it.
class Worker {
 public:
  Worker() = default;
  // Starts `body` on a new thread named `name` (cut to the 15 bytes the kernel keeps).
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
  std::jthread thread_;
};

// Starts `fn` on a new thread named `name`. For threads that must stay detached; anything
// with an owner uses Worker.
std::thread spawn_named(std::string name, std::function<void()> fn);

// Sets the calling thread's name.
void set_thread_name(const std::string& name);

}  // namespace bf
