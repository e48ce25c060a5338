// Throughput of one conformer block (d_model 1024, 8 heads, feed-forward 4096, kernel 9)
// over 750 frames (a minute of audio after 8x subsampling) on the CPU backend, with F32, F16
// and Q8_0 matrix weights. Beside frames/s and GFLOP/s it times ggml's own matrix product
// (K 1024, N 4096, M 750) with the same weight type and placement in the same run, so the
// block's rate can be read against it. Matrix weights go into the first extra CPU buffer
// type (AMX, CPU_REPACK) that takes their product, as the engine places them; pointwise
// convolution kernels cannot be Q8_0 (their rows are one value wide) and stay F16 there.
// Threads: BF_BENCH_THREADS (default 4).
#include <benchmark/benchmark.h>
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/native/blocks/conformer.hpp"
#include "tools/bench/common/knobs.hpp"

namespace {

constexpr int kD = 1024, kH = 8, kF = 4096, kK = 9, kT = 750;

int bench_threads() { return bf::bench::env_int("BF_BENCH_THREADS", 4); }

ggml_backend_t backend() {
  static ggml_backend_t b = [] {
    const auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    ggml_backend_load_all_from_path(dir.c_str());
    ggml_backend_t be = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_get_device(be));
    auto set = reinterpret_cast<void (*)(ggml_backend_t, int)>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    if (set != nullptr) set(be, bench_threads());
    return be;
  }();
  return b;
}

// The buffer type a matrix weight belongs in: the first extra one that runs w · x.
ggml_backend_buffer_type_t weight_buft(ggml_tensor* w) {
  ggml_backend_dev_t dev = ggml_backend_get_device(backend());
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
  auto get_extra = reinterpret_cast<ggml_backend_dev_get_extra_bufts_t>(
      ggml_backend_reg_get_proc_address(reg, "ggml_backend_dev_get_extra_bufts"));
  if (get_extra != nullptr && w->ne[1] > 1) {
    ggml_init_params p{4 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, w->ne[0], 16);
    ggml_tensor* op = ggml_mul_mat(ctx, w, x);
    for (ggml_backend_buffer_type_t* b = get_extra(dev); b != nullptr && *b != nullptr; ++b) {
      ggml_backend_buffer_t dummy = ggml_backend_buft_alloc_buffer(*b, 0);
      w->buffer = dummy;
      const bool ok = ggml_backend_dev_supports_op(dev, op);
      w->buffer = nullptr;
      ggml_backend_buffer_free(dummy);
      if (ok) {
        ggml_free(ctx);
        return *b;
      }
    }
    ggml_free(ctx);
  }
  return ggml_backend_get_default_buffer_type(backend());
}

// Weights grouped by buffer type, uploaded whole (repacked buffers take no partial writes).
class WeightSet {
 public:
  ggml_tensor* make(std::vector<int64_t> ne, ggml_type type, bool matrix) {
    ggml_init_params p{ggml_tensor_overhead() * 4, nullptr, true};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(ne.size()), ne.data());
    ggml_backend_buffer_type_t buft =
        matrix ? weight_buft(t) : ggml_backend_get_default_buffer_type(backend());
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(ctx, buft);
    ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    std::vector<float> v(ggml_nelements(t));
    std::normal_distribution<float> d(0.0f, matrix ? 0.03f : 0.1f);
    for (auto& x : v) x = d(rng_);
    std::vector<uint8_t> bytes(ggml_nbytes(t));
    if (type == GGML_TYPE_F32) std::memcpy(bytes.data(), v.data(), bytes.size());
    else ggml_quantize_chunk(type, v.data(), bytes.data(), 0, ggml_nrows(t), t->ne[0], nullptr);
    ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
    ctxs_.push_back(ctx);
    bufs_.push_back(buf);
    placement_[ggml_backend_buft_name(buft)]++;
    return t;
  }
  ~WeightSet() {
    for (auto* b : bufs_) ggml_backend_buffer_free(b);
    for (auto* c : ctxs_) ggml_free(c);
  }
  std::string placement() const {
    std::string s;
    for (const auto& [k, n] : placement_) s += (s.empty() ? "" : ",") + k + "x" + std::to_string(n);
    return s;
  }

 private:
  std::mt19937 rng_{42};
  std::vector<ggml_context*> ctxs_;
  std::vector<ggml_backend_buffer_t> bufs_;
  std::map<std::string, int> placement_;
};

// A graph with its inputs filled, ready to run repeatedly.
struct Runner {
  ggml_context* ctx = nullptr;
  ggml_cgraph* graph = nullptr;
  ggml_gallocr_t galloc = nullptr;
  Runner() {
    ggml_init_params p{ggml_tensor_overhead() * 4096 + ggml_graph_overhead_custom(4096, false), nullptr, true};
    ctx = ggml_init(p);
    graph = ggml_new_graph_custom(ctx, 4096, false);
  }
  ggml_tensor* input(std::vector<int64_t> ne) {
    ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_F32, static_cast<int>(ne.size()), ne.data());
    ggml_set_input(t);
    inputs_.push_back(t);
    return t;
  }
  void finish(ggml_tensor* out) {
    ggml_build_forward_expand(graph, out);
    galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend()));
    ggml_gallocr_alloc_graph(galloc, graph);
    std::mt19937 rng(7);
    std::normal_distribution<float> d(0.0f, 1.0f);
    for (ggml_tensor* t : inputs_) {
      std::vector<float> v(ggml_nelements(t));
      for (auto& x : v) x = d(rng);
      ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
    }
  }
  void run() { ggml_backend_graph_compute(backend(), graph); }
  ~Runner() {
    if (galloc != nullptr) ggml_gallocr_free(galloc);
    ggml_free(ctx);
  }

 private:
  std::vector<ggml_tensor*> inputs_;
};

