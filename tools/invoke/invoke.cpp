#include "tools/invoke/invoke.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/headless_runs/adapters.hpp"
#include "app/headless_runs/headless_runs.hpp"
#include "tests/fixtures/app_handle.hpp"
#include "app/headless_runs/wav_input.hpp"
#include "audio/feedback.hpp"
#include "audio/recording_manager.hpp"
#include "audio/settings_bridge.hpp"
#include "base/events.hpp"
#include "base/json_duplicates.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "commands/app_handle.hpp"
#include "commands/dispatcher.hpp"
#include "engine/native/transducer/parakeet.hpp"
#include "history/commands.hpp"
#include "managers/models/model_manager.hpp"
#include "managers/models/store_settings.hpp"
#include "managers/transcription/manager.hpp"
#include "managers/transcription/native_engine.hpp"
#include "platform/audio/system_tools.hpp"
#include "platform/audio/virtual_host.hpp"
#include "platform/system_audio/virtual_host.hpp"
#include "read/flow/read_flow.hpp"
#include "read/flow/read_state.hpp"
#include "scribe/meeting/capture_adapter.hpp"
#include "scribe/meeting/controller.hpp"
#include "scribe/meeting/pipeline.hpp"
#include "scribe/meeting/recovery.hpp"
#include "settings/store.hpp"
#include "shortcut/secure_input/secure_input.hpp"

namespace bf::invoke {

namespace {

namespace fs = std::filesystem;
namespace pa = bf::platform::audio;
using ojson = nlohmann::ordered_json;

// One output stream shared by answers and events, a whole line at a time.
class Printer {
 public:
  explicit Printer(std::ostream& out) : out_(out) {}
  void line(const ojson& j) {
    std::lock_guard g(mu_);
    out_ << j.dump(-1, ' ', false, ojson::error_handler_t::replace) << "\n";
    out_.flush();
  }

 private:
  std::mutex mu_;
  std::ostream& out_;
};

class PrintingSink final : public EventSink {
 public:
  explicit PrintingSink(Printer& p) : p_(p) {}
  void emit(std::string_view name, const ojson& payload) override {
    ojson j = ojson::object();
    j["event"] = std::string(name);
    j["payload"] = payload;
    p_.line(j);
  }

