// The encoder's int8 weight products, every way this tree can run them, in one run on the
// same numbers: for each product shape of the parakeet encoder (1024x1024, 1024x4096 and
// 4096x1024 weights against 750 and 190 columns, 60 s and 15 s of audio) and at 8 and 2
// threads,
//   - ggml's Q8_0 product as the engine runs it (the weight in the buffer the engine would
//     pick, which on a CPU without a Q8_0 repack is the plain one: llamafile's kernel), and
//     ggml's Q4_0 and Q4_K products (repacked where the CPU has a layout for them), and its
//     BF16 product (AVX512_BF16's dot products where the CPU has them) as the float weights'
//     alternative;
//   - ONNX Runtime's dynamic-quantisation product (DynamicQuantizeLinear + MatMulInteger, as
//     make_encoder_onnx.py writes the encoder's layers; ONNX Runtime fuses it);
//   - oneDNN's int8 matmul: per-output-channel weight scales, the activations quantised per
//     call (one scale for the tensor), the quantisation inside the timing;
//   - our Q8_0 product (engine/native/blocks/q8_0_product), quantisation included, in each
//     form this CPU runs (AVX2; AVX2 for activations after a ReLU; AVX-512 VNNI);
// and `silu_product`: the same on a SiLU's results (the conformer's feed-forward down product
// and the convolution's second pointwise one), where our AVX2 product takes the offset
// unsigned form (also as the engine holds its weight), beside the signed one, with each one's
// error: SiLU of N(0, s) for s of 0.5, 1 and 2 (dist 0-2), blocks whose largest value is near
// 0.3 (dist 3), near 3 (dist 4);
// and `encoder_product`: the encoders' own shapes against ggml's Q8_0 and ONNX Runtime, with
// our AVX2 product also as the engine runs it (the weight held in the kernel's layout from
// load, strips claimed from a counter; with its quantisation, without it, and with the
// feed-forward up product's stores) beside our tile's instruction mix on L1 data for the same
// work (`q8_0_tile_mix`): how much of the tile's rate the whole product keeps;
// and `float_product`: the float weights at the same shapes (750 columns), ggml's F32, F16
// and BF16 products and ours (float_product.cpp) for each type, each as a ratio to the
// register-only loop of our float tile's instructions run interleaved with them (the share of
// the rate that tile can reach here);
// interleaved over rounds (minimum kept), each as GFLOP/s and as a ratio to ggml's Q8_0 in
// the same run, each with its relative RMS error against a double-precision product of the
// unquantised numbers. `peak/<threads>` counts the machine's int8 rate for the instruction
// pair an AVX2 int8 product with one scale per tensor is built of (vpmaddubsw + vpmaddwd),
// the least sequence a Q8_0 block takes (its integer part in our kernel's 16-bit form and in
// the sign form, then the per-block float step), the same for our Q6_K product's block, for
// AVX-512 VNNI's vpdpbusd where the CPU has it, its FP32 FMA rate, and that of our float
// product's tile with its loads from L1: the rates a product of each kind can reach here at
// best.
// BF_BENCH_ROUNDS: rounds per shape (default 5); BF_BENCH_THREADS: see thread_counts.
#include <omp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <immintrin.h>
#include <onnxruntime_c_api.h>
#include <oneapi/dnnl/dnnl.hpp>

#include "engine/native/blocks/float_product.hpp"
#include "engine/native/blocks/q8_0_product.hpp"
#include "engine/native/core/backend.hpp"
#include "tools/bench/common/knobs.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bf::bench::env_int;

const int kRounds = env_int("BF_BENCH_ROUNDS", 5);
const int kMaxThreads = static_cast<int>(std::min(8u, std::max(1u, std::thread::hardware_concurrency())));

double load_average() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : -1;
}

// The numbers of one shape: weight rows W[n][k], activation columns X[m][k].
struct Problem {
  int K = 0, N = 0, M = 0;
  std::vector<float> w, x;
  std::vector<int> check_cols;  // columns the error is measured on
  std::vector<double> ref;      // [check col][n]
};

// The activations a SiLU makes, as `silu_product` describes them.
float silu_activation(int dist, int k, const std::function<double()>& uniform, const std::function<double()>& normal) {
  auto silu = [](double v) { return static_cast<float>(v / (1 + std::exp(-v))); };
  switch (dist) {
    case 0: return silu(0.5 * normal());
    case 1: return silu(normal());
    case 2: return silu(2 * normal());
    case 3: return silu(-1.3 + 1.77 * uniform());  // [-0.2785, 0.3]
    default: return silu(k % 32 == 7 ? 3.14 : normal());  // one value of 3 a block
  }
}

// dist < 0: activations after a layer norm; otherwise a SiLU's (silu_activation).
Problem make_problem(int K, int N, int M, int dist = -1) {
  Problem p;
  p.K = K, p.N = N, p.M = M;
  p.w.resize(static_cast<size_t>(K) * N);
  p.x.resize(static_cast<size_t>(K) * M);
  std::uint64_t z = 0x9E3779B97F4A7C15ull ^ (static_cast<std::uint64_t>(K) << 32 | static_cast<std::uint64_t>(N));
  auto uniform = [&] {
    z ^= z << 13, z ^= z >> 7, z ^= z << 17;
    return static_cast<double>(z >> 11) / 9007199254740992.0;
  };
  auto normal = [&] { return std::sqrt(-2 * std::log(uniform() + 1e-300)) * std::cos(2 * M_PI * uniform()); };
  // Weights as a trained layer holds them (scale 1/sqrt(K)); activations after a layer norm,
  // with a few channels far louder than the rest, as real activations have.
  for (auto& v : p.w) v = static_cast<float>(normal() / std::sqrt(K));
  for (int m = 0; m < M; ++m)
    for (int k = 0; k < K; ++k)
      p.x[static_cast<size_t>(m) * K + k] = dist < 0 ? static_cast<float>(normal() * (k % 97 == 0 ? 6 : 1))
                                                     : silu_activation(dist, k, uniform, normal);
  for (int m = 0; m < M; m += 13) p.check_cols.push_back(m);
  p.ref.resize(p.check_cols.size() * N);
#pragma omp parallel for
  for (int i = 0; i < static_cast<int>(p.check_cols.size()); ++i)
    for (int n = 0; n < N; ++n) {
      double s = 0;
      const float* wr = &p.w[static_cast<size_t>(n) * K];
      const float* xc = &p.x[static_cast<size_t>(p.check_cols[i]) * K];
      for (int k = 0; k < K; ++k) s += static_cast<double>(wr[k]) * xc[k];
      p.ref[static_cast<size_t>(i) * N + n] = s;
    }
  return p;
}

// Relative RMS error of y [M][N] against the double product on the checked columns.
double rel_error(const Problem& p, const float* y) {
  double num = 0, den = 0;
  for (size_t i = 0; i < p.check_cols.size(); ++i)
    for (int n = 0; n < p.N; ++n) {
      const double r = p.ref[i * p.N + n];
      const double e = y[static_cast<size_t>(p.check_cols[i]) * p.N + n] - r;
      num += e * e;
      den += r * r;
    }
  return std::sqrt(num / std::max(den, 1e-300));
}

// One way of running the product: run() leaves y [M][N] in out().
struct Method {
  std::string name;
  std::function<void()> run;
  std::function<const float*()> out;
  std::function<void()> release;
  double best = 1e30;
  std::string note;
};

// ---- ggml ---------------------------------------------------------------------------------