double matmul_gflops(ggml_type type) {
  WeightSet ws;
  ggml_tensor* w = ws.make({kD, kF}, type, true);
  Runner r;
  r.finish(ggml_mul_mat(r.ctx, w, r.input({kD, kT})));
  r.run();  // warm-up
  const int reps = 5;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) r.run();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reps;
  return 2.0 * kD * kF * kT / s / 1e9;
}

// Floating-point operations of one block over kT frames (products only).
double block_flops() {
  const double T = kT, d = kD, f = kF, L = 2 * kT - 1;
  const double ff = 2 * (2 * T * d * f * 2);
  const double proj = 4 * 2 * T * d * d + 2 * L * d * d;
  const double attn = 2 * T * T * d + 2 * T * L * d + 2 * T * T * d;
  const double conv = 2 * T * d * 2 * d + 2 * T * d * d + 2 * T * d * kK;
  return ff + proj + attn + conv;
}

void BM_ConformerBlock(benchmark::State& state) {
  const auto type = static_cast<ggml_type>(state.range(0));
  const ggml_type pw = type == GGML_TYPE_Q8_0 ? GGML_TYPE_F16 : type;
  WeightSet ws;
  transcribe::ConformerLayerWeights w;
  auto vec = [&] { return ws.make({kD}, GGML_TYPE_F32, false); };
  auto mat = [&](int64_t in, int64_t out) { return ws.make({in, out}, type, true); };
  w.ff1_norm_w = vec(); w.ff1_norm_b = vec();
  w.ff1_w1 = mat(kD, kF); w.ff1_b1 = ws.make({kF}, GGML_TYPE_F32, false);
  w.ff1_w2 = mat(kF, kD); w.ff1_b2 = vec();
  w.attn_norm_w = vec(); w.attn_norm_b = vec();
  w.q_w = mat(kD, kD); w.q_b = vec();
  w.k_w = mat(kD, kD); w.k_b = vec();
  w.v_w = mat(kD, kD); w.v_b = vec();
  w.out_w = mat(kD, kD); w.out_b = vec();
  w.pos_w = mat(kD, kD);
  w.pos_bias_u = ws.make({kD / kH, kH}, GGML_TYPE_F32, false);
  w.pos_bias_v = ws.make({kD / kH, kH}, GGML_TYPE_F32, false);
  w.conv_norm_w = vec(); w.conv_norm_b = vec();
  w.conv_pw1_w = ws.make({1, kD, 2 * kD}, pw, false); w.conv_pw1_b = ws.make({2 * kD}, GGML_TYPE_F32, false);
  w.conv_dw_w = ws.make({kK, 1, kD}, GGML_TYPE_F32, false); w.conv_dw_b = vec();
  w.conv_pw2_w = ws.make({1, kD, kD}, pw, false); w.conv_pw2_b = vec();
  w.conv_bn_scale = vec(); w.conv_bn_shift = vec();
  w.ff2_norm_w = vec(); w.ff2_norm_b = vec();
  w.ff2_w1 = mat(kD, kF); w.ff2_b1 = ws.make({kF}, GGML_TYPE_F32, false);
  w.ff2_w2 = mat(kF, kD); w.ff2_b2 = vec();
  w.final_norm_w = vec(); w.final_norm_b = vec();

  transcribe::ConformerOptions o;
  o.d_model = kD;
  o.n_heads = kH;
  o.conv_kernel = kK;
  o.direct_pointwise = transcribe::use_direct_pointwise_conv("CPU");
  o.direct_depthwise = true;
  o.use_flash_attn = true;
  o.flash_kv = transcribe::FlashKv::auto_f16;
  Runner r;
  ggml_tensor* out = transcribe::conformer::block(r.ctx, r.input({kD, kT, 1}), r.input({kD, 2 * kT - 1}), w, o, nullptr);
  r.finish(out);
  r.run();  // warm-up
  for (auto _ : state) r.run();

  const double mm = matmul_gflops(type);
  const double flops = block_flops();
  state.counters["frames_per_s"] = benchmark::Counter(kT, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["GFLOPs"] = benchmark::Counter(flops / 1e9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["matmul_GFLOPs"] = mm;
  state.SetLabel(std::string(ggml_type_name(type)) + " threads=" + std::to_string(bench_threads()) +
                 " weights=" + ws.placement());
}

BENCHMARK(BM_ConformerBlock)
    ->Arg(GGML_TYPE_F32)->Arg(GGML_TYPE_F16)->Arg(GGML_TYPE_Q8_0)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
