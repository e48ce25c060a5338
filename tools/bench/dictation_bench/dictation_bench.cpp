// Release to delivered text for a 5 s dictation with the 0.6B parakeet benchmark model
// (random weights, Q8_0, blank lifted) kept warm, through the real dictation flow: the
// virtual microphone, the recorder, the stop action and its post-recording task (WAV,
// transcription or the live preview's final text, the text passes, usage row, history
// entry) and the delivery seam.
// Beside it the engine's own run over the same 5 s, measured in the same process, so the
// flow's share is the difference. The live stream variant uses the same shape with an RNN-T
// head and chunked attention, which streams; its audio is fed at real time.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <immintrin.h>

#include "gguf.h"

#include "audio/settings_bridge.hpp"
#include "audio/settings_port.hpp"
#include "base/log.hpp"
#include "dictation/actions.hpp"
#include "dictation/coordinator.hpp"
#include "tests/fixtures/dictation_ports.hpp"
#include "engine/native/families/families.hpp"
#include "engine/native/transducer/parakeet.hpp"
#include "managers/transcription/manager.hpp"
#include "managers/transcription/native_engine.hpp"
#include "tools/bench/common/encoder_work.hpp"
#include "tools/bench/common/memory_read.hpp"
#include "tools/bench/common/op_profile.hpp"
#include "platform/audio/system_tools.hpp"
#include "platform/audio/virtual_host.hpp"
#include "tools/parakeet_fixture/parakeet_fixture.hpp"
#include "transcribe.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr int kSeconds = 5;
const fs::path kRoot = fs::temp_directory_path() / "bf_dictation_bench";

// Added to the blank's joint output bias. Unlifted, the streaming head's blank never wins and
// it emits ~10 symbols a frame, twenty times real speech's 0.3-0.5; lifted, blank wins on most
// frames and the decoder's share is near real speech's. The rate is steep in the lift and in the
// audio (streaming head: 0.2 gives ~9 a frame through the flow, 0.3 ~0.16 there and ~1 on the
// clip fed directly, 0.36 none through the flow); the benches print the rate they saw.
constexpr float kBlankLift = 0.3f;
// Encoder frames of the clip (80 ms each).
constexpr double kFrames = kSeconds * 1000.0 / 80.0;

fs::path model_path(bool streaming) {
  return kRoot / fmt::format("{}-0.6b-blank{:g}.gguf", streaming ? "parakeet-stream" : "parakeet-bench", kBlankLift);
}

