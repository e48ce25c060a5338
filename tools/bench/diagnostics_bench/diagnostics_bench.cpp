// What the engine's diagnostics cost a whisper run: with neither TRANSCRIBE_DUMP_DIR nor
// TRANSCRIBE_PERF_DEBUG set, with the timing report, and with dumps. The model is a small
// rigged one (width 64, one layer each side, 22 decoder steps per run), where the per-pass
// timers weigh the most against the compute. Reported: the run's time; for the plain run the
// timers' clock reads against the run ("timers_share", from their event count and the cost of
// one clock read measured here) and no file written; for the others their time against the
// plain run's ("vs_off").
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/native/core/backend.hpp"
#include "engine/native/core/family_support.hpp"
#include "engine/native/encdec/whisper/whisper.hpp"
#include "tools/whisper_fixture/whisper_fixture.hpp"
#include "transcribe.h"

namespace {

namespace fs = std::filesystem;

enum class Mode { off, perf, dumps };

struct Rig {
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  std::vector<float> pcm;
};

Rig& rig() {
  static Rig r = [] {
    Rig x;
    transcribe::whisper::register_whisper_arch();
    const auto I = bf::fixtures::whisper_ids(true);
    const auto words = bf::fixtures::make_whisper_fixture({}).words;
    std::vector<int32_t> script;
    for (int i = 0; i < 22; ++i) script.push_back(words[static_cast<size_t>(i) % words.size()]);
    script.push_back(I.eot);
    const std::string path = (fs::temp_directory_path() / ("bf_diag_" + std::to_string(::getpid()) + ".gguf")).string();
    if (!bf::fixtures::write_whisper_gguf(bf::fixtures::rigged_whisper(script, 4, I.first_language + 2), path))
      return x;
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    lp.backend = TRANSCRIBE_BACKEND_CPU;
    const transcribe_status st = transcribe_model_load_file(path.c_str(), &lp, &x.model);
    fs::remove(path);
    if (st != 0) return x;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 2;
    transcribe_session_init(x.model, &sp, &x.session);
    x.pcm.resize(12000);
    for (size_t i = 0; i < x.pcm.size(); ++i) x.pcm[i] = 0.1f * static_cast<float>((i * 7919) % 200) / 200.0f;
    return x;
  }();
  return r;
}

double& off_ms() {
  static double v = 0;
  return v;
}

// Nanoseconds of one read of the clock the timers use.
double clock_read_ns() {
  constexpr int n = 1000000;
  int64_t sink = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) sink += transcribe::family::now_us();
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / n;
  benchmark::DoNotOptimize(sink);
  return ns;
}

size_t files_in(const fs::path& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

void BM_Whisper(benchmark::State& state, Mode mode) {
  Rig& r = rig();
  if (r.session == nullptr) {
    state.SkipWithError("rigged model not loaded");
    return;
  }
  const fs::path dir = fs::temp_directory_path() / ("bf_diag_dumps_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::unsetenv("TRANSCRIBE_DUMP_DIR");
  ::unsetenv("TRANSCRIBE_PERF_DEBUG");
  if (mode == Mode::dumps) ::setenv("TRANSCRIBE_DUMP_DIR", dir.c_str(), 1);
  if (mode == Mode::perf) ::setenv("TRANSCRIBE_PERF_DEBUG", "cpu", 1);
  transcribe::debug_dump_reset_for_tests();
  // The report goes to the log; the sink drops it, as a run without a listener would.
  transcribe_log_set([](int, const char*, void*) {}, nullptr);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.language = "de";
  transcribe_whisper_run_ext ext;
  transcribe_whisper_run_ext_init(&ext);
  ext.temperature_inc = 0;
  rp.ext = &ext;
  double total_ms = 0;
  int runs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (transcribe_run(r.session, r.pcm.data(), static_cast<int32_t>(r.pcm.size()), &rp) != 0) {
      state.SkipWithError("run failed");
      break;
    }
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ++runs;
  }
  transcribe_log_set(nullptr, nullptr);
  const size_t written = files_in(dir);
  ::unsetenv("TRANSCRIBE_DUMP_DIR");
  ::unsetenv("TRANSCRIBE_PERF_DEBUG");
  transcribe::debug_dump_reset_for_tests();
  fs::remove_all(dir);
  if (runs == 0) return;
  const double run_ms = total_ms / runs;
  state.counters["run_ms"] = run_ms;
  state.counters["files_written"] = static_cast<double>(written);
  if (mode == Mode::off) {
    off_ms() = run_ms;
    const auto& p = static_cast<transcribe::whisper::WhisperSession*>(r.session)->whisper_perf;
    const transcribe::whisper::PerfTimer* all[] = {
        &p.enc_build,       &p.enc_alloc,    &p.enc_compute,   &p.cross_build,    &p.cross_alloc,
        &p.cross_compute,   &p.prompt_build, &p.prompt_alloc,  &p.prompt_compute, &p.prompt_tget,
        &p.prompt_cpu,      &p.step_build,   &p.step_alloc,    &p.step_compute,   &p.step_tget,
        &p.step_cpu,        &p.prompt_suppress, &p.prompt_ts,  &p.prompt_sample,  &p.prompt_logprob,
        &p.step_suppress,   &p.step_ts,      &p.step_sample,   &p.step_logprob};
    double events = 0;
    for (const auto* t : all) events += t->count;
    // Each event is one clock read, plus one read where each timed section starts.
    const double reads = 2 * events;
    state.counters["timer_events"] = events;
    state.counters["timers_share"] = reads * clock_read_ns() / (run_ms * 1e6);
  } else if (off_ms() > 0) {
    state.counters["vs_off"] = run_ms / off_ms();
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("whisper_rigged/neither_set", BM_Whisper, Mode::off)->Unit(benchmark::kMillisecond)->MinTime(2.0);
  benchmark::RegisterBenchmark("whisper_rigged/perf_debug", BM_Whisper, Mode::perf)->Unit(benchmark::kMillisecond)->MinTime(2.0);
  benchmark::RegisterBenchmark("whisper_rigged/dumps", BM_Whisper, Mode::dumps)->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