 private:
  Printer& p_;
};

bool updater_locked() {
  const char* v = std::getenv("BF_DISABLE_UPDATER");
  if (!v) return false;
  std::string s(v);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(s.begin());
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !s.empty() && s != "0" && s != "no" && s != "off" && s != "false";
}

// Keeps the virtual speaker rendering, as a sound card would, so sounds that are waited for end.
class SpeakerPump {
 public:
  explicit SpeakerPump(std::shared_ptr<pa::VirtualOutputDevice> dev) : dev_(std::move(dev)) {
    thread_ = spawn_named("bf-invoke-spk", [this] {
      while (!stop_.load()) {
        dev_->pump(480);
        std::size_t loud = 0;
        const auto rec = dev_->recorded();
        for (float x : rec)
          if (x != 0.0f) ++loud;
        sounding_ += loud;
        dev_->clear_recorded();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~SpeakerPump() {
    stop_ = true;
    thread_.join();
  }
  // Samples that were not silent since the last call.
  std::size_t take_sounding() { return sounding_.exchange(0); }

 private:
  std::atomic<std::size_t> sounding_{0};
  std::shared_ptr<pa::VirtualOutputDevice> dev_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The managers this driver starts until the app's own core start-up serves it.
struct Core {
  commands::CommandParts parts;
  std::shared_ptr<pa::VirtualAudioHost> host = std::make_shared<pa::VirtualAudioHost>();
  std::shared_ptr<pa::VirtualInputDevice> mic;
  std::shared_ptr<pa::VirtualOutputDevice> speaker;
  std::unique_ptr<SpeakerPump> pump;
  std::optional<transcription::TranscriptionManager> tm;
  std::optional<audio::AudioRecordingManager> rec;
  // The far end of a meeting: what the virtual system output plays.
  std::shared_ptr<platform::system_audio::VirtualSystemAudioHost> sys =
      std::make_shared<platform::system_audio::VirtualSystemAudioHost>();
  std::shared_ptr<platform::system_audio::VirtualOutput> far;
  scribe::ControllerPtr meetings;
  read::ReadStatePtr read;
};

// The idle unload asks the recorder; the tool has no main loop and no learned fixes.
class ToolTranscriptionHooks final : public transcription::AppHooks {
 public:
  explicit ToolTranscriptionHooks(audio::AudioRecordingManager rec) : rec_(std::move(rec)) {}
  bool is_recording() override { return rec_.is_recording(); }
  const text::vocab::VocabState* learned_fixes() override { return nullptr; }
  void post_to_main_thread(std::function<void()> task) override { task(); }

 private:
  audio::AudioRecordingManager rec_;
};

// The tool's folders sit in its data folder; opening one asks the app handle.
class ToolFolders final : public history::AppFolders {
 public:
  ToolFolders(fs::path dir, std::shared_ptr<commands::AppHandle> app) : dir_(std::move(dir)), app_(std::move(app)) {}
  history::FolderInputs folders() override {
    history::FolderInputs in;
    in.data_dir = dir_;
    in.shell_log_dir = dir_ / "logs";
    in.shell_cache_dir = dir_ / "cache";
    return in;
  }
  Result<void> open_path(const std::string& path) override { return app_->open(path); }

 private:
  fs::path dir_;
  std::shared_ptr<commands::AppHandle> app_;
};

// A retry runs the engine again; the dictation's post-processing is not built here, so the
// transcript comes through unchanged.
class ToolRetry final : public history::RetryPorts {
 public:
  explicit ToolRetry(transcription::TranscriptionManager tm) : tm_(std::move(tm)) {}
  Result<std::vector<float>> load_wav(const fs::path& p) override { return headless::load_wav_samples(p); }
  void clear_language_override() override { transcription::set_language_override(std::nullopt); }
  void start_background_load() override { tm_.start_background_load(); }
  Result<std::string> transcribe(std::vector<float> samples) override { return tm_.transcribe(samples, false); }
  PostProcessed post_process(const std::string&, bool) override { return {}; }

 private:
  transcription::TranscriptionManager tm_;
};

// This tool has no windows: the player bar's requests go nowhere.
class NoPlayerWindow final : public read::PlayerWindow {
 public:
  void show() override {}
  void hide() override {}
  void flash(double) override {}
  void hide_later(double) override {}
  void apply_visibility() override {}
  void dismiss() override {}
  void fit(double, double) override {}
  void apply_position() override {}
  void exclude_from_capture(bool) override {}
};

// Read aloud on the virtual speaker, with the start-up voice thread as the app has it.
read::ReadStatePtr start_read_aloud(Core& core, const Options& o, std::shared_ptr<EventSink> sink,
                                    std::shared_ptr<settings::SettingsStore> store) {
  read::ReadStateDeps deps;
  deps.settings = std::move(store);
  deps.events = std::move(sink);
  deps.app_data_dir = [d = o.data_dir]() -> Result<fs::path> { return d; };
  deps.audio_host = core.host;
  deps.ports.player = std::make_shared<NoPlayerWindow>();
  auto made = read::create_read_aloud_state(std::move(deps));
  if (!made) {
    log::error("invoke", "read aloud could not be made: {}", made.error().full());
    return nullptr;
  }
  auto st = *made;
  read::start_read_aloud(st, true);
  return st;
}

// Waits until read aloud neither renders nor plays, then until the speaker has played it out.
std::size_t wait_read(Core& core) {
  if (core.read)
    for (;;) {
      auto s = core.read->engine->status();
      if (!s.playing && !s.synthesizing) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return core.pump->take_sounding() / 2;
}

// The process around the tool's meetings: its data folder and dictation recorder; no media
// control and nothing to ask for the far end.
class InvokeMeetingProcess final : public scribe::MeetingProcess {
 public:
  InvokeMeetingProcess(fs::path data_dir, audio::AudioRecordingManager rec)
      : data_dir_(std::move(data_dir)), rec_(std::move(rec)) {}
  Result<fs::path> app_data_dir() override { return data_dir_; }
  bool dictation_recording() override { return rec_.is_recording(); }
  void ask_system_audio_permission() override {}
  void pause_media() override {}
  void resume_media() override {}

 private:
  fs::path data_dir_;
  audio::AudioRecordingManager rec_;
};

class InvokeMeetingPacks final : public scribe::MeetingPacks {
 public:
  explicit InvokeMeetingPacks(models::ModelManager mm) : mm_(std::move(mm)) {}
  std::vector<transcription::language_packs::PackCandidate> pack_candidates() override {
    headless::ModelManagerRegistry reg(mm_);
    return transcription::language_packs::pack_candidates(reg);
  }

 private:
  models::ModelManager mm_;
};

class InvokeMeetingModels final : public scribe::MeetingModels {
 public:
  explicit InvokeMeetingModels(models::ModelManager mm) : mm_(std::move(mm)) {}
  bool is_meeting_model(std::string_view id) override { return models::is_meeting_model(mm_.catalog(), id); }

 private:
  models::ModelManager mm_;
};

// The meeting recorder on the virtual devices, its pipeline on a thread per stopped meeting.
scribe::ControllerPtr start_meetings(Core& core, const Options& o, std::shared_ptr<EventSink> sink,
                                     std::shared_ptr<settings::SettingsStore> store, models::ModelManager mm,
                                     const fs::path& resources) {
  core.far = core.sys->add_output("Virtual Speakers", {true, true, 32, 16000, 1});
  core.sys->set_default_output(core.sys->id_of(*core.far));
  scribe::MeetingHost h;
  h.events = sink;
  h.settings = store;
  h.process = std::make_shared<InvokeMeetingProcess>(o.data_dir, *core.rec);
  h.packs = std::make_shared<InvokeMeetingPacks>(mm);
  h.models = std::make_shared<InvokeMeetingModels>(mm);
  h.transcriber = scribe::meeting_transcriber(*core.tm);
  h.capture = scribe::capture_opener({core.host, core.sys, Clock::system()});
  h.resource_dir = resources;
  h.pipeline = std::make_shared<scribe::OwnedPipelineStarter>();
  return std::make_shared<scribe::ScribeController>(std::move(h));
}

// Waits until the meeting recorder is neither recording nor transcribing.
void wait_meeting(const scribe::ControllerPtr& c) {
  for (;;) {
    auto st = c->clone_status();
    if (!scribe::is_busy(st)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Result<void> start_core(Core& core, const Options& o, std::shared_ptr<EventSink> sink, Printer& printer) {
  transcription::init_transcribe_native_backends();
  transcribe::parakeet::register_parakeet_arch();
  std::error_code ec;
  fs::create_directories(o.data_dir, ec);
  auto store = std::make_shared<settings::SettingsStore>(o.data_dir);
  const fs::path resources = o.resource_dir.empty() ? headless::find_resource_dir() : o.resource_dir;

  models::ModelManagerOptions mo;
  mo.data_dir = o.data_dir;
  mo.settings = std::make_shared<models::StoreSettingsAccess>(store);
  mo.events = sink;
  mo.rules = headless::pack_rules();
  if (o.hub_url) mo.hub_base_url = *o.hub_url;
  if (o.catalog) {
    std::ifstream in(*o.catalog, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto cat = models::Catalog::parse(ss.str());
    if (!cat) return fail(cat.error().context("catalog " + o.catalog->string()));
    mo.catalog = *cat;
  }
  auto mm = models::ModelManager::create(std::move(mo));
  if (!mm) return fail(mm.error().context("Failed to initialize model manager"));

  core.mic = core.host->add_input("Virtual Microphone", {1, o.mic_rate, std::nullopt, pa::SampleFormat::F32});
  core.mic->idle = pa::IdleMode::nothing;
  core.host->set_default_input(core.host->id_of(*core.mic));
  core.speaker = core.host->add_output("Virtual Speakers", {2, 48000, std::nullopt, pa::SampleFormat::F32});
  core.host->set_default_output(core.host->id_of(*core.speaker));
  core.pump = std::make_unique<SpeakerPump>(core.speaker);

  audio::ManagerContext ac;
  ac.host = core.host;
  ac.clock = Clock::system();
  ac.settings = std::make_shared<audio::StoreSettingsAccess>(store);
  ac.events = sink;
  ac.resource_dir = resources;
  ac.data_dir = o.data_dir;
  ac.mute = std::make_shared<pa::ScriptedMuteTool>(false);
  ac.live_feed = std::make_shared<audio::StreamFeed>();
  ac.feedback = std::make_shared<audio::FeedbackSounds>(core.host, ac.clock);
  auto rec = audio::AudioRecordingManager::create(std::move(ac));
  if (!rec) return fail(rec.error().context("Failed to initialize audio recording manager"));
  core.rec = *rec;

  transcription::ManagerOptions to;
  to.settings = std::make_shared<headless::StoreSettingsPort>(store);
  to.registry = std::make_shared<headless::ModelManagerRegistry>(*mm);
  to.events = sink;
  to.data_dir = o.data_dir;
  to.hooks = std::make_shared<ToolTranscriptionHooks>(*rec);
  core.tm = transcription::TranscriptionManager::create(std::move(to));

  auto app = std::make_shared<commands::testing::FakeApp>();
  app->events = sink;
  app->hooks.app_data_dir = [d = o.data_dir]() -> Result<fs::path> { return d; };
  app->hooks.shell_log_dir = [d = o.data_dir]() -> Result<fs::path> { return d / "logs"; };
  app->hooks.portable_data_dir = [] { return std::optional<fs::path>(); };
  app->resource_dir = resources;
  app->hooks.update_checks_locked = updater_locked;
  app->hooks.open = [&printer](const std::string& target) -> Result<void> {
    printer.line(ojson{{"opened", target}});
    return {};
  };
  auto hm = history::HistoryManager::create(Result<fs::path>(o.data_dir), {sink, store, Clock::system(), nullptr});
  if (!hm) return fail(hm.error().context("Failed to initialize history manager"));
  auto hctx = std::make_shared<history::CommandContext>();
  hctx->history = *hm;
  hctx->settings = store;
  hctx->usage = history::UsageStore::open_at_startup(Result<fs::path>(o.data_dir));
  auto res = std::make_shared<history::ResourceContext>();
  res->folders = std::make_shared<ToolFolders>(o.data_dir, app);
  res->settings = store;
  res->history = *hm;
  hctx->resources = res;
  hctx->retry = std::make_shared<ToolRetry>(*core.tm);

  core.parts.app = app;
  core.parts.settings = store;
  core.parts.history = hctx;
  core.parts.models = std::make_shared<models::ModelManager>(*mm);
  core.parts.transcription = std::make_shared<transcription::TranscriptionManager>(*core.tm);
  core.parts.recording = std::make_shared<audio::AudioRecordingManager>(*rec);
  core.meetings = start_meetings(core, o, sink, store, *mm, resources);
  core.parts.meetings = core.meetings;
  core.read = start_read_aloud(core, o, sink, store);
  core.parts.read_aloud = core.read;
  // The virtual desktop has no keyboard grab to watch: the secure-input report stays off.
  core.parts.secure_input = std::make_shared<shortcut::SecureInputState>(
      std::make_shared<platform::secure_input::UnknownProbe>(), store, sink);
  return {};
}

ojson record_wav(Core& core, const fs::path& wav) {
  auto& rec = *core.rec;
  auto ready = rec.try_start_recording("transcribe", 0);
  if (!ready) return ojson{{"error", ready.error()}};
  if (auto r = core.mic->feed_wav(wav); !r) {
    rec.cancel_recording();
    return ojson{{"error", r.error().full()}};
  }
  core.mic->wait_drained();
  auto samples = rec.stop_recording("transcribe", rec.stop_generation());
  if (!samples) return ojson{{"error", "the recording gave no samples"}};
  auto text = core.tm->transcribe(*samples, false);
  ojson out = ojson::object();
  out["samples"] = samples->size();
  if (text) out["text"] = *text;
  else out["error"] = text.error().full();
  return out;
}

}  // namespace

int run(const Options& o, std::istream& in, std::ostream& out, std::ostream& err) {
  Printer printer(out);
  auto sink = std::make_shared<PrintingSink>(printer);
  Core core;
  if (auto r = start_core(core, o, sink, printer); !r) {
    err << "error: " << r.error().full() << "\n";
    return 1;
  }
  int status = 0;
  {
    commands::Dispatcher dispatcher(core.parts, commands::all_arms());
    std::mutex mu;
    std::condition_variable cv;
    int pending = 0;
    auto wait_all = [&] {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return pending == 0; });
    };
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      auto first = line.find_first_not_of(" \t\r");
      if (first == std::string::npos || line[first] == '#') continue;
      ojson j = ojson::parse(line, nullptr, false);
      if (j.is_discarded() || !j.is_object()) {
        printer.line(ojson{{"error", "line " + std::to_string(number) + " is not a JSON object"}});
        status = 2;
        continue;
      }
      if (j.contains("cmd") && j["cmd"].is_string()) {
        std::string name = j["cmd"].get<std::string>();
        bool wait = !j.contains("wait") || j["wait"] != false;
        auto done = std::make_shared<std::promise<void>>();
        commands::InvokeMessage m;
        m.name = name;
        m.args = j.contains("args") ? j["args"] : ojson::object();
        for (auto& p : json_duplicate_keys(line))
          if (p.starts_with("/args/")) m.repeated_keys.push_back(p.substr(5));
        m.respond = [&, name, done](commands::Answer a) {
          ojson res = ojson::object();
          res["answer"] = name;
          if (a) res["ok"] = std::move(*a);
          else res["error"] = std::move(a.error());
          printer.line(res);
          {
            std::lock_guard g(mu);
            --pending;
          }
          cv.notify_all();
          done->set_value();
        };
        {
          std::lock_guard g(mu);
          ++pending;
        }
        auto finished = done->get_future();
        if (!dispatcher.invoke(std::move(m))) {
          {
            std::lock_guard g(mu);
            --pending;
          }
          printer.line(ojson{{"answer", name}, {"error", "Command " + name + " not found"}});
          continue;
        }
        if (wait) finished.wait();
      } else if (j.contains("wait_all")) {
        wait_all();
      } else if (j.contains("feed_wav") && j["feed_wav"].is_string()) {
        if (auto r = core.mic->feed_wav(j["feed_wav"].get<std::string>()); !r)
          printer.line(ojson{{"error", r.error().full()}});
      } else if (j.contains("feed_far_wav") && j["feed_far_wav"].is_string()) {
        if (!core.far->feed_wav(j["feed_far_wav"].get<std::string>()))
          printer.line(ojson{{"error", "cannot play " + j["feed_far_wav"].get<std::string>()}});
      } else if (j.contains("drain")) {
        core.mic->wait_drained();
        core.far->wait_drained();
      } else if (j.contains("wait_meeting")) {
        wait_meeting(core.meetings);
      } else if (j.contains("recover")) {
        // What the next launch does: repair the folders and transcribe each one once.
        if (auto root = scribe::meeting_audio_dir(core.meetings->host())) {
          auto jobs = scribe::collect_recovery_jobs(core.meetings, *root);
          scribe::emit_interrupted(core.meetings);
          scribe::transcribe_interrupted(core.meetings, std::move(jobs), false);
        }
      } else if (j.contains("wait_read")) {
        printer.line(ojson{{"read_played", {{"sounding_frames", wait_read(core)}}}});
      } else if (j.contains("record") && j["record"].is_string()) {
        printer.line(ojson{{"record", record_wav(core, j["record"].get<std::string>())}});
      } else {
        printer.line(ojson{{"error", "line " + std::to_string(number) + " names no command or action"}});
        status = 2;
      }
    }
    wait_all();
    dispatcher.shutdown();
  }
  if (core.read) {
    core.read->join_threads();
    core.read->engine->stop();
    // A worker inside a sentence's rendering ends once it is rendered: the process must not
    // end under it (its voice's runtime would be torn down beneath it).
    if (!core.read->engine->wait_for_workers(std::chrono::seconds(30)))
      std::fprintf(stderr, "warning: a read-aloud worker still runs\n");
  }
  core.tm->unload_model();
  core.tm->shutdown();
  core.rec->stop_microphone_stream();
  return status;
}

}  // namespace bf::invoke
