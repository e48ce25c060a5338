#include "base/thread.hpp"

#include <pthread.h>

#include <cassert>

namespace bf {

void set_thread_name(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::thread spawn_named(std::string name, std::function<void()> fn) {
  return std::thread([name = std::move(name), fn = std::move(fn)] {
    set_thread_name(name);
    fn();
  });
}

Worker::Worker(std::string name, std::function<void(std::stop_token)> body)
    : thread_([name = std::move(name), body = std::move(body)](std::stop_token stop) {
        set_thread_name(name);
        body(std::move(stop));
      }) {}

Worker& Worker::operator=(Worker&& other) noexcept {
  if (this != &other) {
    stop_and_join();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void Worker::stop_and_join() {
  if (!thread_.joinable()) return;
  assert(thread_.get_id() != std::this_thread::get_id() && "a worker cannot join itself");
  thread_.request_stop();
  thread_.join();
}

}  // namespace bf