// The pieces are whole words ("\u2581w<n>"), so the words of a text are its symbols.
double symbols_per_frame(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (char c : text) {
    const bool space = c == ' ';
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return static_cast<double>(words) / kFrames;
}

// The bench model's shape: the 0.6B encoder at Q8_0; the streaming one with an RNN-T head and
// chunked attention.
bf::fixtures::ParakeetSpec model_spec(bool streaming) {
  auto spec = bf::fixtures::parakeet_0_6b_spec(GGML_TYPE_Q8_0);
  if (streaming) {
    spec.head = "rnnt";
    spec.style = "chunked_limited";
    spec.att_left = 70;
    spec.att_right = 1;
    spec.conv_context_left = spec.conv_kernel - 1;
    spec.conv_context_right = 0;
    spec.normalize = "none";
  }
  return spec;
}

bool prepare(bool streaming) {
  fs::create_directories(kRoot);
  const fs::path p = model_path(streaming);
  if (fs::exists(p)) return true;
  pid_t pid = fork();
  if (pid == 0) {
    auto fx = bf::fixtures::make_parakeet_fixture(model_spec(streaming));
    auto* bias = fx.find("joint.out.bias");
    if (bias == nullptr) _exit(1);
    std::vector<float> b = bias->values;
    b[fx.pieces.size()] += kBlankLift;  // blank follows the pieces
    fx.set("joint.out.bias", std::move(b));
    _exit(bf::fixtures::write_parakeet_gguf(fx, p.string() + ".tmp") ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  fs::rename(p.string() + ".tmp", p);
  return true;
}

std::vector<float> clip() {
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

// The settings as the app's managers read them: the store's file, at each read.
class StoreSettings final : public bf::transcription::SettingsPort {
 public:
  explicit StoreSettings(std::shared_ptr<const bf::settings::SettingsStore> store) : store_(std::move(store)) {}
  bf::settings::AppSettings read() override { return store_->settings_from_store(); }
  void update(const std::function<void(bf::settings::AppSettings&)>& f) override { (void)store_->update_settings(f); }

 private:
  std::shared_ptr<const bf::settings::SettingsStore> store_;
};

// One model in the registry, as a custom file.
class OneModel final : public bf::transcription::ModelRegistry {
 public:
  OneModel(std::string id, fs::path path, bool streaming) : path_(std::move(path)) {
    info_.id = std::move(id);
    info_.name = info_.id;
    info_.filename = path_.filename().string();
    info_.is_downloaded = true;
    info_.size_mb = 700;
    info_.engine_type = bf::models::EngineType::TranscribeNative;
    info_.supports_streaming = streaming;
    info_.supported_languages = {"en"};
  }
  std::optional<bf::models::ModelInfo> get_model_info(std::string_view id) override {
    if (id == info_.id) return info_;
    return std::nullopt;
  }
  std::vector<bf::models::ModelInfo> get_available_models() override { return {info_}; }
  std::optional<fs::path> model_path(std::string_view id) override {
    if (id == info_.id) return path_;
    return std::nullopt;
  }
  void update_native_capabilities(std::string_view, bool s, bool, bool, const std::vector<std::string>&) override {
    info_.supports_streaming = s;
  }
  std::vector<std::string> primary_languages(std::string_view) override { return {}; }

 private:
  fs::path path_;
  bf::models::ModelInfo info_;
};

struct Flow {
  fs::path dir = kRoot / ("run-" + std::to_string(::getpid()));
  std::shared_ptr<bf::platform::audio::VirtualAudioHost> host = std::make_shared<bf::platform::audio::VirtualAudioHost>();
  std::shared_ptr<bf::platform::audio::VirtualInputDevice> mic;
  bf::dictation::App app = std::make_shared<bf::dictation::DictationApp>();
  std::shared_ptr<bf::dictation::testing::FakePorts> ports = std::make_shared<bf::dictation::testing::FakePorts>();
  bf::Receiver<bf::dictation::CoordinatorInput> inbox;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::chrono::steady_clock::time_point> delivered;
  std::string text;

  // threads 0: the engine's own choice, as the app runs it.
  Flow(bool streaming, int threads) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    mic = host->add_input("Bench Microphone", {1, 16000, std::nullopt, bf::platform::audio::SampleFormat::F32});
    mic->idle = bf::platform::audio::IdleMode::nothing;
    // 10 ms periods, as the app's own microphone path hands audio over here: PortAudio's
    // default input on PulseAudio called back every 2 ms at the median and at most 9.6 ms
    // apart. The recorder's stop waits for the period after the release.
    mic->period_frames = 160;
    host->set_default_input(host->id_of(*mic));
    auto store = std::make_shared<bf::settings::SettingsStore>(dir);
    (void)store->update_settings([&](bf::settings::AppSettings& s) {
      s.selected_model = "bench";
      s.audio_feedback = false;
      s.vad_enabled = false;
      s.auto_fix_transcripts = false;
      s.overlay_style = streaming ? bf::settings::OverlayStyle::live : bf::settings::OverlayStyle::minimal;
      s.model_unload_timeout = bf::settings::ModelUnloadTimeout::never;
      s.vad_backend = bf::settings::VadBackend::earshot;
    });
    app->store = store;
    bf::transcription::ManagerOptions to;
    to.settings = std::make_shared<StoreSettings>(store);
    to.registry = std::make_shared<OneModel>("bench", model_path(streaming), streaming);
    to.factory = bf::transcription::native_engine_factory(to.registry, threads);
    to.start_idle_watcher = false;
    app->models = to.registry;
    app->transcription = bf::transcription::TranscriptionManager::create(std::move(to));
    auto audio_settings = std::make_shared<bf::audio::StoreSettingsAccess>(store);
    bf::audio::ManagerContext ctx;
    ctx.host = host;
    ctx.clock = app->clock;
    ctx.settings = audio_settings;
    ctx.events = std::make_shared<bf::NullEventSink>();
    ctx.resource_dir = BF_SOURCE_DIR;
    ctx.mute = std::make_shared<bf::platform::audio::ScriptedMuteTool>(false);
    auto tm = *app->transcription;
    ctx.live_feed = std::make_shared<bf::audio::StreamFeed>([tm](std::span<const float> b) mutable { tm.stream_feed().push(b); });
    app->recording = bf::audio::AudioRecordingManager::create(ctx).value();
    app->history = bf::history::HistoryManager::create(dir, {}).value();
    app->usage = bf::history::UsageStore::open(dir).value();
    inbox = bf::dictation::open_transcription_coordinator(app);
    ports->paste_with = [this](const bf::dictation::PasteRequest& r) -> bf::Result<void> {
      const std::string& t = r.text;
      {
        std::lock_guard g(mu);
        delivered = std::chrono::steady_clock::now();
        text = t;
      }
      cv.notify_all();
      return {};
    };
    ports->store = store;
    ports->install(*app);
  }
  ~Flow() { fs::remove_all(dir); }
  bool load() { return static_cast<bool>(app->transcription->load_model("bench")); }
  // One dictation; the time from the release to the delivered text. The microphone hands
  // over periods only, as a device does, and goes on with one period of silence each period
  // after the release until the recorder has stopped. In real time each period comes when its
  // audio has passed and the key is released as the last one of speech arrives; otherwise the
  // speech is handed over at once and the key released once the recorder has taken it.
  std::optional<double> dictate(const std::vector<float>& audio, bool real_time,
                                std::chrono::steady_clock::time_point* release_at = nullptr) {
    bf::dictation::TranscribeAction action(false, false);
    {
      std::lock_guard g(mu);
      delivered.reset();
    }
    action.start(app, "transcribe", "bench");
    if (!app->recording->is_recording()) return std::nullopt;
    const std::size_t period = mic->period_frames;
    auto at = [](std::chrono::steady_clock::time_point t0, std::size_t frames) {
      return t0 + std::chrono::microseconds(frames * 1000000 / 16000);
    };
    if (real_time) {
      const auto t0 = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < audio.size(); i += period) {
        const std::size_t end = std::min(audio.size(), i + period);
        std::this_thread::sleep_until(at(t0, end));
        mic->feed(std::vector<float>(audio.begin() + i, audio.begin() + end));
      }
      mic->wait_drained();
    } else {
      for (std::size_t i = 0; i < audio.size(); i += period)
        mic->feed(std::vector<float>(audio.begin() + i, audio.begin() + std::min(audio.size(), i + period)));
      mic->wait_drained();
      std::this_thread::sleep_for(50ms);  // the recorder has taken the last period
    }
    const auto released = std::chrono::steady_clock::now();
    std::jthread device([this, period, at, released](std::stop_token stop) {
      for (std::size_t n = period; !stop.stop_requested() && app->recording->is_recording(); n += period) {
        std::this_thread::sleep_until(at(released, n));
        mic->feed_silence(period);
      }
    });
    action.stop(app, "transcribe", "bench");
    if (release_at) *release_at = released;
    std::unique_lock l(mu);
    if (!cv.wait_for(l, 120s, [&] { return delivered.has_value(); })) return std::nullopt;
    const double ms = std::chrono::duration<double, std::milli>(*delivered - released).count();
    l.unlock();
    while (auto m = inbox.recv_until(*app->clock, app->clock->now() + 10s))
      if (std::holds_alternative<bf::dictation::ProcessingFinished>(*m)) break;
    return ms;
  }
};

void init_engine() {
  static bool once = [] {
    bf::transcription::init_transcribe_native_backends();
    transcribe::register_all_families();
    return true;
  }();
  (void)once;
}

// The median of a part's figures.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double load_average() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : -1;
}

// CPU time of every thread of the process: beside a run's wall time, how much of it its
// threads spent on a CPU rather than asleep at a barrier or waiting for one.
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

transcribe_timings timings(const transcribe_session* s) {
  transcribe_timings t;
  transcribe_timings_init(&t);
  transcribe_get_timings(s, &t);
  return t;
}

// The engine alone over the 5 s clip, as the dictation's batch transcription runs it, with
// the threads the argument gives (0: the engine's own choice, as the dictation runs it).
void BM_EngineRun(benchmark::State& state) {
  if (!prepare(false)) return state.SkipWithError("model generation failed");
  init_engine();
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  transcribe_model* m = nullptr;
  if (transcribe_model_load_file(model_path(false).c_str(), &lp, &m) != 0) return state.SkipWithError("load failed");
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = static_cast<int32_t>(state.range(0));
  transcribe_session* s = nullptr;
  transcribe_session_init(m, &sp, &s);
  auto pcm = clip();
  std::map<std::string, std::vector<double>> parts;
  for (auto _ : state) {
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    const double cpu0 = process_cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    if (transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &rp) != 0) state.SkipWithError("run failed");
    const double run = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    parts["cpu_ms"].push_back((process_cpu_seconds() - cpu0) * 1000);
    state.SetIterationTime(run);
    const auto t = timings(s);
    parts["frontend_ms"].push_back(t.frontend_ms);
    parts["encode_ms"].push_back(t.encode_ms);
    parts["decode_ms"].push_back(t.decode_ms);
    parts["other_ms"].push_back(run * 1000 - t.frontend_ms - t.encode_ms - t.decode_ms);
    parts["symbols_per_frame"].push_back(symbols_per_frame(transcribe_full_text(s) ? transcribe_full_text(s) : ""));
  }
  for (const auto& [name, v] : parts) state.counters[name] = median(v);
  state.counters["load"] = load_average();
  state.counters["threads"] = static_cast<double>(state.range(0));
  // BF_BENCH_PROFILE: three more runs node by node, their time per kind of step to stderr.
  if (std::getenv("BF_BENCH_PROFILE") != nullptr) {
    auto* ps = static_cast<transcribe::parakeet::ParakeetSession*>(s);
    bf::bench::OpProfile prof;
    prof.min_share = 0.0005;
    for (int i = 0; i < 3; ++i) {
      transcribe_run_params rp;
      transcribe_run_params_init(&rp);
      prof.record(ps->sched, [&] { (void)transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &rp); });
    }
    prof.print(stderr);
  }
  transcribe_session_free(s);
  transcribe_model_free(m);
}

