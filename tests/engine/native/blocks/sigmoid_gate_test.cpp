// The convolution module's gate: the values against a double-precision a · sigmoid(b) in
// both forms (AVX2 and plain), and the graph op against ggml's own composition.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <ostream>
#include <vector>

#include <ggml-backend.h>
#include <ggml.h>

#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/blocks/sigmoid_gate.hpp"
#include "ggml_harness.hpp"

namespace {

// Within a couple of float roundings of `want`; results that underflow may differ by a denormal.
bool close(float got, double want) {
  if (std::isnan(want)) return std::isnan(got);
  return std::fabs(got - want) <= 2 * FLT_EPSILON * std::fabs(want) + 1e-37;
}

TEST(SigmoidGate, ValuesMatchTheDoubleSigmoidInBothForms) {
  const float inf = std::numeric_limits<float>::infinity();
  // Around the exp's clamps and its overflow (-88.72), far out, the infinities, and zero;
  // then a random stretch. 8k + 5 values: the vector loop and its tail.
  std::vector<float> b = {0.0f,   -0.0f,  1e-8f,   -1e-8f,  0.5f,   -0.5f,  3.0f,   -3.0f,   15.0f,  -15.0f,
                          40.0f,  -40.0f, 79.9f,   80.0f,   80.1f,  -79.9f, -80.0f, -80.1f,  -87.5f, -88.5f,
                          -88.7f, -88.75f, -89.0f, -89.1f, -90.0f, -100.0f, 100.0f, inf,    -inf};
  const auto noise = blocks_test::random_values(8 * 40 + 5 - b.size(), 1, 6.0f);
  b.insert(b.end(), noise.begin(), noise.end());
  const auto a = blocks_test::random_values(b.size(), 2, 3.0f);
  for (const bool vectorised : {true, false}) {
    SCOPED_TRACE(vectorised ? "vectorised" : "plain");
    std::vector<float> g(b.size(), -1.0f);
    transcribe::sigmoid_gate_values(a.data(), b.data(), g.data(), static_cast<int64_t>(b.size()), vectorised);
    for (size_t i = 0; i < b.size(); ++i) {
      const double want = a[i] / (1.0 + std::exp(-static_cast<double>(b[i])));
      EXPECT_TRUE(close(g[i], want)) << "b " << b[i] << ": " << g[i] << " against " << want;
    }
    // A NaN stays one.
    const float nan_b[] = {std::numeric_limits<float>::quiet_NaN()}, one[] = {1.0f};
    float out[1];
    transcribe::sigmoid_gate_values(one, nan_b, out, 1, vectorised);
    EXPECT_TRUE(std::isnan(out[0]));
  }
}

struct GateCase {
  int d, t, b;
  int pad;  // extra floats between y's columns: y is read through a view
};

void PrintTo(const GateCase& c, std::ostream* os) {
  *os << "d " << c.d << ", t " << c.t << ", b " << c.b << ", pad " << c.pad;
}

class SigmoidGateGraph : public ::testing::TestWithParam<GateCase> {};

TEST_P(SigmoidGateGraph, MatchesGgmlsComposition) {
  const GateCase c = GetParam();
  blocks_test::Graph g;
  const int wide = 2 * c.d + c.pad;
  const auto yv = blocks_test::random_values(static_cast<size_t>(wide) * c.t * c.b, 3, 5.0f);
  ggml_tensor* big = g.input({wide, c.t, c.b}, yv);
  ggml_tensor* y = ggml_view_3d(g.ctx(), big, 2 * c.d, c.t, c.b, big->nb[1], big->nb[2], 0);
  ggml_tensor* ours = transcribe::sigmoid_gate(g.ctx(), y, true);
  ggml_tensor* theirs = transcribe::sigmoid_gate(g.ctx(), y, false);
  ASSERT_EQ(ours->op, GGML_OP_CUSTOM);
  ASSERT_EQ(theirs->op, GGML_OP_MUL);
  for (ggml_tensor* t : {ours, theirs}) {
    ASSERT_EQ(t->ne[0], c.d);
    ASSERT_EQ(t->ne[1], c.t);
    ASSERT_EQ(t->ne[2], c.b);
  }
  ggml_set_output(theirs);
  ggml_build_forward_expand(g.graph(), theirs);
  g.run(ours);
  const auto got = blocks_test::Graph::read(ours), want = blocks_test::Graph::read(theirs);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_TRUE(close(got[i], want[i])) << i << ": " << got[i] << " against " << want[i];
}

// Widths off the 8-lane vectors, a single column (fewer than the threads), batches, and
// columns further apart than 2d.
INSTANTIATE_TEST_SUITE_P(Shapes, SigmoidGateGraph,
                         ::testing::Values(GateCase{1, 1, 1, 0}, GateCase{5, 3, 1, 0}, GateCase{13, 7, 2, 0},
                                           GateCase{37, 1, 3, 3}, GateCase{64, 9, 1, 8}, GateCase{1027, 11, 2, 1}));

// The conformer takes the gate op over weights that a CPU buffer holds: the plain one, an extra
// type (repacking), a view of either. Weights not yet placed keep ggml's composition.
TEST(SigmoidGate, HeldOnCpuSeesTheCpuBuffers) {
  blocks_test::Graph g;
  ggml_tensor* placed = g.param({64, 8}, blocks_test::random_values(64 * 8, 4));
  ggml_tensor* unplaced = ggml_new_tensor_2d(g.ctx(), GGML_TYPE_F32, 64, 8);
  g.upload_params();
  EXPECT_TRUE(transcribe::held_on_cpu(placed));
  EXPECT_TRUE(transcribe::held_on_cpu(ggml_reshape_3d(g.ctx(), placed, 64, 4, 2)));
  EXPECT_FALSE(transcribe::held_on_cpu(unplaced));
  ggml_backend_dev_t dev = ggml_backend_get_device(blocks_test::cpu_backend());
  using GetExtra = ggml_backend_buffer_type_t* (*)(ggml_backend_dev_t);
  auto get = reinterpret_cast<GetExtra>(
      ggml_backend_reg_get_proc_address(ggml_backend_dev_backend_reg(dev), "ggml_backend_dev_get_extra_bufts"));
  ggml_backend_buffer_type_t* extra = get != nullptr ? get(dev) : nullptr;
  if (extra == nullptr || *extra == nullptr) return;
  ggml_init_params p{ggml_tensor_overhead() * 2, nullptr, true};
  ggml_context* wctx = ggml_init(p);
  ggml_tensor* held = ggml_new_tensor_2d(wctx, GGML_TYPE_Q8_0, 64, 8);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(wctx, *extra);
  ASSERT_NE(buf, nullptr);
  EXPECT_TRUE(transcribe::held_on_cpu(held)) << ggml_backend_buft_name(*extra);
  ggml_backend_buffer_free(buf);
  ggml_free(wctx);
}

}  // namespace
