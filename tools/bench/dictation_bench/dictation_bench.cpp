// Release to delivered text for a 5 s dictation with the 0.6B parakeet benchmark model
// (random weights, Q8_0) kept warm, through the real dictation flow: the virtual microphone,
// the recorder, the stop action and its post-recording task (WAV, transcription or the live
// preview's final text, the text passes, usage row, history entry) and the delivery seam.
// Beside it the engine's own run over the same 5 s, measured in the same process, so the
// flow's share is the difference. The live stream variant uses the same shape with an RNN-T
// head and chunked attention, which streams; its audio is fed at real time.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <benchmark/benchmark.h>

#include "audio/settings_port.hpp"
#include "base/log.hpp"
#include "dictation/actions.hpp"
#include "dictation/coordinator.hpp"
#include "tests/fixtures/dictation_ports.hpp"
#include "engine/native/families/families.hpp"
#include "managers/transcription/manager.hpp"
#include "managers/transcription/native_engine.hpp"
#include "platform/audio/system_tools.hpp"
#include "platform/audio/virtual_host.hpp"
#include "tools/parakeet_fixture/parakeet_fixture.hpp"
#include "transcribe.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr int kSeconds = 5;
const fs::path kRoot = fs::temp_directory_path() / "bf_dictation_bench";

fs::path model_path(bool streaming) { return kRoot / (streaming ? "parakeet-stream-0.6b.gguf" : "parakeet-bench-0.6b.gguf"); }

