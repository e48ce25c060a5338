// Parakeet at its real size (24 layers, d_model 1024, TDT head) with random weights, against
// ONNX Runtime on an ONNX graph of the same encoder shape (make_encoder_onnx.py), all in one
// run so that every figure is a ratio measured on the same machine at the same time:
//   - encoder time against ONNX Runtime int8 (Q8_0) and f32 (F16, BF16, F32), at 8 and 2
//     threads, interleaved, minimum of the rounds; the rate per thread at 2 beside 8 threads;
//   - the K-quants' encoder time (Q4_K, Q5_K, Q6_K) over Q8_0's, interleaved;
//   - per weight type (F32, F16, BF16, Q8_0, the K-quants, Q4_0): the buffer its products landed in, the encoder
//     rate beside ggml's own product rate for that type (how much of the product-bound time
//     the rest of the graph costs), for the float types and K-quants our own product's rate on the same
//     operands interleaved with ggml's, and the output's error against the F16 model;
//   - peak resident memory for 10 s, 60 s and 5 min beside the weights as the engine holds
//     them, and where it comes from (the load's own peak, the compute buffers, the decoder's
//     host floats); the decoder's share of the encoder time;
//   - a streamed chunk's cost beside its share of the offline run of a streaming model;
//   - the slowdown of both engines beside one CPU-bound process per core.
// Each engine runs in a child process of its own (its memory is its own; the parent stays
// lean), driven over a pipe. Model files are generated once into the temporary folder.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <onnxruntime_c_api.h>

#include "engine/native/blocks/avx512_warnings.hpp"
#include "engine/native/blocks/float_product.hpp"
#include "engine/native/core/backend.hpp"
#include "engine/native/transducer/parakeet.hpp"
#include "tools/bench/common/encoder_work.hpp"
#include "tools/bench/common/knobs.hpp"
#include "tools/bench/common/memory_read.hpp"
#include "tools/bench/common/op_profile.hpp"
#include "tools/parakeet_fixture/parakeet_fixture.hpp"
#include "transcribe.h"

namespace {

namespace fs = std::filesystem;
using bf::bench::EncoderWork;
using bf::bench::encoder_flops;
using bf::bench::mel_frames;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The process's CPU seconds so far (every thread's, user and system).
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}


using bf::bench::env_int;

// BF_BENCH_SECONDS / BF_BENCH_LAYERS shorten the work for quick profiling; the figures are
// for 60 s and 24 layers. BF_BENCH_ROUNDS: interleaved rounds per set of processes;
// BF_BENCH_PROCESSES: the sets of fresh processes a comparison runs one after another (this
// host runs a process fast or 10-15 % slower for its whole life, so the rounds of one process
// are one draw; the figures are the minimum over every set). BF_BENCH_PROFILE
// set: each weight type's run also prints its time per op kind to stderr ("shapes": products
// by shape too), and the engine's debug lines (the decoder's split of its time) go there too.
const int kSeconds = env_int("BF_BENCH_SECONDS", 60);
const int kLayers = env_int("BF_BENCH_LAYERS", 24);
const int kRounds = env_int("BF_BENCH_ROUNDS", 3);
const int kProcesses = std::max(1, env_int("BF_BENCH_PROCESSES", 1));
// BF_BENCH_THREADS: the widest thread count (default the cores, at most 8), e.g. 2 for a
// profile at 2 threads.
const int kMaxThreads = bf::bench::widest_threads();

bf::fixtures::ParakeetSpec spec_of(ggml_type type) { return bf::fixtures::parakeet_0_6b_spec(type, kLayers); }

// The same shape as a cache-aware streaming model: RNN-T head, chunked attention of 70 frames
// back and 13 ahead (chunks of 14 encoder frames, 1.12 s), causal convolutions.
bf::fixtures::ParakeetSpec stream_spec() {
  auto s = spec_of(GGML_TYPE_Q8_0);
  s.head = "rnnt";
  s.style = "chunked_limited";
  s.att_left = 70;
  s.att_right = 13;
  s.conv_context_left = s.conv_kernel - 1;
  s.conv_context_right = 0;
  s.normalize = "none";
  return s;
}

// The engine's log: silent, or its debug lines to stderr under BF_BENCH_PROFILE.
void quiet_log() {
  if (std::getenv("BF_BENCH_PROFILE") == nullptr) return transcribe_log_set(nullptr, nullptr);
  transcribe_log_set(
      [](int level, const char* text, void*) {
        if (level == TRANSCRIBE_LOG_DEBUG) std::fprintf(stderr, "%s\n", text);
      },
      nullptr);
}

fs::path temp_file(const std::string& name) { return fs::temp_directory_path() / name; }

std::string model_path(ggml_type type) {
  return temp_file("bf_parakeet_0.6b_" + std::to_string(kLayers) + "_" + ggml_type_name(type) + ".gguf").string();
}

std::string onnx_path(const std::string& type, int seconds) {
  return temp_file("bf_parakeet_encoder_" + std::to_string(kLayers) + "_" + std::to_string(mel_frames(seconds)) + "_" +
                   type + ".onnx")
      .string();
}

