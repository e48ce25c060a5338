#include "base/thread.hpp"

#include "base/log.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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

namespace {
std::atomic<std::size_t> g_app_stack{kAppThreadStack};

struct DetachedStart {
  std::string name;
  std::function<void()> fn;
};

void* detached_entry(void* arg) {
  std::unique_ptr<DetachedStart> start(static_cast<DetachedStart*>(arg));
  set_thread_name(start->name);
  start->fn();
  return nullptr;
}
}  // namespace

std::size_t app_thread_stack() { return g_app_stack.load(); }
void set_app_thread_stack(std::size_t bytes) { g_app_stack.store(bytes); }

bool try_spawn_detached(std::string name, std::function<void()> fn, std::string* reason) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    if (reason) *reason = std::strerror(rc);
    return false;
  }
  int rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc == 0) rc = pthread_attr_setstacksize(&attr, app_thread_stack());
  auto* start = new DetachedStart{std::move(name), std::move(fn)};
  pthread_t id;
  if (rc == 0) rc = pthread_create(&id, &attr, detached_entry, start);
  pthread_attr_destroy(&attr);
  if (rc == 0) return true;
  delete start;
  if (reason) *reason = std::strerror(rc);
  return false;
}

void thread_spawn_failed(std::string_view what, std::string_view reason) {
  log::error("brook_fen_lib", "failed to spawn thread: {}: {}", what, reason);
  log::close_file();
  std::fprintf(stderr, "failed to spawn thread: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(reason.size()), reason.data());
  std::fflush(stderr);
  std::_Exit(1);
}

void spawn_detached(std::string name, std::function<void()> fn) {
  std::string reason;
  const std::string what = name;
  if (!try_spawn_detached(std::move(name), std::move(fn), &reason)) thread_spawn_failed(what, reason);
}

namespace {
thread_local std::stop_token t_current_stop;

struct StackStart {
  std::string name;
  std::function<void(std::stop_token)> body;
  std::stop_token stop;
};

void* stack_entry(void* arg) {
  std::unique_ptr<StackStart> start(static_cast<StackStart*>(arg));
  set_thread_name(start->name);
  t_current_stop = start->stop;
  try {
    start->body(start->stop);
  } catch (...) {
    std::terminate();  // as an exception leaving a std::thread's body does
  }
  t_current_stop = {};
  return nullptr;
}
}  // namespace

std::optional<StackThread> StackThread::start(std::string name, std::function<void(std::stop_token)> body,
                                              std::string* reason) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    if (reason) *reason = std::strerror(rc);
    return std::nullopt;
  }
  StackThread t;
  t.stop_ = std::stop_source();
  auto* start = new StackStart{std::move(name), std::move(body), t.stop_.get_token()};
  int rc = pthread_attr_setstacksize(&attr, app_thread_stack());
  if (rc == 0) rc = pthread_create(&t.id_, &attr, stack_entry, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    if (reason) *reason = std::strerror(rc);
    return std::nullopt;
  }
  t.joinable_ = true;
  return t;
}

StackThread::StackThread(StackThread&& other) noexcept
    : id_(other.id_), joinable_(other.joinable_), stop_(std::move(other.stop_)) {
  other.joinable_ = false;
}

StackThread& StackThread::operator=(StackThread&& other) noexcept {
  if (this != &other) {
    if (joinable_) {
      request_stop();
      join();
    }
    id_ = other.id_;
    joinable_ = other.joinable_;
    stop_ = std::move(other.stop_);
    other.joinable_ = false;
  }
  return *this;
}

StackThread::~StackThread() {
  if (!joinable_) return;
  request_stop();
  join();
}

void StackThread::join() {
  if (!joinable_) return;
  pthread_join(id_, nullptr);
  joinable_ = false;
}

void StackThread::detach() {
  if (!joinable_) return;
  pthread_detach(id_);
  joinable_ = false;
}

bool StackThread::is_current() const { return joinable_ && pthread_equal(id_, pthread_self()); }

