// A family's taps: with dumps on they keep the tensors they name alive through the compute and
// write them (a view in its own shape) under their names and stages; with dumps off they leave
// the graph and the folder alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/native/core/core.hpp"
#include "engine/native/core/dump_dir.hpp"
#include "engine/native/core/dump_taps.hpp"
#include "ggml-alloc.h"

namespace {

// x -> a = 2x -> b = a + 1 (viewed as "tap.view") -> y = 3b; every step in place-able, so an
// untapped intermediate's memory goes to the next step.
struct Chain {
  ggml_context* ctx = nullptr;
  ggml_tensor *x = nullptr, *y = nullptr;
  ggml_cgraph* graph = nullptr;
  explicit Chain(int64_t n) {
    ggml_init_params ip{ggml_tensor_overhead() * 16 + ggml_graph_overhead(), nullptr, true};
    ctx = ggml_init(ip);
    x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
    ggml_set_input(x);
    ggml_tensor* a = ggml_scale(ctx, x, 2.0f);
    ggml_set_name(a, "tap.a");
    ggml_tensor* b = ggml_scale_bias(ctx, a, 1.0f, 1.0f);
    ggml_tensor* v = ggml_reshape_2d(ctx, b, n / 2, 2);
    ggml_set_name(v, "tap.view");
    y = ggml_scale(ctx, ggml_reshape_1d(ctx, v, n), 3.0f);
    ggml_set_output(y);
    graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, y);
  }
  ~Chain() { ggml_free(ctx); }
};

struct Sched {
  transcribe::BackendSelection sel;
  ggml_backend_sched_t sched = nullptr;
  Sched() {
    EXPECT_EQ(transcribe::select_model_backend(1, nullptr, "taps", &sel), 0);
    sched = ggml_backend_sched_new(sel.backends.data(), nullptr, static_cast<int>(sel.backends.size()), 256, false, true);
  }
  ~Sched() { ggml_backend_sched_free(sched); }
};

const transcribe::DumpTaps kTaps = {{"tap.a", "stage.a", ""}, {"tap.view", "stage.b", "b.as.matrix"}};

TEST(DumpTaps, KeepAndWriteWhatTheyNameEvenWhereTheAllocatorWouldReuseIt) {
  bf::test::DumpDir dumps;
  ASSERT_TRUE(transcribe::debug_dump_init());
  Chain c(8);
  Sched s;
  transcribe::DumpTaps taps = kTaps;
  taps.push_back({"no.such", "x", ""});
  transcribe::mark_dump_taps(c.graph, taps);
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(s.sched, c.graph));
  const std::vector<float> x = {0, 1, 2, 3, 4, 5, 6, 7};
  ggml_backend_tensor_set(c.x, x.data(), 0, 32);
  ASSERT_EQ(ggml_backend_sched_graph_compute(s.sched, c.graph), GGML_STATUS_SUCCESS);
  testing::internal::CaptureStderr();
  transcribe::write_dump_taps(c.graph, taps);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("transcribe-debug: dump tap \"no.such\": no tensor \"no.such\" in the graph\n"), std::string::npos);
  bf::test::expect_dumps(dumps, {{"tap.a", "stage.a", {8}}, {"b.as.matrix", "stage.b", {2, 4}}});
  EXPECT_EQ(dumps.read("tap.a")->values, (std::vector<float>{0, 2, 4, 6, 8, 10, 12, 14}));
  EXPECT_EQ(dumps.read("b.as.matrix")->values, (std::vector<float>{1, 3, 5, 7, 9, 11, 13, 15}));
  EXPECT_EQ(dumps.names(), (std::set<std::string>{"tap.a", "b.as.matrix"}));
}

TEST(DumpTaps, OffTheyMarkNothingAndWriteNothing) {
  const auto dir = bf::test::fresh_dir();
  ::unsetenv("TRANSCRIBE_DUMP_DIR");
  transcribe::debug_dump_reset_for_tests();
  ASSERT_FALSE(transcribe::debug_dump_init());
  Chain c(8);
  transcribe::mark_dump_taps(c.graph, kTaps);
  for (int i = 0; i < ggml_graph_n_nodes(c.graph); ++i) {
    ggml_tensor* t = ggml_graph_node(c.graph, i);
    EXPECT_EQ(t != c.y, (t->flags & GGML_TENSOR_FLAG_OUTPUT) == 0) << t->name;
  }
  transcribe::write_dump_taps(c.graph, kTaps);
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  transcribe::debug_dump_reset_for_tests();
}

TEST(DumpTaps, FirstMiddleAndLastOnce) {
  using V = std::vector<int>;
  EXPECT_EQ(transcribe::first_mid_last(0), V{});
  EXPECT_EQ(transcribe::first_mid_last(1), V{0});
  EXPECT_EQ(transcribe::first_mid_last(2), (V{0, 1}));
  EXPECT_EQ(transcribe::first_mid_last(3), (V{0, 1, 2}));
  EXPECT_EQ(transcribe::first_mid_last(7), (V{0, 3, 6}));
}

}  // namespace
