// The speech language-model families at their real widths (encoder and decoder layer sizes,
// heads, mel bins, windows) with random Q8_0 weights and two encoder and two decoder layers
// (the real depths would need several GB per file on this shared machine; rates per layer
// are what the depth multiplies). The voxtral decoders keep a 32768-piece vocabulary,
// granite_speech_nar its 49160, the others their real 151936. Reported per family: encoder
// tokens per second, decode tokens per second (granite_speech_nar: text slots through its one
// pass), and ggml's own matrix-product rate at the decoder's feed-forward shape measured in
// the same run (M = 1, as a decode step multiplies). Each file is written into the temporary
// folder by a child process and removed after its benchmark. BF_BENCH_PROFILE set: one more
// run at the end with every node timed on its own, the time per op kind and shape to stderr.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "engine/native/speechlm/moss/moss.hpp"
#include "engine/native/speechlm/qwen3_asr/qwen3_asr.hpp"
#include "engine/native/speechlm/voxtral/voxtral.hpp"
#include "engine/native/speechlm/voxtral_realtime/voxtral_realtime.hpp"
#include "engine/native/speechlm/granite_speech_nar/granite_nar.hpp"
#include "tools/bench/common/knobs.hpp"
#include "tools/bench/common/op_profile.hpp"
#include "tools/bench/ggml_rate/ggml_rate.hpp"
#include "tools/speechlm_fixture/speechlm_fixture.hpp"
#include "tools/granite_nar_fixture/granite_nar_fixture.hpp"
#include "transcribe.h"