// The streaming model's release alone: the 5 s clip fed in the recorder's 100 ms blocks
// (untimed), then the stream's finalisation timed, with the threads the argument gives. What
// the live stream's release waits for from the engine.
void BM_EngineStreamRelease(benchmark::State& state) {
  if (!prepare(true)) return state.SkipWithError("model generation failed");
  init_engine();
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  transcribe_model* m = nullptr;
  if (transcribe_model_load_file(model_path(true).c_str(), &lp, &m) != 0) return state.SkipWithError("load failed");
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = static_cast<int32_t>(state.range(0));
  transcribe_session* s = nullptr;
  transcribe_session_init(m, &sp, &s);
  const auto pcm = clip();
  std::map<std::string, std::vector<double>> parts;
  auto stream_once = [&](bool timed) -> double {
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    transcribe_stream_params stp;
    transcribe_stream_params_init(&stp);
    if (transcribe_stream_begin(s, &rp, &stp) != 0) return -1;
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    for (size_t at = 0; at < pcm.size(); at += 1600) {
      const auto n = static_cast<int32_t>(std::min<size_t>(1600, pcm.size() - at));
      if (transcribe_stream_feed(s, pcm.data() + at, n, &u) != 0) return -1;
    }
    const auto before = timings(s);
    const auto t0 = std::chrono::steady_clock::now();
    if (transcribe_stream_finalize(s, &u) != 0) return -1;
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto after = timings(s);
    if (timed) {
      parts["frontend_ms"].push_back(after.frontend_ms - before.frontend_ms);
      parts["encode_ms"].push_back(after.encode_ms - before.encode_ms);
      parts["decode_ms"].push_back(after.decode_ms - before.decode_ms);
      parts["symbols_per_frame"].push_back(symbols_per_frame(transcribe_full_text(s) ? transcribe_full_text(s) : ""));
    }
    return timed ? t : 0;
  };
  if (stream_once(false) < 0) state.SkipWithError("stream failed");  // warm
  for (auto _ : state) {
    const double t = stream_once(true);
    if (t < 0) {
      state.SkipWithError("stream failed");
      break;
    }
    state.SetIterationTime(t);
  }
  for (const auto& [name, v] : parts) state.counters[name] = median(v);
  state.counters["load"] = load_average();
  state.counters["threads"] = static_cast<double>(state.range(0));
  transcribe_session_free(s);
  transcribe_model_free(m);
}