bool run_child(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool ensure_file(const std::string& path, const bf::fixtures::ParakeetSpec& spec) {
  if (fs::exists(path)) return true;
  if (!run_child([&] { return bf::fixtures::write_parakeet_gguf(bf::fixtures::make_parakeet_fixture(spec), path + ".tmp") ? 0 : 1; }))
    return false;
  fs::rename(path + ".tmp", path);
  return true;
}

bool ensure_model(ggml_type type) { return ensure_file(model_path(type), spec_of(type)); }

std::string stream_model_path() {
  return temp_file("bf_parakeet_0.6b_stream_" + std::to_string(kLayers) + "_q8_0.gguf").string();
}

bool ensure_onnx(const std::string& type, int seconds) {
  const std::string path = onnx_path(type, seconds);
  // An f32 graph holds its weights in a file beside it, under the name the graph was written
  // with (the temporary one): without that file the graph is made again.
  const std::string tmp = path + ".tmp.onnx";
  if (fs::exists(path) && (type != "f32" || fs::exists(tmp + ".data"))) return true;
  const std::string script = BF_SOURCE_DIR "/tools/bench/parakeet_bench/make_encoder_onnx.py";
  const std::string frames = std::to_string(mel_frames(seconds)), layers = std::to_string(kLayers);
  if (!run_child([&] {
        execl("/usr/bin/python3", "python3", script.c_str(), "--frames", frames.c_str(), "--type", type.c_str(),
              "--layers", layers.c_str(), "--out", tmp.c_str(), static_cast<char*>(nullptr));
        return 127;
      }))
    return false;
  fs::rename(tmp, path);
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

double peak_rss_mib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// A "VmRSS"/"VmHWM" line of /proc/self/status, in MiB.
double proc_status_mib(const char* key) {
  std::ifstream f("/proc/self/status");
  const std::string want = std::string(key) + ":";
  for (std::string line; std::getline(f, line);)
    if (line.rfind(want, 0) == 0) return std::atof(line.c_str() + want.size()) / 1024.0;
  return -1;
}

// ---- the children ------------------------------------------------------------------------

// A child reads one command letter at a time and answers with one line.
class Worker {
 public:
  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() { stop(); }

  // fn(read_fd, write_fd) runs in the child.
  bool start(const std::function<void(FILE* in, FILE* out)>& fn) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return false;
    stopped_ = false;
    pid_ = fork();
    if (pid_ == 0) {
      close(down[1]);
      close(up[0]);
      FILE* in = fdopen(down[0], "r");
      FILE* out = fdopen(up[1], "w");
      fn(in, out);
      std::fflush(out);
      _exit(0);
    }
    close(down[0]);
    close(up[1]);
    to_ = fdopen(down[1], "w");
    from_ = fdopen(up[0], "r");
    ready_ = read_line();
    return !ready_.empty() && ready_.rfind("error", 0) != 0;
  }

  std::string ask(char command) {
    stopped_ = stopped_ || command == 'q';
    std::fputc(command, to_);
    std::fflush(to_);
    return read_line();
  }

  const std::string& ready() const { return ready_; }

  void stop() {
    if (pid_ <= 0) return;
    if (!stopped_) ask('q');
    std::fclose(to_);
    std::fclose(from_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  std::string read_line() {
    char buf[4096];
    if (std::fgets(buf, sizeof buf, from_) == nullptr) return {};
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  std::string ready_;
  bool stopped_ = false;
};

std::vector<double> numbers(const std::string& line) {
  std::istringstream is(line);
  std::vector<double> v;
  for (double x; is >> x;) v.push_back(x);
  return v;
}

// Waits for commands: 'r' runs once and answers "encoder_s total_s frontend_s decoder_s",
// 'o' writes the last encoder output to `dump` and answers "ok", 'p' runs once with the
// per-op profile on (written to stderr) and answers as 'r', 'm' answers the memory
// breakdown line `memory` makes, 'b' the line `probe` makes, 'q' answers the peak RSS and
// ends (pipe ends inherited by later children keep end-of-file from arriving).
template <typename Run, typename Dump, typename Profile = std::nullptr_t>
void serve(FILE* in, FILE* out, Run&& run, Dump&& dump, Profile&& profile = nullptr,
           const std::function<std::string()>& memory = nullptr, const std::function<std::string()>& probe = nullptr) {
  for (int c; (c = std::fgetc(in)) != EOF;) {
    if (c == 'm') {
      std::fprintf(out, "%s\n", memory ? memory().c_str() : "");
    } else if (c == 'b') {
      std::fprintf(out, "%s\n", probe ? probe().c_str() : "");
    } else if (c == 'r') {
      std::fprintf(out, "%s\n", run().c_str());
    } else if (c == 'p') {
      if constexpr (std::is_same_v<std::decay_t<Profile>, std::nullptr_t>) {
        std::fprintf(out, "%s\n", run().c_str());
      } else {
        std::fprintf(out, "%s\n", profile().c_str());
      }
    } else if (c == 'o') {
      dump();
      std::fprintf(out, "ok\n");
    } else if (c == 'q') {
      std::fprintf(out, "%.1f\n", peak_rss_mib());
      std::fflush(out);
      return;
    }
    std::fflush(out);
  }
}

void write_floats(const std::string& path, const float* data, size_t n) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n * sizeof(float)));
}

std::vector<float> read_floats(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<float> v(raw.size() / sizeof(float));
  std::memcpy(v.data(), raw.data(), v.size() * sizeof(float));
  return v;
}

// Time per op kind through the scheduler's eval callback (tools/bench/common/op_profile): our
// own CPU ops told apart by their types, ggml's products by their types and buffers.
// BF_BENCH_PROFILE=shapes also tells the products apart by their shapes.
bool profile_shapes() {
  const char* v = std::getenv("BF_BENCH_PROFILE");
  return v != nullptr && std::strcmp(v, "shapes") == 0;
}
std::string op_kind(const ggml_tensor* t) {
  std::string k = ggml_op_desc(t);
  // Our own CPU ops tell apart by their types (and, under "shapes", their shapes).
  if (t->op == GGML_OP_CUSTOM && t->src[0] != nullptr) {
    k += std::string(" ") + ggml_type_name(t->src[0]->type) + "->" + ggml_type_name(t->type);
    if (profile_shapes()) {
      char buf[96];
      std::snprintf(buf, sizeof buf, " [%lld,%lld,%lld] from [%lld,%lld]", static_cast<long long>(t->ne[0]),
                    static_cast<long long>(t->ne[1]), static_cast<long long>(t->ne[2]),
                    static_cast<long long>(t->src[0]->ne[0]), static_cast<long long>(t->src[0]->ne[1]));
      k += buf;
    }
  }
  if (t->op == GGML_OP_MUL_MAT && t->src[0] != nullptr && t->src[1] != nullptr) {
    k += std::string(" ") + ggml_type_name(t->src[0]->type) + "x" + ggml_type_name(t->src[1]->type);
    if (t->src[0]->buffer != nullptr) k += std::string("@") + ggml_backend_buffer_name(t->src[0]->buffer);
    if (!ggml_is_contiguous(t->src[1])) k += " (src1 strided)";
    if (profile_shapes()) {
      char buf[96];
      std::snprintf(buf, sizeof buf, " [%lld,%lld,%lld]x[%lld,%lld,%lld]", static_cast<long long>(t->src[0]->ne[0]),
                    static_cast<long long>(t->src[0]->ne[1]), static_cast<long long>(t->src[0]->ne[2]),
                    static_cast<long long>(t->src[1]->ne[0]), static_cast<long long>(t->src[1]->ne[1]),
                    static_cast<long long>(t->src[1]->ne[2]));
      k += buf;
    }
  }
  return k;
}

bf::bench::OpProfile op_profile() {
  bf::bench::OpProfile p;
  p.kind_of = op_kind;
  p.min_share = 0.002;
  return p;
}

// Our engine: ready line "load_s weights_MiB placement".
void ours_child(FILE* in, FILE* out, ggml_type type, int threads, int seconds, const std::string& dump_path) {
  transcribe::parakeet::register_parakeet_arch();
  quiet_log();
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* m = nullptr;
  const double rss_before_load = proc_status_mib("VmRSS");
  const auto t0 = Clock::now();
  if (transcribe_model_load_file(model_path(type).c_str(), &lp, &m) != 0) {
    std::fprintf(out, "error load\n");
    return;
  }
  const double load_s = seconds_since(t0);
  const double load_peak = proc_status_mib("VmHWM"), rss_after_load = proc_status_mib("VmRSS");
  auto* pm = static_cast<transcribe::parakeet::ParakeetModel*>(m);
  // The weights as the engine holds them: every buffer of the model.
  size_t held = 0;
  for (ggml_backend_buffer_t b : pm->weights.buffers) held += ggml_backend_buffer_get_size(b);
  if (pm->bn_buf != nullptr) held += ggml_backend_buffer_get_size(pm->bn_buf);
  // Where the encoder's products went, by weight count.
  std::map<std::string, int> placed;
  for (ggml_tensor* t = ggml_get_first_tensor(pm->weights.ctx); t; t = ggml_get_next_tensor(pm->weights.ctx, t))
    if (std::strncmp(t->name, "enc.blocks.", 11) == 0 && ggml_n_dims(t) >= 2)
      ++placed[std::string(ggml_type_name(t->type)) + "@" + transcribe::weight_buffer_name(t)];
  std::string placement;
  for (auto& [k, n] : placed) placement += (placement.empty() ? "" : ",") + k + "x" + std::to_string(n);
  std::fprintf(out, "%.3f %.1f %s\n", load_s, static_cast<double>(held) / 1048576.0, placement.c_str());
  std::fflush(out);

  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* s = nullptr;
  transcribe_session_init(m, &sp, &s);
  auto* ps = static_cast<transcribe::parakeet::ParakeetSession*>(s);
  const auto pcm = audio(seconds);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  serve(
      in, out,
      [&] {
        const auto t1 = Clock::now();
        const double cpu0 = cpu_seconds();
        if (transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &rp) != 0) return std::string("error run");
        const double cpu = cpu_seconds() - cpu0;
        char line[256];
        std::snprintf(line, sizeof line, "%.4f %.4f %.4f %.4f %.4f", s->encode_us / 1e6, seconds_since(t1),
                      s->frontend_us / 1e6, s->decode_us / 1e6, cpu);
        return std::string(line);
      },
      [&] { write_floats(dump_path, ps->enc_host.data(), ps->enc_host.size()); },
      [&] {
        if (ps->sched == nullptr && transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &rp) != 0)
          return std::string("error run");
        if (ps->sched == nullptr) return std::string("error no scheduler");
        bf::bench::OpProfile prof = op_profile();
        prof.begin(ps->sched);
        const auto t1 = Clock::now();
        const int rc = transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &rp);
        bf::bench::OpProfile::end(ps->sched);
        if (rc != 0) return std::string("error run");
        prof.print(stderr);
        char line[256];
        std::snprintf(line, sizeof line, "%.4f %.4f %.4f %.4f", s->encode_us / 1e6, seconds_since(t1),
                      s->frontend_us / 1e6, s->decode_us / 1e6);
        return std::string(line);
      },
      // "before_load load_peak after_load compute decoder_host rss_now tensors": where the peak
      // comes from, in MiB (the compute buffers as the scheduler sized them for the last graph).
      [&] {
        size_t compute = 0;
        if (ps->sched != nullptr)
          for (ggml_backend_t b : pm->backends.backends) compute += ggml_backend_sched_get_buffer_size(ps->sched, b);
        const size_t host = pm->decoder.host_bytes();
        // The graph's tensors beside the room of its fixed-size context and node list.
        int tensors = 0;
        for (ggml_tensor* t = ps->compute_ctx != nullptr ? ggml_get_first_tensor(ps->compute_ctx) : nullptr; t;
             t = ggml_get_next_tensor(ps->compute_ctx, t))
          ++tensors;
        char line[256];
        std::snprintf(line, sizeof line, "%.1f %.1f %.1f %.1f %.1f %.1f %d", rss_before_load, load_peak, rss_after_load,
                      static_cast<double>(compute) / 1048576.0, static_cast<double>(host) / 1048576.0,
                      proc_status_mib("VmRSS"), tensors);
        return std::string(line);
      });
  transcribe_session_free(s);
  transcribe_model_free(m);
}

