// Our copy of ggml's CPU backend runs a graph on fewer threads than it was given when the
// graph's steps are too small to share. A last step that takes every thread records how many
// the graph ran on.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "cpu_backend.hpp"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace {

std::atomic<int> g_seen{0};

void record_op(ggml_tensor* dst, int, int nth, void*) {
  g_seen.store(nth);
  static_cast<float*>(dst->data)[0] = 1.0f;
}

void named_op(ggml_tensor* dst, int, int, void*) { static_cast<float*>(dst->data)[0] = 1.0f; }

using Backend = bf::test::CpuBackend;

// A product of n x n by n columns (none when n is 0), then, when `named` is above 0, a small
// step that asks for that many threads, then the recording step. Returns the threads the
// graph ran on, or -1.
int threads_used(Backend& b, int given, int n, int named) {
  b.set_threads(b.backend, given);
  ggml_init_params ip{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  ggml_tensor* cur = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 64);
  ggml_tensor* w = nullptr;
  if (n > 0) {
    w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n, n);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n, n);
    cur = ggml_mul_mat(ctx, w, x);
  } else {
    cur = ggml_scale(ctx, cur, 2.0f);
  }
  if (named > 0) {
    ggml_tensor* args[] = {cur};
    cur = ggml_custom_4d(ctx, GGML_TYPE_F32, 1, 1, 1, 1, args, 1, named_op, named, nullptr);
  }
  ggml_tensor* args[] = {cur};
  cur = ggml_custom_4d(ctx, GGML_TYPE_F32, 1, 1, 1, 1, args, 1, record_op, GGML_N_TASKS_MAX, nullptr);
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, cur);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, b.backend);
  int seen = -1;
  if (buf != nullptr) {
    ggml_backend_buffer_clear(buf, 0);
    g_seen = -1;
    if (ggml_backend_graph_compute(b.backend, graph) == GGML_STATUS_SUCCESS) seen = g_seen.load();
    ggml_backend_buffer_free(buf);
  }
  ggml_free(ctx);
  return seen;
}

TEST(GgmlGraphThreads, SmallGraphsRunOnFewerThreadsAndLargeOnesOnAll) {
  Backend b;
  ASSERT_NE(b.backend, nullptr);
  ASSERT_NE(b.set_threads, nullptr);
  struct Case {
    const char* what;
    int given, n, named, want;
  } cases[] = {
      {"a few small steps", 8, 0, 0, 1},
      {"a 64 x 64 product", 8, 64, 0, 1},
      {"a 768 x 768 product", 8, 768, 0, 8},
      {"a 768 x 768 product, 3 given", 3, 768, 0, 3},
      {"small steps, one asking for 3 threads", 8, 0, 3, 3},
      {"small steps, one asking for more threads than given", 4, 0, 6, 4},
      {"one thread given", 1, 768, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(threads_used(b, c.given, c.n, c.named), c.want);
  }
}

}  // namespace
