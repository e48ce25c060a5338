// The families that run both on our native engine and on the ONNX engine, each as one random
// model written in both forms with the same shape (the native fixture writer for the GGUF,
// make_twin_onnx.py for the ONNX folder), at the catalog's default weight type on our side and
// its match on the ONNX side (int8 for Q8_0). Both run the same audio through their public
// entries (transcribe_run; the ONNX engine's transcribe), interleaved round by round, at the
// widest thread count (at most 8) and at 2; the figures are the minimum of the rounds, over
// a few sets of fresh child processes one after another (this host runs a process either fast
// or 10-15 % slower for its whole life, whatever it runs, so one process a side would compare
// the draws as much as the engines):
//   - the time of a whole call of each engine and their ratio (ONNX over ours: above 1, ours
//     is faster), with our encoder's share of our call;
//   - the CPU time per wall time of each (how many cores each kept busy), and the ratio of
//     their CPU seconds;
//   - each engine's peak resident memory beside the weights it holds, and the load average.
// The families that decode token by token (Moonshine, Canary, Cohere) have their decoder
// rigged alike in both forms so that greedy decoding emits the same tokens; both texts (or
// token counts) are compared, and a comparison where they differ reports no ratio.
// Each engine runs in a child process of its own (its memory and threads are its own), driven
// over a pipe. Model files are generated once into the temporary folder.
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <ggml-backend.h>
#include <ggml.h>

#include "engine/native/encdec/canary/canary.hpp"
#include "engine/native/encdec/cohere/cohere.hpp"
#include "engine/native/encdec/moonshine/moonshine.hpp"
#include "engine/native/encdec/moonshine_streaming/moonshine_streaming.hpp"
#include "engine/native/transducer/gigaam/gigaam.hpp"
#include "engine/native/transducer/sensevoice/sensevoice.hpp"
#include "engine/onnx/canary/canary.hpp"
#include "engine/onnx/cohere/cohere.hpp"
#include "engine/onnx/core/session.hpp"
#include "engine/onnx/gigaam/gigaam.hpp"
#include "engine/onnx/moonshine/moonshine.hpp"
#include "engine/onnx/moonshine_streaming/moonshine_streaming.hpp"
#include "engine/onnx/sense_voice/sense_voice.hpp"
#include "tools/bench/common/knobs.hpp"
#include "tools/bench/common/op_profile.hpp"
#include "tools/aed_fixture/aed_fixture.hpp"
#include "tools/gigaam_fixture/gigaam_fixture.hpp"
#include "tools/moonshine_fixture/moonshine_fixture.hpp"
#include "tools/moonshine_streaming_fixture/moonshine_streaming_fixture.hpp"
#include "tools/sensevoice_fixture/sensevoice_fixture.hpp"
#include "transcribe.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

using bf::bench::env_int;

// BF_BENCH_ROUNDS: interleaved rounds per set of processes; BF_BENCH_PROCESSES: the sets of
// processes per comparison; BF_BENCH_THREADS: the widest thread
// count (default the cores, at most 8). Each twin's clip is its own (the encoder-decoder twins'
// ONNX graphs are exported for it).
const int kRounds = env_int("BF_BENCH_ROUNDS", 3);
const int kProcesses = std::max(1, env_int("BF_BENCH_PROCESSES", 2));
const int kMaxThreads = bf::bench::widest_threads();

double load_average() {
  std::ifstream f("/proc/loadavg");
  double v = -1;
  f >> v;
  return v;
}

double peak_rss_mib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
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

std::vector<double> numbers(const std::string& line) {
  std::istringstream is(line);
  std::vector<double> v;
  for (double x; is >> x;) v.push_back(x);
  return v;
}

bool run_child(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

size_t tree_bytes(const fs::path& p) {
  std::error_code ec;
  if (fs::is_regular_file(p, ec)) return fs::file_size(p, ec);
  size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(p, ec))
    if (e.is_regular_file(ec)) n += e.file_size(ec);
  return n;
}

// The text of the child's last call, where its family sets it.
std::string last_text;

// A child reads one command letter at a time and answers with one line: 'r' runs once and
// answers "wall_s encoder_s cpu_s frontend_s decoder_s", 't' the last call's text, 'q'
// answers "peak_rss_MiB" and ends.
class Worker {
 public:
  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() { stop(); }

