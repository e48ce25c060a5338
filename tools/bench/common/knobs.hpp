// The benchmarks' knobs from the environment.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace bf::bench {

// A positive integer from variable `name`, or `fallback` where it is unset or not a number above
// zero.
inline int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// BF_BENCH_THREADS, or the cores up to 8: the widest thread count a benchmark runs.
inline int widest_threads() {
  return env_int("BF_BENCH_THREADS", static_cast<int>(std::min(8u, std::max(1u, std::thread::hardware_concurrency()))));
}

}  // namespace bf::bench
