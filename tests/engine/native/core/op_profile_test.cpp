// The per-operation profile: attached to a scheduler it counts every node under its operation
// kind, the report lists the kinds longest first in its line format, and detached (or out of
// scope) the scheduler computes as before.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "engine/native/core/core.hpp"
#include "engine/native/core/op_profile.hpp"
#include "engine_log_capture.hpp"

namespace {

TEST(OpProfile, CountsEveryNodeByKindAndReportsLongestFirst) {
  transcribe::BackendSelection sel;
  ASSERT_EQ(transcribe::select_model_backend(1, nullptr, "profile", &sel), 0);
  ggml_backend_sched_t sched =
      ggml_backend_sched_new(sel.backends.data(), nullptr, static_cast<int>(sel.backends.size()), 256, false, true);
  ggml_init_params ip{ggml_tensor_overhead() * 16 + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 64);
  ggml_set_input(a);
  ggml_tensor* y = ggml_add(ctx, ggml_mul_mat(ctx, a, ggml_mul_mat(ctx, a, a)), a);
  ggml_set_output(y);
  ggml_cgraph* g = ggml_new_graph(ctx);
  ggml_build_forward_expand(g, y);
  std::vector<float> ones(64 * 64, 1.0f);
  transcribe::OpProfile profile;
  {
    transcribe::OpProfileScope scope(sched, true);
    scope.phase(profile);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, g));
    ggml_backend_tensor_set(a, ones.data(), 0, ones.size() * sizeof(float));
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched, g), GGML_STATUS_SUCCESS);
  }
  EXPECT_EQ(profile.count(GGML_OP_MUL_MAT), 2);
  EXPECT_EQ(profile.count(GGML_OP_ADD), 1);
  EXPECT_GT(profile.ms(GGML_OP_MUL_MAT), 0.0);
  EXPECT_NEAR(profile.total_ms(), profile.ms(GGML_OP_MUL_MAT) + profile.ms(GGML_OP_ADD), 1e-9);
  std::vector<float> out(64 * 64);
  ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
  EXPECT_EQ(out[0], 64.0f * 64.0f + 1.0f);

  std::vector<std::string> lines;
  {
    bf::test::EngineLogCapture log;
    profile.report("PHASE");
    for (const auto& [level, text] : log.lines())
      if (level == TRANSCRIBE_LOG_DEBUG) lines.push_back(text);
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[profile\] PHASE per-op wall \(node-by-node\) total=\d+\.\d\d ms:)")))
      << lines[0];
  // The products are the longer kind unless the add was held off its CPU (a busy machine):
  // the order follows the times taken either way.
  const std::regex mul_mat(R"(\[profile\]   MUL_MAT +\d+\.\d\d ms  +\d+\.\d%  x2)");
  const std::regex add(R"(\[profile\]   ADD +\d+\.\d\d ms  +\d+\.\d%  x1)");
  const bool products_first = profile.ms(GGML_OP_MUL_MAT) > profile.ms(GGML_OP_ADD);
  EXPECT_TRUE(std::regex_match(lines[1], products_first ? mul_mat : add)) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], products_first ? add : mul_mat)) << lines[2];

  // Out of its scope the profile hears nothing more.
  profile.reset();
  ASSERT_EQ(ggml_backend_sched_graph_compute(sched, g), GGML_STATUS_SUCCESS);
  EXPECT_EQ(profile.count(GGML_OP_MUL_MAT), 0);
  ggml_backend_sched_free(sched);
  ggml_free(ctx);
}

TEST(OpProfile, QuantileIsTheSortedElementAtTheFlooredIndex) {
  const std::vector<double> v = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(transcribe::sorted_quantile(v, 0.5), 5);
  EXPECT_EQ(transcribe::sorted_quantile(v, 0.9), 9);
  EXPECT_EQ(transcribe::sorted_quantile(v, 0.99), 9);
  EXPECT_EQ(transcribe::sorted_quantile(v, 1.0), 10);
  EXPECT_EQ(transcribe::sorted_quantile({}, 0.5), 0);
}

}  // namespace
