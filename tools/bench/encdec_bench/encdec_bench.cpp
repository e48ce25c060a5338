// The encoder-decoder families at real sizes with random weights, Q8_0 and F16: a whisper-small
// shaped model (12 + 12 layers, width 768, two 30-second windows) and a canary-1B shaped one
// (24 + 24 layers, width 1024) over 60 s of audio. Reported: the real-time factor, the encoder's
// GFLOP/s, the decode time, and ggml's own matrix-product rate for the encoder's feed-forward
// product measured in the same run. Model files are generated once into the temporary folder by
// a child process. BF_BENCH_PROFILE set: one more run with every node timed on its own, the
// time per op kind and shape to stderr (the shares are the figure).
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

#include "engine/native/encdec/canary/canary.hpp"
#include "engine/native/encdec/common/aed.hpp"
#include "engine/native/encdec/whisper/whisper.hpp"
#include "tools/aed_fixture/aed_fixture.hpp"
#include "tools/bench/common/knobs.hpp"
#include "tools/bench/common/op_profile.hpp"
#include "tools/bench/ggml_rate/ggml_rate.hpp"
#include "tools/whisper_fixture/whisper_fixture.hpp"
#include "transcribe.h"

namespace {

constexpr int kSeconds = 60;

int threads() { return bf::bench::widest_threads(); }

bf::fixtures::WhisperSpec whisper_small(ggml_type t) {
  bf::fixtures::WhisperSpec s;
  s.enc_layers = s.dec_layers = 12;
  s.d_model = 768;
  s.n_heads = 12;
  s.matrix_type = t;
  s.weight_scale = 0.5f;
  return s;
}

struct Family {
  std::string name;
  std::function<bool(ggml_type, const std::string&)> write;
  double encoder_flops;  // for the whole clip
  int K, N, M;           // the feed-forward product: weight K x N, M frames
};

std::vector<Family> families() {
  // Whisper: per 30 s window the stem (3000 and 1500 frames, kernel 3), then 1500 frames of
  // attention projections, feed-forward and scores.
  const double d = 768, T = 1500;
  const double whisper_window = 3000 * 3 * 80 * d + T * 3 * d * d + 12 * (T * (4 * d * d + 8 * d * d) + 2 * T * T * d);
  // Canary: 750 encoder frames of 24 conformer layers (two feed-forwards, five projections,
  // the convolution module) and relative-position scores.
  const double c = 1024, f = 4096, Tc = 750;
  const double canary = 24 * (Tc * (4 * c * f + 5 * c * c + 3 * c * c + 9 * c) + 4 * Tc * Tc * c);
  return {{"whisper_small_shape",
           [](ggml_type t, const std::string& p) {
             return bf::fixtures::write_whisper_gguf(bf::fixtures::make_whisper_fixture(whisper_small(t)), p);
           },
           2.0 * 2 * whisper_window, 768, 3072, 1500},
          {"canary_1b_shape",
           [](ggml_type t, const std::string& p) {
             return bf::fixtures::write_aed_gguf(bf::fixtures::make_aed_fixture(bf::fixtures::canary_1b_spec(t)), p);
           },
           2.0 * canary, 1024, 4096, 750}};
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

void BM_Family(benchmark::State& state, Family f, ggml_type type) {
  if (!ensure_model(f, type)) {
    state.SkipWithError("model generation failed");
    return;
  }
  transcribe::whisper::register_whisper_arch();
  transcribe::canary::register_canary_arch();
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
  const auto pcm = audio();
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.language = "en";
  transcribe_whisper_run_ext ext;
  transcribe_whisper_run_ext_init(&ext);
  ext.temperature_inc = 0;  // one attempt per window: random weights fail every quality check
  if (f.name.rfind("whisper", 0) == 0) rp.ext = &ext;
  double enc_s = 0, dec_s = 0, wall = 0, mm_s = 0;
  int runs = 0;
  std::string buffer;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const transcribe_status st = transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &rp);
    if (st != 0 && st != TRANSCRIBE_ERR_OUTPUT_TRUNCATED) {
      state.SkipWithError("run failed");
      break;
    }
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    enc_s += s->encode_us / 1e6;
    dec_s += s->decode_us / 1e6;
    mm_s += bf::bench::ggml_matmul_seconds(type, f.K, f.N, f.M, threads(), &buffer);
    ++runs;
  }
  if (runs > 0) {
    // Whisper reports the first window's encoder time; both windows cost the same.
    const double windows = f.name.rfind("whisper", 0) == 0 ? 2.0 : 1.0;
    const double enc_rate = f.encoder_flops / (windows * enc_s / runs) / 1e9;
    const double mm_rate = 2.0 * f.K * f.N * f.M / (mm_s / runs) / 1e9;
    state.counters["rtf"] = wall / runs / kSeconds;
    state.counters["decode_s"] = dec_s / runs;
    state.counters["encoder_GFLOPs"] = enc_rate;
    state.counters["ggml_matmul_GFLOPs"] = mm_rate;
    state.counters["encoder_vs_matmul"] = enc_rate / mm_rate;
    state.counters["threads"] = threads();
    state.SetLabel(buffer);
  }
  if (std::getenv("BF_BENCH_PROFILE") != nullptr) {
    const bool whisper = f.name.rfind("whisper", 0) == 0;
    ggml_backend_sched_t sched = whisper ? static_cast<transcribe::whisper::WhisperSession*>(s)->sched
                                         : static_cast<transcribe::encdec::AedSession*>(s)->sched;
    bf::bench::OpProfile prof;
    prof.record(sched, [&] { transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &rp); });
    std::fprintf(stderr, "%s, %d threads: ", f.name.c_str(), threads());
    prof.print(stderr);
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
          ->Iterations(1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
