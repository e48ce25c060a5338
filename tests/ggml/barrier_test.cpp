// The barrier between a graph's steps in our copy of ggml spins for a while, then sleeps until
// the last thread opens it. A chain of steps where each thread reads what another thread wrote
// in the step before shows whether every thread waited; one thread held back past the spin
// makes the others sleep and be woken, or held back briefly, catches them spinning.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "cpu_backend.hpp"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace {

constexpr int kBlock = 64;

struct Delays {
  int steps = 0;
  // Per step: the thread held back and for how long.
  std::vector<int> late;
  std::vector<std::chrono::microseconds> hold;
};

struct StepData {
  const Delays* delays;
  int step;
};

// Block b of dst = block b + 1 of the source (mod the threads) + 1, on thread (b + step) %
// threads: the block read was written by another thread in the step before.
void step_op(ggml_tensor* dst, int ith, int nth, void* user) {
  const auto* d = static_cast<const StepData*>(user);
  if (ith == d->delays->late[d->step]) std::this_thread::sleep_for(d->delays->hold[d->step]);
  const float* src = static_cast<const float*>(dst->src[0]->data);
  float* out = static_cast<float*>(dst->data);
  const int b = (ith + d->step) % nth;
  const int from = (b + 1) % nth;
  for (int i = 0; i < kBlock; ++i) out[b * kBlock + i] = src[from * kBlock + i] + 1.0f;
}

}  // namespace

TEST(GgmlBarrier, EveryThreadWaitsWhetherItSpinsOrSleeps) {
  bf::test::CpuBackend cpu;
  ASSERT_NE(cpu.backend, nullptr);
  ASSERT_NE(cpu.set_threads, nullptr);
  ggml_backend_t backend = cpu.backend;

  for (int threads : {2, 4, 7}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    cpu.set_threads(backend, threads);
    Delays delays;
    delays.steps = 60;
    for (int s = 0; s < delays.steps; ++s) {
      delays.late.push_back((s * 5 + 3) % threads);
      // None, inside the spin, and well past it (the others sleep).
      const int kind = s % 3;
      delays.hold.push_back(std::chrono::microseconds(kind == 0 ? 0 : kind == 1 ? 40 : 3000));
    }
    std::vector<StepData> data;
    for (int s = 0; s < delays.steps; ++s) data.push_back({&delays, s});

    ggml_init_params ip{ggml_tensor_overhead() * (delays.steps + 4) + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kBlock * threads);
    ggml_set_input(x);
    ggml_tensor* cur = x;
    for (int s = 0; s < delays.steps; ++s) {
      ggml_tensor* args[] = {cur};
      cur = ggml_custom_4d(ctx, GGML_TYPE_F32, kBlock * threads, 1, 1, 1, args, 1, step_op, threads, &data[s]);
    }
    ggml_set_output(cur);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, cur);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
    ASSERT_NE(buf, nullptr);
    // Each step's output has its own memory (no allocator reuse), zeroed before each round, so
    // a read before the write shows.
    std::vector<float> zeros(static_cast<size_t>(kBlock) * threads, 0.0f);
    for (int round = 0; round < 2; ++round) {
      for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t))
        ggml_backend_tensor_set(t, zeros.data(), 0, ggml_nbytes(t));
      ASSERT_EQ(ggml_backend_graph_compute(backend, graph), GGML_STATUS_SUCCESS);
      std::vector<float> y(zeros.size());
      ggml_backend_tensor_get(cur, y.data(), 0, y.size() * sizeof(float));
      int wrong = 0;
      for (float v : y) wrong += v != static_cast<float>(delays.steps);
      EXPECT_EQ(wrong, 0) << "round " << round;
    }
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
  }
}