  bool start(const std::function<void(FILE* in, FILE* out)>& fn) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return false;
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

// One call of an engine: its encoder's, front end's and decoder's seconds (zeros where the
// engine does not tell), or empty on failure.
using RunOnce = std::function<std::vector<double>()>;

void serve(FILE* in, FILE* out, const RunOnce& run) {
  for (int c; (c = std::fgetc(in)) != EOF;) {
    if (c == 'r') {
      const double cpu0 = cpu_seconds();
      const auto t0 = Clock::now();
      const std::vector<double> parts = run();
      const double wall = seconds_since(t0), cpu = cpu_seconds() - cpu0;
      if (parts.size() != 3) {
        std::fprintf(out, "error run\n");
      } else {
        std::fprintf(out, "%.4f %.4f %.4f %.4f %.4f\n", wall, parts[0], cpu, parts[1], parts[2]);
      }
    } else if (c == 't') {
      // One line per answer: a newline in the text would split it.
      std::string line = last_text;
      std::replace(line.begin(), line.end(), '\n', ' ');
      std::fprintf(out, "%s\n", line.c_str());
    } else if (c == 'q') {
      std::fprintf(out, "%.1f\n", peak_rss_mib());
      std::fflush(out);
      return;
    }
    std::fflush(out);
  }
}

// BF_BENCH_PROFILE set: one more native call at the end with every node timed on its own (a
// barrier after each), the time per op kind and shape to stderr; the shares are the figure.
using bf::bench::OpProfile;

struct Twin {
  std::string name;     // family and shape
  std::string shape;    // how the shape stands to the real model's
  ggml_type type;       // the catalog's default for the family
  std::string ort_type; // its match on the ONNX side
  int seconds;
  std::function<bool(const std::string& path)> write_native;
  // Our session's scheduler, for the op profile.
  std::function<ggml_backend_sched_t(transcribe_session*)> sched_of;
  std::vector<std::string> onnx_args;  // make_twin_onnx.py's family arguments
  // Token by token decoders: the count of tokens both engines must emit (0: not checked).
  int tokens = 0;
  const char* language = nullptr;  // our run's language (null: the model's default)
  // In the ONNX child: loads the folder and gives the call, or a message.
  std::function<std::string(const fs::path& dir, const std::vector<float>& pcm, RunOnce* run)> load_onnx;
  // Token by token decoders: both forms are rigged to spell the same text, and a ratio is
  // only given when both calls did (the same text is the same number of steps).
  bool same_text = false;
};

std::string stem(const Twin& t) { return "bf_twin_" + t.name + "_"; }
fs::path native_path(const Twin& t) {
  return fs::temp_directory_path() / (stem(t) + ggml_type_name(t.type) + ".gguf");
}
fs::path onnx_dir(const Twin& t) { return fs::temp_directory_path() / (stem(t) + t.ort_type); }

bool ensure_native(const Twin& t) {
  const std::string path = native_path(t).string();
  if (fs::exists(path)) return true;
  if (!run_child([&] { return t.write_native(path + ".tmp") ? 0 : 1; })) return false;
  fs::rename(path + ".tmp", path);
  return true;
}

bool ensure_onnx(const Twin& t) {
  const fs::path dir = onnx_dir(t);
  if (fs::exists(dir)) return true;
  const std::string tmp = dir.string() + ".tmp";
  std::error_code ec;
  fs::remove_all(tmp, ec);
  const std::string script = BF_SOURCE_DIR "/tools/bench/twins_bench/make_twin_onnx.py";
  std::vector<std::string> args = {"python3", script, "--type", t.ort_type, "--out", tmp};
  args.insert(args.end(), t.onnx_args.begin(), t.onnx_args.end());
  if (!run_child([&] {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv("/usr/bin/python3", argv.data());
        return 127;
      }))
    return false;
  fs::rename(tmp, dir);
  return true;
}

void quiet() { transcribe_log_set(nullptr, nullptr); }

// Our engine: ready line "load_s".
void native_child(FILE* in, FILE* out, const Twin& t, int threads) {
  transcribe::sensevoice::register_sensevoice_arch();
  transcribe::gigaam::register_gigaam_arch();
  transcribe::canary::register_canary_arch();
  transcribe::cohere::register_cohere_arch();
  transcribe::moonshine::register_moonshine_arch();
  transcribe::moonshine_streaming::register_moonshine_streaming_arch();
  quiet();
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* m = nullptr;
  const auto t0 = Clock::now();
  if (transcribe_model_load_file(native_path(t).c_str(), &lp, &m) != 0) {
    std::fprintf(out, "error load\n");
    return;
  }
  std::fprintf(out, "%.3f\n", seconds_since(t0));
  std::fflush(out);
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* s = nullptr;
  transcribe_session_init(m, &sp, &s);
  const auto pcm = audio(t.seconds);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.language = t.language;
  serve(in, out, [&] {
    if (transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &rp) != 0) return std::vector<double>{};
    const char* text = transcribe_full_text(s);
    last_text = text != nullptr ? text : "";
    return std::vector<double>{static_cast<double>(s->encode_us) / 1e6, static_cast<double>(s->frontend_us) / 1e6,
                               static_cast<double>(s->decode_us) / 1e6};
  });
  if (std::getenv("BF_BENCH_PROFILE") != nullptr && t.sched_of) {
    if (ggml_backend_sched_t sched = t.sched_of(s)) {
      OpProfile prof;
      prof.record(sched, [&] { transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &rp); });
      std::fprintf(stderr, "%s, %d threads: ", t.name.c_str(), threads);
      prof.print(stderr);
    }
  }
  transcribe_session_free(s);
  transcribe_model_free(m);
}