Worker::Worker(std::string name, std::function<void(std::stop_token)> body) {
  std::string reason;
  const std::string what = name;
  auto t = StackThread::start(
      std::move(name), [body = std::move(body)](std::stop_token stop) { body(std::move(stop)); }, &reason);
  if (!t)
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "failed to spawn thread: " + what + ": " + reason);
  thread_ = std::move(*t);
}

Worker& Worker::operator=(Worker&& other) noexcept {
  if (this != &other) {
    stop_and_join();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void Worker::stop_and_join() {
  if (!thread_.joinable()) return;
  assert(!thread_.is_current() && "a worker cannot join itself");
  thread_.request_stop();
  thread_.join();
}

struct TaskGroup::Shared {
  struct Entry {
    std::uint64_t id = 0;
    StackThread thread;
  };
  mutable std::mutex mu;
  std::condition_variable returned;  // a body returned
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

std::weak_ptr<TaskGroup::Shared>& TaskGroup::current_group() {
  thread_local std::weak_ptr<Shared> group;
  return group;
}

bool TaskGroup::spawn(std::string name, std::function<void(std::stop_token)> body) {
  return spawn_on(shared_, std::move(name), std::move(body));
}

bool TaskGroup::spawn_beside(std::string name, std::function<void(std::stop_token)> body) {
  auto sh = current_group().lock();
  return sh && spawn_on(sh, std::move(name), std::move(body));
}

bool TaskGroup::spawn_on(const std::shared_ptr<Shared>& shared, std::string name,
                         std::function<void(std::stop_token)> body) {
  std::lock_guard g(shared->mu);
  if (!shared->stopping) shared->reap_locked();
  if (shared->stopping) return false;
  const std::uint64_t id = ++shared->next_id;
  auto& entry = shared->threads.emplace_back();
  entry.id = id;
  // The thread keeps the shared part alive, so it may finish after the group is gone.
  auto started = StackThread::start(std::move(name), [sh = shared, id, body = std::move(body)](std::stop_token stop) {
    current_group() = sh;
    body(std::move(stop));
    current_group().reset();
    std::lock_guard g2(sh->mu);
    --sh->active;
    sh->done.push_back(id);
    sh->returned.notify_all();
  });
  if (!started) {
    shared->threads.pop_back();
    return false;
  }
  entry.thread = std::move(*started);
  ++shared->active;
  return true;
}

void TaskGroup::stop_and_join() {
  std::list<Shared::Entry> all;
  {
    std::lock_guard g(shared_->mu);
    shared_->stopping = true;
    all = std::move(shared_->threads);
    shared_->threads.clear();
  }
  for (auto& e : all) e.thread.request_stop();
  for (auto& e : all) {
    if (!e.thread.joinable()) continue;
    if (e.thread.is_current()) e.thread.detach();
    else e.thread.join();
  }
}

bool TaskGroup::stop_and_join_for(std::chrono::milliseconds limit) {
  std::list<Shared::Entry> all;
  {
    std::lock_guard g(shared_->mu);
    shared_->stopping = true;
    all = std::move(shared_->threads);
    shared_->threads.clear();
  }
  for (auto& e : all) e.thread.request_stop();
  // A body started by one being stopped (spawn_beside) is refused, so `active` only falls.
  bool self = false;
  for (auto& e : all) self = self || e.thread.is_current();
  std::vector<std::uint64_t> returned;
  {
    std::unique_lock l(shared_->mu);
    shared_->returned.wait_for(l, limit, [&] { return shared_->active <= (self ? 1u : 0u); });
    returned = shared_->done;
  }
  bool all_joined = true;
  for (auto& e : all) {
    if (!e.thread.joinable()) continue;
    const bool finished = std::find(returned.begin(), returned.end(), e.id) != returned.end();
    const bool current = e.thread.is_current();
    if (finished && !current) {
      e.thread.join();
    } else {
      e.thread.detach();
      if (!current && !finished) all_joined = false;
    }
  }
  return all_joined;
}

std::size_t TaskGroup::running() const {
  std::lock_guard g(shared_->mu);
  return shared_->active;
}

std::stop_token current_stop_token() { return t_current_stop; }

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
