// In our copy of ggml a step whose op may run its thread parts on any thread is shared out part
// by part, and the threads go on once every part is done. So a thread held back between two
// steps (as the system does to a thread it takes off its CPU) holds back no step after them:
// here a signal holds one thread for a while once its part of a step is done, and the steps
// after it are all done before that thread runs again. Where every thread must come to a
// barrier after each step, none of them could be.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "cpu_backend.hpp"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace {

constexpr int kBlock = 64;
constexpr int kAfter = 30;              // quick steps after the one that holds a thread back
constexpr long kHoldNs = 600'000'000;   // how long the signal holds its thread

long long now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::atomic<bool> g_held{false};
std::atomic<long long> g_released{0};

void hold_here(int) {
  g_held.store(true);
  timespec t{kHoldNs / 1'000'000'000, kHoldNs % 1'000'000'000};
  while (nanosleep(&t, &t) != 0) {
  }
  g_released.store(now_ns());
}

struct Shared {
  std::vector<pthread_t> by_part;
  std::atomic<int> others_done{0};
  std::atomic<long long> last_done{0};
  bool signalled = false;
};

// Each part copies its block. The thread of part 0 waits for the other parts, then holds the
// thread of part 1 (done with its part, waiting for this step to end) and returns.
void hold_op(ggml_tensor* dst, int ith, int nth, void* user) {
  auto* s = static_cast<Shared*>(user);
  const float* src = static_cast<const float*>(dst->src[0]->data);
  float* out = static_cast<float*>(dst->data);
  for (int i = 0; i < kBlock; ++i) out[ith * kBlock + i] = src[ith * kBlock + i] + 1.0f;
  s->by_part[ith] = pthread_self();
  if (ith != 0) {
    s->others_done.fetch_add(1);
    return;
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (s->others_done.load() < nth - 1 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  if (s->others_done.load() < nth - 1 || pthread_equal(s->by_part[1], pthread_self())) return;
  s->signalled = pthread_kill(s->by_part[1], SIGUSR1) == 0;
  while (s->signalled && !g_held.load() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
}

void quick_op(ggml_tensor* dst, int ith, int nth, void* user) {
  auto* s = static_cast<Shared*>(user);
  (void)nth;
  const float* src = static_cast<const float*>(dst->src[0]->data);
  float* out = static_cast<float*>(dst->data);
  for (int i = 0; i < kBlock; ++i) out[ith * kBlock + i] = src[ith * kBlock + i] + 1.0f;
  const long long t = now_ns();
  for (long long seen = s->last_done.load(); seen < t && !s->last_done.compare_exchange_weak(seen, t);) {
  }
}

}  // namespace

TEST(GgmlStepParts, AThreadHeldBackBetweenStepsHoldsBackNoStepAfter) {
  bf::test::CpuBackend cpu;
  ASSERT_NE(cpu.backend, nullptr);
  ASSERT_NE(cpu.set_threads, nullptr);
  ggml_backend_t backend = cpu.backend;
  const int threads = 4;
  cpu.set_threads(backend, threads);

  struct sigaction hold{}, before{};
  hold.sa_handler = hold_here;
  sigemptyset(&hold.sa_mask);
  hold.sa_flags = SA_RESTART;
  ASSERT_EQ(sigaction(SIGUSR1, &hold, &before), 0);

  Shared shared;
  shared.by_part.resize(threads);
  ggml_init_params ip{ggml_tensor_overhead() * (kAfter + 4) + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kBlock * threads);
  ggml_set_input(x);
  ggml_tensor* args[] = {x};
  ggml_tensor* cur = ggml_custom_4d(ctx, GGML_TYPE_F32, kBlock * threads, 1, 1, 1, args, 1, hold_op, threads, &shared);
  for (int s = 0; s < kAfter; ++s) {
    ggml_tensor* a[] = {cur};
    cur = ggml_custom_4d(ctx, GGML_TYPE_F32, kBlock * threads, 1, 1, 1, a, 1, quick_op, threads, &shared);
  }
  ggml_set_output(cur);
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, cur);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
  ASSERT_NE(buf, nullptr);
  std::vector<float> zeros(static_cast<size_t>(kBlock) * threads, 0.0f);
  ggml_backend_tensor_set(x, zeros.data(), 0, zeros.size() * sizeof(float));

  ASSERT_EQ(ggml_backend_graph_compute(backend, graph), GGML_STATUS_SUCCESS);
  sigaction(SIGUSR1, &before, nullptr);

  ASSERT_TRUE(shared.signalled) << "the step's parts did not run on two threads";
  ASSERT_TRUE(g_held.load());
  ASSERT_GT(g_released.load(), 0) << "the held thread had not run again when the compute ended";
  EXPECT_LT(shared.last_done.load(), g_released.load())
      << "the steps after waited " << (shared.last_done.load() - g_released.load()) / 1e6
      << " ms past the held thread's release";
  std::vector<float> y(zeros.size());
  ggml_backend_tensor_get(cur, y.data(), 0, y.size() * sizeof(float));
  int wrong = 0;
  for (float v : y) wrong += v != static_cast<float>(kAfter + 1);
  EXPECT_EQ(wrong, 0);
  ggml_backend_buffer_free(buf);
  ggml_free(ctx);
}