// The ONNX engine: ready line "load_s". `sequential`: its graphs' nodes one after the other,
// so that it keeps no more cores busy than its thread count.
void onnx_child(FILE* in, FILE* out, const Twin& t, int threads, bool sequential) {
  bf::onnx::set_ort_default_threads(threads);
  if (sequential) bf::onnx::set_ort_default_inter_threads(1);
  const auto pcm = audio(t.seconds);
  RunOnce run;
  const auto t0 = Clock::now();
  const std::string error = t.load_onnx(onnx_dir(t), pcm, &run);
  if (!error.empty()) {
    std::fprintf(out, "error %s\n", error.c_str());
    return;
  }
  std::fprintf(out, "%.3f\n", seconds_since(t0));
  std::fflush(out);
  serve(in, out, run);
}

// ---- The encoder-decoder families (Canary, Cohere) ----
// They decode token by token, and two random models would stop after different counts. Both
// forms are rigged alike: the learned positions (a large one-hot per position) dominate each
// step's state, the token embedding holds a one in the row of each position where that token is
// to be emitted (Canary's head is the same matrix, Cohere's head is the embedding), the norms
// around them are plain, and the layers' output products are scaled down beside the positions.
// Greedy decoding then emits the chain below and the end id on both engines, whatever the
// random layers compute; the cost of every product is unchanged.
constexpr int kAedTokens = 48;        // about the count of 20 s of speech
constexpr int kAedNativePrompt = 10;  // our prompt: a word-boundary piece and the nine task ids
constexpr int kAedOnnxPrompt = 9;     // the ONNX engines' nine task ids
constexpr float kAedPositionGain = 100.0f;
constexpr float kAedOutScale = 0.01f;

// Distinct word-initial pieces, cycled so that no token follows itself, then the end id.
std::vector<int32_t> aed_chain(const bf::fixtures::AedFixture& fx) {
  const std::string marker = "\xE2\x96\x81";
  std::vector<int32_t> words;
  std::vector<std::string> seen;
  for (size_t i = 0; i < fx.pieces.size(); ++i) {
    const std::string& p = fx.pieces[i];
    if (p.rfind(marker, 0) != 0 || p.size() <= marker.size()) continue;
    if (std::find(seen.begin(), seen.end(), p) != seen.end()) continue;
    seen.push_back(p);
    words.push_back(static_cast<int32_t>(i));
  }
  std::vector<int32_t> chain;
  for (int i = 0; i < kAedTokens; ++i) chain.push_back(words[static_cast<size_t>(i) % words.size()]);
  chain.push_back(fx.eos());
  return chain;
}

void rig_aed_decoder(bf::fixtures::AedFixture& fx) {
  const bool cohere = fx.spec.family == "cohere_asr";
  const int64_t D = fx.spec.dec_d_model, P = fx.spec.max_position, V = static_cast<int64_t>(fx.pieces.size());
  const std::vector<int32_t> chain = aed_chain(fx);
  std::vector<float> embed(static_cast<size_t>(D * V), 0.0f);
  for (size_t i = 0; i < chain.size(); ++i)
    embed[static_cast<size_t>(chain[i] * D + kAedNativePrompt - 1 + static_cast<int64_t>(i))] = 1.0f;
  fx.set("dec.embed.token.weight", embed);
  if (!cohere) fx.set("dec.head.weight", embed);
  std::vector<float> pos(static_cast<size_t>(D * P), 0.0f);
  for (int64_t q = 0; q < std::min(P, D); ++q) pos[static_cast<size_t>(q * D + q)] = kAedPositionGain;
  fx.set("dec.embed.pos_enc", pos);
  const std::string final_norm = cohere ? "dec.final_norm" : "dec.norm";
  for (const std::string& n : {std::string("dec.embed.norm"), final_norm}) {
    fx.fill(n + ".weight", 1.0f);
    fx.fill(n + ".bias", 0.0f);
  }
  fx.fill(cohere ? "head.bias" : "dec.head.bias", 0.0f);
  for (int i = 0; i < fx.spec.dec_layers; ++i) {
    const std::string b = (cohere ? "dec.blocks." : "dec.layer.") + std::to_string(i) + ".";
    for (const std::string& n : {b + "self_attn." + (cohere ? "out" : "o") + ".weight",
                                 b + "cross_attn." + (cohere ? "out" : "o") + ".weight",
                                 b + (cohere ? "ff.dense_out.weight" : "ffn.down.weight")}) {
      std::vector<float> v = fx.find(n)->values;
      for (float& x : v) x *= kAedOutScale;
      fx.set(n, std::move(v));
    }
  }
}

