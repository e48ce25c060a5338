// Counting the process's threads, for the lifecycle cycles.
#pragma once
#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <thread>

namespace bf::lifecycle {

// How many times each component is started and stopped.
inline constexpr int kCycles = 100;

inline std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// A joined thread leaves the task list once the kernel has reaped it, a moment after the
// join returns; this waits for that moment, never for work of the component.
inline std::size_t settled_thread_count(std::size_t want) {
  using namespace std::chrono_literals;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::size_t n = thread_count();
  while (n > want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    n = thread_count();
  }
  return n;
}

}  // namespace bf::lifecycle