// ONNX Runtime on the graph of the same encoder: ready line "load_s".
void ort_child(FILE* in, FILE* out, const std::string& type, int threads, int seconds, const std::string& dump_path) {
  const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  auto check = [&](OrtStatus* st) {
    if (st == nullptr) return true;
    std::fprintf(out, "error %s\n", api->GetErrorMessage(st));
    api->ReleaseStatus(st);
    return false;
  };
  OrtEnv* env = nullptr;
  OrtSessionOptions* so = nullptr;
  OrtSession* session = nullptr;
  if (!check(api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "bench", &env)) || !check(api->CreateSessionOptions(&so)) ||
      !check(api->SetIntraOpNumThreads(so, threads)) || !check(api->SetInterOpNumThreads(so, 1)) ||
      !check(api->SetSessionGraphOptimizationLevel(so, ORT_ENABLE_ALL)))
    return;
  const auto t0 = Clock::now();
  if (!check(api->CreateSession(env, onnx_path(type, seconds).c_str(), so, &session))) return;
  std::fprintf(out, "%.3f\n", seconds_since(t0));
  std::fflush(out);

  const int frames = mel_frames(seconds);
  int T = frames;
  for (int i = 0; i < 3; ++i) T = (T - 1) / 2 + 1;
  std::vector<float> mel(static_cast<size_t>(128) * frames), pos(static_cast<size_t>(2 * T - 1) * 1024);
  std::uint32_t z = 3;
  for (auto* v : {&mel, &pos})
    for (float& x : *v) {
      z = z * 1664525u + 1013904223u;
      x = static_cast<float>(z >> 8) / 16777216.0f - 0.5f;
    }
  OrtMemoryInfo* mem = nullptr;
  check(api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem));
  const int64_t mel_shape[3] = {1, 128, frames}, pos_shape[2] = {2 * T - 1, 1024};
  OrtValue* inputs[2] = {nullptr, nullptr};
  check(api->CreateTensorWithDataAsOrtValue(mem, mel.data(), mel.size() * sizeof(float), mel_shape, 3,
                                            ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[0]));
  check(api->CreateTensorWithDataAsOrtValue(mem, pos.data(), pos.size() * sizeof(float), pos_shape, 2,
                                            ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[1]));
  const char* in_names[2] = {"audio_signal", "pos_emb"};
  const char* out_names[1] = {"outputs"};
  std::vector<float> last;
  serve(
      in, out,
      [&] {
        OrtValue* result = nullptr;
        const auto t1 = Clock::now();
        const double cpu0 = cpu_seconds();
        if (!check(api->Run(session, nullptr, in_names, inputs, 2, out_names, 1, &result))) return std::string("error");
        const double s = seconds_since(t1), cpu = cpu_seconds() - cpu0;
        float* data = nullptr;
        const bool read = check(api->GetTensorMutableData(result, reinterpret_cast<void**>(&data)));
        if (read) last.assign(data, data + static_cast<size_t>(T) * 1024);
        api->ReleaseValue(result);
        if (!read) return std::string("error");
        char line[128];
        std::snprintf(line, sizeof line, "%.4f %.4f 0 0 %.4f", s, s, cpu);
        return std::string(line);
      },
      [&] { write_floats(dump_path, last.data(), last.size()); });
  for (OrtValue* v : inputs) api->ReleaseValue(v);
  api->ReleaseMemoryInfo(mem);
  api->ReleaseSession(session);
  api->ReleaseSessionOptions(so);
  api->ReleaseEnv(env);
}

