// The end-to-end time of "brook-fen --transcribe-file" for 60 s of audio with the 0.6B
// parakeet benchmark model (random weights, Q8_0), beside the engine's own run time for the
// same clip: what the process start, the registry, the load, the manager and the clean-up
// add to the engine. The model is generated once into the temporary folder.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "engine/native/transducer/parakeet.hpp"
#include "tools/parakeet_fixture/parakeet_fixture.hpp"
#include "transcribe.h"

namespace {

namespace fs = std::filesystem;
constexpr int kSeconds = 60;
const fs::path kRoot = fs::temp_directory_path() / "bf_transcribe_file_bench";
const fs::path kData = kRoot / "data";
const fs::path kModel = kData / "com.brookfen.app/packs/parakeet-bench-0.6b.gguf";
const fs::path kClip = kRoot / "clip60.wav";

bf::fixtures::ParakeetSpec full_size() {
  bf::fixtures::ParakeetSpec s;
  s.head = "tdt";
  s.n_layers = 24;
  s.d_model = 1024;
  s.n_heads = 8;
  s.d_ff = 4096;
  s.conv_kernel = 9;
  s.sub_channels = 256;
  s.num_mels = 128;
  s.pred_hidden = 640;
  s.pred_layers = 2;
  s.joint_hidden = 640;
  s.matrix_type = GGML_TYPE_Q8_0;
  for (int i = 0; i < 1024; ++i) s.pieces.push_back("\xE2\x96\x81w" + std::to_string(i));
  s.control_ids = {};
  return s;
}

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
  if (!fs::exists(kClip)) {
    auto s = clip16();
    std::ofstream o(kClip, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { o.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { o.write(reinterpret_cast<const char*>(&v), 2); };
    const std::uint32_t bytes = static_cast<std::uint32_t>(s.size() * 2);
    o << "RIFF";
    u32(36 + bytes);
    o << "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    o << "data";
    u32(bytes);
    o.write(reinterpret_cast<const char*>(s.data()), bytes);
  }
  if (fs::exists(kModel)) return true;
  // Generated in a child so that its memory does not stay with the benchmark.
  pid_t pid = fork();
  if (pid == 0) {
    auto fx = bf::fixtures::make_parakeet_fixture(full_size());
    _exit(bf::fixtures::write_parakeet_gguf(fx, kModel.string() + ".tmp") ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  fs::rename(kModel.string() + ".tmp", kModel);
  return true;
}

std::vector<float> clip_as_read() {
  std::vector<float> out;
  for (auto v : clip16()) out.push_back(static_cast<float>(v / 32767.0));
  return out;
}

// The engine alone: one run of the loaded model over the clip, as the manager asks for it.
void BM_EngineRun(benchmark::State& state) {
  if (!prepare()) return state.SkipWithError("model generation failed");
  transcribe_init_backends_default();
  transcribe::parakeet::register_parakeet_arch();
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
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["audio_s"] = kSeconds;
  transcribe_session_free(s);
  transcribe_model_free(m);
}

// The whole command: a fresh process that builds the registry, loads, transcribes, cleans up.
void BM_TranscribeFileCommand(benchmark::State& state) {
  if (!prepare()) return state.SkipWithError("model generation failed");
  const std::string exe = BF_BINARY_DIR "/bin/brook-fen";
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
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (rc != 0) return state.SkipWithError("brook-fen failed");
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_discarded()) return state.SkipWithError("no JSON from brook-fen");
    best_ms = j["best_ms"].get<double>();
    load_ms = j["load_ms"].get<double>();
  }
  state.counters["transcribe_ms"] = best_ms;  // the manager's call, as the command reports it
  state.counters["load_ms"] = load_ms;
  state.counters["audio_s"] = kSeconds;
}

BENCHMARK(BM_EngineRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_TranscribeFileCommand)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