// make_twin_onnx.py's arguments of an encoder-decoder twin: the shape, the clip, the
// vocabulary (written beside the model) and the rig.
std::vector<std::string> aed_onnx_args(const bf::fixtures::AedSpec& spec, const std::string& family, int seconds) {
  const bf::fixtures::AedFixture probe = [&] {
    bf::fixtures::AedSpec tiny;  // the vocabulary and the chain do not depend on the shape
    tiny.family = spec.family;
    return bf::fixtures::make_aed_fixture(tiny);
  }();
  const fs::path pieces = fs::temp_directory_path() / ("bf_twin_" + family + "_pieces.txt");
  {
    std::ofstream f(pieces);
    for (const auto& p : probe.pieces) f << p << '\n';
  }
  std::string chain;
  for (int32_t id : aed_chain(probe)) chain += (chain.empty() ? "" : ",") + std::to_string(id);
  return {"--family", family, "--enc-layers", std::to_string(spec.enc_layers), "--enc-width",
          std::to_string(spec.enc_d_model), "--enc-heads", std::to_string(spec.enc_heads), "--dec-layers",
          std::to_string(spec.dec_layers), "--dec-width", std::to_string(spec.dec_d_model), "--max-position",
          std::to_string(spec.max_position), "--samples", std::to_string(16000 * seconds), "--pieces",
          pieces.string(), "--chain", chain, "--first-position", std::to_string(kAedNativePrompt - 1), "--shift",
          std::to_string(kAedNativePrompt - kAedOnnxPrompt)};
}

// Canary 180M flash: 17 FastConformer layers of width 512 (8 heads, feed-forward 2048), a
// projection to the decoder's width, 4 decoder layers of width 1024.
bf::fixtures::AedSpec canary_180m_spec(ggml_type type) {
  bf::fixtures::AedSpec s;
  s.enc_layers = 17;
  s.enc_d_model = 512;
  s.enc_heads = 8;
  s.enc_d_ff = 2048;
  s.conv_kernel = 9;
  s.sub_channels = 256;
  s.dec_layers = 4;
  s.dec_d_model = 1024;
  s.dec_heads = 8;
  s.dec_d_ff = 4096;
  s.max_position = 1024;
  s.projection = true;
  s.matrix_type = type;
  return s;
}

// Cohere transcribe at its widths (encoder 1280 with 16 heads and feed-forward 5120, decoder 8
// layers of 1024 over a 1024-row cache) with 6 encoder layers: the fixture keeps every value
// twice in memory, and a deeper one would not stay within 3 GB.
constexpr int kCohereEncoderLayers = 6;
bf::fixtures::AedSpec cohere_spec(ggml_type type) {
  bf::fixtures::AedSpec s;
  s.family = "cohere_asr";
  s.enc_layers = kCohereEncoderLayers;
  s.enc_d_model = 1280;
  s.enc_heads = 16;
  s.enc_d_ff = 5120;
  s.conv_kernel = 9;
  s.sub_channels = 256;
  s.dec_layers = 8;
  s.dec_d_model = 1024;
  s.dec_heads = 8;
  s.dec_d_ff = 4096;
  s.max_position = 1024;
  s.matrix_type = type;
  return s;
}