// The streaming model, offline over the whole clip and streamed in pieces of
// BF_BENCH_STREAM_PIECE samples (1.12 s by default): ready line "0"; 'r' answers "offline_s
// stream_s chunks offline_encode_s offline_decode_s stream_encode_s stream_decode_s
// stream_frontend_s stream_cpu_s" (the process's CPU time during the stream); 'p' streams with
// the chunk graph's per-op profile on (written to stderr) and answers as 'r'; 'b' answers
// "weight_bytes bytes_per_s": the encoder's weights and the memory's read rate at the
// stream's threads.
void stream_child(FILE* in, FILE* out, int threads, int seconds) {
  transcribe::parakeet::register_parakeet_arch();
  quiet_log();
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* m = nullptr;
  if (transcribe_model_load_file(stream_model_path().c_str(), &lp, &m) != 0) {
    std::fprintf(out, "error load\n");
    return;
  }
  std::fprintf(out, "0\n");
  std::fflush(out);
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* s = nullptr;
  transcribe_session_init(m, &sp, &s);
  auto* ps = static_cast<transcribe::parakeet::ParakeetSession*>(s);
  const auto pcm = audio(seconds);
  const size_t piece = static_cast<size_t>(env_int("BF_BENCH_STREAM_PIECE", 17920));  // 14 encoder frames of 80 ms
  auto run = [&](bf::bench::OpProfile* prof) {
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    auto t0 = Clock::now();
    if (transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &rp) != 0) return std::string("error run");
    const double offline = seconds_since(t0);
    const double offline_enc = s->encode_us / 1e6, offline_dec = s->decode_us / 1e6;
    transcribe_stream_params stp;
    transcribe_stream_params_init(&stp);
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    if (prof != nullptr) {
      if (ps->chunk_sched == nullptr) return std::string("error no chunk scheduler");
      prof->begin(ps->chunk_sched);
    }
    const double cpu0 = cpu_seconds();
    t0 = Clock::now();
    if (transcribe_stream_begin(s, &rp, &stp) != 0) return std::string("error stream");
    for (size_t at = 0; at < pcm.size(); at += piece)
      if (transcribe_stream_feed(s, pcm.data() + at, static_cast<int32_t>(std::min(piece, pcm.size() - at)), &u) != 0)
        return std::string("error feed");
    if (transcribe_stream_finalize(s, &u) != 0) return std::string("error finalize");
    const double streamed = seconds_since(t0), cpu = cpu_seconds() - cpu0;
    if (prof != nullptr) {
      bf::bench::OpProfile::end(ps->chunk_sched);
      prof->print(stderr);
    }
    char line[256];
    std::snprintf(line, sizeof line, "%.4f %.4f %d %.4f %.4f %.4f %.4f %.4f %.4f", offline, streamed, ps->chunk_counter,
                  offline_enc, offline_dec, s->encode_us / 1e6, s->decode_us / 1e6, s->frontend_us / 1e6, cpu);
    return std::string(line);
  };
  serve(
      in, out, [&] { return run(nullptr); }, [] {},
      [&] {
        bf::bench::OpProfile prof = op_profile();
        return run(&prof);
      },
      nullptr,
      [&] {
        // A chunk reads every weight of the encoder once.
        auto* pm = static_cast<transcribe::parakeet::ParakeetModel*>(m);
        double bytes = 0;
        for (ggml_tensor* t = ggml_get_first_tensor(pm->weights.ctx); t; t = ggml_get_next_tensor(pm->weights.ctx, t))
          if (std::strncmp(t->name, "enc.", 4) == 0) bytes += static_cast<double>(ggml_nbytes(t));
        char line[128];
        std::snprintf(line, sizeof line, "%.0f %.0f", bytes, bytes / bf::bench::MemoryRead(static_cast<size_t>(bytes)).best_seconds(threads, 5));
        return std::string(line);
      });
  transcribe_session_free(s);
  transcribe_model_free(m);
}

// ggml's own rate for the encoder's typical product (K 1024, N 4096, M 750), the weight in the
// buffer the engine would choose for it: ready line "GFLOPs buffer".
void matmul_child(FILE* out, ggml_type type, int threads) {
  transcribe::init_backends_once();
  ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  ggml_backend_t cpu = ggml_backend_dev_init(dev, nullptr);
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
  using SetThreads = void (*)(ggml_backend_t, int);
  if (auto set = reinterpret_cast<SetThreads>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads")))
    set(cpu, threads);
  const int K = 1024, N = 4096, M = 750;
  ggml_init_params wp{ggml_tensor_overhead() * 2, nullptr, true};
  ggml_context* wctx = ggml_init(wp);
  ggml_tensor* w = ggml_new_tensor_2d(wctx, type, K, N);
  ggml_init_params gp{ggml_tensor_overhead() * 16 + 2 * ggml_graph_overhead(), nullptr, true};
  ggml_context* gctx = ggml_init(gp);
  ggml_tensor* x = ggml_new_tensor_2d(gctx, GGML_TYPE_F32, K, M);
  ggml_tensor* y = ggml_mul_mat(gctx, w, x);
  if (type == GGML_TYPE_F16) ggml_prec_set_acc(y, GGML_PREC_F32);
  ggml_cgraph* g = ggml_new_graph(gctx);
  ggml_build_forward_expand(g, y);
  ggml_backend_buffer_type_t buft = ggml_backend_dev_buffer_type(dev);
  using GetExtra = ggml_backend_buffer_type_t* (*)(ggml_backend_dev_t);
  auto get = ggml_is_quantized(type)
                 ? reinterpret_cast<GetExtra>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_dev_get_extra_bufts"))
                 : nullptr;
  for (ggml_backend_buffer_type_t* e = get != nullptr ? get(dev) : nullptr; e && *e; ++e) {
    ggml_backend_buffer_t probe = ggml_backend_buft_alloc_buffer(*e, ggml_nbytes(w) + 1024);
    if (probe == nullptr) continue;
    w->buffer = probe;
    const bool ok = ggml_backend_dev_supports_op(dev, y);
    w->buffer = nullptr;
    ggml_backend_buffer_free(probe);
    if (ok) {
      buft = *e;
      break;
    }
  }
  ggml_backend_buffer_t wbuf = ggml_backend_alloc_ctx_tensors_from_buft(wctx, buft);
  std::vector<float> wv(static_cast<size_t>(K) * N), xv(static_cast<size_t>(K) * M);
  for (size_t i = 0; i < wv.size(); ++i) wv[i] = static_cast<float>((i * 2654435761u) % 1000) / 1000.0f - 0.5f;
  for (size_t i = 0; i < xv.size(); ++i) xv[i] = static_cast<float>((i * 40503u) % 1000) / 1000.0f - 0.5f;
  std::vector<std::uint8_t> q(ggml_nbytes(w));
  ggml_quantize_chunk(type, wv.data(), q.data(), 0, N, K, nullptr);
  ggml_backend_tensor_set(w, q.data(), 0, q.size());
  ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
  ggml_gallocr_alloc_graph(alloc, g);
  ggml_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));
  ggml_backend_graph_compute(cpu, g);
  double best = 1e30;
  for (int i = 0; i < 10; ++i) {
    const auto t0 = Clock::now();
    ggml_backend_graph_compute(cpu, g);
    best = std::min(best, seconds_since(t0));
  }
  // Float weights and K-quants: our own product of the same operands too (0 where it does not
  // run), the weight in the plain buffer, which is the only one it reads.
  double own = 0;
  ggml_context* octx = ggml_init(wp);
  ggml_tensor* wo = w;
  ggml_backend_buffer_t obuf = nullptr;
  if (buft != ggml_backend_dev_buffer_type(dev)) {
    wo = ggml_new_tensor_2d(octx, type, K, N);
    obuf = ggml_backend_alloc_ctx_tensors_from_buft(octx, ggml_backend_dev_buffer_type(dev));
    ggml_backend_tensor_set(wo, q.data(), 0, q.size());
  }
  if (ggml_tensor* y2 = transcribe::float_weight_product(gctx, wo, x, nullptr)) {
    ggml_cgraph* g2 = ggml_new_graph(gctx);
    ggml_build_forward_expand(g2, y2);
    ggml_gallocr_t alloc2 = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    ggml_gallocr_alloc_graph(alloc2, g2);
    ggml_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));
    ggml_backend_graph_compute(cpu, g2);
    double best2 = 1e30;
    for (int i = 0; i < 10; ++i) {
      const auto t0 = Clock::now();
      ggml_backend_graph_compute(cpu, g2);
      best2 = std::min(best2, seconds_since(t0));
      // ggml's product interleaved with it, so that both see the same neighbours.
      ggml_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));
      const auto t1 = Clock::now();
      ggml_backend_graph_compute(cpu, g);
      best = std::min(best, seconds_since(t1));
    }
    own = 2.0 * K * N * M / best2 / 1e9;
    ggml_gallocr_free(alloc2);
  }
  std::fprintf(out, "%.1f %s %.1f\n", 2.0 * K * N * M / best / 1e9, ggml_backend_buft_name(buft), own);
  ggml_gallocr_free(alloc);
  ggml_backend_buffer_free(wbuf);
  if (obuf != nullptr) ggml_backend_buffer_free(obuf);
  ggml_free(octx);
  ggml_free(gctx);
  ggml_free(wctx);
  ggml_backend_free(cpu);
}

