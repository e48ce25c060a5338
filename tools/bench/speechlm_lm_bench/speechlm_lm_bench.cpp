// The speech language-model families at their real sizes with random weights stored as Q8_0:
// the real-time factor over a 10 s clip, the encoder's share, and each generated token's time
// against ggml's own product rate for that token's weights (every decoder matrix and the head,
// measured as one product of the same size in the same run). Model files are generated once
// into the temporary folder by a child process (several GB each).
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

#include "engine/native/speechlm/canary_qwen/canary_qwen.hpp"
#include "engine/native/speechlm/funasr_nano/funasr_nano.hpp"
#include "engine/native/speechlm/granite_speech/granite.hpp"
#include "tools/bench/common/knobs.hpp"
#include "tools/bench/ggml_rate/ggml_rate.hpp"
#include "tools/canary_qwen_fixture/canary_qwen_fixture.hpp"
#include "tools/funasr_nano_fixture/funasr_nano_fixture.hpp"
#include "tools/granite_fixture/granite_fixture.hpp"
#include "transcribe.h"

namespace {

int threads() { return bf::bench::widest_threads(); }

struct Family {
  std::string name;
  std::function<bool(ggml_type, const std::string&)> write;
  bf::fixtures::ChatLmSpec lm;
  std::function<int(transcribe_session*)> generated;
};

// Multiply-adds of one generated token: every decoder product and the output head.
double token_macs(const bf::fixtures::ChatLmSpec& s) {
  const double E = s.hidden, Q = static_cast<double>(s.heads) * s.head_dim, KV = static_cast<double>(s.kv_heads) * s.head_dim;
  return s.layers * (E * (Q + 2 * KV) + Q * E + 3 * E * s.intermediate) + E * s.vocab;
}

template <typename S>
std::function<int(transcribe_session*)> generated_of() {
  return [](transcribe_session* s) { return static_cast<S*>(s)->generated; };
}

std::vector<Family> families() {
  return {{"fun_asr_nano",
           [](ggml_type t, const std::string& p) {
             return bf::fixtures::write_funasr_nano_gguf(
                 bf::fixtures::make_funasr_nano_fixture(bf::fixtures::fun_asr_nano_spec(t)), p);
           },
           bf::fixtures::fun_asr_nano_spec(GGML_TYPE_F32).lm, generated_of<transcribe::funasr_nano::FunAsrNanoSession>()},
          {"canary_qwen_2_5b",
           [](ggml_type t, const std::string& p) {
             return bf::fixtures::write_canary_qwen_gguf(
                 bf::fixtures::make_canary_qwen_fixture(bf::fixtures::canary_qwen_2_5b_spec(t)), p);
           },
           bf::fixtures::canary_qwen_2_5b_spec(GGML_TYPE_F32).lm,
           generated_of<transcribe::canary_qwen::CanaryQwenSession>()},
          {"granite_speech_2b",
           [](ggml_type t, const std::string& p) {
             return bf::fixtures::write_granite_gguf(
                 bf::fixtures::make_granite_fixture(bf::fixtures::granite_speech_2b_spec(t)), p);
           },
           bf::fixtures::granite_speech_2b_spec(GGML_TYPE_F32).lm, generated_of<transcribe::granite::GraniteSession>()}};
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
  transcribe::funasr_nano::register_funasr_nano_arch();
  transcribe::canary_qwen::register_canary_qwen_arch();
  transcribe::granite::register_granite_arch();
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
  constexpr int kSeconds = 10;
  const auto pcm = audio(kSeconds);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  const double macs = token_macs(f.lm);
  const int K = f.lm.hidden, N = static_cast<int>(macs / K);
  double wall = 0, enc = 0, dec = 0, tokens = 0, product = 0;
  int runs = 0;
  std::string buffer;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const transcribe_status st = transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &rp);
    if (st != TRANSCRIBE_OK && st != TRANSCRIBE_ERR_OUTPUT_TRUNCATED) {
      state.SkipWithError("run failed");
      break;
    }
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    enc += (s->frontend_us + s->encode_us) / 1e6;
    dec += s->decode_us / 1e6;
    tokens += f.generated(s);
    product += bf::bench::ggml_matmul_seconds(type, K, N, 1, threads(), &buffer);
    ++runs;
  }
  if (runs > 0 && tokens > 0) {
    const double per_token = dec / tokens;
    state.counters["rtf"] = wall / runs / kSeconds;
    state.counters["encoder_share"] = enc / wall;
    state.counters["tokens"] = tokens / runs;
    state.counters["token_ms"] = per_token * 1e3;
    state.counters["ggml_token_ms"] = product / runs * 1e3;
    state.counters["token_vs_ggml"] = per_token / (product / runs);
    state.counters["threads"] = threads();
    state.SetLabel(buffer);
  }
  transcribe_session_free(s);
  transcribe_model_free(m);
}

}  // namespace

int main(int argc, char** argv) {
  for (const Family& f : families())
    benchmark::RegisterBenchmark((f.name + "/q8_0").c_str(), BM_Family, f, GGML_TYPE_Q8_0)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
