// Parakeet at its real size (24 layers, d_model 1024, TDT head) with random weights, stored
// as Q8_0 and as F16, over 60 s of audio: the real-time factor, the encoder's GFLOP/s beside
// ggml's own matrix-product rate for the same weight type measured in the same run, and the
// peak resident memory beside the weight size. The model files are generated once into the
// temporary folder by a child process, so that generation does not count as peak memory.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include "engine/native/core/backend.hpp"
#include "engine/native/transducer/parakeet.hpp"
#include "tools/bench/ggml_rate/ggml_rate.hpp"
#include "tools/parakeet_fixture/parakeet_fixture.hpp"
#include "transcribe.h"

namespace {

// 60 s unless BF_BENCH_SECONDS asks for another length (for quick profiling runs).
const int kSeconds = [] {
  const char* v = std::getenv("BF_BENCH_SECONDS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 60;
}();

bf::fixtures::ParakeetSpec full_size(ggml_type type) {
  // BF_BENCH_LAYERS (profiling only) shortens the stack; the figures are for 24.
  const char* layers = std::getenv("BF_BENCH_LAYERS");
  return bf::fixtures::parakeet_0_6b_spec(type, layers != nullptr && std::atoi(layers) > 0 ? std::atoi(layers) : 24);
}

std::string model_path(ggml_type type) {
  return (std::filesystem::temp_directory_path() /
          ("bf_parakeet_0.6b_" + std::to_string(full_size(type).n_layers) + "_" + ggml_type_name(type) + ".gguf"))
      .string();
}

bool ensure_model(ggml_type type) {
  const std::string path = model_path(type);
  if (std::filesystem::exists(path)) return true;
  pid_t pid = fork();
  if (pid == 0) {
    auto fx = bf::fixtures::make_parakeet_fixture(full_size(type));
    _exit(bf::fixtures::write_parakeet_gguf(fx, path + ".tmp") ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  std::filesystem::rename(path + ".tmp", path);
  return true;
}

// The machine's cores (at most 8), or BF_BENCH_THREADS.
int threads() {
  const char* v = std::getenv("BF_BENCH_THREADS");
  if (v != nullptr && std::atoi(v) > 0) return std::atoi(v);
  return static_cast<int>(std::min(8u, std::max(1u, std::thread::hardware_concurrency())));
}

// Multiply-accumulates of the encoder for T frames (the products and attention scores).
double encoder_flops(const bf::fixtures::ParakeetSpec& s, double mel_frames) {
  const double d = s.d_model, f = s.d_ff, K = s.conv_kernel, C = s.sub_channels;
  double t1 = std::floor((mel_frames - 1) / 2) + 1, t2 = std::floor((t1 - 1) / 2) + 1, T = std::floor((t2 - 1) / 2) + 1;
  double f1 = 64, f2 = 32, f3 = 16;
  double pre = t1 * f1 * C * 9 + t2 * f2 * (C * 9 + C * C) + T * f3 * (C * 9 + C * C) + T * f3 * C * d;
  double layer = 4 * T * d * f + 4 * T * d * d + 2 * T * d * d + 4 * T * T * d + 3 * T * d * d + T * d * K;
  return 2.0 * (pre + s.n_layers * layer);
}

std::vector<float> audio() {
  std::vector<float> x(static_cast<size_t>(16000 * kSeconds));
  std::uint32_t z = 1;
  for (size_t i = 0; i < x.size(); ++i) {
    z = z * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / 16000.0;
    x[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * (300 + 50 * std::sin(t)) * t) +
                              (static_cast<double>(z >> 8) / 16777216.0 - 0.5) * 0.05);
  }
  return x;
}

double peak_rss_mib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024.0;
}

void BM_ParakeetRun(benchmark::State& state, ggml_type type) {
  if (!ensure_model(type)) {
    state.SkipWithError("model generation failed");
    return;
  }
  transcribe::parakeet::register_parakeet_arch();
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* m = nullptr;
  if (transcribe_model_load_file(model_path(type).c_str(), &lp, &m) != 0) {
    state.SkipWithError("model load failed");
    return;
  }
  size_t weight_bytes = 0;
  auto* pm = static_cast<transcribe::parakeet::ParakeetModel*>(m);
  for (ggml_tensor* t = ggml_get_first_tensor(pm->weights.ctx); t; t = ggml_get_next_tensor(pm->weights.ctx, t))
    weight_bytes += ggml_nbytes(t);
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads();
  transcribe_session* s = nullptr;
  transcribe_session_init(m, &sp, &s);
  const auto pcm = audio();
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  double enc_s = 0, fe_s = 0, dec_s = 0, wall = 0;
  int runs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &rp) != 0) {
      state.SkipWithError("run failed");
      break;
    }
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    enc_s += s->encode_us / 1e6;
    fe_s += s->frontend_us / 1e6;
    dec_s += s->decode_us / 1e6;
    ++runs;
  }
  if (runs > 0) {
    const double mel_frames = pcm.size() / 160.0 + 1;
    state.counters["rtf"] = wall / runs / kSeconds;
    state.counters["encoder_s"] = enc_s / runs;
    state.counters["frontend_s"] = fe_s / runs;
    state.counters["decoder_s"] = dec_s / runs;
    state.counters["encoder_GFLOPs"] = encoder_flops(full_size(type), mel_frames) / (enc_s / runs) / 1e9;
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    state.counters["weights_MiB"] = weight_bytes / 1048576.0;
    state.counters["threads"] = threads();
  }
  transcribe_session_free(s);
  transcribe_model_free(m);
}

// ggml's own rate for the encoder's typical product (K 1024, N 4096, M 750).
void BM_GgmlMatmul(benchmark::State& state, ggml_type type) {
  std::string buffer;
  double secs = 0;
  int n = 0;
  for (auto _ : state) {
    secs += bf::bench::ggml_matmul_seconds(type, 1024, 4096, 750, threads(), &buffer);
    ++n;
  }
  state.counters["GFLOPs"] = 2.0 * 1024 * 4096 * 750 * n / secs / 1e9;
  state.SetLabel(buffer);
}

}  // namespace

int main(int argc, char** argv) {
  for (ggml_type t : {GGML_TYPE_Q8_0, GGML_TYPE_F16}) {
    const std::string n = ggml_type_name(t);
    benchmark::RegisterBenchmark(("ggml_matmul/" + n).c_str(), BM_GgmlMatmul, t)->Unit(benchmark::kMillisecond)->Iterations(10);
    benchmark::RegisterBenchmark(("parakeet_0.6b_60s/" + n).c_str(), BM_ParakeetRun, t)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(2);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