// ---- measurements ------------------------------------------------------------------------

struct Timing {
  double encoder = 1e30, total = 1e30, frontend = 1e30, decoder = 1e30;
  double rss = 0;
  double cpu_per_wall = 0;  // of the fastest whole run: the cores it kept busy
  // False when v is not a run's figures (the child answered an error).
  bool take(const std::vector<double>& v) {
    if (v.size() < 4) return false;
    if (v.size() >= 5 && v[1] < total && v[1] > 0) cpu_per_wall = v[4] / v[1];
    encoder = std::min(encoder, v[0]);
    total = std::min(total, v[1]);
    frontend = std::min(frontend, v[2]);
    decoder = std::min(decoder, v[3]);
    return true;
  }
  bool ok() const { return encoder < 1e29; }
};

struct Engine {
  std::string name;
  std::function<void(FILE*, FILE*)> body;
  Worker worker;
  Timing timing;
};

// For each of kProcesses sets: starts every engine, runs them in turn for `rounds` rounds, then
// stops them; the minimum over every set is kept, with the largest peak memory. False (with the
// failing engine's name) on an error.
bool interleave(std::vector<std::unique_ptr<Engine>>& engines, int rounds, std::string* error) {
  for (int set = 0; set < kProcesses; ++set) {
    for (auto& e : engines)
      if (!e->worker.start(e->body)) {
        *error = e->name + ": " + e->worker.ready();
        return false;
      }
    for (auto& e : engines) e->worker.ask('r');  // warm-up
    // Any failed round is the comparison's error: the minimum of the others would hide it.
    for (int r = 0; r < rounds; ++r)
      for (auto& e : engines)
        if (!e->timing.take(numbers(e->worker.ask('r')))) {
          *error = e->name + ": run failed";
          for (auto& o : engines) o->worker.stop();
          return false;
        }
    for (auto& e : engines) {
      auto v = numbers(e->worker.ask('q'));
      e->timing.rss = std::max(e->timing.rss, v.empty() ? 0 : v[0]);
      e->worker.stop();
    }
  }
  for (auto& e : engines)
    if (!e->timing.ok()) {
      *error = e->name + ": run failed";
      return false;
    }
  return true;
}

std::unique_ptr<Engine> ours(ggml_type type, int threads, int seconds, const std::string& dump = "") {
  auto e = std::make_unique<Engine>();
  e->name = std::string("ours ") + ggml_type_name(type);
  e->body = [=](FILE* in, FILE* out) { ours_child(in, out, type, threads, seconds, dump); };
  return e;
}

std::unique_ptr<Engine> ort(const std::string& type, int threads, int seconds, const std::string& dump = "") {
  auto e = std::make_unique<Engine>();
  e->name = "onnxruntime " + type;
  e->body = [=](FILE* in, FILE* out) { ort_child(in, out, type, threads, seconds, dump); };
  return e;
}

double load_average() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : -1;
}

std::map<std::string, double>& unloaded() {  // "ours/8", "ort/8": encoder seconds, same run
  static std::map<std::string, double> m;
  return m;
}

// 8 independent chains of float multiply-adds in registers, `n` steps, each chain its own
// variable so that they stay in registers; returns a value so that the loop stays.
__attribute__((target("avx2,fma"))) float fma_chains(long n) {
  __m256 a0 = _mm256_set1_ps(1.0f), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
  const __m256 m = _mm256_set1_ps(1.0f), c = _mm256_set1_ps(1e-9f);
  for (long i = 0; i < n; ++i) {
    a0 = _mm256_fmadd_ps(a0, m, c);
    a1 = _mm256_fmadd_ps(a1, m, c);
    a2 = _mm256_fmadd_ps(a2, m, c);
    a3 = _mm256_fmadd_ps(a3, m, c);
    a4 = _mm256_fmadd_ps(a4, m, c);
    a5 = _mm256_fmadd_ps(a5, m, c);
    a6 = _mm256_fmadd_ps(a6, m, c);
    a7 = _mm256_fmadd_ps(a7, m, c);
  }
  const __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)),
                                 _mm256_add_ps(_mm256_add_ps(a4, a5), _mm256_add_ps(a6, a7)));
  return _mm256_cvtss_f32(s);
}

// The float peak of `threads` cores at once (FLOP/s, all of them together): the fma_chains
// loop on every thread, best of three passes. The ceiling of any float encoder here.
double fma_peak(int threads) {
  const long n = 100000000;
  double best = 0;
  for (int r = 0; r < 3; ++r) {
    std::vector<float> sink(static_cast<size_t>(threads) * 16);
    const auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back([&, t] { sink[static_cast<size_t>(t) * 16] = fma_chains(n); });
    for (auto& th : pool) th.join();
    const double sec = seconds_since(t0);
    float total = 0;
    for (float v : sink) total += v;
    benchmark::DoNotOptimize(total);
    best = std::max(best, static_cast<double>(n) * 8 * 8 * 2 * threads / sec);
  }
  return best;
}

