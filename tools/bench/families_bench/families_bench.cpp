// The native families other than parakeet at their real sizes with random weights, stored as
// Q8_0 and as F16: the real-time factor over a clip within each model's window, the encoder's
// GFLOP/s, and ggml's own matrix-product rate for the family's typical product and weight type
// measured in the same run. Model files are generated once into the temporary folder by a child
// process.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/native/transducer/gigaam/gigaam.hpp"
#include "engine/native/transducer/medasr/medasr.hpp"
#include "engine/native/transducer/sensevoice/sensevoice.hpp"
#include "engine/native/transducer/sortformer/sortformer.hpp"
#include "tools/bench/common/knobs.hpp"
#include "tools/bench/ggml_rate/ggml_rate.hpp"
#include "tools/gigaam_fixture/gigaam_fixture.hpp"
#include "tools/medasr_fixture/medasr_fixture.hpp"
#include "tools/sensevoice_fixture/sensevoice_fixture.hpp"
#include "tools/sortformer_fixture/sortformer_fixture.hpp"
#include "transcribe.h"

namespace {

using bf::bench::env_int;

int threads() { return bf::bench::widest_threads(); }

// BF_BENCH_SECONDS: every family's clip (default its own: 20 s, 60 s for sortformer).
int clip_seconds(int fallback) { return env_int("BF_BENCH_SECONDS", fallback); }

struct Family {
  std::string name;
  int seconds;                                           // clip length
  std::function<bool(ggml_type, const std::string&)> write;
  std::function<double(double seconds)> encoder_flops;   // multiply-adds × 2
  int K, N;                                              // the typical product's weight
  std::function<int(double seconds)> frames;             // its activation columns
};

double sensevoice_flops(const bf::fixtures::SenseVoiceSpec& s, double seconds) {
  const double N = std::floor(seconds * 100.0 / s.lfr_n) + 4, d = s.d_model, f = s.d_ff, K = s.kernel_size;
  const double din = s.num_mels * s.lfr_m;
  auto layer = [&](double in) { return N * (in * 3 * d + d * d + 2 * d * f + d * K) + 2 * N * N * d; };
  return 2.0 * (layer(din) + (s.n_blocks - 1 + s.tp_blocks) * layer(d));
}

double gigaam_flops(const bf::fixtures::GigaamSpec& s, double seconds) {
  const double mel = std::floor((seconds * 16000 - s.win_length) / s.hop_length) + 1;
  const double T1 = std::floor((mel - 1) / 2) + 1, T = std::floor((T1 - 1) / 2) + 1;
  const double d = s.d_model, f = s.d_ff, K = s.conv_kernel, S = s.subs_kernel;
  const double sub = T1 * S * s.num_mels * d + T * S * d * d;
  const double layer = T * (4 * d * f + 4 * d * d + 3 * d * d + d * K) + 2 * T * T * d;
  return 2.0 * (sub + s.n_layers * layer);
}

double medasr_flops(const bf::fixtures::MedAsrSpec& s, double seconds) {
  const double mel = std::floor((seconds * 16000 - s.win_length) / s.hop_length) + 1;
  const double T1 = std::floor((mel - s.sub_kernel) / 2) + 1, T = std::floor((T1 - s.sub_kernel) / 2) + 1;
  const double h = s.hidden, f = s.intermediate, K = s.conv_kernel, S = s.sub_kernel, C = s.sub_channels;
  const double sub = mel * s.num_mels * h + T1 * S * h * h + T * S * h * C + T * C * h;
  const double layer = T * (4 * h * f + 4 * h * h + 3 * h * h + h * K) + 2 * T * T * h;
  return 2.0 * (sub + s.n_layers * layer);
}

// The streaming diarizer over 60 s: every chunk's encoder and head over cache + FIFO + chunk.
double sortformer_flops(const bf::fixtures::SortformerSpec& s, double seconds) {
  const double frames = seconds * 12.5, chunk = 188, window = 188 + 188 + chunk + 2;
  const double d = s.d_model, f = s.d_ff, D = s.tf_d_model, F = s.tf_d_ff;
  const double layer = window * (4 * d * f + 5 * d * d) + 4 * window * window * d;
  const double tf = window * (4 * D * D + 2 * D * F) + 2 * window * window * D;
  return 2.0 * std::ceil(frames / chunk) * (s.n_layers * layer + s.tf_layers * tf);
}

std::vector<Family> families() {
  const auto sv = bf::fixtures::sensevoice_small_spec(GGML_TYPE_F32);
  const auto ga = bf::fixtures::gigaam_v3_spec(GGML_TYPE_F32);
  const auto ma = bf::fixtures::medasr_spec(GGML_TYPE_F32);
  const auto so = bf::fixtures::sortformer_4spk_spec(GGML_TYPE_F32);
  return {{"sensevoice_small", clip_seconds(20),
           [](ggml_type t, const std::string& p) {
             return bf::fixtures::write_sensevoice_gguf(
                 bf::fixtures::make_sensevoice_fixture(bf::fixtures::sensevoice_small_spec(t)), p);
           },
           [sv](double s) { return sensevoice_flops(sv, s); }, sv.d_model, sv.d_ff,
           [sv](double s) { return static_cast<int>(s * 100.0 / sv.lfr_n) + 4; }},
          {"gigaam_v3_rnnt", clip_seconds(20),
           [](ggml_type t, const std::string& p) {
             return bf::fixtures::write_gigaam_gguf(bf::fixtures::make_gigaam_fixture(bf::fixtures::gigaam_v3_spec(t)), p);
           },
           [ga](double s) { return gigaam_flops(ga, s); }, ga.d_model, ga.d_ff,
           [](double s) { return static_cast<int>(s * 25.0); }},
          {"medasr", clip_seconds(20),
           [](ggml_type t, const std::string& p) {
             return bf::fixtures::write_medasr_gguf(bf::fixtures::make_medasr_fixture(bf::fixtures::medasr_spec(t)), p);
           },
           [ma](double s) { return medasr_flops(ma, s); }, ma.hidden, ma.intermediate,
           [](double s) { return static_cast<int>(s * 25.0); }},
          {"sortformer_4spk", clip_seconds(60),
           [](ggml_type t, const std::string& p) {
             return bf::fixtures::write_sortformer_gguf(
                 bf::fixtures::make_sortformer_fixture(bf::fixtures::sortformer_4spk_spec(t)), p);
           },
           [so](double s) { return sortformer_flops(so, s); }, so.d_model, so.d_ff, [](double) { return 566; }}};
}

std::string model_path(const Family& f, ggml_type type) {
  return (std::filesystem::temp_directory_path() / ("bf_" + f.name + "_" + ggml_type_name(type) + ".gguf")).string();
}

bool ensure_model(const Family& f, ggml_type type) {
  const std::string path = model_path(f, type);
  if (std::filesystem::exists(path)) return true;
  pid_t pid = fork();
  if (pid == 0) _exit(f.write(type, path + ".tmp") ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  std::filesystem::rename(path + ".tmp", path);
  return true;
}

std::vector<float> audio(int seconds) {
  std::vector<float> x(static_cast<size_t>(16000 * seconds));
  std::uint32_t z = 1;
  for (size_t i = 0; i < x.size(); ++i) {
    z = z * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / 16000.0;
    x[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * (300 + 50 * std::sin(t)) * t) +
                              (static_cast<double>(z >> 8) / 16777216.0 - 0.5) * 0.05);
  }
  return x;
}

void BM_Family(benchmark::State& state, Family f, ggml_type type) {
  if (!ensure_model(f, type)) {
    state.SkipWithError("model generation failed");
    return;
  }
  transcribe::sensevoice::register_sensevoice_arch();
  transcribe::gigaam::register_gigaam_arch();
  transcribe::medasr::register_medasr_arch();
  transcribe::sortformer::register_sortformer_arch();
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* m = nullptr;
  if (transcribe_model_load_file(model_path(f, type).c_str(), &lp, &m) != 0) {
    state.SkipWithError("model load failed");
    return;
  }
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads();
  transcribe_session* s = nullptr;
  transcribe_session_init(m, &sp, &s);
  const auto pcm = audio(f.seconds);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  double enc_s = 0, wall = 0, mm_s = 0;
  int runs = 0;
  std::string buffer;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &rp) != 0) {
      state.SkipWithError("run failed");
      break;
    }
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    enc_s += s->encode_us / 1e6;
    // ggml's rate in the same run, between the model's runs.
    mm_s += bf::bench::ggml_matmul_seconds(type, f.K, f.N, f.frames(f.seconds), threads(), &buffer);
    ++runs;
  }
  if (runs > 0) {
    const double enc_rate = f.encoder_flops(f.seconds) / (enc_s / runs) / 1e9;
    const double mm_rate = 2.0 * f.K * f.N * f.frames(f.seconds) / (mm_s / runs) / 1e9;
    state.counters["rtf"] = wall / runs / f.seconds;
    state.counters["encoder_GFLOPs"] = enc_rate;
    state.counters["ggml_matmul_GFLOPs"] = mm_rate;
    state.counters["encoder_vs_matmul"] = enc_rate / mm_rate;
    state.counters["threads"] = threads();
    state.SetLabel(buffer);
  }
  transcribe_session_free(s);
  transcribe_model_free(m);
}

}  // namespace

int main(int argc, char** argv) {
  for (const Family& f : families())
    for (ggml_type t : {GGML_TYPE_Q8_0, GGML_TYPE_F16})
      benchmark::RegisterBenchmark((f.name + "/" + ggml_type_name(t)).c_str(), BM_Family, f, t)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(2);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
