// The encoders' one-step attention alone (engine/native/blocks/plain_attention) at the shapes
// the twins run it, SenseVoice's 4 heads of 128 over 337 frames (20 s of audio) and GigaAM's
// 16 heads of 48 over 500, and 8 heads of 64 over 400, with q, k and v as views of one joint
// projection as the encoders hold them (joint:1), and as heads held one after another
// (joint:0). Each case prints its GFLOP/s (scores and values: 4 · H · T² · dk) beside the
// machine's FP32 FMA rate at the same thread count, measured by a register-only loop of
// vfmadd231ps, and the load average. BF_BENCH_ROUNDS: timed graph runs per case (default 50,
// the minimum kept).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include "engine/native/blocks/plain_attention.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double load_average() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : -1;
}

int rounds() {
  const char* v = std::getenv("BF_BENCH_ROUNDS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 50;
}

ggml_backend_t cpu_backend() {
  static ggml_backend_t backend = [] {
    const auto exe = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    ggml_backend_load_all_from_path(exe.c_str());
    return ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  }();
  return backend;
}

void set_threads(ggml_backend_t b, int n) {
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_get_device(b));
  using SetThreads = void (*)(ggml_backend_t, int);
  auto set = reinterpret_cast<SetThreads>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
  if (set != nullptr) set(b, n);
}

#if defined(__x86_64__)
// Ten independent chains of vfmadd231ps: FMAs a second on this thread.
#define BF_FMA(a) "vfmadd231ps %%ymm11, %%ymm12, %%ymm" #a "\n"
double fma_per_second(std::int64_t iters) {
  const auto t0 = Clock::now();
  std::int64_t n = iters;
  __asm__ volatile("vxorps %%ymm11, %%ymm11, %%ymm11\n vxorps %%ymm12, %%ymm12, %%ymm12\n"
                   "1:\n" BF_FMA(0) BF_FMA(1) BF_FMA(2) BF_FMA(3) BF_FMA(4) BF_FMA(5) BF_FMA(6) BF_FMA(7) BF_FMA(8)
                       BF_FMA(9) "dec %0\n jnz 1b\n vzeroupper\n"
                   : "+r"(n)
                   :
                   : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
                     "xmm12", "cc");
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(iters) * 10 / secs;
}
#undef BF_FMA
#endif

// FP32 GFLOP/s of `threads` threads running the loop at once.
double fma_gflops(int threads) {
#if defined(__x86_64__)
  if (!__builtin_cpu_supports("fma")) return 0;
  std::vector<double> rate(static_cast<size_t>(threads));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back([&rate, t] { rate[static_cast<size_t>(t)] = fma_per_second(40'000'000); });
  for (auto& t : pool) t.join();
  double sum = 0;
  for (double r : rate) sum += r;
  return sum * 8 * 2 / 1e9;
#else
  (void)threads;
  return 0;
#endif
}

void BM_Attention(benchmark::State& state) {
  const int dk = static_cast<int>(state.range(0)), T = static_cast<int>(state.range(1)),
            H = static_cast<int>(state.range(2)), threads = static_cast<int>(state.range(3));
  const bool joint = state.range(4) != 0;
  for (auto _ : state) {
    if (!transcribe::plain_attention_available(dk)) return state.SkipWithError("no AVX2 and FMA");
    ggml_backend_t backend = cpu_backend();
    set_threads(backend, threads);
    const int d = dk * H, W = 3 * d;
    ggml_init_params p{ggml_tensor_overhead() * 16 + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(p);
    // Joint: one [3d, T] projection, as the encoders hold it; else q, k, v each [dk, T, H].
    ggml_tensor* all = joint ? ggml_new_tensor_2d(ctx, GGML_TYPE_F32, W, T) : ggml_new_tensor_4d(ctx, GGML_TYPE_F32, dk, T, H, 3);
    ggml_set_input(all);
    auto view = [&](int x) {
      return joint ? ggml_view_3d(ctx, all, dk, T, H, all->nb[1], dk * sizeof(float), static_cast<size_t>(x) * d * sizeof(float))
                   : ggml_view_3d(ctx, all, dk, T, H, all->nb[1], all->nb[2], static_cast<size_t>(x) * all->nb[3]);
    };
    ggml_tensor* out = transcribe::plain_attention(ctx, view(0), view(1), view(2), 1.0f / std::sqrt(float(dk)));
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, out);
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    ggml_gallocr_alloc_graph(galloc, graph);
    std::mt19937 rng(7);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> values(static_cast<size_t>(W) * T);
    for (auto& x : values) x = dist(rng);
    ggml_backend_tensor_set(all, values.data(), 0, values.size() * sizeof(float));
    const double load0 = load_average();
    ggml_backend_graph_compute(backend, graph);  // warm-up
    double best = 1e30;
    for (int r = 0; r < rounds(); ++r) {
      const auto t0 = Clock::now();
      ggml_backend_graph_compute(backend, graph);
      best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    const double gflops = 4.0 * H * T * double(T) * dk / best / 1e9;
    state.counters["attention_GFLOPs"] = gflops;
    state.counters["attention_ms"] = best * 1e3;
    const double peak = fma_gflops(threads);
    state.counters["fma_GFLOPs"] = peak;
    state.counters["share_of_fma"] = peak > 0 ? gflops / peak : 0;
    state.counters["load_avg"] = (load0 + load_average()) / 2;
    ggml_gallocr_free(galloc);
    ggml_free(ctx);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int threads : {2, 8})
    for (auto [dk, T, H] : {std::tuple{128, 337, 4}, std::tuple{48, 500, 16}, std::tuple{64, 400, 8}})
      for (int joint : {1, 0})
        benchmark::RegisterBenchmark("attention", BM_Attention)
            ->Args({dk, T, H, threads, joint})
            ->ArgNames({"dk", "T", "H", "threads", "joint"})
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