void BM_VersusOnnxRuntime(benchmark::State& state, ggml_type ours_type, const std::string& ort_type) {
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (!ensure_model(ours_type) || !ensure_onnx(ort_type, kSeconds)) return state.SkipWithError("model generation failed");
    std::vector<std::unique_ptr<Engine>> engines;
    engines.push_back(ours(ours_type, threads, kSeconds));
    engines.push_back(ort(ort_type, threads, kSeconds));
    std::string error;
    const double load0 = load_average();
    if (!interleave(engines, kRounds, &error)) return state.SkipWithError(error.c_str());
    const Timing& a = engines[0]->timing;
    const Timing& b = engines[1]->timing;
    state.counters["ours_encoder_s"] = a.encoder;
    state.counters["ort_encoder_s"] = b.encoder;
    state.counters["ours_faster_x"] = b.encoder / a.encoder;
    state.counters["ours_rss_MiB"] = a.rss;
    state.counters["ort_rss_MiB"] = b.rss;
    // Cores each kept busy (CPU seconds over wall seconds of its fastest run): a figure above
    // the thread count is work on threads beyond the ones asked for.
    state.counters["ours_cpu_per_wall"] = a.cpu_per_wall;
    state.counters["ort_cpu_per_wall"] = b.cpu_per_wall;
    state.counters["load_avg"] = (load0 + load_average()) / 2;
    // Float weights: both encoders' rate (the graph's FLOPs over its time) as a share of the
    // machine's float peak at this thread count, measured right after them.
    if (!ggml_is_quantized(ours_type)) {
      const double peak = fma_peak(threads), work = encoder_flops(spec_of(ours_type), mel_frames(kSeconds)).total;
      state.counters["fma_peak_GFLOPs"] = peak / 1e9;
      state.counters["ours_of_peak"] = work / a.encoder / peak;
      state.counters["ort_of_peak"] = work / b.encoder / peak;
    }
    const std::string key = std::string(ggml_type_name(ours_type)) + "/" + std::to_string(threads);
    unloaded()["ours/" + key] = a.encoder;
    unloaded()["ort/" + key] = b.encoder;
    // Per-thread rate against the widest run of this pair measured before.
    const std::string wide = std::string(ggml_type_name(ours_type)) + "/" + std::to_string(kMaxThreads);
    if (threads < kMaxThreads && unloaded().count("ours/" + wide) != 0) {
      state.counters["ours_per_thread_scaling"] = unloaded()["ours/" + wide] * kMaxThreads / (a.encoder * threads);
      state.counters["ort_per_thread_scaling"] = unloaded()["ort/" + wide] * kMaxThreads / (b.encoder * threads);
    }
    state.SetLabel(std::string(ggml_type_name(ours_type)) + " vs " + ort_type + ", " + std::to_string(kSeconds) +
                   " s audio, threads " + std::to_string(threads));
  }
}

// A K-quant encoder beside Q8_0's, interleaved in one run: its time over Q8_0's, and its peak
// memory beside the weights it holds.
void BM_VersusQ8(benchmark::State& state, ggml_type type) {
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (!ensure_model(type) || !ensure_model(GGML_TYPE_Q8_0)) return state.SkipWithError("model generation failed");
    std::vector<std::unique_ptr<Engine>> engines;
    engines.push_back(ours(type, threads, kSeconds));
    engines.push_back(ours(GGML_TYPE_Q8_0, threads, kSeconds));
    std::string error;
    const double load0 = load_average();
    if (!interleave(engines, kRounds, &error)) return state.SkipWithError(error.c_str());
    state.counters["encoder_s"] = engines[0]->timing.encoder;
    state.counters["q8_0_encoder_s"] = engines[1]->timing.encoder;
    state.counters["vs_q8_0_x"] = engines[0]->timing.encoder / engines[1]->timing.encoder;
    state.counters["rss_MiB"] = engines[0]->timing.rss;
    state.counters["q8_0_rss_MiB"] = engines[1]->timing.rss;
    state.counters["load_avg"] = (load0 + load_average()) / 2;
    state.SetLabel(std::string(ggml_type_name(type)) + " vs q8_0, " + std::to_string(kSeconds) + " s audio, threads " +
                   std::to_string(threads));
  }
}

// Work that touches no memory: 8 independent chains of int8 multiply-adds (VNNI where the CPU
// has it, else float FMAs), `n` steps; returns a value so that the loop stays.
BF_AVX512_WARNINGS_OFF
__attribute__((target("avx512f,avx512bw,avx512vnni"))) int register_loop_vnni(long n) {
  __m512i acc[8];
  for (auto& a : acc) a = _mm512_setzero_si512();
  const __m512i x = _mm512_set1_epi8(1), y = _mm512_set1_epi8(1);
  for (long i = 0; i < n; ++i)
    for (auto& a : acc) a = _mm512_dpbusd_epi32(a, x, y);
  int s = 0;
  for (auto& a : acc) s += _mm512_reduce_add_epi32(a);
  return s;
}
BF_AVX512_WARNINGS_ON

__attribute__((target("avx2,fma"))) int register_loop_fma(long n) {
  __m256 acc[8];
  for (auto& a : acc) a = _mm256_setzero_ps();
  const __m256 x = _mm256_set1_ps(1.0f), y = _mm256_set1_ps(1e-9f);
  for (long i = 0; i < n; ++i)
    for (auto& a : acc) a = _mm256_fmadd_ps(a, x, y);
  float s = 0;
  for (auto& a : acc) s += _mm256_cvtss_f32(a);
  return s > 0 ? 1 : 0;
}

// The rate of that loop per thread with `threads` threads at once (steps a second): what the
// cores themselves give up when more of them run (clock, shared power), with no sharing of
// data or waiting in it.
double register_rate(int threads) {
  const bool vnni = __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512bw");
  const long n = 20000000;
  std::vector<int> sink(static_cast<size_t>(threads) * 16);
  const auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] { sink[static_cast<size_t>(t) * 16] = vnni ? register_loop_vnni(n) : register_loop_fma(n); });
  for (auto& th : pool) th.join();
  const double s = seconds_since(t0);
  int total = 0;
  for (int v : sink) total += v;
  benchmark::DoNotOptimize(total);
  return static_cast<double>(n) / s;
}

// Our encoder at the widest thread count and at 2, interleaved in one run: the rate per
// thread at 2 beside the widest (the vs_onnxruntime rows take theirs from two separate runs).
void BM_Scaling(benchmark::State& state) {
  for (auto _ : state) {
    if (kMaxThreads <= 2) return state.SkipWithError("needs more than 2 cores");
    if (!ensure_model(GGML_TYPE_Q8_0)) return state.SkipWithError("model generation failed");
    std::vector<std::unique_ptr<Engine>> engines;
    engines.push_back(ours(GGML_TYPE_Q8_0, kMaxThreads, kSeconds));
    engines.push_back(ours(GGML_TYPE_Q8_0, 2, kSeconds));
    std::string error;
    const double load0 = load_average();
    if (!interleave(engines, kRounds, &error)) return state.SkipWithError(error.c_str());
    const double wide = engines[0]->timing.encoder, two = engines[1]->timing.encoder;
    // The cores' own scaling for the same thread counts, best of a few interleaved passes.
    double rate_wide = 0, rate_two = 0;
    for (int r = 0; r < 3; ++r) {
      rate_wide = std::max(rate_wide, register_rate(kMaxThreads));
      rate_two = std::max(rate_two, register_rate(2));
    }
    const double scaling = two * 2 / (wide * kMaxThreads), machine = rate_wide / rate_two;
    state.counters["encoder_wide_s"] = wide;
    state.counters["encoder_2_s"] = two;
    state.counters["per_thread_scaling"] = scaling;
    state.counters["machine_per_thread_scaling"] = machine;
    state.counters["scaling_vs_machine"] = scaling / machine;
    state.counters["load_avg"] = (load0 + load_average()) / 2;
    state.SetLabel("Q8_0, " + std::to_string(kSeconds) + " s audio, threads " + std::to_string(kMaxThreads) + " and 2");
  }
}

// Accuracy: relative RMS difference of two encoder outputs.
double relative_error(const std::vector<float>& a, const std::vector<float>& ref) {
  if (a.size() != ref.size() || a.empty()) return -1;
  double num = 0, den = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    num += (a[i] - ref[i]) * static_cast<double>(a[i] - ref[i]);
    den += ref[i] * static_cast<double>(ref[i]);
  }
  return std::sqrt(num / std::max(den, 1e-30));
}