// A stream behind its audio: the 5 s clip fed in blocks of `range(1)` chunks (160 ms each)
// at once, as the live preview hands over the blocks that queued up while the engine worked,
// timed over the whole clip; `range(2)` 0: one encoder pass a chunk, 1: the ready chunks in
// one pass. The threads: `range(0)`.
void BM_EngineStreamCatchUp(benchmark::State& state) {
  if (!prepare(true)) return state.SkipWithError("model generation failed");
  init_engine();
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  transcribe_model* m = nullptr;
  if (transcribe_model_load_file(model_path(true).c_str(), &lp, &m) != 0) return state.SkipWithError("load failed");
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = static_cast<int32_t>(state.range(0));
  transcribe_session* s = nullptr;
  transcribe_session_init(m, &sp, &s);
  auto* ps = static_cast<transcribe::parakeet::ParakeetSession*>(s);
  const int together = ps->chunks_per_pass;
  ps->chunks_per_pass = state.range(2) != 0 ? together : 1;
  const auto pcm = clip();
  const size_t block = static_cast<size_t>(2560 * state.range(1));
  std::vector<double> passes;
  auto stream_once = [&]() -> double {
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    transcribe_stream_params stp;
    transcribe_stream_params_init(&stp);
    if (transcribe_stream_begin(s, &rp, &stp) != 0) return -1;
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t at = 0; at < pcm.size(); at += block) {
      const auto n = static_cast<int32_t>(std::min(block, pcm.size() - at));
      if (transcribe_stream_feed(s, pcm.data() + at, n, &u) != 0) return -1;
    }
    if (transcribe_stream_finalize(s, &u) != 0) return -1;
    passes.push_back(ps->chunk_counter);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  if (stream_once() < 0) state.SkipWithError("stream failed");  // warm
  passes.clear();
  for (auto _ : state) {
    const double t = stream_once();
    if (t < 0) {
      state.SkipWithError("stream failed");
      break;
    }
    state.SetIterationTime(t);
  }
  state.counters["passes"] = median(passes);
  state.counters["load"] = load_average();
  // Shared passes must give the text that one pass a chunk gives; a figure is refused otherwise.
  if (state.range(2) != 0) {
    auto text = [&] {
      const char* t = transcribe_full_text(s);
      return std::string(t != nullptr ? t : "");
    };
    const std::string shared = text();
    ps->chunks_per_pass = 1;
    if (stream_once() < 0) state.SkipWithError("stream failed");
    if (text() != shared) state.SkipWithError("shared passes changed the text");
    state.counters["text_chars"] = static_cast<double>(shared.size());
  }
  ps->chunks_per_pass = together;
  transcribe_session_free(s);
  transcribe_model_free(m);
}

