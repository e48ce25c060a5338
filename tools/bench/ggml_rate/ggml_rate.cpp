#include "tools/bench/ggml_rate/ggml_rate.hpp"

#include <chrono>
#include <cstdint>
#include <vector>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>

#include "engine/native/core/backend.hpp"

namespace bf::bench {

double ggml_matmul_seconds(ggml_type type, int K, int N, int M, int threads, std::string* buffer) {
  transcribe::init_backends_once();
  ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  ggml_backend_t cpu = ggml_backend_dev_init(dev, nullptr);
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
  using SetThreads = void (*)(ggml_backend_t, int);
  if (auto set = reinterpret_cast<SetThreads>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads")))
    set(cpu, threads);
  ggml_init_params wp{ggml_tensor_overhead() * 2, nullptr, true};
  ggml_context* wctx = ggml_init(wp);
  ggml_tensor* w = ggml_new_tensor_2d(wctx, type, K, N);
  ggml_init_params gp{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
  ggml_context* gctx = ggml_init(gp);
  ggml_tensor* x = ggml_new_tensor_2d(gctx, GGML_TYPE_F32, K, M);
  ggml_tensor* y = ggml_mul_mat(gctx, w, x);
  if (type == GGML_TYPE_F16) ggml_prec_set_acc(y, GGML_PREC_F32);  // as the encoder asks
  ggml_cgraph* g = ggml_new_graph(gctx);
  ggml_build_forward_expand(g, y);
  // As the engine places weights: a quantised weight in the first extra buffer type that takes
  // the product, F16 in the plain buffer.
  ggml_backend_buffer_type_t buft = ggml_backend_dev_buffer_type(dev);
  using GetExtra = ggml_backend_buffer_type_t* (*)(ggml_backend_dev_t);
  auto get = ggml_is_quantized(type) ? reinterpret_cast<GetExtra>(ggml_backend_reg_get_proc_address(
                                           reg, "ggml_backend_dev_get_extra_bufts"))
                                     : nullptr;
  if (get != nullptr) {
    for (ggml_backend_buffer_type_t* e = get(dev); e && *e; ++e) {
      ggml_backend_buffer_t probe = ggml_backend_buft_alloc_buffer(*e, ggml_nbytes(w) + 1024);
      if (probe == nullptr) continue;
      w->buffer = probe;
      const bool ok = ggml_backend_dev_supports_op(dev, y);
      w->buffer = nullptr;
      ggml_backend_buffer_free(probe);
      if (ok) {
        buft = *e;
        break;
      }
    }
  }
  ggml_backend_buffer_t wbuf = ggml_backend_alloc_ctx_tensors_from_buft(wctx, buft);
  std::vector<float> wv(static_cast<size_t>(K) * N), xv(static_cast<size_t>(K) * M);
  for (size_t i = 0; i < wv.size(); ++i) wv[i] = static_cast<float>((i * 2654435761u) % 1000) / 1000.0f - 0.5f;
  for (size_t i = 0; i < xv.size(); ++i) xv[i] = static_cast<float>((i * 40503u) % 1000) / 1000.0f - 0.5f;
  std::vector<std::uint8_t> q(ggml_nbytes(w));
  ggml_quantize_chunk(type, wv.data(), q.data(), 0, N, K, nullptr);
  ggml_backend_tensor_set(w, q.data(), 0, q.size());
  ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
  ggml_gallocr_alloc_graph(alloc, g);
  ggml_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));
  ggml_backend_graph_compute(cpu, g);  // warm-up
  const auto t0 = std::chrono::steady_clock::now();
  ggml_backend_graph_compute(cpu, g);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (buffer != nullptr) *buffer = ggml_backend_buft_name(buft);
  ggml_gallocr_free(alloc);
  ggml_backend_buffer_free(wbuf);
  ggml_free(gctx);
  ggml_free(wctx);
  ggml_backend_free(cpu);
  return secs;
}


}  // namespace bf::bench
