#include "base/thread.hpp"

#include <pthread.h>

#include <cassert>
#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <vector>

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

struct TaskGroup::Shared {
  struct Entry {
    std::uint64_t id = 0;
    std::jthread thread;
  };
  mutable std::mutex mu;
  std::list<Entry> threads;        // started, not yet joined
  std::vector<std::uint64_t> done;  // bodies that returned; their threads end right after
  std::uint64_t next_id = 0;
  std::size_t active = 0;  // bodies started and not yet returned
  bool stopping = false;

  // Joins the threads whose bodies returned. Called with `mu` held; the joins are quick
  // (those threads only have to leave), and a finished thread never takes `mu` again.
  void reap_locked() {
    for (auto id : done)
      for (auto it = threads.begin(); it != threads.end(); ++it)
        if (it->id == id) {
          if (it->thread.joinable()) it->thread.join();
          threads.erase(it);
          break;
        }
    done.clear();
  }
};

TaskGroup::TaskGroup() : shared_(std::make_shared<Shared>()) {}

bool TaskGroup::spawn(std::string name, std::function<void(std::stop_token)> body) {
  std::lock_guard g(shared_->mu);
  shared_->reap_locked();
  if (shared_->stopping) return false;
  const std::uint64_t id = ++shared_->next_id;
  auto& entry = shared_->threads.emplace_back();
  entry.id = id;
  try {
    // The thread keeps the shared part alive, so it may finish after the group is gone.
    entry.thread = std::jthread([sh = shared_, id, name = std::move(name), body = std::move(body)](std::stop_token stop) {
      set_thread_name(name);
      body(std::move(stop));
      std::lock_guard g2(sh->mu);
      --sh->active;
      if (!sh->stopping) sh->done.push_back(id);  // a stopping group joins it itself
    });
  } catch (const std::system_error&) {
    shared_->threads.pop_back();
    return false;
  }
  ++shared_->active;
  return true;
}

void TaskGroup::stop_and_join() {
  std::list<Shared::Entry> all;
  {
    std::lock_guard g(shared_->mu);
    shared_->stopping = true;
    all = std::move(shared_->threads);
    shared_->threads.clear();
    shared_->done.clear();
  }
  for (auto& e : all) e.thread.request_stop();
  for (auto& e : all) {
    if (!e.thread.joinable()) continue;
    if (e.thread.get_id() == std::this_thread::get_id()) e.thread.detach();
    else e.thread.join();
  }
}

std::size_t TaskGroup::running() const {
  std::lock_guard g(shared_->mu);
  return shared_->active;
}

bool sleep_until(Clock& clock, Clock::time_point deadline, const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable cv;
  std::stop_callback wake(stop, [&] {
    std::lock_guard g(mu);
    cv.notify_all();
  });
  std::unique_lock l(mu);
  clock.wait_until(l, cv, deadline, [&] { return stop.stop_requested(); });
  return !stop.stop_requested();
}

}  // namespace bf