Twin aed_twin(const std::string& name, const std::string& shape, ggml_type type, bf::fixtures::AedSpec (*spec)(ggml_type)) {
  Twin t;
  t.name = name;
  t.shape = shape;
  t.type = type;
  t.ort_type = "int8";
  t.seconds = 20;
  t.tokens = kAedTokens;
  t.language = "en";
  t.write_native = [type, spec](const std::string& p) {
    auto fx = bf::fixtures::make_aed_fixture(spec(type));
    rig_aed_decoder(fx);
    return bf::fixtures::write_aed_gguf(fx, p);
  };
  t.sched_of = [](transcribe_session* s) { return static_cast<transcribe::encdec::AedSession*>(s)->sched; };
  const bool cohere = spec(type).family == "cohere_asr";
  t.onnx_args = aed_onnx_args(spec(type), cohere ? "cohere" : "canary", t.seconds);
  if (cohere) {
    t.load_onnx = [](const fs::path& dir, const std::vector<float>& pcm, RunOnce* run) -> std::string {
      auto e = bf::onnx::CohereEngine::load(dir);
      if (!e) return e.error().display();
      auto engine = std::make_shared<bf::onnx::CohereEngine>(std::move(*e));
      *run = [engine, &pcm] {
        bf::onnx::CohereOptions o;
        o.language = "en";
        auto text = engine->transcribe(pcm, o);
        if (!text) return std::vector<double>{};
        last_text = *text;
        return std::vector<double>(3, 0.0);
      };
      return {};
    };
  } else {
    t.load_onnx = [](const fs::path& dir, const std::vector<float>& pcm, RunOnce* run) -> std::string {
      auto e = bf::onnx::CanaryEngine::load(dir);
      if (!e) return e.error().display();
      auto engine = std::make_shared<bf::onnx::CanaryEngine>(std::move(*e));
      *run = [engine, &pcm] {
        auto text = engine->transcribe(pcm, "en", false);
        if (!text) return std::vector<double>{};
        last_text = *text;
        return std::vector<double>(3, 0.0);
      };
      return {};
    };
  }
  return t;
}

// The words of a text, the word-boundary marker read as a space: each rigged token is one.
std::vector<std::string> words_of(std::string text) {
  const std::string marker = "\xE2\x96\x81";
  for (size_t at; (at = text.find(marker)) != std::string::npos;) text.replace(at, marker.size(), " ");
  std::istringstream is(text);
  std::vector<std::string> w;
  for (std::string x; is >> x;) w.push_back(x);
  return w;
}

// The rigged decoders' words: pieces "\u2581w13" onwards, one word per token.
constexpr int kMoonshineSteps = 40;
std::vector<int> moonshine_sequence() {
  std::vector<int> v;
  for (int i = 0; i < kMoonshineSteps; ++i) v.push_back(13 + i);
  return v;
}
std::string sequence_text(const std::vector<int>& seq) {
  std::string s;
  for (int t : seq) s += (s.empty() ? "" : ",") + std::to_string(t);
  return s;
}

size_t words(const std::string& text) {
  std::istringstream is(text);
  size_t n = 0;
  for (std::string w; is >> w;) ++n;
  return n;
}