// The floor under any full pass of the streaming model: its encoder's weights (every tensor
// but the prediction network's and the joint's, as the model file holds them) read once from
// memory by the threads the argument gives, nothing computed but a sum. A release's last
// chunk reads every one of them once.
void BM_EncoderWeightRead(benchmark::State& state) {
  if (!prepare(true)) return state.SkipWithError("model generation failed");
  gguf_init_params gp{true, nullptr};
  gguf_context* g = gguf_init_from_file(model_path(true).c_str(), gp);
  if (g == nullptr) return state.SkipWithError("gguf read failed");
  std::size_t bytes = 0;
  for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
    const std::string name = gguf_get_tensor_name(g, i);
    if (!name.starts_with("decoder.") && !name.starts_with("joint.")) bytes += gguf_get_tensor_size(g, i);
  }
  gguf_free(g);
  const int threads = state.range(0) > 0 ? static_cast<int>(state.range(0)) : 8;
  bf::bench::MemoryRead read(bytes);
  (void)read.seconds(threads);  // warm: first touch
  for (auto _ : state) state.SetIterationTime(read.seconds(threads));
  state.counters["MiB"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["GB_per_s"] = benchmark::Counter(static_cast<double>(bytes) / 1e9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["load"] = load_average();
  state.counters["threads"] = threads;
}

// When each of the flow's own lines was written, for the parts of the release.
class Timeline {
 public:
  Timeline() {
    bf::log::set_message_mask([this](std::string m) {
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard g(mu_);
      for (const auto& h : kHeads)
        if (m.starts_with(h)) at_.emplace_back(h, now);
      return m;
    });
  }
  ~Timeline() { bf::log::set_message_mask(nullptr); }
  void clear() {
    std::lock_guard g(mu_);
    at_.clear();
  }
  // The last time a line with this head was written.
  std::optional<std::chrono::steady_clock::time_point> at(std::string_view head) const {
    std::lock_guard g(mu_);
    std::optional<std::chrono::steady_clock::time_point> last;
    for (const auto& [h, t] : at_)
      if (h == head) last = t;
    return last;
  }
  static constexpr std::string_view kTaskStart = "Starting async transcription task";
  static constexpr std::string_view kRecorderStopped = "Recording stopped and samples retrieved in";
  static constexpr std::string_view kStreamFinalized = "Live preview finalized in";
  static constexpr std::string_view kTranscript = "Transcription completed in ";

 private:
  static constexpr std::string_view kHeads[] = {kTaskStart, kRecorderStopped, kStreamFinalized, kTranscript};
  mutable std::mutex mu_;
  std::vector<std::pair<std::string_view, std::chrono::steady_clock::time_point>> at_;
};

// The engine's own mel front end and decoder over the 5 s clip, as the batch release runs them
// (medians of a few warm runs with the same threads), measured beside the release: with the
// recorder's stop, the parts of a release that no encoder speed takes away.
std::map<std::string, double> engine_floor_parts(int threads) {
  std::map<std::string, double> out;
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  transcribe_model* m = nullptr;
  if (transcribe_model_load_file(model_path(false).c_str(), &lp, &m) != 0) return out;
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* s = nullptr;
  if (transcribe_session_init(m, &sp, &s) != 0) {
    transcribe_model_free(m);
    return out;
  }
  const auto pcm = clip();
  std::vector<double> frontend, decode;
  for (int i = 0; i < 4; ++i) {
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    if (transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &rp) != 0) break;
    if (i == 0) continue;  // warm: first run's allocations
    const auto t = timings(s);
    frontend.push_back(t.frontend_ms);
    decode.push_back(t.decode_ms);
  }
  if (decode.size() == 3) {
    out["frontend_ms"] = median(frontend);
    out["decode_ms"] = median(decode);
  }
  transcribe_session_free(s);
  transcribe_model_free(m);
  return out;
}