bool prepare(bool streaming) {
  fs::create_directories(kRoot);
  const fs::path p = model_path(streaming);
  if (fs::exists(p)) return true;
  pid_t pid = fork();
  if (pid == 0) {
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
    auto fx = bf::fixtures::make_parakeet_fixture(spec);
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

class MemorySettings final : public bf::transcription::SettingsPort {
 public:
  explicit MemorySettings(bf::settings::AppSettings s) : s_(std::move(s)) {}
  bf::settings::AppSettings read() override { return s_; }
  void update(const std::function<void(bf::settings::AppSettings&)>& f) override { f(s_); }

 private:
  bf::settings::AppSettings s_;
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

  explicit Flow(bool streaming) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    mic = host->add_input("Bench Microphone", {1, 16000, std::nullopt, bf::platform::audio::SampleFormat::F32});
    host->set_default_input(host->id_of(*mic));
    auto store = std::make_shared<bf::settings::SettingsStore>(dir);
    (void)store->update_settings([&](bf::settings::AppSettings& s) {
      s.selected_model = "bench";
      s.audio_feedback = false;
      s.vad_enabled = false;
      s.auto_fix_transcripts = false;
      s.overlay_style = streaming ? bf::settings::OverlayStyle::live : bf::settings::OverlayStyle::minimal;
      s.model_unload_timeout = bf::settings::ModelUnloadTimeout::never;
    });
    app->store = store;
    bf::transcription::ManagerOptions to;
    to.settings = std::make_shared<MemorySettings>(store->settings_from_store());
    to.registry = std::make_shared<OneModel>("bench", model_path(streaming), streaming);
    to.start_idle_watcher = false;
    app->models = to.registry;
    app->transcription = bf::transcription::TranscriptionManager::create(std::move(to));
    auto audio_settings = std::make_shared<bf::audio::MemorySettingsAccess>();
    audio_settings->update([](bf::audio::AudioSettings& s) {
      s.audio_feedback = false;
      s.vad_backend = bf::audio::VadBackend::earshot;
    });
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
  // One dictation; the time from the release to the delivered text.
  std::optional<double> dictate(const std::vector<float>& audio, bool real_time) {
    bf::dictation::TranscribeAction action(false, false);
    {
      std::lock_guard g(mu);
      delivered.reset();
    }
    action.start(app, "transcribe", "bench");
    if (!app->recording->is_recording()) return std::nullopt;
    const std::size_t block = 1600;
    for (std::size_t i = 0; i < audio.size(); i += block) {
      std::vector<float> part(audio.begin() + i, audio.begin() + std::min(audio.size(), i + block));
      mic->feed(part);
      if (real_time) std::this_thread::sleep_for(100ms);
    }
    mic->wait_drained();
    std::this_thread::sleep_for(50ms);  // the recorder has taken the last block
    const auto released = std::chrono::steady_clock::now();
    action.stop(app, "transcribe", "bench");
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
  for (auto _ : state) {
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    auto t0 = std::chrono::steady_clock::now();
    if (transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &rp) != 0) state.SkipWithError("run failed");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["threads"] = static_cast<double>(state.range(0));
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
    const auto t0 = std::chrono::steady_clock::now();
    if (transcribe_stream_finalize(s, &u) != 0) return -1;
    return timed ? std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() : 0;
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
  state.counters["threads"] = static_cast<double>(state.range(0));
  transcribe_session_free(s);
  transcribe_model_free(m);
}

// "1.2034s", "812.5ms", "950µs" as milliseconds.
double duration_ms(const std::string& t) {
  std::size_t n = 0;
  double v = std::stod(t, &n);
  std::string unit = t.substr(n);
  if (unit == "s") return v * 1000;
  if (unit == "ms") return v;
  if (unit == "\xC2\xB5s") return v / 1000;
  if (unit == "ns") return v / 1e6;
  return v;
}

// A duration from one of the task's own lines, "<head><duration>[:,]...".
std::optional<double> task_line_ms(const bf::log::ScopedCapture& logs, const std::string& head) {
  std::optional<double> last;
  for (const auto& r : logs.records())
    if (r.target == bf::dictation::kActionsTarget && r.message.starts_with(head)) {
      auto rest = r.message.substr(head.size());
      last = duration_ms(rest.substr(0, rest.find_first_of(":,")));
    }
  return last;
}
// How long getting the transcript took (the engine's run through the manager, or the live
// preview's finalisation).
std::optional<double> transcript_ms(const bf::log::ScopedCapture& logs) {
  return task_line_ms(logs, "Transcription completed in ");
}

void release_to_text(benchmark::State& state, bool streaming) {
  if (!prepare(streaming)) return state.SkipWithError("model generation failed");
  init_engine();
  Flow f(streaming);
  if (!f.load()) return state.SkipWithError("model load failed");
  auto audio = clip();
  (void)f.dictate(audio, streaming);  // warm: first run's allocations
  double transcript_total = 0, flow_total = 0, stop_total = 0;
  int n = 0;
  for (auto _ : state) {
    bf::log::ScopedCapture logs;
    auto ms = f.dictate(audio, streaming);
    if (!ms) return state.SkipWithError("no text delivered");
    state.SetIterationTime(*ms / 1000.0);
    auto tr = transcript_ms(logs);
    if (!tr) return state.SkipWithError("no transcription line");
    transcript_total += *tr;
    flow_total += *ms - *tr;
    stop_total += task_line_ms(logs, "Recording stopped and samples retrieved in ").value_or(0);
    ++n;
  }
  state.counters["audio_s"] = kSeconds;
  // Getting the transcript (engine run, or the stream's finalisation) and everything else,
  // of which the recorder's stop is one part.
  state.counters["transcript_ms"] = n ? transcript_total / n : 0;
  state.counters["flow_ms"] = n ? flow_total / n : 0;
  state.counters["recorder_stop_ms"] = n ? stop_total / n : 0;
}

BENCHMARK(BM_EngineRun)->Arg(0)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EngineStreamRelease)->Arg(0)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_ReleaseToTextBatch(benchmark::State& state) { release_to_text(state, false); }
void BM_ReleaseToTextLiveStream(benchmark::State& state) { release_to_text(state, true); }
BENCHMARK(BM_ReleaseToTextBatch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReleaseToTextLiveStream)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