std::vector<Twin> twins() {
  std::vector<Twin> v;
  {
    Twin t;
    t.name = "sensevoice_small";
    t.shape = "real size: 50 + 20 SANM layers of width 512, 25055 pieces";
    t.type = GGML_TYPE_Q8_0;
    t.ort_type = "int8";
    t.seconds = 20;
    t.write_native = [](const std::string& p) {
      return bf::fixtures::write_sensevoice_gguf(
          bf::fixtures::make_sensevoice_fixture(bf::fixtures::sensevoice_small_spec(GGML_TYPE_Q8_0)), p);
    };
    t.sched_of = [](transcribe_session* s) { return static_cast<transcribe::sensevoice::SenseVoiceSession*>(s)->sched; };
    t.onnx_args = {"--family", "sensevoice", "--layers", "50", "--tp-layers", "20", "--vocab", "25055"};
    t.load_onnx = [](const fs::path& dir, const std::vector<float>& pcm, RunOnce* run) -> std::string {
      auto e = bf::onnx::SenseVoiceEngine::load(dir);
      if (!e) return e.error().display();
      auto engine = std::make_shared<bf::onnx::SenseVoiceEngine>(std::move(*e));
      *run = [engine, &pcm] { return engine->transcribe(pcm, "auto", true) ? std::vector<double>(3, 0.0) : std::vector<double>{}; };
      return {};
    };
    v.push_back(std::move(t));
  }
  {
    // The ONNX engine reads the CTC head only: both forms carry it.
    Twin t;
    t.name = "gigaam_v3_ctc";
    t.shape = "real size: 16 rotary conformer layers of width 768, CTC head, 1024 pieces";
    t.type = GGML_TYPE_Q8_0;
    t.ort_type = "int8";
    t.seconds = 20;
    t.write_native = [](const std::string& p) {
      auto spec = bf::fixtures::gigaam_v3_spec(GGML_TYPE_Q8_0);
      spec.head = "ctc";
      return bf::fixtures::write_gigaam_gguf(bf::fixtures::make_gigaam_fixture(spec), p);
    };
    t.sched_of = [](transcribe_session* s) { return static_cast<transcribe::gigaam::GigaamSession*>(s)->sched; };
    t.onnx_args = {"--family", "gigaam", "--layers", "16", "--vocab", "1024"};
    t.load_onnx = [](const fs::path& dir, const std::vector<float>& pcm, RunOnce* run) -> std::string {
      auto e = bf::onnx::GigaAmEngine::load(dir);
      if (!e) return e.error().display();
      auto engine = std::make_shared<bf::onnx::GigaAmEngine>(std::move(*e));
      *run = [engine, &pcm] { return engine->transcribe(pcm) ? std::vector<double>(3, 0.0) : std::vector<double>{}; };
      return {};
    };
    v.push_back(std::move(t));
  }
  {
    // The decoder spells kMoonshineSteps words whatever the audio, then ends: each step of
    // the token loop is timed in both, the same number of times.
    Twin t;
    t.name = "moonshine_base";
    t.shape = "real size: 8 + 8 layers of width 416, 32768 pieces, " + std::to_string(kMoonshineSteps) + " tokens";
    t.type = GGML_TYPE_Q8_0;
    t.ort_type = "int8";
    t.seconds = 10;
    t.same_text = true;
    t.write_native = [](const std::string& p) {
      const auto spec = bf::fixtures::moonshine_base_spec(GGML_TYPE_Q8_0);
      auto fx = bf::fixtures::make_moonshine_fixture(spec);
      bf::fixtures::rig_moonshine_decoder(fx, spec.dec_layers, spec.d_model, moonshine_sequence(),
                                          bf::fixtures::kMoonshineStart, bf::fixtures::kMoonshineEnd,
                                          static_cast<int>(fx.pieces.size()), "dec.token_embd.weight", spec.dec_ffn);
      return bf::fixtures::write_moonshine_gguf(fx, p);
    };
    t.sched_of = [](transcribe_session* s) { return static_cast<transcribe::moonshine::MoonshineSession*>(s)->sched; };
    t.onnx_args = {"--family", "moonshine", "--layers", "8", "--vocab", "32768", "--d-model", "416", "--enc-ffn",
                   "1664", "--dec-ffn", "1664", "--rotary", "0.62", "--sequence", sequence_text(moonshine_sequence())};
    t.load_onnx = [](const fs::path& dir, const std::vector<float>& pcm, RunOnce* run) -> std::string {
      auto e = bf::onnx::MoonshineEngine::load(dir, 7);  // the base model's token budget
      if (!e) return e.error().display();
      auto engine = std::make_shared<bf::onnx::MoonshineEngine>(std::move(*e));
      *run = [engine, &pcm] {
        auto text = engine->transcribe(pcm);
        if (!text) return std::vector<double>{};
        last_text = *text;
        return std::vector<double>(3, 0.0);
      };
      return {};
    };
    v.push_back(std::move(t));
  }
  {
    // A whole buffer through both: our run, and the ONNX engine's chunked frontend then one
    // encoder window. 8 s keeps within the 448-row position table (8.96 s).
    Twin t;
    t.name = "moonshine_streaming_tiny";
    t.shape = "real size: 6 + 6 layers of width 320, 32768 pieces, " + std::to_string(kMoonshineSteps) + " tokens";
    t.type = GGML_TYPE_Q8_0;
    t.ort_type = "int8";
    t.seconds = 8;
    t.same_text = true;
    t.write_native = [](const std::string& p) {
      const auto spec = bf::fixtures::moonshine_streaming_real_spec(GGML_TYPE_Q8_0);
      auto fx = bf::fixtures::make_moonshine_streaming_fixture(spec);
      bf::fixtures::rig_moonshine_decoder(fx, spec.dec_layers, spec.dec_d_model, moonshine_sequence(),
                                          bf::fixtures::kMoonshineStart, bf::fixtures::kMoonshineEnd,
                                          static_cast<int>(fx.pieces.size()), "dec.lm_head.weight", spec.dec_ffn);
      return bf::fixtures::write_moonshine_streaming_gguf(fx, p);
    };
    t.sched_of = [](transcribe_session* s) {
      return static_cast<transcribe::moonshine_streaming::MoonshineStreamingSession*>(s)->sched;
    };
    t.onnx_args = {"--family", "moonshine_streaming", "--layers", "6", "--vocab", "32768", "--d-model", "320",
                   "--enc-ffn", "1280", "--dec-ffn", "1280", "--rotary", "0.8", "--frame-len", "80", "--positions",
                   "448", "--windows", "16,4,16,4,16,1,16,1,16,4,16,4", "--sequence",
                   sequence_text(moonshine_sequence())};
    t.load_onnx = [](const fs::path& dir, const std::vector<float>& pcm, RunOnce* run) -> std::string {
      auto e = bf::onnx::MoonshineStreamingEngine::load(dir, bf::onnx::Quantization::FP32, 0);
      if (!e) return e.error().display();
      auto engine = std::make_shared<bf::onnx::MoonshineStreamingEngine>(std::move(*e));
      *run = [engine, &pcm] {
        auto text = engine->transcribe(pcm);
        if (!text) return std::vector<double>{};
        last_text = *text;
        return std::vector<double>(3, 0.0);
      };
      return {};
    };
    v.push_back(std::move(t));
  }
  v.push_back(aed_twin("canary_180m_flash", "real size: 17 conformer layers of width 512, 4 decoder layers of 1024; "
                       "rigged decoder, 33 pieces",
                       GGML_TYPE_Q8_0, canary_180m_spec));
  v.push_back(aed_twin("cohere_transcribe", "real widths (encoder 1280, 8 decoder layers of 1024), " +
                       std::to_string(kCohereEncoderLayers) + " encoder layers; rigged decoder, 33 pieces",
                       GGML_TYPE_Q5_K, cohere_spec));
  return v;
}