// Release to delivered text, with its parts (medians over the iterations): the hand-off to
// the post-recording task, the recorder's stop, the engine (batch: the manager's run; live:
// the stream worker taking the rest of the queue and finalising, then the reply), and the
// rest after the transcript (text passes, usage row, history entry, delivery).
void release_to_text(benchmark::State& state, bool streaming) {
  if (!prepare(streaming)) return state.SkipWithError("model generation failed");
  init_engine();
  Flow f(streaming, static_cast<int>(state.range(0)));
  if (!f.load()) return state.SkipWithError("model load failed");
  auto audio = clip();
  Timeline tl;
  (void)f.dictate(audio, streaming);  // warm: first run's allocations
  std::map<std::string, std::vector<double>> parts;
  const double load0 = load_average();
  for (auto _ : state) {
    bf::log::ScopedCapture logs;
    tl.clear();
    std::chrono::steady_clock::time_point released;
    auto ms = f.dictate(audio, streaming, &released);
    if (!ms) return state.SkipWithError("no text delivered");
    state.SetIterationTime(*ms / 1000.0);
    std::chrono::steady_clock::time_point delivered;
    {
      std::lock_guard g(f.mu);
      delivered = *f.delivered;
    }
    auto task = tl.at(Timeline::kTaskStart), stopped = tl.at(Timeline::kRecorderStopped),
         transcript = tl.at(Timeline::kTranscript), finalized = tl.at(Timeline::kStreamFinalized);
    if (!task || !stopped || !transcript || (streaming && !finalized)) return state.SkipWithError("a flow line is missing");
    auto span = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
    parts["total_ms"].push_back(*ms);
    parts["to_task_ms"].push_back(span(released, *task));
    parts["recorder_stop_ms"].push_back(span(*task, *stopped));
    if (streaming) {
      parts["stream_tail_ms"].push_back(span(*stopped, *finalized));
      parts["stream_reply_ms"].push_back(span(*finalized, *transcript));
    } else {
      parts["engine_ms"].push_back(span(*stopped, *transcript));
    }
    parts["after_text_ms"].push_back(span(*transcript, delivered));
    std::lock_guard g(f.mu);
    parts["symbols_per_frame"].push_back(symbols_per_frame(f.text));
  }
  state.counters["audio_s"] = kSeconds;
  state.counters["threads"] = static_cast<double>(state.range(0));
  state.counters["load"] = (load0 + load_average()) / 2;
  // What the batch encoder must multiply, for a bound on its time from a measured product rate:
  // a warm session keeps the positions of a dictation this short, so they are not counted.
  if (!streaming) {
    const bf::bench::EncoderWork work = bf::bench::encoder_flops(model_spec(false), bf::bench::mel_frames(kSeconds));
    state.counters["encoder_product_GOP"] = (work.products - work.positions) / 1e9;
    for (const auto& [name, v] : engine_floor_parts(static_cast<int>(state.range(0)))) state.counters[name] = v;
  }
  for (const auto& [name, v] : parts) state.counters[name] = median(v);
}

BENCHMARK(BM_EngineRun)->Arg(0)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EngineStreamRelease)->Arg(0)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EncoderWeightRead)->Arg(0)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
// Threads, chunks a feed, passes (0: one a chunk, 1: shared), interleaved.
BENCHMARK(BM_EngineStreamCatchUp)
    ->ArgsProduct({{0, 2}, {2, 4}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
void BM_ReleaseToTextBatch(benchmark::State& state) { release_to_text(state, false); }
void BM_ReleaseToTextLiveStream(benchmark::State& state) { release_to_text(state, true); }
// Argument: the engine's threads (0: its own choice, 8 on this machine).
BENCHMARK(BM_ReleaseToTextBatch)->Arg(0)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReleaseToTextLiveStream)->Arg(0)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
