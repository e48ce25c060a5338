// A Q8_0 mat-mul with its weight in the AMX buffer: proves the tile set-up fix in our copy
// of ggml (without it the first tile load dies with an illegal instruction) and that the
// result matches a plain double-precision product of the dequantised weight.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace {

bool cpu_has_amx() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("flags", 0) == 0) return line.find(" amx_int8") != std::string::npos;
  return false;
}

}  // namespace

TEST(GgmlAmx, Q8MatMulInAmxBufferMatchesReference) {
  if (!cpu_has_amx()) GTEST_SKIP() << "no AMX on this processor";
  ggml_backend_load_all_from_path(std::filesystem::read_symlink("/proc/self/exe").parent_path().c_str());
  ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  ASSERT_NE(dev, nullptr);
  auto get_extra = reinterpret_cast<ggml_backend_dev_get_extra_bufts_t>(
      ggml_backend_reg_get_proc_address(ggml_backend_dev_backend_reg(dev), "ggml_backend_dev_get_extra_bufts"));
  ASSERT_NE(get_extra, nullptr);
  ggml_backend_buffer_type_t amx = nullptr;
  for (auto* b = get_extra(dev); b && *b; ++b)
    if (std::string(ggml_backend_buft_name(*b)) == "AMX") amx = *b;
  if (!amx) GTEST_SKIP() << "the CPU backend variant loaded here has no AMX buffer";

  const int K = 512, N = 64, M = 48;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.f, 1.f);
  std::vector<float> w(size_t(K) * N), x(size_t(K) * M);
  for (auto& v : w) v = u(rng);
  for (auto& v : x) v = u(rng);
  std::vector<uint8_t> wq(ggml_row_size(GGML_TYPE_Q8_0, K) * N);
  ggml_quantize_chunk(GGML_TYPE_Q8_0, w.data(), wq.data(), 0, N, K, nullptr);
  std::vector<float> wd(size_t(K) * N);
  ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(wq.data(), wd.data(), int64_t(K) * N);

  ggml_init_params wp{ggml_tensor_overhead() * 4, nullptr, true};
  ggml_context* wctx = ggml_init(wp);
  ggml_tensor* W = ggml_new_tensor_2d(wctx, GGML_TYPE_Q8_0, K, N);
  ggml_backend_buffer_t wbuf = ggml_backend_alloc_ctx_tensors_from_buft(wctx, amx);
  ASSERT_NE(wbuf, nullptr);
  ggml_backend_tensor_set(W, wq.data(), 0, wq.size());

  ggml_init_params gp{ggml_tensor_overhead() * 16 + ggml_graph_overhead(), nullptr, true};
  ggml_context* gctx = ggml_init(gp);
  ggml_tensor* X = ggml_new_tensor_2d(gctx, GGML_TYPE_F32, K, M);
  ggml_tensor* Y = ggml_mul_mat(gctx, W, X);
  ggml_cgraph* graph = ggml_new_graph(gctx);
  ggml_build_forward_expand(graph, Y);
  ggml_backend_t backend = ggml_backend_dev_init(dev, nullptr);
  ASSERT_NE(backend, nullptr);
  ggml_backend_buffer_t gbuf = ggml_backend_alloc_ctx_tensors(gctx, backend);
  ASSERT_TRUE(ggml_backend_dev_supports_op(dev, Y));
  ggml_backend_tensor_set(X, x.data(), 0, x.size() * sizeof(float));
  ASSERT_EQ(ggml_backend_graph_compute(backend, graph), GGML_STATUS_SUCCESS);
  std::vector<float> y(size_t(N) * M);
  ggml_backend_tensor_get(Y, y.data(), 0, y.size() * sizeof(float));

  double max_err = 0, max_ref = 0;
  for (int m = 0; m < M; ++m)
    for (int n = 0; n < N; ++n) {
      double ref = 0;
      for (int k = 0; k < K; ++k) ref += double(wd[size_t(n) * K + k]) * x[size_t(m) * K + k];
      max_err = std::max(max_err, std::abs(ref - y[size_t(m) * N + n]));
      max_ref = std::max(max_ref, std::abs(ref));
    }
  // The activations are quantised to 8 bits on the way in: about 1% of the largest value.
  EXPECT_LT(max_err, 0.02 * max_ref);

  ggml_backend_buffer_free(gbuf);
  ggml_backend_buffer_free(wbuf);
  ggml_backend_free(backend);
  ggml_free(gctx);
  ggml_free(wctx);
}
