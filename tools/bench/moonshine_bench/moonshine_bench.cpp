// The moonshine families at real sizes with random weights (Q8_0 and F16): the real-time
// factor of a whole-buffer run, the encoder's share, and ggml's own matrix-product rate for
// the encoder's typical product measured in the same run; and the cost of one live-stream
// update (the re-decode of all committed audio) after 10 s, 30 s and the longest audio the
// adapter's position table allows, against the 240 ms decode interval. Model files are
// generated once into the temporary folder by a child process.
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

#include "engine/native/encdec/moonshine/moonshine.hpp"
#include "engine/native/encdec/moonshine_streaming/moonshine_streaming.hpp"
#include "tools/bench/common/knobs.hpp"
#include "tools/bench/ggml_rate/ggml_rate.hpp"
#include "tools/moonshine_fixture/moonshine_fixture.hpp"
#include "tools/moonshine_streaming_fixture/moonshine_streaming_fixture.hpp"
#include "transcribe.h"

namespace {

int threads() { return bf::bench::widest_threads(); }

std::string model_path(const std::string& name, ggml_type type) {
  return (std::filesystem::temp_directory_path() / ("bf_" + name + "_" + ggml_type_name(type) + ".gguf")).string();
}

bool ensure_model(const std::string& path, const std::function<bool(const std::string&)>& write) {
  if (std::filesystem::exists(path)) return true;
  pid_t pid = fork();
  if (pid == 0) _exit(write(path + ".tmp") ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  std::filesystem::rename(path + ".tmp", path);
  return true;
}

std::vector<float> audio(double seconds) {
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

struct Loaded {
  transcribe_model* m = nullptr;
  transcribe_session* s = nullptr;
  ~Loaded() {
    transcribe_session_free(s);
    transcribe_model_free(m);
  }
};

bool open(const std::string& path, Loaded& l) {
  transcribe::moonshine::register_moonshine_arch();
  transcribe::moonshine_streaming::register_moonshine_streaming_arch();
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  if (transcribe_model_load_file(path.c_str(), &lp, &l.m) != 0) return false;
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads();
  return transcribe_session_init(l.m, &sp, &l.s) == 0;
}

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Whole-buffer runs. `frames` gives the typical encoder product's activation columns.
void BM_Whole(benchmark::State& state, std::string name, std::function<bool(const std::string&)> write, double seconds,
              int K, int N, int frames, ggml_type type) {
  const std::string path = model_path(name, type);
  Loaded l;
  if (!ensure_model(path, write) || !open(path, l)) {
    state.SkipWithError("model generation or load failed");
    return;
  }
  const auto pcm = audio(seconds);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  double wall = 0, enc = 0, dec = 0, mm = 0;
  int runs = 0;
  std::string buffer;
  for (auto _ : state) {
    const double t0 = now_s();
    const auto st = transcribe_run(l.s, pcm.data(), static_cast<int32_t>(pcm.size()), &rp);
    if (st != 0 && st != TRANSCRIBE_ERR_OUTPUT_TRUNCATED) {
      state.SkipWithError("run failed");
      break;
    }
    wall += now_s() - t0;
    enc += l.s->encode_us / 1e6;
    dec += l.s->decode_us / 1e6;
    mm += bf::bench::ggml_matmul_seconds(type, K, N, frames, threads(), &buffer);
    ++runs;
  }
  if (runs == 0) return;
  state.counters["rtf"] = wall / runs / seconds;
  state.counters["encoder_ms"] = 1e3 * enc / runs;
  state.counters["decode_ms"] = 1e3 * dec / runs;
  state.counters["ggml_matmul_ms"] = 1e3 * mm / runs;
  state.counters["tokens"] = static_cast<double>(l.s->result.tokens.size());
  state.counters["threads"] = threads();
  state.SetLabel(buffer);
}

// One live-stream update after `seconds` of audio: the audio is fed with decoding put off,
// then the committed frames are decoded once, as every decode interval does.
void BM_StreamUpdate(benchmark::State& state, std::string name, std::function<bool(const std::string&)> write,
                     double seconds, ggml_type type) {
  const std::string path = model_path(name, type);
  Loaded l;
  if (!ensure_model(path, write) || !open(path, l)) {
    state.SkipWithError("model generation or load failed");
    return;
  }
  auto& s = *static_cast<transcribe::moonshine_streaming::MoonshineStreamingSession*>(l.s);
  const auto pcm = audio(seconds);
  transcribe_moonshine_streaming_stream_ext ext{};
  ext.struct_size = sizeof ext;
  ext.tag = TRANSCRIBE_EXT_MSST;
  ext.decode_interval_ms = 1 << 30;
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  sp.ext = &ext;
  if (transcribe_stream_begin(l.s, &rp, &sp) != 0) {
    state.SkipWithError("stream begin failed");
    return;
  }
  const double f0 = now_s();
  for (size_t at = 0; at < pcm.size(); at += 3200) {
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    if (transcribe_stream_feed(l.s, pcm.data() + at, static_cast<int32_t>(std::min<size_t>(3200, pcm.size() - at)),
                               &u) != 0) {
      state.SkipWithError("stream feed failed (past the position table?)");
      return;
    }
  }
  const double feed = now_s() - f0;
  double total = 0;
  int runs = 0;
  for (auto _ : state) {
    const double t0 = now_s();
    if (transcribe::moonshine_streaming::commit_and_decode(s, false) != 0) {
      state.SkipWithError("decode failed");
      break;
    }
    total += now_s() - t0;
    ++runs;
  }
  if (runs == 0) return;
  const double per = total / runs;
  state.counters["update_ms"] = 1e3 * per;
  state.counters["update_vs_240ms_interval"] = per / 0.240;
  state.counters["committed_frames"] = s.E;
  state.counters["tokens"] = static_cast<double>(s.tokens.size());
  state.counters["feed_rtf"] = feed / seconds;
  state.counters["threads"] = threads();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace bf::fixtures;
  for (ggml_type t : {GGML_TYPE_Q8_0, GGML_TYPE_F16}) {
    const std::string tn = ggml_type_name(t);
    for (auto [name, spec] : {std::pair{std::string("moonshine_tiny"), moonshine_tiny_spec(t)},
                              std::pair{std::string("moonshine_base"), moonshine_base_spec(t)}}) {
      auto write = [spec](const std::string& p) { return write_moonshine_gguf(make_moonshine_fixture(spec), p); };
      // 10 s: 2500 -> 832 -> 415 encoder frames at the real stem.
      benchmark::RegisterBenchmark((name + "/whole_10s/" + tn).c_str(), BM_Whole, name, write, 10.0, spec.d_model,
                                   spec.enc_ffn, 415, t)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(2);
    }
    const auto ms = moonshine_streaming_real_spec(t);
    auto ms_write = [ms](const std::string& p) {
      return write_moonshine_streaming_gguf(make_moonshine_streaming_fixture(ms), p);
    };
    benchmark::RegisterBenchmark(("moonshine_streaming/whole_8s/" + tn).c_str(), BM_Whole,
                                 std::string("moonshine_streaming"), ms_write, 8.0, ms.enc_d_model, ms.enc_ffn, 400, t)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(2);
    // The 448-row table allows 8.96 s; a 4096-row table (the most a file may declare) 81.92 s.
    benchmark::RegisterBenchmark(("moonshine_streaming/update_at_8.96s/" + tn).c_str(), BM_StreamUpdate,
                                 std::string("moonshine_streaming"), ms_write, 8.96, t)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    auto long_spec = ms;
    long_spec.max_positions = 4096;
    auto long_write = [long_spec](const std::string& p) {
      return write_moonshine_streaming_gguf(make_moonshine_streaming_fixture(long_spec), p);
    };
    for (double sec : {10.0, 30.0, 81.92})
      benchmark::RegisterBenchmark(("moonshine_streaming_p4096/update_at_" + std::to_string(static_cast<int>(sec)) + "s/" + tn).c_str(),
                                   BM_StreamUpdate, std::string("moonshine_streaming_p4096"), long_write, sec, t)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(2);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