std::string dump_path(const std::string& what) {
  return temp_file("bf_parakeet_bench_" + std::to_string(kLayers) + "_" + std::to_string(kSeconds) + "_" + what + ".f32")
      .string();
}

void BM_WeightType(benchmark::State& state, ggml_type type) {
  for (auto _ : state) {
    if (!ensure_model(type)) return state.SkipWithError("model generation failed");
    Worker mm;
    if (!mm.start([&](FILE*, FILE* out) { matmul_child(out, type, kMaxThreads); }))
      return state.SkipWithError("matmul child failed");
    std::istringstream mm_line(mm.ready());
    double matmul_rate = 0, own_rate = 0;
    std::string matmul_buffer;
    mm_line >> matmul_rate >> matmul_buffer >> own_rate;
    mm.stop();
    auto e = ours(type, kMaxThreads, kSeconds, dump_path(ggml_type_name(type)));
    if (!e->worker.start(e->body)) return state.SkipWithError("load failed");
    std::istringstream ready(e->worker.ready());
    double load_s = 0, held = 0;
    std::string placement;
    ready >> load_s >> held >> placement;
    e->worker.ask('r');
    for (int r = 0; r < kRounds; ++r)
      if (!e->timing.take(numbers(e->worker.ask('r')))) return state.SkipWithError("run failed");
    if (std::getenv("BF_BENCH_PROFILE") != nullptr) e->worker.ask('p');
    e->worker.ask('o');
    e->timing.rss = numbers(e->worker.ask('q')).at(0);
    e->worker.stop();
    const EncoderWork work = encoder_flops(spec_of(type), mel_frames(kSeconds));
    state.counters["encoder_s"] = e->timing.encoder;
    state.counters["encoder_GFLOPs"] = work.total / e->timing.encoder / 1e9;
    state.counters["matmul_GFLOPs"] = matmul_rate;
    if (own_rate > 0) state.counters["own_product_GFLOPs"] = own_rate;
    // The time the weight products alone would take at ggml's rate, over the encoder's time.
    state.counters["product_bound_share"] = work.products / (matmul_rate * 1e9) / e->timing.encoder;
    state.counters["decoder_share"] = e->timing.decoder / e->timing.encoder;
    state.counters["weights_held_MiB"] = held;
    state.counters["peak_rss_MiB"] = e->timing.rss;
    state.counters["load_s"] = load_s;
    state.counters["load_avg"] = load_average();
    const auto ref = read_floats(dump_path(ggml_type_name(GGML_TYPE_F16)));
    if (type != GGML_TYPE_F16 && !ref.empty())
      state.counters["rel_err_vs_F16"] = relative_error(read_floats(dump_path(ggml_type_name(type))), ref);
    state.SetLabel(placement);
  }
}

void BM_Memory(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (!ensure_model(GGML_TYPE_Q8_0)) return state.SkipWithError("model generation failed");
    auto e = ours(GGML_TYPE_Q8_0, kMaxThreads, seconds);
    if (!e->worker.start(e->body)) return state.SkipWithError("load failed");
    const double held = numbers(e->worker.ready()).at(1);
    if (!e->timing.take(numbers(e->worker.ask('r')))) return state.SkipWithError("run failed");
    const auto parts = numbers(e->worker.ask('m'));
    e->timing.rss = numbers(e->worker.ask('q')).at(0);
    e->worker.stop();
    state.counters["weights_held_MiB"] = held;
    state.counters["peak_rss_MiB"] = e->timing.rss;
    state.counters["over_weights_MiB"] = e->timing.rss - held;
    if (parts.size() == 7) {
      state.counters["before_load_MiB"] = parts[0];
      state.counters["load_peak_MiB"] = parts[1];
      state.counters["after_load_MiB"] = parts[2];
      state.counters["compute_buf_MiB"] = parts[3];
      state.counters["decoder_host_MiB"] = parts[4];
      // The decoder's host floats are weights held too (its heads as the host reads them).
      state.counters["over_weights_and_decoder_MiB"] = e->timing.rss - held - parts[4];
      state.counters["after_run_MiB"] = parts[5];
      state.counters["graph_tensors"] = parts[6];
    }
    state.counters["load_avg"] = load_average();
    state.counters["rtf"] = e->timing.total / seconds;
    state.SetLabel("Q8_0, " + std::to_string(seconds) + " s audio");
  }
}

// One CPU-bound process per core beside both engines.
void BM_UnderLoad(benchmark::State& state) {
  const int threads = kMaxThreads;
  for (auto _ : state) {
    const std::string key = std::string(ggml_type_name(GGML_TYPE_Q8_0)) + "/" + std::to_string(threads);
    if (unloaded().count("ours/" + key) == 0) return state.SkipWithError("needs the unloaded comparison first");
    std::vector<pid_t> spinners;
    for (unsigned i = 0; i < std::thread::hardware_concurrency(); ++i) {
      pid_t p = fork();
      if (p == 0) {
        volatile std::uint64_t x = 0;
        for (;;) x = x + 1;
      }
      spinners.push_back(p);
    }
    std::vector<std::unique_ptr<Engine>> engines;
    engines.push_back(ours(GGML_TYPE_Q8_0, threads, kSeconds));
    engines.push_back(ort("int8", threads, kSeconds));
    std::string error;
    const bool ok = interleave(engines, kRounds, &error);
    const double load = load_average();
    for (pid_t p : spinners) kill(p, SIGKILL);
    for (pid_t p : spinners) waitpid(p, nullptr, 0);
    if (!ok) return state.SkipWithError(error.c_str());
    const double ours_slow = engines[0]->timing.encoder / unloaded()["ours/" + key];
    const double ort_slow = engines[1]->timing.encoder / unloaded()["ort/" + key];
    state.counters["ours_encoder_s"] = engines[0]->timing.encoder;
    state.counters["ort_encoder_s"] = engines[1]->timing.encoder;
    state.counters["ours_slowdown_x"] = ours_slow;
    state.counters["ort_slowdown_x"] = ort_slow;
    state.counters["load_avg"] = load;
    state.SetLabel("Q8_0 vs int8 beside one spinning process per core");
  }
}

