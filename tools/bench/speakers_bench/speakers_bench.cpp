// Clustering the voice embeddings of long far ends: 1, 4 and 8 hours at the planned rate of
// about 2,160 embeddings an hour (three local speakers per 10-second window, 5 s apart).
// Reports the time, the ratio to the audio's real time and the peak heap in use during the
// clustering (counted by this program's operator new). Up to kMaxLinkage embeddings the
// clustering is exact and its table grows with the square of the count; above it a subset
// of kMaxLinkage is clustered exactly and the rest are assigned, so the peak stays flat and
// the time grows little beyond the subset's. The "exact" run of 4 hours shows what the bound
// saves.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <set>

#include <benchmark/benchmark.h>

#include "speakers/clustering.hpp"

namespace {

std::atomic<std::size_t> g_live{0}, g_peak{0};

void note_alloc(std::size_t n) {
  std::size_t now = g_live.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

// The heap in use is counted by the size malloc gave each block.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(malloc_usable_size(p));
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace bf::speakers;

constexpr std::size_t kPerHour = 2160;

// Six voices, each embedding a noisy copy of its voice's print.
std::vector<VoiceEmbedding> embeddings(std::size_t n) {
  std::mt19937 rng(42);
  std::normal_distribution<float> nd(0, 1);
  std::vector<std::array<float, kEmbeddingDim>> voices(6);
  for (auto& v : voices)
    for (auto& x : v) x = nd(rng);
  std::vector<VoiceEmbedding> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& v = voices[(i / 7) % voices.size()];
    double ss = 0;
    for (std::size_t k = 0; k < kEmbeddingDim; ++k) {
      out[i].v[k] = v[k] + 0.35f * nd(rng);
      ss += double(out[i].v[k]) * out[i].v[k];
    }
    for (auto& x : out[i].v) x = static_cast<float>(x / std::sqrt(ss));
    out[i].window = static_cast<std::uint32_t>(i / 3);
    out[i].speaker = static_cast<std::uint8_t>(i % 3);
  }
  return out;
}

void run(benchmark::State& state, std::size_t cap) {
  const std::size_t hours = static_cast<std::size_t>(state.range(0));
  auto e = embeddings(hours * kPerHour);
  DiarizeParams p;
  std::size_t peak = 0, labels = 0;
  for (auto _ : state) {
    std::size_t base = g_live.load();
    g_peak.store(base);
    auto l = assign_labels(e, p, nullptr, cap);
    peak = g_peak.load() - base;
    labels = l ? std::set<std::uint32_t>(l->begin(), l->end()).size() : 0;
    benchmark::DoNotOptimize(l);
  }
  state.counters["embeddings"] = double(e.size());
  state.counters["peak_MB"] = double(peak) / 1e6;
  state.counters["persons"] = double(labels);
  state.counters["x_realtime"] = benchmark::Counter(double(hours) * 3600.0 * double(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

void BM_Cluster(benchmark::State& state) { run(state, kMaxLinkage); }
void BM_ClusterExact(benchmark::State& state) { run(state, static_cast<std::size_t>(-1)); }

BENCHMARK(BM_Cluster)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ClusterExact)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