std::unique_ptr<Method> ggml_method(const Problem& p, ggml_type type, int threads) {
  transcribe::init_backends_once();
  struct State {
    ggml_backend_t cpu = nullptr;
    ggml_context* wctx = nullptr;
    ggml_context* gctx = nullptr;
    ggml_backend_buffer_t wbuf = nullptr;
    ggml_gallocr_t alloc = nullptr;
    ggml_cgraph* g = nullptr;
    ggml_tensor* y = nullptr;
    std::vector<float> out;
  };
  auto s = std::make_shared<State>();
  ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  s->cpu = ggml_backend_dev_init(dev, nullptr);
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
  using SetThreads = void (*)(ggml_backend_t, int);
  if (auto set = reinterpret_cast<SetThreads>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads")))
    set(s->cpu, threads);
  ggml_init_params wp{ggml_tensor_overhead() * 2, nullptr, true};
  s->wctx = ggml_init(wp);
  ggml_tensor* w = ggml_new_tensor_2d(s->wctx, type, p.K, p.N);
  ggml_init_params gp{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
  s->gctx = ggml_init(gp);
  ggml_tensor* x = ggml_new_tensor_2d(s->gctx, GGML_TYPE_F32, p.K, p.M);
  s->y = ggml_mul_mat(s->gctx, w, x);
  s->g = ggml_new_graph(s->gctx);
  ggml_build_forward_expand(s->g, s->y);
  // As the engine places a quantised weight: the first extra buffer type that takes it.
  ggml_backend_buffer_type_t buft = ggml_backend_dev_buffer_type(dev);
  using GetExtra = ggml_backend_buffer_type_t* (*)(ggml_backend_dev_t);
  auto get = reinterpret_cast<GetExtra>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_dev_get_extra_bufts"));
  for (ggml_backend_buffer_type_t* e = get != nullptr ? get(dev) : nullptr; e && *e; ++e) {
    ggml_backend_buffer_t probe = ggml_backend_buft_alloc_buffer(*e, ggml_nbytes(w) + 1024);
    if (probe == nullptr) continue;
    w->buffer = probe;
    const bool ok = ggml_backend_dev_supports_op(dev, s->y);
    w->buffer = nullptr;
    ggml_backend_buffer_free(probe);
    if (ok) {
      buft = *e;
      break;
    }
  }
  s->wbuf = ggml_backend_alloc_ctx_tensors_from_buft(s->wctx, buft);
  std::vector<std::uint8_t> q(ggml_nbytes(w));
  ggml_quantize_chunk(type, p.w.data(), q.data(), 0, p.N, p.K, nullptr);
  ggml_backend_tensor_set(w, q.data(), 0, q.size());
  s->alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(s->cpu));
  ggml_gallocr_alloc_graph(s->alloc, s->g);
  ggml_backend_tensor_set(x, p.x.data(), 0, p.x.size() * sizeof(float));
  auto m = std::make_unique<Method>();
  m->name = std::string("ggml_") + ggml_type_name(type);
  m->note = ggml_backend_buft_name(buft);
  m->run = [s] { ggml_backend_graph_compute(s->cpu, s->g); };
  m->out = [s] {
    s->out.resize(static_cast<size_t>(ggml_nelements(s->y)));
    ggml_backend_tensor_get(s->y, s->out.data(), 0, ggml_nbytes(s->y));
    return s->out.data();
  };
  m->release = [s] {
    ggml_gallocr_free(s->alloc);
    ggml_backend_buffer_free(s->wbuf);
    ggml_free(s->gctx);
    ggml_free(s->wctx);
    ggml_backend_free(s->cpu);
  };
  return m;
}

// ---- our kernel ---------------------------------------------------------------------------

std::unique_ptr<Method> ours_method(const Problem& p, int threads, transcribe::Q8_0Kernel kernel) {
  struct State {
    std::vector<std::uint8_t> wq, xq;
    std::vector<float> y;
  };
  auto s = std::make_shared<State>();
  s->wq.resize(ggml_row_size(GGML_TYPE_Q8_0, p.K) * p.N);
  ggml_quantize_chunk(GGML_TYPE_Q8_0, p.w.data(), s->wq.data(), 0, p.N, p.K, nullptr);
  s->xq.resize(transcribe::q8_0_activation_bytes(p.K, p.M, kernel));
  s->y.resize(static_cast<size_t>(p.N) * p.M);
  auto m = std::make_unique<Method>();
  const bool vnni = kernel == transcribe::Q8_0Kernel::avx512_vnni;
  const bool unsigned_form = kernel == transcribe::Q8_0Kernel::avx2_unsigned;
  const bool offset_form = kernel == transcribe::Q8_0Kernel::avx2_offset;
  m->name = vnni ? "ours_Q8_0_vnni" : unsigned_form ? "ours_Q8_0_unsigned" : offset_form ? "ours_Q8_0_offset" : "ours_Q8_0";
  m->note = vnni ? "avx512_vnni" : unsigned_form ? "avx2 unsigned" : offset_form ? "avx2 offset" : "avx2";
  const Problem* pp = &p;
  m->run = [s, pp, threads, kernel] {
    const size_t w_stride = ggml_row_size(GGML_TYPE_Q8_0, pp->K);
#pragma omp parallel num_threads(threads)
    {
      const int ith = omp_get_thread_num(), nth = omp_get_num_threads();
      transcribe::q8_0_quantize_columns(pp->x.data(), pp->K * sizeof(float), pp->K, pp->M, s->xq.data(), ith, nth,
                                        kernel);
#pragma omp barrier
      transcribe::q8_0_product(s->wq.data(), w_stride, pp->N, pp->K, s->xq.data(), pp->M, nullptr, s->y.data(),
                               pp->N * sizeof(float), ith, nth, kernel);
    }
  };
  // The unsigned form reads these activations' negative values as zero: its rate is the
  // figure (its products follow a ReLU in the engine), its error against the signed values none.
  m->out = [s, unsigned_form]() -> const float* { return unsigned_form ? nullptr : s->y.data(); };
  m->release = [] {};
  return m;
}

// Our AVX2 product as the engine runs it: the weight held in its kernel's layout from load
// (q8_0_regroup_rows), strips claimed from a counter; the quantisation timed with it, or
// (`product_only`) done once before, as the engine's layer norm or the product before it
// makes the columns in its own step. With `feed_forward_up`, also what the feed-forward's up
// product does in its stores: a bias, SiLU, and its results quantised in the offset form for
// the down product (its rate beside the bare product's is what those stores cost).
std::unique_ptr<Method> ours_held_method(const Problem& p, int threads, transcribe::Q8_0Kernel kernel,
                                         bool product_only, bool feed_forward_up = false) {
  struct State {
    std::vector<std::uint8_t> wq, xq, yq;
    std::vector<float> y, bias;
    std::atomic<std::int64_t> next{0};
  };
  auto s = std::make_shared<State>();
  const size_t w_stride = ggml_row_size(GGML_TYPE_Q8_0, p.K);
  s->wq.resize(w_stride * p.N);
  ggml_quantize_chunk(GGML_TYPE_Q8_0, p.w.data(), s->wq.data(), 0, p.N, p.K, nullptr);
  const bool unsigned_input = kernel != transcribe::Q8_0Kernel::avx2;
  const auto layout =
      unsigned_input ? transcribe::Q8_0Layout::regrouped_avx2_unsigned : transcribe::Q8_0Layout::regrouped_avx2;
  transcribe::q8_0_regroup_rows(s->wq.data(), w_stride, p.N, p.K, layout);
  s->xq.resize(transcribe::q8_0_activation_bytes(p.K, p.M, kernel));
  s->y.resize(static_cast<size_t>(p.N) * p.M);
  if (feed_forward_up) {
    s->bias.assign(static_cast<size_t>(p.N), 0.01f);
    s->yq.resize(transcribe::q8_0_activation_bytes(p.N, p.M, transcribe::Q8_0Kernel::avx2_offset));
  }
  if (product_only)
#pragma omp parallel num_threads(threads)
    transcribe::q8_0_quantize_columns(p.x.data(), p.K * sizeof(float), p.K, p.M, s->xq.data(), omp_get_thread_num(),
                                      omp_get_num_threads(), kernel);
  auto m = std::make_unique<Method>();
  const bool offset_form = kernel == transcribe::Q8_0Kernel::avx2_offset;
  m->name = std::string(offset_form ? "ours_Q8_0_offset_held" : "ours_Q8_0_held") + (product_only ? "_product" : "") +
            (feed_forward_up ? "_silu_quantised" : "");
  m->note = std::string(offset_form ? "avx2 offset" : "avx2") + ", held" + (product_only ? ", product only" : "") +
            (feed_forward_up ? ", bias, SiLU and its results quantised" : "");
  const Problem* pp = &p;
  m->run = [s, pp, threads, kernel, w_stride, product_only, layout, feed_forward_up] {
    s->next.store(0);
#pragma omp parallel num_threads(threads)
    {
      const int ith = omp_get_thread_num(), nth = omp_get_num_threads();
      if (!product_only) {
        transcribe::q8_0_quantize_columns(pp->x.data(), pp->K * sizeof(float), pp->K, pp->M, s->xq.data(), ith, nth,
                                          kernel);
#pragma omp barrier
      }
      transcribe::q8_0_product(s->wq.data(), w_stride, pp->N, pp->K, s->xq.data(), pp->M,
                               feed_forward_up ? s->bias.data() : nullptr, s->y.data(), pp->N * sizeof(float), ith, nth,
                               kernel, feed_forward_up ? transcribe::ProductActivation::silu
                                                       : transcribe::ProductActivation::none,
                               &s->next, nullptr, layout, feed_forward_up ? s->yq.data() : nullptr,
                               transcribe::Q8_0Kernel::avx2_offset);
    }
  };
  m->out = [s, unsigned_input, feed_forward_up]() -> const float* {
    return unsigned_input || feed_forward_up ? nullptr : s->y.data();
  };
  m->release = [s] { transcribe::q8_0_forget_held_rows(s->wq.data()); };
  return m;
}

// Our float product (float_product.cpp) on an F16, BF16 or F32 weight, through a ggml graph as
// the engine runs it; null where this CPU does not run it.
std::unique_ptr<Method> ours_float_method(const Problem& p, ggml_type type, int threads) {
  transcribe::init_backends_once();
  if (!transcribe::float_product_available()) return nullptr;
  struct State {
    ggml_backend_t cpu = nullptr;
    ggml_context* wctx = nullptr;
    ggml_context* gctx = nullptr;
    ggml_backend_buffer_t wbuf = nullptr;
    ggml_gallocr_t alloc = nullptr;
    ggml_cgraph* g = nullptr;
    ggml_tensor* y = nullptr;
    std::vector<float> out;
  };
  auto s = std::make_shared<State>();
  ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  s->cpu = ggml_backend_dev_init(dev, nullptr);
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
  using SetThreads = void (*)(ggml_backend_t, int);
  if (auto set = reinterpret_cast<SetThreads>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads")))
    set(s->cpu, threads);
  ggml_init_params wp{ggml_tensor_overhead() * 2, nullptr, true};
  s->wctx = ggml_init(wp);
  ggml_tensor* w = ggml_new_tensor_2d(s->wctx, type, p.K, p.N);
  ggml_init_params gp{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
  s->gctx = ggml_init(gp);
  ggml_tensor* x = ggml_new_tensor_2d(s->gctx, GGML_TYPE_F32, p.K, p.M);
  s->y = transcribe::float_weight_product(s->gctx, w, x, nullptr);
  if (s->y == nullptr) return nullptr;
  s->g = ggml_new_graph(s->gctx);
  ggml_build_forward_expand(s->g, s->y);
  s->wbuf = ggml_backend_alloc_ctx_tensors_from_buft(s->wctx, ggml_backend_dev_buffer_type(dev));
  std::vector<std::uint8_t> q(ggml_nbytes(w));
  ggml_quantize_chunk(type, p.w.data(), q.data(), 0, p.N, p.K, nullptr);
  ggml_backend_tensor_set(w, q.data(), 0, q.size());
  s->alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(s->cpu));
  ggml_gallocr_alloc_graph(s->alloc, s->g);
  ggml_backend_tensor_set(x, p.x.data(), 0, p.x.size() * sizeof(float));
  auto m = std::make_unique<Method>();
  m->name = std::string("ours_") + ggml_type_name(type);
  m->note = "float_product";
  m->run = [s] { ggml_backend_graph_compute(s->cpu, s->g); };
  m->out = [s] {
    s->out.resize(static_cast<size_t>(ggml_nelements(s->y)));
    ggml_backend_tensor_get(s->y, s->out.data(), 0, ggml_nbytes(s->y));
    return s->out.data();
  };
  m->release = [s] {
    ggml_gallocr_free(s->alloc);
    ggml_backend_buffer_free(s->wbuf);
    ggml_free(s->gctx);
    ggml_free(s->wctx);
    ggml_backend_free(s->cpu);
  };
  return m;
}

// ---- oneDNN -------------------------------------------------------------------------------

std::unique_ptr<Method> onednn_method(const Problem& p, int threads) {
  using namespace dnnl;
  using dt = memory::data_type;
  using tag = memory::format_tag;
  struct State {
    engine eng{engine::kind::cpu, 0};
    stream strm{eng};
    matmul prim;
    memory src, wei, dst, scales;
    std::vector<std::int8_t> xq;
    std::vector<float> w_scale, y, out_scale;
  };
  auto s = std::make_shared<State>();
  const memory::dim M = p.M, K = p.K, N = p.N;
  // Weights: one scale per output channel.
  std::vector<std::int8_t> wq(static_cast<size_t>(K) * N);
  s->w_scale.resize(N);
  for (int n = 0; n < N; ++n) {
    float amax = 0;
    for (int k = 0; k < K; ++k) amax = std::max(amax, std::fabs(p.w[static_cast<size_t>(n) * K + k]));
    s->w_scale[n] = amax / 127.0f;
    const float inv = amax > 0 ? 127.0f / amax : 0.0f;
    for (int k = 0; k < K; ++k)
      wq[static_cast<size_t>(n) * K + k] = static_cast<std::int8_t>(std::nearbyint(p.w[static_cast<size_t>(n) * K + k] * inv));
  }
  memory::desc src_md({M, K}, dt::s8, tag::ab), dst_md({M, N}, dt::f32, tag::ab);
  memory::desc wei_any({K, N}, dt::s8, tag::any), wei_user_md({K, N}, dt::s8, tag::ba);
  primitive_attr attr;
  attr.set_output_scales(1 << 1, {DNNL_RUNTIME_F32_VAL});
  matmul::primitive_desc pd(matmul::desc(src_md, wei_any, dst_md), attr, s->eng);
  s->prim = matmul(pd);
  memory wei_user(wei_user_md, s->eng, wq.data());
  s->wei = memory(pd.weights_desc(), s->eng);
  omp_set_num_threads(threads);
  reorder(wei_user, s->wei).execute(s->strm, wei_user, s->wei);
  s->strm.wait();
  s->xq.resize(static_cast<size_t>(M) * K);
  s->y.resize(static_cast<size_t>(M) * N);
  s->out_scale.resize(N);
  s->src = memory(src_md, s->eng, s->xq.data());
  s->dst = memory(dst_md, s->eng, s->y.data());
  s->scales = memory({{N}, dt::f32, tag::x}, s->eng, s->out_scale.data());
  auto m = std::make_unique<Method>();
  m->name = "onednn_s8";
  m->note = pd.impl_info_str();
  const Problem* pp = &p;
  m->run = [s, pp, threads] {
    const size_t n = pp->x.size();
    float amax = 0;
#pragma omp parallel for num_threads(threads) reduction(max : amax)
    for (size_t i = 0; i < n; ++i) amax = std::max(amax, std::fabs(pp->x[i]));
    const float xs = amax / 127.0f, inv = amax > 0 ? 127.0f / amax : 0.0f;
#pragma omp parallel for num_threads(threads)
    for (size_t i = 0; i < n; ++i) s->xq[i] = static_cast<std::int8_t>(std::nearbyint(pp->x[i] * inv));
    for (int j = 0; j < pp->N; ++j) s->out_scale[j] = xs * s->w_scale[j];
    omp_set_num_threads(threads);
    s->prim.execute(s->strm, {{DNNL_ARG_SRC, s->src},
                              {DNNL_ARG_WEIGHTS, s->wei},
                              {DNNL_ARG_DST, s->dst},
                              {DNNL_ARG_ATTR_OUTPUT_SCALES, s->scales}});
    s->strm.wait();
  };
  m->out = [s] { return s->y.data(); };
  m->release = [] {};
  return m;
}

// ---- ONNX Runtime -------------------------------------------------------------------------

std::string onnx_file(const Problem& p) {
  const fs::path dir = fs::temp_directory_path();
  const std::string stem = "bf_int8_linear_" + std::to_string(p.K) + "x" + std::to_string(p.N) + "_" + std::to_string(p.M);
  const std::string path = (dir / (stem + ".onnx")).string();
  if (fs::exists(path)) return path;
  // The script reads the weights as [K, N]: the transpose of our rows.
  const std::string raw = (dir / (stem + ".w.f32")).string();
  {
    std::vector<float> wt(p.w.size());
    for (int n = 0; n < p.N; ++n)
      for (int k = 0; k < p.K; ++k) wt[static_cast<size_t>(k) * p.N + n] = p.w[static_cast<size_t>(n) * p.K + k];
    std::ofstream f(raw, std::ios::binary);
    f.write(reinterpret_cast<const char*>(wt.data()), static_cast<std::streamsize>(wt.size() * sizeof(float)));
  }
  const std::string script = BF_SOURCE_DIR "/tools/bench/int8_products/make_linear_onnx.py";
  const std::string tmp = path + ".tmp";
  const std::string k = std::to_string(p.K), n = std::to_string(p.N), m = std::to_string(p.M);
  pid_t pid = fork();
  if (pid == 0) {
    execl("/usr/bin/python3", "python3", script.c_str(), "--weights", raw.c_str(), "--k", k.c_str(), "--n", n.c_str(),
          "--m", m.c_str(), "--out", tmp.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  fs::remove(raw);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  fs::rename(tmp, path);
  return path;
}

std::unique_ptr<Method> ort_method(const Problem& p, int threads) {
  const std::string path = onnx_file(p);
  if (path.empty()) return nullptr;
  const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  struct State {
    const OrtApi* api;
    OrtEnv* env = nullptr;
    OrtSessionOptions* so = nullptr;
    OrtSession* session = nullptr;
    OrtMemoryInfo* mem = nullptr;
    OrtValue* input = nullptr;
    OrtValue* output = nullptr;
    std::vector<float> x;
  };
  auto s = std::make_shared<State>();
  s->api = api;
  auto ok = [api](OrtStatus* st) {
    if (st == nullptr) return true;
    std::fprintf(stderr, "onnxruntime: %s\n", api->GetErrorMessage(st));
    api->ReleaseStatus(st);
    return false;
  };
  if (!ok(api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "int8_products", &s->env)) || !ok(api->CreateSessionOptions(&s->so)) ||
      !ok(api->SetIntraOpNumThreads(s->so, threads)) || !ok(api->SetInterOpNumThreads(s->so, 1)) ||
      !ok(api->SetSessionGraphOptimizationLevel(s->so, ORT_ENABLE_ALL)) ||
      !ok(api->CreateSession(s->env, path.c_str(), s->so, &s->session)) ||
      !ok(api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &s->mem)))
    return nullptr;
  s->x = p.x;
  const int64_t shape[2] = {p.M, p.K};
  if (!ok(api->CreateTensorWithDataAsOrtValue(s->mem, s->x.data(), s->x.size() * sizeof(float), shape, 2,
                                              ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &s->input)))
    return nullptr;
  auto m = std::make_unique<Method>();
  m->name = "onnxruntime_int8";
  m->note = "DynamicQuantizeMatMul";
  m->run = [s] {
    if (s->output != nullptr) s->api->ReleaseValue(s->output);
    s->output = nullptr;
    const char* in_names[] = {"x"};
    const char* out_names[] = {"y"};
    OrtStatus* st = s->api->Run(s->session, nullptr, in_names, &s->input, 1, out_names, 1, &s->output);
    if (st != nullptr) s->api->ReleaseStatus(st);
  };
  m->out = [s] {
    float* data = nullptr;
    if (s->output == nullptr) return static_cast<const float*>(nullptr);
    if (OrtStatus* st = s->api->GetTensorMutableData(s->output, reinterpret_cast<void**>(&data))) {
      s->api->ReleaseStatus(st);
      return static_cast<const float*>(nullptr);
    }
    return static_cast<const float*>(data);
  };
  m->release = [s] {
    if (s->output != nullptr) s->api->ReleaseValue(s->output);
    s->api->ReleaseValue(s->input);
    s->api->ReleaseMemoryInfo(s->mem);
    s->api->ReleaseSession(s->session);
    s->api->ReleaseSessionOptions(s->so);
    s->api->ReleaseEnv(s->env);
  };
  return m;
}

// ---- the comparison -----------------------------------------------------------------------

// Runs `methods` interleaved and sets each one's rate, ratio to the first and error.
void compare(benchmark::State& state, const Problem& p, std::vector<std::unique_ptr<Method>>& methods);
std::unique_ptr<Method> tile_mix_method(const Problem& p, int threads);

void BM_Product(benchmark::State& state) {
  const int K = static_cast<int>(state.range(0)), N = static_cast<int>(state.range(1)),
            M = static_cast<int>(state.range(2)), threads = static_cast<int>(state.range(3));
  for (auto _ : state) {
    const Problem p = make_problem(K, N, M);
    std::vector<std::unique_ptr<Method>> methods;
    methods.push_back(ggml_method(p, GGML_TYPE_Q8_0, threads));
    methods.push_back(ggml_method(p, GGML_TYPE_Q4_0, threads));
    methods.push_back(ggml_method(p, GGML_TYPE_Q4_K, threads));
    methods.push_back(ggml_method(p, GGML_TYPE_BF16, threads));
    if (auto o = ort_method(p, threads)) methods.push_back(std::move(o));
    methods.push_back(onednn_method(p, threads));
    for (const auto kernel : {transcribe::Q8_0Kernel::avx2, transcribe::Q8_0Kernel::avx2_unsigned,
                              transcribe::Q8_0Kernel::avx512_vnni})
      if (transcribe::q8_0_kernel_available(kernel)) methods.push_back(ours_method(p, threads, kernel));
    compare(state, p, methods);
  }
}

// A SiLU's results: ggml's Q8_0, ONNX Runtime's int8, and ours signed and offset. The error of
// each against the double product of the unquantised numbers is the figure that says whether
// the offset form (a coarser step where a block's largest value is small) loses precision.
void BM_SiluProduct(benchmark::State& state) {
  const int K = static_cast<int>(state.range(0)), N = static_cast<int>(state.range(1)),
            M = static_cast<int>(state.range(2)), threads = static_cast<int>(state.range(3)),
            dist = static_cast<int>(state.range(4));
  for (auto _ : state) {
    const Problem p = make_problem(K, N, M, dist);
    std::vector<std::unique_ptr<Method>> methods;
    methods.push_back(ggml_method(p, GGML_TYPE_Q8_0, threads));
    if (auto o = ort_method(p, threads)) methods.push_back(std::move(o));
    for (const auto kernel : {transcribe::Q8_0Kernel::avx2, transcribe::Q8_0Kernel::avx2_offset,
                              transcribe::Q8_0Kernel::avx512_vnni})
      if (transcribe::q8_0_kernel_available(kernel)) methods.push_back(ours_method(p, threads, kernel));
    if (transcribe::q8_0_best_kernel() == transcribe::Q8_0Kernel::avx2)
      for (const bool product_only : {false, true})
        methods.push_back(ours_held_method(p, threads, transcribe::Q8_0Kernel::avx2_offset, product_only));
    compare(state, p, methods);
  }
}

// The encoders' own shapes against ggml's Q8_0 and ONNX Runtime only: how our rate holds as the
// columns outgrow the caches (48 columns of k=3072 fit in a 512 KB L2, 500-750 do not).
void BM_EncoderProduct(benchmark::State& state) {
  const int K = static_cast<int>(state.range(0)), N = static_cast<int>(state.range(1)),
            M = static_cast<int>(state.range(2)), threads = static_cast<int>(state.range(3));
  for (auto _ : state) {
    const Problem p = make_problem(K, N, M);
    std::vector<std::unique_ptr<Method>> methods;
    methods.push_back(ggml_method(p, GGML_TYPE_Q8_0, threads));
    if (auto o = ort_method(p, threads)) methods.push_back(std::move(o));
    methods.push_back(ours_method(p, threads, transcribe::q8_0_best_kernel()));
    if (transcribe::q8_0_best_kernel() == transcribe::Q8_0Kernel::avx2)
      for (const bool product_only : {false, true})
        methods.push_back(ours_held_method(p, threads, transcribe::Q8_0Kernel::avx2, product_only));
    if (transcribe::q8_0_best_kernel() == transcribe::Q8_0Kernel::avx2 && N % 32 == 0)
      methods.push_back(ours_held_method(p, threads, transcribe::Q8_0Kernel::avx2, true, true));
    methods.push_back(tile_mix_method(p, threads));
    compare(state, p, methods);
  }
}

double float_tile_fmas_per_second(std::int64_t iters);
double q8_0_tile_mix_blocks_per_second(std::int64_t iters);

// Our AVX2 tile's instruction mix on L1 data (q8_0_tile_mix_blocks_per_second) for as many
// blocks as the product has, over `threads` threads: what the product would take were its
// memory, set-up and thread split free.
std::unique_ptr<Method> tile_mix_method(const Problem& p, int threads) {
  auto m = std::make_unique<Method>();
  m->name = "q8_0_tile_mix";
  m->note = "L1";
  // A block of the mix: 16 rows by 6 columns by 32 values.
  const std::int64_t iters = static_cast<std::int64_t>(static_cast<double>(p.K) * p.N * p.M / threads / (16 * 6 * 32));
  m->run = [iters, threads] {
#pragma omp parallel num_threads(threads)
    q8_0_tile_mix_blocks_per_second(iters);
  };
  m->out = []() -> const float* { return nullptr; };
  m->release = [] {};
  return m;
}

// The register-only loop of our float tile's instructions (float_tile_fmas_per_second) on as
// many multiply-adds as the product has, over `threads` threads: the product's rate at best.
std::unique_ptr<Method> float_tile_method(const Problem& p, int threads) {
  auto m = std::make_unique<Method>();
  m->name = "f32_tile_loop";
  m->note = "registers";
  // 48 FMAs of 16 flops a round of the loop.
  const std::int64_t iters = static_cast<std::int64_t>(2.0 * p.K * p.N * p.M / threads / (48 * 16));
  m->run = [iters, threads] {
#pragma omp parallel num_threads(threads)
    float_tile_fmas_per_second(iters);
  };
  m->out = []() -> const float* { return nullptr; };
  m->release = [] {};
  return m;
}

// The float weights: ggml's F32, F16 and BF16 products beside ours on the same weights, each
// as a share of the register-only loop of our tile's instructions, interleaved with them.
void BM_FloatProduct(benchmark::State& state) {
  const int K = static_cast<int>(state.range(0)), N = static_cast<int>(state.range(1)),
            M = static_cast<int>(state.range(2)), threads = static_cast<int>(state.range(3));
  for (auto _ : state) {
    const Problem p = make_problem(K, N, M);
    std::vector<std::unique_ptr<Method>> methods;
    methods.push_back(float_tile_method(p, threads));
    methods.push_back(ggml_method(p, GGML_TYPE_F32, threads));
    methods.push_back(ggml_method(p, GGML_TYPE_F16, threads));
    methods.push_back(ggml_method(p, GGML_TYPE_BF16, threads));
    for (const ggml_type t : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16})
      if (auto o = ours_float_method(p, t, threads)) methods.push_back(std::move(o));
    compare(state, p, methods);
  }
}

void compare(benchmark::State& state, const Problem& p, std::vector<std::unique_ptr<Method>>& methods) {
  const int K = p.K, N = p.N, M = p.M;
  const double load0 = load_average();
  for (auto& m : methods) m->run();  // warm-up
  for (int r = 0; r < kRounds; ++r)
    for (auto& m : methods) {
      // Let the previous method's idle workers stop spinning before the next one starts.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const auto t0 = Clock::now();
      m->run();
      m->best = std::min(m->best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
  const double flop = 2.0 * K * N * M;
  const double base = methods[0]->best;
  std::string label;
  for (auto& m : methods) {
    state.counters[m->name + "_GFLOPs"] = flop / m->best / 1e9;
    if (m != methods[0]) state.counters[m->name + "_vs_" + methods[0]->name] = base / m->best;
    if (const float* y = m->out()) state.counters[m->name + "_rel_err"] = rel_error(p, y);
    label += (label.empty() ? "" : ", ") + m->name + "@" + m->note;
    m->release();
  }
  state.counters["load_avg"] = (load0 + load_average()) / 2;
  state.SetLabel(label);
}

// The instruction pair an AVX2 int8 product without VNNI is built of, on independent chains
// (32 multiply-accumulates per pair), and FP32 FMAs (8 per instruction), written out in
// assembly so that nothing but the instructions counted runs: per thread, summed over
// `threads` threads running at once.
#define BF_INT8_PAIR(t, a) \
  "vpmaddubsw %%ymm13, %%ymm12, %%ymm" #t "\n vpmaddwd %%ymm14, %%ymm" #t ", %%ymm" #t "\n vpaddd %%ymm" #t \
  ", %%ymm" #a ", %%ymm" #a "\n"
double int8_pairs_per_second(std::int64_t iters) {
  const auto t0 = Clock::now();
  std::int64_t n = iters;
  __asm__ volatile(
      "vpcmpeqw %%ymm14, %%ymm14, %%ymm14\n vpabsw %%ymm14, %%ymm14\n"  // ones
      "vpabsb %%ymm14, %%ymm12\n vpabsb %%ymm14, %%ymm13\n"
      "1:\n" BF_INT8_PAIR(0, 6) BF_INT8_PAIR(1, 7) BF_INT8_PAIR(2, 8) BF_INT8_PAIR(3, 9) BF_INT8_PAIR(4, 10)
          BF_INT8_PAIR(5, 11) "dec %0\n jnz 1b\n vzeroupper\n"
      : "+r"(n)
      :
      : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",
        "xmm13", "xmm14", "cc");
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(iters) * 6 / secs;
}
#undef BF_INT8_PAIR

// The least a Q8_0 product does per 32-value block of 8 rows by one column, in registers
// only, on independent chains (8 of them per round, more than a tile holds, so that no
// latency binds): the integer dot products, then the block's float step (the sum converted,
// the two block scales multiplied, one FMA into the result). `sign_form` builds the integer part of vpsignb +
// vpmaddubsw + vpmaddwd + vpaddd on 4 k at a time (the form that keeps the values as bytes);
// otherwise of vpmaddwd + vpaddd on 2 k at a time of values widened to 16 bits (our AVX2
// kernel's form). Beside the bare pair above (the form a product with one scale per tensor and
// unsigned activations needs, as ONNX Runtime's), this is what the per-block scales and the
// signed activations cost at best. Returns blocks per second.
#define BF_W16(s) "vpmaddwd %%ymm13, %%ymm12, %%ymm14\n vpaddd %%ymm14, %%ymm" #s ", %%ymm" #s "\n"
#define BF_SGN(s) \
  "vpsignb %%ymm13, %%ymm12, %%ymm14\n vpmaddubsw %%ymm14, %%ymm13, %%ymm14\n vpmaddwd %%ymm15, %%ymm14, %%ymm14\n" \
  " vpaddd %%ymm14, %%ymm" #s ", %%ymm" #s "\n"
#define BF_ROUND(OP) OP(0) OP(1) OP(2) OP(3) OP(4) OP(5) OP(6) OP(7)
// The float step of the 8 chains: sum to float, scales (1.0, read from memory as the kernel
// reads them) multiplied, FMA into the 4 results, the sums cleared.
#define BF_FSTEP(s, a)                                                                                          \
  "vcvtdq2ps %%ymm" #s ", %%ymm14\n vbroadcastss (%1), %%ymm15\n vmulps 32(%1), %%ymm15, %%ymm15\n"      \
  " vfmadd231ps %%ymm15, %%ymm14, %%ymm" #a "\n vpxor %%ymm" #s ", %%ymm" #s ", %%ymm" #s "\n"
#define BF_FSTEPS BF_FSTEP(0, 8) BF_FSTEP(1, 9) BF_FSTEP(2, 10) BF_FSTEP(3, 11) BF_FSTEP(4, 8) BF_FSTEP(5, 9) \
  BF_FSTEP(6, 10) BF_FSTEP(7, 11)
double q8_0_blocks_per_second(std::int64_t iters, bool sign_form) {
  alignas(32) static const float kOnes[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  const auto t0 = Clock::now();
  std::int64_t n = iters;
  // Small integers (1 in each byte) so that no sum saturates and every float stays normal.
#define BF_INIT                                                                                                    \
  "vpcmpeqw %%ymm15, %%ymm15, %%ymm15\n vpabsb %%ymm15, %%ymm12\n vpabsb %%ymm15, %%ymm13\n vpabsw %%ymm15, %%ymm15\n" \
  "vpxor %%ymm0, %%ymm0, %%ymm0\n vpxor %%ymm1, %%ymm1, %%ymm1\n vpxor %%ymm2, %%ymm2, %%ymm2\n"                      \
  "vpxor %%ymm3, %%ymm3, %%ymm3\n vpxor %%ymm4, %%ymm4, %%ymm4\n vpxor %%ymm5, %%ymm5, %%ymm5\n"                      \
  "vpxor %%ymm6, %%ymm6, %%ymm6\n vpxor %%ymm7, %%ymm7, %%ymm7\n vxorps %%ymm8, %%ymm8, %%ymm8\n"                     \
  "vxorps %%ymm9, %%ymm9, %%ymm9\n vxorps %%ymm10, %%ymm10, %%ymm10\n vxorps %%ymm11, %%ymm11, %%ymm11\n"
#define BF_CLOBBERS                                                                                                \
  "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", \
      "xmm14", "xmm15", "cc"
  if (sign_form) {
    // 8 rounds of 4 k: one block.
    __asm__ volatile(BF_INIT "1:\n" BF_ROUND(BF_SGN) BF_ROUND(BF_SGN) BF_ROUND(BF_SGN) BF_ROUND(BF_SGN) BF_ROUND(BF_SGN)
                         BF_ROUND(BF_SGN) BF_ROUND(BF_SGN) BF_ROUND(BF_SGN)
                     // ymm15 (ones for vpmaddwd) is the float step's scratch: set it again.
                     BF_FSTEPS "vpcmpeqw %%ymm15, %%ymm15, %%ymm15\n vpabsw %%ymm15, %%ymm15\n dec %0\n jnz 1b\n vzeroupper\n"
                     : "+r"(n)
                     : "r"(kOnes)
                     : BF_CLOBBERS);
  } else {
    // 16 rounds of 2 k: one block.
    __asm__ volatile(BF_INIT "1:\n" BF_ROUND(BF_W16) BF_ROUND(BF_W16) BF_ROUND(BF_W16) BF_ROUND(BF_W16)
                         BF_ROUND(BF_W16) BF_ROUND(BF_W16) BF_ROUND(BF_W16) BF_ROUND(BF_W16) BF_ROUND(BF_W16)
                             BF_ROUND(BF_W16) BF_ROUND(BF_W16) BF_ROUND(BF_W16) BF_ROUND(BF_W16) BF_ROUND(BF_W16)
                                 BF_ROUND(BF_W16) BF_ROUND(BF_W16) BF_FSTEPS "dec %0\n jnz 1b\n vzeroupper\n"
                     : "+r"(n)
                     : "r"(kOnes)
                     : BF_CLOBBERS);
  }
#undef BF_INIT
#undef BF_CLOBBERS
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(iters) * 8 / secs;
}
#undef BF_W16
#undef BF_SGN
#undef BF_ROUND
#undef BF_FSTEP
#undef BF_FSTEPS

// Our AVX2 tile's whole instruction mix on data that stays in L1: per step of 2 k, the two
// groups' 8 rows widened from memory (vpmovsxbw), each of the 6 columns' 2 values broadcast
// from memory, 12 vpmaddwd and 12 vpaddd; per block of 16 steps, the float step of the 12 sums
// (converted, the row scales times the column's scale, one FMA each into an accumulator kept
// in memory, as the kernel keeps them). The product cannot beat this with its strip and
// columns in L1; how far below it the product runs is what the memory and the loop's
// bookkeeping cost. Returns blocks (16 rows by 6 columns by 32 values) a second.
#define BF_MIX_STEP(st)                                                                                     \
  "vpmovsxbw " #st "*16(%2), %%ymm12\n vpmovsxbw 256+" #st "*16(%2), %%ymm13\n"                             \
  BF_MIX_COL_AT(0, 0, 6, st) BF_MIX_COL_AT(1, 1, 7, st) BF_MIX_COL_AT(2, 2, 8, st)                          \
      BF_MIX_COL_AT(3, 3, 9, st) BF_MIX_COL_AT(4, 4, 10, st) BF_MIX_COL_AT(5, 5, 11, st)
#define BF_MIX_COL_AT(c, g0, g1, st)                                                                        \
  "vpbroadcastd " #c "*64+" #st "*4(%3), %%ymm14\n vpmaddwd %%ymm14, %%ymm12, %%ymm15\n"                    \
  " vpaddd %%ymm15, %%ymm" #g0 ", %%ymm" #g0 "\n vpmaddwd %%ymm14, %%ymm13, %%ymm15\n"                      \
  " vpaddd %%ymm15, %%ymm" #g1 ", %%ymm" #g1 "\n"
#define BF_MIX_FSTEP(s, c, g)                                                                               \
  "vcvtdq2ps %%ymm" #s ", %%ymm15\n vbroadcastss 384+" #c "*4(%3), %%ymm14\n"                               \
  " vmulps " #g "*32(%1), %%ymm14, %%ymm14\n vfmadd213ps " #s "*32(%4), %%ymm14, %%ymm15\n"                 \
  " vmovaps %%ymm15, " #s "*32(%4)\n vpxor %%ymm" #s ", %%ymm" #s ", %%ymm" #s "\n"
double q8_0_tile_mix_blocks_per_second(std::int64_t iters) {
  alignas(64) static const float kOnes[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  // One block of 2 groups of 8 rows (1 in each byte) and of 6 columns (1 in each 16-bit value),
  // then the columns' scales: small integers, so no sum overflows and every float stays normal.
  alignas(64) static std::int8_t w[512];
  alignas(64) static std::int16_t x[6 * 32 + 16];
  for (auto& v : w) v = 1;
  for (int i = 0; i < 192; ++i) x[i] = 1;
  for (int c = 0; c < 6; ++c) {
    const float one = 1.0f;
    std::memcpy(&x[192 + 2 * c], &one, sizeof one);
  }
  // The accumulators: the thread's own.
  alignas(64) float acc[12 * 8] = {};
  const auto t0 = Clock::now();
  std::int64_t n = iters;
  __asm__ volatile(
      "vpxor %%ymm0, %%ymm0, %%ymm0\n vpxor %%ymm1, %%ymm1, %%ymm1\n vpxor %%ymm2, %%ymm2, %%ymm2\n"
      "vpxor %%ymm3, %%ymm3, %%ymm3\n vpxor %%ymm4, %%ymm4, %%ymm4\n vpxor %%ymm5, %%ymm5, %%ymm5\n"
      "vpxor %%ymm6, %%ymm6, %%ymm6\n vpxor %%ymm7, %%ymm7, %%ymm7\n vpxor %%ymm8, %%ymm8, %%ymm8\n"
      "vpxor %%ymm9, %%ymm9, %%ymm9\n vpxor %%ymm10, %%ymm10, %%ymm10\n vpxor %%ymm11, %%ymm11, %%ymm11\n"
      "1:\n" BF_MIX_STEP(0) BF_MIX_STEP(1) BF_MIX_STEP(2) BF_MIX_STEP(3) BF_MIX_STEP(4) BF_MIX_STEP(5)
          BF_MIX_STEP(6) BF_MIX_STEP(7) BF_MIX_STEP(8) BF_MIX_STEP(9) BF_MIX_STEP(10) BF_MIX_STEP(11)
              BF_MIX_STEP(12) BF_MIX_STEP(13) BF_MIX_STEP(14) BF_MIX_STEP(15)
                  BF_MIX_FSTEP(0, 0, 0) BF_MIX_FSTEP(1, 1, 0) BF_MIX_FSTEP(2, 2, 0) BF_MIX_FSTEP(3, 3, 0)
                      BF_MIX_FSTEP(4, 4, 0) BF_MIX_FSTEP(5, 5, 0) BF_MIX_FSTEP(6, 0, 1) BF_MIX_FSTEP(7, 1, 1)
                          BF_MIX_FSTEP(8, 2, 1) BF_MIX_FSTEP(9, 3, 1) BF_MIX_FSTEP(10, 4, 1) BF_MIX_FSTEP(11, 5, 1)
      "dec %0\n jnz 1b\n vzeroupper\n"
      : "+r"(n)
      : "r"(kOnes), "r"(w), "r"(x), "r"(acc)
      : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",
        "xmm13", "xmm14", "xmm15", "cc", "memory");
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(iters) / secs;
}
#undef BF_MIX_COL_AT
#undef BF_MIX_STEP
#undef BF_MIX_FSTEP

// The least our Q6_K product does per 32 values of 8 rows by one column, in registers only, on
// 4 chains (the columns its tile holds): 4 runs of two vpmaddubsw summed in 16 bits, each run
// widened by vpmaddwd times the rows' scales into 32 bits, the offset's vpmaddwd and sum, then
// the block's float step (the sum converted, the two scales multiplied, one FMA into the
// result); the weights' loads and the activations' broadcasts left out. Returns blocks per
// second.
#define BF_Q6_RUN(s, first)                                                                             \
  "vpmaddubsw %%ymm13, %%ymm12, %%ymm14\n vpmaddubsw %%ymm13, %%ymm12, %%ymm4\n"                        \
  " vpaddw %%ymm4, %%ymm14, %%ymm14\n" first(s)
#define BF_Q6_FIRST(s) "vpmaddwd %%ymm15, %%ymm14, %%ymm" #s "\n"
#define BF_Q6_NEXT(s) "vpmaddwd %%ymm15, %%ymm14, %%ymm14\n vpaddd %%ymm14, %%ymm" #s ", %%ymm" #s "\n"
#define BF_Q6_BLOCK(s, a)                                                                                \
  BF_Q6_RUN(s, BF_Q6_FIRST) BF_Q6_RUN(s, BF_Q6_NEXT) BF_Q6_RUN(s, BF_Q6_NEXT) BF_Q6_RUN(s, BF_Q6_NEXT)    \
  "vpmaddwd %%ymm15, %%ymm13, %%ymm14\n vpaddd %%ymm14, %%ymm" #s ", %%ymm" #s "\n"                      \
  "vcvtdq2ps %%ymm" #s ", %%ymm14\n vbroadcastss (%1), %%ymm5\n vmulps 32(%1), %%ymm5, %%ymm5\n"         \
  " vfmadd231ps %%ymm5, %%ymm14, %%ymm" #a "\n"
double q6_k_blocks_per_second(std::int64_t iters) {
  alignas(32) static const float kOnes[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  const auto t0 = Clock::now();
  std::int64_t n = iters;
  // Small integers (1 in each byte, 1 in each 16-bit scale) so that nothing saturates.
  __asm__ volatile(
      "vpcmpeqw %%ymm15, %%ymm15, %%ymm15\n vpabsb %%ymm15, %%ymm12\n vpabsb %%ymm15, %%ymm13\n"
      " vpabsw %%ymm15, %%ymm15\n vxorps %%ymm8, %%ymm8, %%ymm8\n vxorps %%ymm9, %%ymm9, %%ymm9\n"
      " vxorps %%ymm10, %%ymm10, %%ymm10\n vxorps %%ymm11, %%ymm11, %%ymm11\n"
      "1:\n" BF_Q6_BLOCK(0, 8) BF_Q6_BLOCK(1, 9) BF_Q6_BLOCK(2, 10) BF_Q6_BLOCK(3, 11) "dec %0\n jnz 1b\n vzeroupper\n"
      : "+r"(n)
      : "r"(kOnes)
      : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14",
        "xmm15", "cc");
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(iters) * 4 / secs;
}
#undef BF_Q6_RUN
#undef BF_Q6_FIRST
#undef BF_Q6_NEXT
#undef BF_Q6_BLOCK

// vpdpbusd on 512-bit registers: 64 multiply-accumulates an instruction, 12 independent chains.
#define BF_DP(a) "vpdpbusd %%zmm13, %%zmm12, %%zmm" #a "\n"
__attribute__((target("avx512f,avx512vnni"))) double vnni_per_second(std::int64_t iters) {
  const auto t0 = Clock::now();
  std::int64_t n = iters;
  __asm__ volatile("vpxord %%zmm12, %%zmm12, %%zmm12\n vpxord %%zmm13, %%zmm13, %%zmm13\n"
                   "1:\n" BF_DP(0) BF_DP(1) BF_DP(2) BF_DP(3) BF_DP(4) BF_DP(5) BF_DP(6) BF_DP(7) BF_DP(8) BF_DP(9)
                       BF_DP(10) BF_DP(11) "dec %0\n jnz 1b\n vzeroupper\n"
                   : "+r"(n)
                   :
                   : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
                     "xmm12", "xmm13", "cc");
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(iters) * 12 / secs;
}
#undef BF_DP

#define BF_FMA(a) "vfmadd231ps %%ymm11, %%ymm12, %%ymm" #a "\n"
double fma_per_second(std::int64_t iters) {
  const auto t0 = Clock::now();
  std::int64_t n = iters;
  __asm__ volatile("vxorps %%ymm11, %%ymm11, %%ymm11\n vxorps %%ymm12, %%ymm12, %%ymm12\n"
                   "1:\n" BF_FMA(0) BF_FMA(1) BF_FMA(2) BF_FMA(3) BF_FMA(4) BF_FMA(5) BF_FMA(6) BF_FMA(7) BF_FMA(8)
                       BF_FMA(9) "dec %0\n jnz 1b\n vzeroupper\n"
                   : "+r"(n)
                   :
                   : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
                     "xmm12", "cc");
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(iters) * 10 / secs;
}
#undef BF_FMA

// Our float product's tile (float_product.cpp) per value of k, its weights and activations
// read from L1: two loads of a [k][16] weight panel's 16 values, six broadcasts of one value
// of six columns, twelve FMAs into the 6 x 16 results; per thread, summed over the threads.
// Beside the bare FMA rate above this is what the loads of that tile cost at best. Returns
// FMAs per second.
#define BF_TILE_COL(c, b, a0, a1)                                                                            \
  "vbroadcastss " #c "*4(%1), %%ymm" #b "\n vfmadd231ps %%ymm12, %%ymm" #b ", %%ymm" #a0 "\n"            \
  " vfmadd231ps %%ymm13, %%ymm" #b ", %%ymm" #a1 "\n"
#define BF_TILE_K                                                                                            \
  "vmovups (%2), %%ymm12\n vmovups 32(%2), %%ymm13\n" BF_TILE_COL(0, 14, 0, 1) BF_TILE_COL(1, 15, 2, 3)    \
      BF_TILE_COL(2, 14, 4, 5) BF_TILE_COL(3, 15, 6, 7) BF_TILE_COL(4, 14, 8, 9) BF_TILE_COL(5, 15, 10, 11)
double float_tile_fmas_per_second(std::int64_t iters) {
  alignas(64) static thread_local float x[16] = {};
  alignas(64) static thread_local float panel[16] = {};
  const auto t0 = Clock::now();
  std::int64_t n = iters;
  __asm__ volatile(
      "vxorps %%ymm0, %%ymm0, %%ymm0\n vxorps %%ymm1, %%ymm1, %%ymm1\n vxorps %%ymm2, %%ymm2, %%ymm2\n"
      "vxorps %%ymm3, %%ymm3, %%ymm3\n vxorps %%ymm4, %%ymm4, %%ymm4\n vxorps %%ymm5, %%ymm5, %%ymm5\n"
      "vxorps %%ymm6, %%ymm6, %%ymm6\n vxorps %%ymm7, %%ymm7, %%ymm7\n vxorps %%ymm8, %%ymm8, %%ymm8\n"
      "vxorps %%ymm9, %%ymm9, %%ymm9\n vxorps %%ymm10, %%ymm10, %%ymm10\n vxorps %%ymm11, %%ymm11, %%ymm11\n"
      "1:\n" BF_TILE_K BF_TILE_K BF_TILE_K BF_TILE_K "dec %0\n jnz 1b\n vzeroupper\n"
      : "+r"(n)
      : "r"(x), "r"(panel)
      : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",
        "xmm13", "xmm14", "xmm15", "cc", "memory");
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(iters) * 4 * 12 / secs;
}
#undef BF_TILE_COL
#undef BF_TILE_K

void BM_Peak(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (!__builtin_cpu_supports("avx2")) return state.SkipWithError("no AVX2");
    double pairs = 0, fmas = 0;
#pragma omp parallel num_threads(threads) reduction(+ : pairs)
    pairs += int8_pairs_per_second(40'000'000);
#pragma omp parallel num_threads(threads) reduction(+ : fmas)
    fmas += fma_per_second(40'000'000);
    state.counters["int8_GOPs"] = pairs * 32 * 2 / 1e9;  // multiply and add counted apart
    // A block is 8 rows by 32 values: 256 multiply-adds.
    for (const bool sign_form : {false, true}) {
      double blocks = 0;
#pragma omp parallel num_threads(threads) reduction(+ : blocks)
      blocks += q8_0_blocks_per_second(5'000'000, sign_form);
      state.counters[sign_form ? "q8_0_block_sign_form_GOPs" : "q8_0_block_GOPs"] = blocks * 256 * 2 / 1e9;
    }
    // A block of the tile: 16 rows by 6 columns by 32 values.
    double mix = 0;
#pragma omp parallel num_threads(threads) reduction(+ : mix)
    mix += q8_0_tile_mix_blocks_per_second(2'000'000);
    state.counters["q8_0_tile_mix_GOPs"] = mix * 16 * 6 * 32 * 2 / 1e9;
    double q6 = 0;
#pragma omp parallel num_threads(threads) reduction(+ : q6)
    q6 += q6_k_blocks_per_second(5'000'000);
    state.counters["q6_k_block_GOPs"] = q6 * 256 * 2 / 1e9;
    if (transcribe::q8_0_kernel_available(transcribe::Q8_0Kernel::avx512_vnni)) {
      double dps = 0;
#pragma omp parallel num_threads(threads) reduction(+ : dps)
      dps += vnni_per_second(40'000'000);
      state.counters["vnni_int8_GOPs"] = dps * 64 * 2 / 1e9;
    }
    state.counters["f32_GFLOPs"] = fmas * 8 * 2 / 1e9;
    double tile = 0;
#pragma omp parallel num_threads(threads) reduction(+ : tile)
    tile += float_tile_fmas_per_second(10'000'000);
    state.counters["f32_tile_GFLOPs"] = tile * 8 * 2 / 1e9;
    state.counters["load_avg"] = load_average();
    state.SetLabel("vpmaddubsw+vpmaddwd pairs; Q8_0 blocks (16-bit, sign form); Q6_K blocks; vfmadd231ps; float tile");
  }
}

}  // namespace

// BF_BENCH_THREADS: thread counts to run, comma-separated (default the widest and 2).
std::vector<int> thread_counts() {
  std::vector<int> out;
  if (const char* v = std::getenv("BF_BENCH_THREADS"))
    for (const char* p = v; *p != 0;) {
      const int n = std::atoi(p);
      if (n > 0) out.push_back(n);
      const char* comma = std::strchr(p, ',');
      if (comma == nullptr) break;
      p = comma + 1;
    }
  if (out.empty()) out = kMaxThreads > 2 ? std::vector<int>{kMaxThreads, 2} : std::vector<int>{kMaxThreads};
  return out;
}

int main(int argc, char** argv) {
  ::setenv("ORT_DISABLE_TELEMETRY", "1", 0);  // no usage records for ONNX Runtime to send
  for (int threads : thread_counts()) {
    benchmark::RegisterBenchmark("peak", BM_Peak)->Arg(threads)->Iterations(1)->Unit(benchmark::kMillisecond);
    for (auto [K, N] : {std::pair{1024, 1024}, std::pair{1024, 4096}, std::pair{4096, 1024}})
      for (int M : {750, 190})
        benchmark::RegisterBenchmark("product", BM_Product)
            ->Args({K, N, M, threads})
            ->ArgNames({"K", "N", "M", "threads"})
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    for (auto [K, N] : {std::pair{1024, 1024}, std::pair{1024, 4096}, std::pair{4096, 1024}})
      benchmark::RegisterBenchmark("float_product", BM_FloatProduct)
          ->Args({K, N, 750, threads})
          ->ArgNames({"K", "N", "M", "threads"})
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    // The feed-forward down products of GigaAM (3072 -> 768) and Parakeet (4096 -> 1024) at
    // 500 columns (20 s of GigaAM frames), on SiLU of N(0, 1); then the error over the other
    // SiLU inputs.
    for (auto [K, N] : {std::pair{3072, 768}, std::pair{4096, 1024}})
      benchmark::RegisterBenchmark("silu_product", BM_SiluProduct)
          ->Args({K, N, 500, threads, 1})
          ->ArgNames({"K", "N", "M", "threads", "dist"})
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    for (int dist : {0, 2, 3, 4})
      benchmark::RegisterBenchmark("silu_product", BM_SiluProduct)
          ->Args({3072, 768, 190, threads, dist})
          ->ArgNames({"K", "N", "M", "threads", "dist"})
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    // SenseVoice (d 512, ff 2048, 337 frames for 20 s) and GigaAM (d 768, ff 3072, 500 frames
    // for 20 s, its attention and pointwise products 768 -> 768), from a few columns to 30 s;
    // Parakeet's (d 1024, ff 4096, 750 frames for 60 s).
    for (auto [K, N] : {std::pair{512, 2048}, std::pair{2048, 512}, std::pair{768, 3072}, std::pair{3072, 768},
                        std::pair{768, 768}, std::pair{1024, 1024}, std::pair{1024, 4096}, std::pair{4096, 1024}})
      for (int M : {48, 96, 337, 500, 750})
        benchmark::RegisterBenchmark("encoder_product", BM_EncoderProduct)
            ->Args({K, N, M, threads})
            ->ArgNames({"K", "N", "M", "threads"})
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
