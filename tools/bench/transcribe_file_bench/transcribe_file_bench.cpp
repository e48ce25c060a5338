// The end-to-end time of "brook-fen --transcribe-file" for 60 s of audio with the 0.6B
// parakeet benchmark model (random weights, Q8_0), beside the engine's own run time for the
// same clip: what the process start, the registry, the load, the manager and the clean-up
// add to the engine. The model is generated once into the temporary folder. With
// BF_BENCH_BASELINE set to another build's brook-fen, that command is timed in the same run
// too. The closing lines give each command's median time as a ratio of the engine's run, and
// of the engine's load and run together, with the machine's load average before and after.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "engine/native/transducer/parakeet.hpp"
#include "tools/parakeet_fixture/parakeet_fixture.hpp"
#include "tools/wav_fixture/wav_fixture.hpp"
#include "transcribe.h"

namespace {

namespace fs = std::filesystem;
constexpr int kSeconds = 60;
const fs::path kRoot = fs::temp_directory_path() / "bf_transcribe_file_bench";
const fs::path kData = kRoot / "data";
const fs::path kModel = kData / "com.brookfen.app/packs/parakeet-bench-0.6b.gguf";
const fs::path kClip = kRoot / "clip60.wav";

std::vector<std::int16_t> clip16() {
  std::vector<std::int16_t> x(static_cast<size_t>(16000 * kSeconds));
  std::uint32_t z = 1;
  for (size_t i = 0; i < x.size(); ++i) {
    z = z * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / 16000.0;
    double v = 0.2 * std::sin(2 * M_PI * (300 + 50 * std::sin(t)) * t) + (static_cast<double>(z >> 8) / 16777216.0 - 0.5) * 0.05;
    x[i] = static_cast<std::int16_t>(std::lround(v * 32767.0));
  }
  return x;
}

bool prepare() {
  fs::create_directories(kModel.parent_path());
  if (!fs::exists(kClip)) bf::fixtures::write_wav(kClip, clip16());
  if (fs::exists(kModel)) return true;
  // Generated in a child so that its memory does not stay with the benchmark.
  pid_t pid = fork();
  if (pid == 0) {
    auto fx = bf::fixtures::make_parakeet_fixture(bf::fixtures::parakeet_0_6b_spec(GGML_TYPE_Q8_0));
    _exit(bf::fixtures::write_parakeet_gguf(fx, kModel.string() + ".tmp") ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  fs::rename(kModel.string() + ".tmp", kModel);
  return true;
}

// Times of the runs, for the closing ratios: medians, as a run here now and then meets
// memory the host has just taken back.
struct Times {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  int n() const { return static_cast<int>(v.size()); }
  double min() const { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
  double median() const {
    if (v.empty()) return 0;
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    return s.size() % 2 ? s[s.size() / 2] : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2;
  }
};
Times g_engine_s, g_engine_load_s;
struct CommandTimes {
  Times total_s, load_ms, transcribe_ms;
};
CommandTimes g_command, g_baseline;

std::vector<float> clip_as_read() {
  std::vector<float> out;
  for (auto v : clip16()) out.push_back(static_cast<float>(v / 32767.0));
  return out;
}

void init_engine() {
  transcribe_init_backends_default();
  transcribe::parakeet::register_parakeet_arch();
}

// The engine's own load of the model, in this process (the file in the page cache, as for the
// command). The ratios take the fastest load: a load after a free here can meet memory the
// host has taken back, which would flatter the command.
void BM_EngineLoad(benchmark::State& state) {
  if (!prepare()) return state.SkipWithError("model generation failed");
  init_engine();
  for (auto _ : state) {
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    transcribe_model* m = nullptr;
    auto t0 = std::chrono::steady_clock::now();
    if (transcribe_model_load_file(kModel.c_str(), &lp, &m) != 0) return state.SkipWithError("model load failed");
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
    g_engine_load_s.add(secs);
    transcribe_model_free(m);
  }
}

// The engine alone: one run of the loaded model over the clip, as the manager asks for it.
void BM_EngineRun(benchmark::State& state) {
  if (!prepare()) return state.SkipWithError("model generation failed");
  init_engine();
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  transcribe_model* m = nullptr;
  if (transcribe_model_load_file(kModel.c_str(), &lp, &m) != 0) return state.SkipWithError("model load failed");
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  transcribe_session* s = nullptr;
  transcribe_session_init(m, &sp, &s);
  auto pcm = clip_as_read();
  for (auto _ : state) {
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    auto t0 = std::chrono::steady_clock::now();
    if (transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &rp) != 0) state.SkipWithError("run failed");
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
    g_engine_s.add(secs);
  }
  state.counters["audio_s"] = kSeconds;
  transcribe_session_free(s);
  transcribe_model_free(m);
}

// The whole command: a fresh process that builds the registry, loads, transcribes, cleans up.
void run_command(benchmark::State& state, const std::string& exe, CommandTimes& into) {
  if (!prepare()) return state.SkipWithError("model generation failed");
  const std::string cmd = "XDG_DATA_HOME='" + kData.string() + "' XDG_STATE_HOME='" + (kRoot / "state").string() +
                          "' '" + exe + "' --transcribe-file '" + kClip.string() +
                          "' --model parakeet-bench-0.6b --json 2>/dev/null";
  double best_ms = 0, load_ms = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    int rc = p ? pclose(p) : -1;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
    if (rc != 0) return state.SkipWithError("brook-fen failed");
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_discarded()) return state.SkipWithError("no JSON from brook-fen");
    best_ms = j["best_ms"].get<double>();
    load_ms = j["load_ms"].get<double>();
    into.total_s.add(secs);
    into.load_ms.add(load_ms);
    into.transcribe_ms.add(best_ms);
  }
  state.counters["transcribe_ms"] = best_ms;  // the manager's call, as the command reports it
  state.counters["load_ms"] = load_ms;
  state.counters["audio_s"] = kSeconds;
}

void BM_TranscribeFileCommand(benchmark::State& state) { run_command(state, BF_BINARY_DIR "/bin/brook-fen", g_command); }

const char* baseline_exe() {
  const char* v = std::getenv("BF_BENCH_BASELINE");
  return v && *v ? v : nullptr;
}

void BM_TranscribeFileCommandBaseline(benchmark::State& state) { run_command(state, baseline_exe(), g_baseline); }

void print_ratio(const char* name, const CommandTimes& c, double engine_s, double engine_load_s) {
  if (c.total_s.n() == 0 || engine_s <= 0) return;
  const double total_ms = c.total_s.median() * 1000, engine_ms = engine_s * 1000;
  std::printf("%s: %.0f ms = %.2fx the engine's run, %.2fx its load and run (load %.0f ms, transcribe %.0f ms, rest "
              "%.0f ms)\n",
              name, total_ms, total_ms / engine_ms, total_ms / (engine_ms + engine_load_s * 1000), c.load_ms.median(),
              c.transcribe_ms.median(), total_ms - c.load_ms.median() - c.transcribe_ms.median());
}

BENCHMARK(BM_EngineLoad)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EngineRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TranscribeFileCommand)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void print_load(const char* when) {
  double l[3];
  if (getloadavg(l, 3) == 3) std::printf("load average %s: %.2f %.2f %.2f\n", when, l[0], l[1], l[2]);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (baseline_exe())
    benchmark::RegisterBenchmark("BM_TranscribeFileCommandBaseline", BM_TranscribeFileCommandBaseline)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
  print_load("before");
  benchmark::RunSpecifiedBenchmarks();
  print_load("after");
  std::printf("engine run of %d s: %.0f ms (median); engine load: %.0f ms (fastest)\n", kSeconds,
              g_engine_s.median() * 1000, g_engine_load_s.min() * 1000);
  print_ratio("--transcribe-file", g_command, g_engine_s.median(), g_engine_load_s.min());
  print_ratio("--transcribe-file (baseline)", g_baseline, g_engine_s.median(), g_engine_load_s.min());
  benchmark::Shutdown();
  return 0;
}