namespace {

using namespace bf::fixtures;

int threads() { return bf::bench::widest_threads(); }

LmSpec lm(int hidden, int intermediate, int heads, int kv_heads, int vocab) {
  LmSpec s;
  s.n_layers = 2;
  s.hidden = hidden;
  s.intermediate = intermediate;
  s.n_heads = heads;
  s.n_kv_heads = kv_heads;
  s.head_dim = 128;
  s.max_pos = 65536;
  s.extra_vocab = vocab - 256;  // about what the byte pieces and specials take
  return s;
}

struct Family {
  std::string name;
  int seconds;
  std::function<bool(const std::string&)> write;
  int hidden, intermediate;
  std::function<int32_t(transcribe_session*)> generated;
  std::function<int64_t(transcribe_session*)> audio_tokens;
  ggml_backend_sched_t (*sched_of)(transcribe_session*);
};

template <typename Session>
ggml_backend_sched_t sched_of(transcribe_session* s) {
  return static_cast<Session*>(s)->sched;
}

std::vector<Family> families() {
  std::vector<Family> out;
  out.push_back({"qwen3_asr (0.6B widths)", 10,
                 [](const std::string& p) {
                   Qwen3AsrSpec s;
                   s.enc_layers = 2, s.d_model = 896, s.enc_heads = 14, s.ffn_dim = 3584, s.num_mels = 128;
                   s.downsample_hidden = 480, s.n_window = 50, s.n_fft = 400, s.win_length = 400, s.hop_length = 160;
                   s.lm = lm(1024, 3072, 16, 8, 151936);
                   s.matrix_type = GGML_TYPE_Q8_0;
                   return write_qwen3_asr_gguf(make_qwen3_asr_fixture(s), p);
                 },
                 1024, 3072,
                 [](transcribe_session* s) { return static_cast<transcribe::qwen3_asr::QwenAsrSession*>(s)->n_generated; },
                 [](transcribe_session* s) {
                   return static_cast<int64_t>(static_cast<transcribe::qwen3_asr::QwenAsrSession*>(s)->enc_out.size() / 1024);
                 },
                 sched_of<transcribe::qwen3_asr::QwenAsrSession>});
  out.push_back({"voxtral (mini-3B widths)", 30,
                 [](const std::string& p) {
                   VoxtralSpec s;
                   s.enc_layers = 2, s.d_model = 1280, s.enc_heads = 20, s.ffn_dim = 5120, s.num_mels = 128;
                   s.max_source_positions = 1500, s.downsample = 4;
                   s.n_fft = 400, s.win_length = 400, s.hop_length = 160, s.window_samples = 480000;
                   s.lm = lm(3072, 8192, 32, 8, 32768);
                   s.lm.qk_norm = false, s.lm.output_head = true, s.lm.rope_theta = 1e8f;
                   s.matrix_type = GGML_TYPE_Q8_0;
                   return write_voxtral_gguf(make_voxtral_fixture(s), p);
                 },
                 3072, 8192,
                 [](transcribe_session* s) { return static_cast<transcribe::voxtral::VoxtralSession*>(s)->n_generated; },
                 [](transcribe_session* s) {
                   return static_cast<int64_t>(static_cast<transcribe::voxtral::VoxtralSession*>(s)->audio.size() / 3072);
                 },
                 sched_of<transcribe::voxtral::VoxtralSession>});
  out.push_back({"moss (1024-wide decoder)", 10,
                 [](const std::string& p) {
                   MossSpec s;
                   s.enc_layers = 2, s.d_model = 1024, s.enc_heads = 16, s.ffn_dim = 4096, s.num_mels = 128;
                   s.max_source_positions = 1500, s.merge = 4;
                   s.n_fft = 400, s.win_length = 400, s.hop_length = 160, s.window_samples = 480000;
                   s.tokens_per_second = 12.5f;
                   s.lm = lm(1024, 3072, 16, 8, 151936);
                   s.matrix_type = GGML_TYPE_Q8_0;
                   return write_moss_gguf(make_moss_fixture(s), p);
                 },
                 1024, 3072,
                 [](transcribe_session* s) { return static_cast<transcribe::moss::MossSession*>(s)->n_generated; },
                 [](transcribe_session* s) {
                   return static_cast<int64_t>(static_cast<transcribe::moss::MossSession*>(s)->audio.size() / 1024);
                 },
                 sched_of<transcribe::moss::MossSession>});
  out.push_back({"voxtral_realtime (mini-4B widths)", 10,
                 [](const std::string& p) {
                   VoxtralRealtimeSpec s;
                   s.enc_layers = 2, s.d_model = 1280, s.enc_heads = 32, s.enc_head_dim = 64, s.ffn_dim = 5120;
                   s.num_mels = 128, s.enc_sliding_window = 750, s.downsample = 4, s.frames_per_token = 8;
                   s.n_fft = 400, s.win_length = 400, s.hop_length = 160, s.ada_hidden = 32, s.dec_sliding_window = 8192;
                   s.lm = lm(3072, 9216, 32, 8, 32768);
                   s.lm.qk_norm = false;
                   s.matrix_type = GGML_TYPE_Q8_0;
                   return write_voxtral_realtime_gguf(make_voxtral_realtime_fixture(s), p);
                 },
                 3072, 9216,
                 [](transcribe_session* s) {
                   return static_cast<transcribe::voxtral_realtime::Session*>(s)->n_generated;
                 },
                 [](transcribe_session* s) {
                   return static_cast<int64_t>(static_cast<transcribe::voxtral_realtime::Session*>(s)->audio.size() / 3072);
                 },
                 sched_of<transcribe::voxtral_realtime::Session>});
  // One pass of the text model over audio and slots: "decode tokens" are the slots it reads.
  out.push_back({"granite_speech_nar (2B-class widths)", 10,
                 [](const std::string& p) {
                   GraniteNarSpec s = granite_speech_nar_spec(GGML_TYPE_Q8_0);
                   s.enc_layers = 2;
                   s.layer_indices = {1, 1, 2, -1};  // four captures, as the real stack takes
                   s.lm.layers = 2;
                   return write_granite_nar_gguf(make_granite_nar_fixture(s), p);
                 },
                 2048, 8192,
                 [](transcribe_session* s) {
                   return static_cast<int32_t>(static_cast<transcribe::granite_nar::GraniteNarSession*>(s)->n_text);
                 },
                 [](transcribe_session* s) {
                   return static_cast<int64_t>(static_cast<transcribe::granite_nar::GraniteNarSession*>(s)->n_audio);
                 },
                 sched_of<transcribe::granite_nar::GraniteNarSession>});
  return out;
}

std::string model_path(const Family& f) {
  std::string stem = f.name.substr(0, f.name.find(' '));
  return (std::filesystem::temp_directory_path() / ("bf_bench_" + stem + "_q8.gguf")).string();
}

bool ensure_model(const Family& f) {
  const std::string path = model_path(f);
  if (std::filesystem::exists(path)) return true;
  pid_t pid = fork();
  if (pid == 0) _exit(f.write(path + ".tmp") ? 0 : 1);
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

void BM_Family(benchmark::State& state, Family f) {
  if (!ensure_model(f)) {
    state.SkipWithError("model generation failed");
    return;
  }
  transcribe::qwen3_asr::register_qwen3_asr_arch();
  transcribe::voxtral::register_voxtral_arch();
  transcribe::moss::register_moss_arch();
  transcribe::voxtral_realtime::register_voxtral_realtime_arch();
  transcribe::granite_nar::register_granite_nar_arch();
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* m = nullptr;
  if (transcribe_model_load_file(model_path(f).c_str(), &lp, &m) != 0) {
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
  double enc_s = 0, dec_s = 0, mm_s = 0, wall = 0;
  int64_t enc_tok = 0, dec_tok = 0;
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
    enc_tok += f.audio_tokens(s);
    dec_tok += f.generated(s);
    mm_s += bf::bench::ggml_matmul_seconds(GGML_TYPE_Q8_0, f.hidden, f.intermediate, 1, threads(), &buffer);
    ++runs;
  }
  if (runs > 0) {
    const double mm_rate = 2.0 * f.hidden * f.intermediate / (mm_s / runs) / 1e9;
    state.counters["rtf"] = wall / runs / f.seconds;
    state.counters["encoder_tokens_per_s"] = static_cast<double>(enc_tok) / enc_s;
    state.counters["decode_tokens_per_s"] = static_cast<double>(dec_tok) / dec_s;
    state.counters["ggml_matmul_GFLOPs_M1"] = mm_rate;
    state.counters["threads"] = threads();
    state.SetLabel(buffer);
  }
  if (std::getenv("BF_BENCH_PROFILE") != nullptr && runs > 0) {
    bf::bench::OpProfile prof;
    prof.record(f.sched_of(s), [&] { transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &rp); });
    std::fprintf(stderr, "%s, %d threads: ", f.name.c_str(), threads());
    prof.print(stderr);
  }
  transcribe_session_free(s);
  transcribe_model_free(m);
  std::filesystem::remove(model_path(f));  // hundreds of MB each on a shared disk
}

}  // namespace

int main(int argc, char** argv) {
  for (const Family& f : families())
    benchmark::RegisterBenchmark(("speechlm/" + f.name).c_str(), BM_Family, f)->Iterations(2)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
