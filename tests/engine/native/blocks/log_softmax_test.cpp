// The one-step log-softmax against a double-precision one: rows shorter than a vector, with
// a tail past the last vector, as wide as a vocabulary, rows far from zero (the maximum must
// be subtracted before the exponentials), and rows read through a view wider than the row.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <vector>

#include <ggml.h>

#include "engine/native/blocks/log_softmax.hpp"
#include "ggml_harness.hpp"

namespace {

struct Case {
  int n, rows, threads;
  int pad = 0;  // floats past each row in the tensor the view reads
  bool in_place = false;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << "n " << c.n << ", rows " << c.rows << ", threads " << c.threads << ", pad " << c.pad << (c.in_place ? ", in place" : "");
}

using blocks_test::set_threads;

class LogSoftmaxRows : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override { set_threads(2); }
};

TEST_P(LogSoftmaxRows, MatchesTheDoubleReference) {
  const Case c = GetParam();
  set_threads(c.threads);
  const int W = c.n + c.pad;
  auto xv = blocks_test::random_values(static_cast<size_t>(W) * c.rows, 51, 8.0f);
  for (int i = 0; i < c.n; ++i) xv[static_cast<size_t>(i)] += 1000.0f;  // far from zero
  // One value dominating its row, last in it: missed by the maximum, its exponential would
  // overflow.
  if (c.rows > 1) xv[static_cast<size_t>(W) + c.n - 1] = 200.0f;
  blocks_test::Graph g;
  ggml_tensor* held = g.input({W, c.rows}, xv);
  ggml_tensor* x = ggml_view_2d(g.ctx(), held, c.n, c.rows, held->nb[1], 0);
  ggml_tensor* y = transcribe::log_softmax_rows(g.ctx(), x, c.in_place);
  ASSERT_EQ(y->ne[0], c.n);
  ASSERT_EQ(y->ne[1], c.rows);
  g.run(y);
  // In place, the rows are read where x holds them.
  std::vector<float> got;
  if (!c.in_place) {
    got = blocks_test::Graph::read(y);
  } else {
    EXPECT_EQ(y->data, x->data);
    const std::vector<float> all = blocks_test::Graph::read(held);
    for (int r = 0; r < c.rows; ++r)
      got.insert(got.end(), all.begin() + static_cast<ptrdiff_t>(r) * W, all.begin() + static_cast<ptrdiff_t>(r) * W + c.n);
  }
  double worst = 0;
  for (int r = 0; r < c.rows; ++r) {
    const float* row = xv.data() + static_cast<size_t>(r) * W;
    double m = -INFINITY, sum = 0;
    for (int i = 0; i < c.n; ++i) m = std::max(m, static_cast<double>(row[i]));
    for (int i = 0; i < c.n; ++i) sum += std::exp(row[i] - m);
    for (int i = 0; i < c.n; ++i) {
      const double want = row[i] - m - std::log(sum);
      // Float rounding of the inputs (up to 1000) and of a sum of up to 25055 terms.
      const double e = std::fabs(got[static_cast<size_t>(r) * c.n + i] - want) / (1.0 + std::fabs(want) * 1e-3);
      worst = std::isnan(e) ? INFINITY : std::max(worst, e);
    }
  }
  EXPECT_LT(worst, 2e-4);
}

INSTANTIATE_TEST_SUITE_P(Shapes, LogSoftmaxRows,
                         ::testing::Values(Case{1, 3, 1}, Case{7, 5, 2}, Case{8, 4, 3, 5}, Case{25055, 9, 4},
                                           Case{1025, 40, 8, 3}, Case{100, 2, 16}, Case{25055, 5, 3, 0, true},
                                           Case{9, 6, 2, 4, true}));

}  // namespace