struct Best {
  double wall = 1e30, encoder = 0, cpu = 0, frontend = 0, decoder = 0;
  // False when v is not a run's figures (the child answered an error).
  bool take(const std::vector<double>& v) {
    if (v.size() < 5) return false;
    if (v[0] >= wall) return true;
    wall = v[0];
    encoder = v[1];
    cpu = v[2];
    frontend = v[3];
    decoder = v[4];
    return true;
  }
  void take(const Best& o) {
    if (o.wall < wall) *this = o;
  }
};

// The slowest set's best over the fastest one's: how far apart the host's draws were.
double spread(const std::vector<double>& walls) {
  if (walls.empty()) return 0;
  return *std::max_element(walls.begin(), walls.end()) / *std::min_element(walls.begin(), walls.end());
}

void BM_Twin(benchmark::State& state, const Twin& t) {
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (!ensure_native(t)) return state.SkipWithError("native model generation failed");
    if (!ensure_onnx(t)) return state.SkipWithError("ONNX model generation failed");
    const double load0 = load_average();
    // At 2 threads the app's parallel executor keeps about three cores busy; beside it the same
    // engine held to two, its nodes run one after the other.
    const bool hold = threads == 2;
    Best a, b, c;
    std::vector<double> walls_a, walls_b;
    double rss_a = 0, rss_b = 0;
    for (int p = 0; p < kProcesses; ++p) {
      Worker ours, theirs, held;
      if (!ours.start([&](FILE* in, FILE* out) { native_child(in, out, t, threads); }))
        return state.SkipWithError(("native load failed: " + ours.ready()).c_str());
      if (!theirs.start([&](FILE* in, FILE* out) { onnx_child(in, out, t, threads, false); }))
        return state.SkipWithError(("ONNX load failed: " + theirs.ready()).c_str());
      if (hold && !held.start([&](FILE* in, FILE* out) { onnx_child(in, out, t, threads, true); }))
        return state.SkipWithError(("ONNX load failed: " + held.ready()).c_str());
      // One warm-up call each, then the rounds, interleaved.
      if (ours.ask('r').rfind("error", 0) == 0) return state.SkipWithError("native run failed");
      if (theirs.ask('r').rfind("error", 0) == 0) return state.SkipWithError("ONNX run failed");
      if (hold && held.ask('r').rfind("error", 0) == 0) return state.SkipWithError("ONNX run failed");
      if (t.tokens > 0) {
        // Both must have emitted the rigged tokens, or the ratio would compare different work.
        const auto ours_words = words_of(ours.ask('t')), theirs_words = words_of(theirs.ask('t'));
        if (p == 0)
          std::fprintf(stderr, "%s: %zu tokens ours, %zu ONNX (rigged %d), texts %s\n", t.name.c_str(),
                       ours_words.size(), theirs_words.size(), t.tokens, ours_words == theirs_words ? "equal" : "differ");
        state.counters["native_tokens"] = static_cast<double>(ours_words.size());
        state.counters["onnx_tokens"] = static_cast<double>(theirs_words.size());
        if (ours_words.size() != theirs_words.size() || static_cast<int>(ours_words.size()) != t.tokens)
          return state.SkipWithError("the engines emitted different token counts: no ratio");
        state.counters["texts_equal"] = ours_words == theirs_words ? 1 : 0;
      }
      if (t.same_text) {
        const std::string text_a = ours.ask('t'), text_b = theirs.ask('t');
        if (p == 0)
          std::fprintf(stderr, "%s: ours %zu words \"%.60s...\", ONNX %zu words \"%.60s...\"\n", t.name.c_str(),
                       words(text_a), text_a.c_str(), words(text_b), text_b.c_str());
        if (text_a.empty() || text_a != text_b)
          return state.SkipWithError("the engines spelled different texts: no ratio for unequal step counts");
        state.counters["tokens"] = static_cast<double>(words(text_a));
      }
      Best pa, pb, pc;
      // A round that fails is an error like a failed warm-up: a minimum over the rounds left
      // would hide it, and over none it would be no figure at all.
      for (int r = 0; r < kRounds; ++r) {
        if (!pa.take(numbers(ours.ask('r')))) return state.SkipWithError("native run failed");
        if (!pb.take(numbers(theirs.ask('r')))) return state.SkipWithError("ONNX run failed");
        if (hold && !pc.take(numbers(held.ask('r')))) return state.SkipWithError("ONNX run failed");
      }
      a.take(pa);
      b.take(pb);
      c.take(pc);
      walls_a.push_back(pa.wall);
      walls_b.push_back(pb.wall);
      rss_a = std::max(rss_a, numbers(ours.ask('q')).at(0));
      rss_b = std::max(rss_b, numbers(theirs.ask('q')).at(0));
    }
    if (hold) {
      state.counters["onnx_sequential_s"] = c.wall;
      state.counters["onnx_sequential_over_native"] = c.wall / a.wall;
      state.counters["onnx_sequential_cpu_per_wall"] = c.cpu / c.wall;
    }
    state.counters["processes"] = kProcesses;
    state.counters["native_process_spread"] = spread(walls_a);
    state.counters["onnx_process_spread"] = spread(walls_b);
    const double weights_a = static_cast<double>(tree_bytes(native_path(t))) / 1048576.0;
    const double weights_b = static_cast<double>(tree_bytes(onnx_dir(t))) / 1048576.0;
    state.counters["native_s"] = a.wall;
    state.counters["onnx_s"] = b.wall;
    state.counters["onnx_over_native"] = b.wall / a.wall;
    state.counters["native_encoder_share"] = a.encoder / a.wall;
    state.counters["native_frontend_share"] = a.frontend / a.wall;
    state.counters["native_decoder_share"] = a.decoder / a.wall;
    state.counters["native_cpu_per_wall"] = a.cpu / a.wall;
    state.counters["onnx_cpu_per_wall"] = b.cpu / b.wall;
    // The runtime's graph executor keeps more cores busy than its thread count: the same
    // ratio in CPU seconds.
    state.counters["onnx_over_native_cpu_s"] = b.cpu / a.cpu;
    state.counters["native_peak_MiB"] = rss_a;
    state.counters["native_weights_MiB"] = weights_a;
    state.counters["native_over_weights_MiB"] = rss_a - weights_a;
    state.counters["onnx_peak_MiB"] = rss_b;
    state.counters["onnx_weights_MiB"] = weights_b;
    state.counters["load_avg"] = (load0 + load_average()) / 2;
    state.counters["threads"] = threads;
    state.SetLabel(std::string(ggml_type_name(t.type)) + " vs " + t.ort_type + ", " + std::to_string(t.seconds) +
                   " s audio, " + t.shape);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("ORT_DISABLE_TELEMETRY", "1", 0);  // no usage records for ONNX Runtime to send
  std::signal(SIGPIPE, SIG_IGN);              // a child that has already ended is only read as empty
  static const std::vector<Twin> all = twins();
  for (const Twin& t : all) {
    const std::string name = t.name + "/" + ggml_type_name(t.type) + "_vs_" + t.ort_type;
    auto* b = benchmark::RegisterBenchmark(name.c_str(), BM_Twin, t);
    b->Arg(kMaxThreads);
    if (kMaxThreads > 2) b->Arg(2);
    b->Iterations(1)->Unit(benchmark::kSecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
