// Runs small ggml graphs on the CPU backend for the block tests: parameters (weights and
// caches) live in their own backend buffer, graph inputs are allocated with the graph, and
// every value is uploaded as float and rounded through the tensor's type so that the
// double-precision references see exactly the weights the graph uses.
#pragma once

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace blocks_test {

inline void set_backend_threads(ggml_backend_t b, int n) {
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_get_device(b));
  using SetThreads = void (*)(ggml_backend_t, int);
  auto set = reinterpret_cast<SetThreads>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
  if (set != nullptr) set(b, n);
}

inline ggml_backend_t cpu_backend() {
  static ggml_backend_t backend = [] {
    const auto exe = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    ggml_backend_load_all_from_path(exe.c_str());
    ggml_backend_t b = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (b != nullptr) set_backend_threads(b, 2);
    return b;
  }();
  return backend;
}

// The shared CPU backend's thread count for the graphs after it.
inline void set_threads(int n) { set_backend_threads(cpu_backend(), n); }

inline std::vector<float> random_values(std::size_t n, unsigned seed, float scale = 0.3f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Values as a tensor of `type` holds them.
inline std::vector<float> round_through(ggml_type type, const std::vector<float>& v,
                                        int64_t row) {
  if (type == GGML_TYPE_F32) return v;
  const int64_t rows = static_cast<int64_t>(v.size()) / row;
  std::vector<uint8_t> buf(ggml_row_size(type, row) * rows);
  ggml_quantize_chunk(type, v.data(), buf.data(), 0, rows, row, nullptr);
  std::vector<float> out(v.size());
  ggml_get_type_traits(type)->to_float(buf.data(), out.data(), static_cast<int64_t>(v.size()));
  return out;
}

class Graph {
 public:
  Graph() {
    backend_ = cpu_backend();
    ggml_init_params p{ggml_tensor_overhead() * 512, nullptr, true};
    pctx_ = ggml_init(p);
    ggml_init_params g{ggml_tensor_overhead() * 8192 + ggml_graph_overhead_custom(8192, false),
                       nullptr, true};
    ctx_ = ggml_init(g);
  }
  ~Graph() {
    if (galloc_ != nullptr) ggml_gallocr_free(galloc_);
    if (pbuf_ != nullptr) ggml_backend_buffer_free(pbuf_);
    ggml_free(ctx_);
    ggml_free(pctx_);
  }
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  ggml_context* ctx() { return ctx_; }
  ggml_cgraph* graph() {
    if (graph_ == nullptr) graph_ = ggml_new_graph_custom(ctx_, 8192, false);
    return graph_;
  }

  // A persistent tensor (weight or cache); returns it with the values it holds.
  ggml_tensor* param(std::vector<int64_t> ne, std::vector<float> values,
                     ggml_type type = GGML_TYPE_F32, std::vector<float>* held = nullptr) {
    ggml_tensor* t = ggml_new_tensor(pctx_, type, static_cast<int>(ne.size()), ne.data());
    values = round_through(type, values, ne[0]);
    if (held != nullptr) *held = values;
    params_.emplace_back(t, std::move(values));
    return t;
  }
  ggml_tensor* input(std::vector<int64_t> ne, std::vector<float> values,
                     ggml_type type = GGML_TYPE_F32) {
    ggml_tensor* t = ggml_new_tensor(ctx_, type, static_cast<int>(ne.size()), ne.data());
    ggml_set_input(t);
    inputs_.emplace_back(t, std::move(values));
    return t;
  }
  // Values for an input tensor that a builder created.
  void provide(ggml_tensor* t, std::vector<float> values) { inputs_.emplace_back(t, std::move(values)); }
  ggml_tensor* input_i32(std::vector<int64_t> ne, std::vector<int32_t> values) {
    ggml_tensor* t = ggml_new_tensor(ctx_, GGML_TYPE_I32, static_cast<int>(ne.size()), ne.data());
    ggml_set_input(t);
    raw_.emplace_back(t, std::vector<uint8_t>(reinterpret_cast<uint8_t*>(values.data()),
                                              reinterpret_cast<uint8_t*>(values.data() + values.size())));
    return t;
  }
  ggml_tensor* input_i64(std::vector<int64_t> ne, std::vector<int64_t> values) {
    ggml_tensor* t = ggml_new_tensor(ctx_, GGML_TYPE_I64, static_cast<int>(ne.size()), ne.data());
    ggml_set_input(t);
    raw_.emplace_back(t, std::vector<uint8_t>(reinterpret_cast<uint8_t*>(values.data()),
                                              reinterpret_cast<uint8_t*>(values.data() + values.size())));
    return t;
  }

  // Allocates the parameters and uploads their values (once).
  void upload_params() {
    if (pbuf_ != nullptr || params_.empty()) return;
    pbuf_ = ggml_backend_alloc_ctx_tensors(pctx_, backend_);
    ASSERT_NE(pbuf_, nullptr);
    for (auto& [t, v] : params_) upload(t, v);
  }

  // Builds the graph up to `out`, allocates, uploads and computes.
  void run(ggml_tensor* out) {
    ggml_set_output(out);
    ggml_build_forward_expand(graph(), out);
    upload_params();
    galloc_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_));
    ASSERT_TRUE(ggml_gallocr_alloc_graph(galloc_, graph()));
    for (auto& [t, v] : inputs_) upload(t, v);
    for (auto& [t, bytes] : raw_) ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
    ASSERT_EQ(ggml_backend_graph_compute(backend_, graph()), GGML_STATUS_SUCCESS);
  }

  static std::vector<float> read(ggml_tensor* t) {
    const int64_t n = ggml_nelements(t);
    std::vector<float> out(n);
    if (t->type == GGML_TYPE_F32 && ggml_is_contiguous(t)) {
      ggml_backend_tensor_get(t, out.data(), 0, n * sizeof(float));
    } else if (t->type == GGML_TYPE_I32) {
      std::vector<int32_t> v(n);
      ggml_backend_tensor_get(t, v.data(), 0, n * sizeof(int32_t));
      for (int64_t i = 0; i < n; ++i) out[i] = static_cast<float>(v[i]);
    } else {
      std::vector<uint8_t> raw(ggml_nbytes(t));
      ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
      ggml_get_type_traits(t->type)->to_float(raw.data(), out.data(), n);
    }
    return out;
  }

 private:
  static void upload(ggml_tensor* t, const std::vector<float>& v) {
    ASSERT_EQ(static_cast<int64_t>(v.size()), ggml_nelements(t)) << ggml_get_name(t);
    if (t->type == GGML_TYPE_F32) {
      ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
      return;
    }
    std::vector<uint8_t> buf(ggml_nbytes(t));
    ggml_quantize_chunk(t->type, v.data(), buf.data(), 0, ggml_nrows(t), t->ne[0], nullptr);
    ggml_backend_tensor_set(t, buf.data(), 0, buf.size());
  }

  ggml_backend_t backend_ = nullptr;
  ggml_context* pctx_ = nullptr;
  ggml_context* ctx_ = nullptr;
  ggml_cgraph* graph_ = nullptr;
  ggml_backend_buffer_t pbuf_ = nullptr;
  ggml_gallocr_t galloc_ = nullptr;
  std::vector<std::pair<ggml_tensor*, std::vector<float>>> params_;
  std::vector<std::pair<ggml_tensor*, std::vector<float>>> inputs_;
  std::vector<std::pair<ggml_tensor*, std::vector<uint8_t>>> raw_;
};

inline double max_abs_diff(const std::vector<float>& a, const std::vector<double>& b) {
  EXPECT_EQ(a.size(), b.size());
  double worst = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const double d = std::abs(a[i] - b[i]);
    if (std::isnan(d)) return INFINITY;
    worst = std::max(worst, d);
  }
  return worst;
}

}  // namespace blocks_test
