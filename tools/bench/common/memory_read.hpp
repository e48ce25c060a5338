// The floor under a pass that must read a set of weights once: a buffer of the same size read
// from memory by `threads` threads, each summing its share, nothing else computed. The buffer
// is larger than any cache here when it stands for a model's weights, so every pass reads
// memory, not cache.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace bf::bench {

class MemoryRead {
 public:
  explicit MemoryRead(std::size_t bytes) : buf_(bytes) {
    for (std::size_t i = 0; i < bytes; ++i) buf_[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  }

  std::size_t bytes() const { return buf_.size(); }

  // One pass, in seconds, timed from the moment every thread is ready.
  double seconds(int threads) {
    const std::size_t n = buf_.size(), part = (n / static_cast<std::size_t>(threads) + 127) / 128 * 128;
    std::vector<std::uint64_t> sums(static_cast<std::size_t>(threads) * 8);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        ready.fetch_add(1);
        while (!go.load()) {
        }
        const std::size_t a = std::min(n, part * static_cast<std::size_t>(t));
        sums[static_cast<std::size_t>(t) * 8] = sum_bytes(buf_.data() + a, std::min(n, a + part) - a);
      });
    while (ready.load() < threads) {
    }
    const auto t0 = std::chrono::steady_clock::now();
    go.store(true);
    for (auto& th : pool) th.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (std::uint64_t v : sums) sink_ += v;  // the sums are kept, so the loads stay
    return s;
  }

  // The best of `rounds` passes after one that warms the pages.
  double best_seconds(int threads, int rounds) {
    (void)seconds(threads);
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) best = std::min(best, seconds(threads));
    return best;
  }

 private:
  __attribute__((target("avx2"))) static std::uint64_t sum_bytes(const std::uint8_t* p, std::size_t n) {
    __m256i acc = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 128 <= n; i += 128) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
      const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 64));
      const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 96));
      acc = _mm256_add_epi64(acc, _mm256_sad_epu8(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d)));
    }
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
    std::uint64_t sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    for (; i < n; ++i) sum += p[i];
    return sum;
  }

  std::vector<std::uint8_t> buf_;
  std::uint64_t sink_ = 0;
};

}  // namespace bf::bench