// A chunk's cost beside its share of the offline run of the same streaming model.
void BM_Streaming(benchmark::State& state) {
  for (auto _ : state) {
    if (!ensure_file(stream_model_path(), stream_spec())) return state.SkipWithError("model generation failed");
    Worker w;
    if (!w.start([&](FILE* in, FILE* out) { stream_child(in, out, kMaxThreads, kSeconds); }))
      return state.SkipWithError(("load failed: " + w.ready()).c_str());
    double offline = 1e30, streamed = 1e30, chunks = 0, weight_bytes = 0, bandwidth = 0;
    std::vector<double> split(6, 1e30);  // encoder and decoder: offline, streamed; front end, CPU
    const double load0 = load_average();
    for (int r = 0; r < kRounds; ++r) {
      const auto v = numbers(w.ask('r'));
      if (v.size() < 9) return state.SkipWithError("stream run failed");
      offline = std::min(offline, v[0]);
      streamed = std::min(streamed, v[1]);
      chunks = v[2];
      for (size_t i = 0; i < split.size(); ++i) split[i] = std::min(split[i], v[3 + i]);
      // The memory's rate between the runs, so that it sees the same neighbours.
      const auto b = numbers(w.ask('b'));
      if (b.size() == 2) {
        weight_bytes = b[0];
        bandwidth = std::max(bandwidth, b[1]);
      }
    }
    if (std::getenv("BF_BENCH_PROFILE") != nullptr) w.ask('p');
    w.stop();
    state.counters["offline_s"] = offline;
    state.counters["stream_s"] = streamed;
    state.counters["chunks"] = chunks;
    state.counters["chunk_ms"] = streamed / chunks * 1000;
    state.counters["chunk_vs_offline_share"] = streamed / offline;
    // Where a chunk's extra cost lies: the encoder and the decoder beside their offline parts.
    state.counters["encoder_vs_offline"] = split[2] / std::max(split[0], 1e-9);
    state.counters["decoder_vs_offline"] = split[3] / std::max(split[1], 1e-9);
    state.counters["stream_frontend_share"] = split[4] / streamed;
    // Cores busy while streaming: spinning workers raise it above the work's own need.
    state.counters["stream_cpu_per_wall"] = split[5] / streamed;
    // A chunk's encoder beside the time its weights take to come from memory once, and its
    // offline share (the same frames' work in the offline run).
    if (bandwidth > 0 && chunks > 0) {
      const double read_ms = weight_bytes / bandwidth * 1000, encoder_ms = split[2] / chunks * 1000,
                   share_ms = split[0] / chunks * 1000;
      state.counters["chunk_weights_MB"] = weight_bytes / 1e6;
      state.counters["read_GBps"] = bandwidth / 1e9;
      state.counters["chunk_weights_read_ms"] = read_ms;
      state.counters["chunk_encoder_ms"] = encoder_ms;
      state.counters["chunk_encoder_vs_read"] = encoder_ms / read_ms;
      state.counters["offline_encoder_share_ms"] = share_ms;
      // The floor under a chunk's encoder: every chunk reads every weight from memory once,
      // as the offline run does once for the whole clip. Near 1, no chunk can come within 10 %
      // of its offline share.
      state.counters["read_floor_vs_offline_share"] = read_ms / std::max(share_ms, 1e-9);
    }
    state.counters["load_avg"] = (load0 + load_average()) / 2;
    state.SetLabel("Q8_0 streaming shape, " + std::to_string(env_int("BF_BENCH_STREAM_PIECE", 17920)) +
                   "-sample feeds, " + std::to_string(kSeconds) + " s audio");
  }
}

// The stream's slowdown beside one CPU-bound process per core, and ONNX Runtime's (int8, the
// whole clip) in the same run: both engines unloaded, then both loaded, interleaved.
void BM_StreamingUnderLoad(benchmark::State& state) {
  const int threads = kMaxThreads;
  for (auto _ : state) {
    if (!ensure_file(stream_model_path(), stream_spec()) || !ensure_onnx("int8", kSeconds))
      return state.SkipWithError("model generation failed");
    Worker stream, onnx;
    if (!stream.start([&](FILE* in, FILE* out) { stream_child(in, out, threads, kSeconds); }))
      return state.SkipWithError(("load failed: " + stream.ready()).c_str());
    if (!onnx.start([&](FILE* in, FILE* out) { ort_child(in, out, "int8", threads, kSeconds, ""); }))
      return state.SkipWithError(("onnxruntime failed: " + onnx.ready()).c_str());
    onnx.ask('r');  // warm-up
    // [loaded][stream_s, offline_s, ort_s]
    double best[2][3] = {{1e30, 1e30, 1e30}, {1e30, 1e30, 1e30}};
    double load[2] = {0, 0};
    for (int loaded = 0; loaded < 2; ++loaded) {
      std::vector<pid_t> spinners;
      for (unsigned i = 0; loaded != 0 && i < std::thread::hardware_concurrency(); ++i) {
        pid_t p = fork();
        if (p == 0) {
          volatile std::uint64_t x = 0;
          for (;;) x = x + 1;
        }
        spinners.push_back(p);
      }
      bool ok = true;
      for (int r = 0; r < kRounds && ok; ++r) {
        const auto v = numbers(stream.ask('r'));
        const auto o = numbers(onnx.ask('r'));
        ok = v.size() >= 9 && !o.empty();
        if (!ok) break;
        best[loaded][0] = std::min(best[loaded][0], v[1]);
        best[loaded][1] = std::min(best[loaded][1], v[0]);
        best[loaded][2] = std::min(best[loaded][2], o[0]);
      }
      load[loaded] = load_average();
      for (pid_t p : spinners) kill(p, SIGKILL);
      for (pid_t p : spinners) waitpid(p, nullptr, 0);
      if (!ok) return state.SkipWithError("run failed");
    }
    stream.stop();
    onnx.stop();
    state.counters["stream_s"] = best[0][0];
    state.counters["stream_loaded_s"] = best[1][0];
    state.counters["stream_slowdown_x"] = best[1][0] / best[0][0];
    state.counters["offline_slowdown_x"] = best[1][1] / best[0][1];
    state.counters["ort_slowdown_x"] = best[1][2] / best[0][2];
    state.counters["load_avg"] = load[0];
    state.counters["load_avg_loaded"] = load[1];
    state.SetLabel("Q8_0 streaming shape and ONNX Runtime int8 beside one spinning process per core");
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("ORT_DISABLE_TELEMETRY", "1", 0);  // no usage records for ONNX Runtime to send
  std::signal(SIGPIPE, SIG_IGN);  // a child that has already ended is only read as empty
  // Every float type against ONNX Runtime f32, Q8_0 against its int8.
  const std::pair<ggml_type, const char*> pairs[] = {
      {GGML_TYPE_Q8_0, "int8"}, {GGML_TYPE_F16, "f32"}, {GGML_TYPE_BF16, "f32"}, {GGML_TYPE_F32, "f32"}};
  for (const auto& [t, ort_type] : pairs) {
    const std::string name = std::string("vs_onnxruntime/") + ggml_type_name(t) + "_vs_" + ort_type;
    auto* b = benchmark::RegisterBenchmark(name.c_str(), BM_VersusOnnxRuntime, t, std::string(ort_type));
    b->Arg(kMaxThreads);
    if (kMaxThreads > 2) b->Arg(2);
    b->Iterations(1)->Unit(benchmark::kSecond);
  }
  for (ggml_type t : {GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K}) {
    auto* b = benchmark::RegisterBenchmark((std::string("vs_q8_0/") + ggml_type_name(t)).c_str(), BM_VersusQ8, t);
    b->Arg(kMaxThreads);
    if (kMaxThreads > 2) b->Arg(2);
    b->Iterations(1)->Unit(benchmark::kSecond);
  }
  benchmark::RegisterBenchmark("scaling/Q8_0", BM_Scaling)->Iterations(1)->Unit(benchmark::kSecond);
  for (ggml_type t : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_Q8_0, GGML_TYPE_Q6_K, GGML_TYPE_Q5_K,
                      GGML_TYPE_Q4_K, GGML_TYPE_Q4_0})
    benchmark::RegisterBenchmark((std::string("weight_type/") + ggml_type_name(t)).c_str(), BM_WeightType, t)
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("memory", BM_Memory)->Arg(10)->Arg(60)->Arg(300)->Iterations(1)->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("streaming", BM_Streaming)->Iterations(1)->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("under_load", BM_UnderLoad)->Iterations(1)->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("streaming_under_load", BM_StreamingUnderLoad)->Iterations(1)->Unit(benchmark::kSecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
