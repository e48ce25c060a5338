// The windowed core as the runner assembles it on the virtual platform (virtual shell,
// desktop, microphone), driven through its shortcuts, its page commands and its run events:
// every wire between the parts is the app's own, none is set by the test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <numeric>
#include <regex>
#include <thread>

#include "app/commands_wiring.hpp"
#include "app/core/windowed.hpp"
#include "app/delivery_wiring.hpp"
#include "audio/recorder.hpp"
#include "commands/events.hpp"
#include "base/log.hpp"
#include "engine/native/families/families.hpp"
#include "history/commands.hpp"
#include "history/resources.hpp"
#include "fixtures/tiny_parakeet/tiny_parakeet.hpp"
#include "llm/translator/translator.hpp"
#include "platform/audio/virtual_host.hpp"
#include "platform/desktop/virtual_desktop.hpp"
#include "platform/shell/virtual_shell.hpp"
#include "read/flow/read_state.hpp"
#include "read/player/player.hpp"
#include "scribe/meeting/controller.hpp"
#include "shortcut/action_map.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bf::platform::desktop::VirtualDesktop;
using bf::platform::shell::VirtualShell;

class AssemblyTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("bf-assembly-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
    ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
    shell = std::make_shared<VirtualShell>();
    core = std::make_shared<bf::app::CoreState>();
    core->shell = shell;
    core->events->set_shell(shell);
    core->clock = bf::Clock::system();
    core->store = std::make_shared<bf::settings::SettingsStore>(dir / "data");
    settings([](auto& s) {
      s.onboarding_completed = true;
      s.audio_feedback = false;
    });
    core->deps.data_dir = dir / "data";
    core->deps.resource_dir = BF_SOURCE_DIR;
    auto host = std::make_shared<bf::platform::audio::VirtualAudioHost>();
    auto mic = host->add_input("Virtual Microphone", {1, 16000, std::nullopt, bf::platform::audio::SampleFormat::F32});
    host->set_default_input(host->id_of(*mic));
    core->deps.audio_host = host;
    core->deps.clock = core->clock;
    core->deps.start_threads = false;
    core->deps.register_families = [] { ::transcribe::register_all_families(); };
  }
  void TearDown() override {
    // Whatever the assembled core sent the pages is in the event table, with its shape.
    for (const auto& e : shell->emitted())
      if (auto c = bf::commands::check_event(e.name, e.payload); !c) ADD_FAILURE() << c.error().full();
    if (core->transcription) core->transcription->shutdown();
    fs::remove_all(dir);
  }

  // What the runner does on the virtual platform: the desktop first, then the ready event's
  // start (setup hook, command layer, wiring check).
  void start() {
    bf::app::make_desktop(*core, false);
    desktop = std::dynamic_pointer_cast<VirtualDesktop>(core->desktop);
    ASSERT_TRUE(desktop);
    auto r = bf::app::start_windowed(*core);
    ASSERT_TRUE(r) << r.error().full();
    shell->drain();
  }
  void settings(const std::function<void(bf::settings::AppSettings&)>& f) { ASSERT_TRUE(core->store->update_settings(f)); }
  bool pump_until(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
      shell->drain();
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  nlohmann::ordered_json call(const std::string& window, const std::string& name, nlohmann::json args) {
    auto r = shell->invoke(window, name, std::move(args));
    EXPECT_TRUE(r && *r) << name << ": " << (r ? r->error() : "no answer");
    return r && *r ? **r : nlohmann::ordered_json();
  }
  std::vector<std::string> tray_model_ids() const {
    std::vector<std::string> out;
    const auto tray = shell->tray();
    if (!tray) return out;
    for (const auto& item : tray->menu)
      for (const auto& c : item.children)
        if (c.id.rfind("model_select:", 0) == 0) out.push_back(c.id.substr(13));
    return out;
  }

  fs::path dir;
  std::shared_ptr<VirtualShell> shell;
  std::shared_ptr<bf::app::CoreState> core;
  std::shared_ptr<VirtualDesktop> desktop;
};

TEST_F(AssemblyTest, TheAssembledCoreLeavesNoRequiredHookUnsetAndTheCheckNamesOneThatIs) {
  start();
  EXPECT_EQ(bf::app::unset_required_wiring(*core), std::vector<std::string>{});
  // The check sees what a wiring slip would leave out.
  struct Case {
    std::string name;
    std::function<void(bf::app::CoreState&)> unset;
  };
  const std::vector<Case> cases = {
      {"dictation.hooks.open_fix_box", [](auto& c) { c.dictation->hooks.open_fix_box = nullptr; }},
      {"dictation.hooks.prewarm_translator", [](auto& c) { c.dictation->hooks.prewarm_translator = nullptr; }},
      {"dictation.hooks.show_error_notice", [](auto& c) { c.dictation->hooks.show_error_notice = nullptr; }},
      {"seams.take_running_meeting", [](auto& c) { c.deps.seams.take_running_meeting = nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = *core->dictation;
    auto seams = core->deps.seams;
    c.unset(*core);
    EXPECT_EQ(bf::app::unset_required_wiring(*core), std::vector<std::string>{c.name});
    core->dictation->hooks = saved.hooks;
    core->deps.seams = seams;
  }
  // The same for a part the command layer is given: the check names it.
  using Parts = bf::commands::CommandParts;
  const std::vector<std::pair<std::string, std::function<void(Parts&)>>> parts_cases = {
      {"commands.fix_box", [](Parts& p) { p.fix_box = nullptr; }},
      {"commands.keyboard", [](Parts& p) { p.keyboard = nullptr; }},
      {"commands.shortcuts", [](Parts& p) { p.shortcuts = nullptr; }},
      {"commands.translator", [](Parts& p) { p.translator = nullptr; }},
      {"commands.read_aloud", [](Parts& p) { p.read_aloud = nullptr; }},
      {"commands.meetings", [](Parts& p) { p.meetings = nullptr; }},
      {"commands.binding_registrar", [](Parts& p) { p.binding_registrar = nullptr; }},
      {"history.resources.noise_reduction", [](Parts& p) {
         auto ctx = std::make_shared<bf::history::CommandContext>(*p.history);
         auto res = std::make_shared<bf::history::ResourceContext>(*ctx->resources);
         res->noise_reduction = nullptr;
         ctx->resources = res;
         p.history = ctx;
       }},
  };
  ASSERT_TRUE(core->commands);
  EXPECT_EQ(bf::app::unset_command_parts(core->commands->parts()), std::vector<std::string>{});
  for (const auto& [name, unset] : parts_cases) {
    SCOPED_TRACE(name);
    auto parts = core->commands->parts();
    unset(parts);
    EXPECT_EQ(bf::app::unset_command_parts(parts), std::vector<std::string>{name});
  }
}

// The threads of this process with the given name.
int threads_named(std::string_view name) {
  int n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// The core starts read aloud, the meetings and the pill's spot check before the signals and
// the tray, each made (not only logged) by then; the coordinator thread runs before the core,
// and a toggle sent while the core starts is handled once the dictation is wired.
TEST_F(AssemblyTest, TheCoreStartsItsPartsInOrderAndTheCoordinatorBeforeIt) {
  settings([](auto& s) {
    s.read_volume = 1.7f;
    s.read_speed = 3.0f;
    s.scribe_pill_mode = bf::settings::ScribePillMode::where_i_leave_it;
    s.scribe_pill_position = bf::settings::PixelPair{90000, 90000};
  });
  struct Seen {
    bool read_aloud = false, player = false, read_action = false;
    float volume = 0, speed = 0;
    bool meetings = false, meeting_binding = false, meeting_exit = false;
    bf::settings::ScribePillMode pill_mode = bf::settings::ScribePillMode::where_i_leave_it;
    bool pill_position = true;
    int coordinators = 0;
  } seen;
  const int coordinators_before = threads_named("bf-coordinator");
  // The signal step is the first after the four; what it sees is what the steps before made.
  core->deps.seams.register_signals = [&]() -> bf::Result<void> {
    auto& c = *core;
    seen.read_aloud = c.read_aloud && c.read_aloud->engine;
    if (seen.read_aloud) {
      seen.volume = c.read_aloud->engine->volume();
      seen.speed = c.read_aloud->engine->speed();
    }
    seen.player = c.read_player != nullptr;
    seen.read_action = bool(c.dictation->hooks.run_read_action);
    seen.meetings = c.meetings != nullptr;
    seen.meeting_binding = bool(c.dictation->hooks.handle_scribe_binding);
    seen.meeting_exit = bool(c.deps.seams.take_running_meeting);
    const auto s = c.store->settings_from_store();
    seen.pill_mode = s.scribe_pill_mode;
    seen.pill_position = s.scribe_pill_position.has_value();
    seen.coordinators = threads_named("bf-coordinator");
    // A toggle (a signal, a second launch) while the core still starts.
    c.deps.seams.coordinator_input("transcribe", "tray");
    return {};
  };
  bf::log::ScopedCapture logs;
  start();

  // The steps ran once each in their order, none left for the command layer, and the pill's
  // warning came from its own step.
  std::vector<int> steps;
  int pill_warning_after = 0;
  const std::regex step_line(R"(^core initialisation step (\d+): )");
  for (const auto& r : logs.records()) {
    std::smatch m;
    if (std::regex_search(r.message, m, step_line)) steps.push_back(std::stoi(m[1]));
    if (r.message.find("is on no monitor; back to Top") != std::string::npos && !steps.empty())
      pill_warning_after = steps.back();
    EXPECT_EQ(r.message.find("starts when the commands are attached"), std::string::npos) << r.message;
  }
  std::vector<int> expected(24);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(steps, expected);
  EXPECT_EQ(pill_warning_after, 17);

  EXPECT_TRUE(seen.read_aloud);
  EXPECT_FLOAT_EQ(seen.volume, 1.0f);
  EXPECT_FLOAT_EQ(seen.speed, 2.0f);
  EXPECT_TRUE(seen.player);
  EXPECT_TRUE(seen.read_action);
  EXPECT_TRUE(seen.meetings);
  EXPECT_TRUE(seen.meeting_binding);
  EXPECT_TRUE(seen.meeting_exit);
  EXPECT_EQ(seen.pill_mode, bf::settings::ScribePillMode::top);
  EXPECT_FALSE(seen.pill_position);
  EXPECT_EQ(seen.coordinators, coordinators_before + 1);

  // The command layer got the parts the core made, not parts of its own.
  ASSERT_TRUE(core->commands);
  const auto& parts = core->commands->parts();
  EXPECT_EQ(parts.read_aloud, core->read_aloud);
  EXPECT_EQ(parts.meetings, core->meetings);
  EXPECT_EQ(parts.settings, core->store);
  EXPECT_EQ(parts.vocab, core->learned_fixes);
  EXPECT_EQ(parts.secure_input, core->secure_input);

  // The toggle queued during the start is handled now; a second one ends the dictation.
  ASSERT_TRUE(pump_until([&] { return core->recording->is_recording(); }));
  core->deps.seams.coordinator_input("transcribe", "tray");
  ASSERT_TRUE(pump_until([&] { return !core->recording->is_recording(); }));
}

// Releasing the fix-a-word shortcut opens the box over the other application; cancelling it
// with the focus given back makes that application frontmost again.
TEST_F(AssemblyTest, TheFixWordShortcutOpensTheFixBoxAndItsCancelGivesTheFocusBack) {
  start();
  VirtualDesktop::App editor;
  editor.identity = {std::string("org.gnome.TextEditor"), "Text Editor", 4100};
  const auto at = desktop->add_app(editor);
  desktop->set_frontmost(at);
  bf::shortcut::handle_shortcut_event(core->dictation, "fix_word", "ctrl+alt+f", true);
  bf::shortcut::handle_shortcut_event(core->dictation, "fix_word", "ctrl+alt+f", false);
  ASSERT_TRUE(pump_until([&] { return shell->window("fix_box")->visible; }));
  bool shown = false;
  for (const auto& e : shell->emitted())
    if (e.name == "fix-box-show") shown = true;
  EXPECT_TRUE(shown);
  EXPECT_FALSE(call("fix_box", "fix_box_current", nlohmann::json::object()).is_null());

  // The box has the focus now; its cancel hands it back to the editor.
  desktop->set_frontmost(std::nullopt);
  std::thread cancel([&] { call("fix_box", "fix_box_cancel", {{"giveBackFocus", true}}); });
  ASSERT_TRUE(pump_until([&] { return desktop->frontmost_app().has_value(); }));
  cancel.join();
  EXPECT_EQ(desktop->frontmost_app()->pid, 4100);
  ASSERT_TRUE(pump_until([&] { return !shell->window("fix_box")->visible; }));
}

// The dictation start warms the local engine up ("keydown") when auto-fix will need it: the
// installed pack's engine is started while the key is still down (and, being no engine,
// fails, which the warm-up reports with its reason).
TEST_F(AssemblyTest, TheDictationStartPrewarmsTheLocalEngineForAutoFix) {
  const fs::path packs = dir / "data" / "packs";
  fs::create_directories(packs / "translation");
  std::ofstream(packs / "translation-tiny-1.gguf", std::ios::binary) << "GGUF";
  const fs::path engine = dir / "engine.sh";
  std::ofstream(engine) << "#!/bin/sh\nexit 3\n";
  ::chmod(engine.c_str(), 0755);
  bf::translator::PackManifest m{"b1", {{"gpu", engine.string()}}, "", "translation-tiny-1", "translation-tiny-1.gguf", "t"};
  std::ofstream(packs / "translation" / "pack.json") << bf::translator::manifest_json(m).value();
  settings([](auto& s) {
    s.auto_fix_transcripts = true;
    s.shortcut_activation = bf::settings::ShortcutActivation::push_to_talk;
  });
  start();
  ASSERT_TRUE(core->translator->is_installed());
  bf::log::ScopedCapture logs;
  bf::shortcut::handle_shortcut_event(core->dictation, "transcribe", "ctrl+space", true);
  EXPECT_TRUE(pump_until([&] { return logs.contains("translator prewarm failed (keydown): "); }));
  ASSERT_TRUE(pump_until([&] { return core->recording->is_recording(); }));
  std::this_thread::sleep_for(35ms);
  bf::shortcut::handle_shortcut_event(core->dictation, "transcribe", "ctrl+space", false);
  // The silent microphone gave nothing: the dictation ends without an entry.
  ASSERT_TRUE(pump_until([&] { return logs.contains("Recording produced no audio samples; skipping persistence"); }));
  ASSERT_TRUE(pump_until([&] { return !core->recording->is_recording(); }));
  // The next dictation does not start the broken engine again on its key press.
  std::this_thread::sleep_for(100ms);
  bf::shortcut::handle_shortcut_event(core->dictation, "transcribe", "ctrl+space", true);
  EXPECT_TRUE(pump_until([&] { return logs.contains("failed to start recently; not retrying yet"); }));
  std::size_t starts = 0;
  for (const auto& r : logs.records())
    if (r.message.find("Starting local translator") != std::string::npos) ++starts;
  EXPECT_EQ(starts, 1u);
  std::this_thread::sleep_for(35ms);
  bf::shortcut::handle_shortcut_event(core->dictation, "transcribe", "ctrl+space", false);
  (void)pump_until([&] { return !core->recording->is_recording(); });
}

// "Remove everything" puts the settings back to their defaults, noise reduction off among
// them: the recorder's switch follows at once.
TEST_F(AssemblyTest, RemoveEverythingTurnsTheRecordersNoiseReductionOff) {
  settings([](auto& s) { s.noise_reduction = true; });
  start();
  ASSERT_TRUE(bf::audio::noise_reduction_switch()->load());
  call("main", "resources_remove_everything", {{"includeRecordings", false}});
  EXPECT_FALSE(core->store->settings_from_store().noise_reduction);
  EXPECT_FALSE(bf::audio::noise_reduction_switch()->load());
}

// Deleting a downloaded model takes it out of the tray's model list once its files are gone.
TEST_F(AssemblyTest, DeletingAModelTakesItOutOfTheTraysMenu) {
  fs::create_directories(dir / "data" / "packs");
  ASSERT_TRUE(bf::fixtures::make_tiny_parakeet().write(dir / "data" / "packs" / "tiny-parakeet.gguf"));
  start();
  auto ids = tray_model_ids();
  ASSERT_NE(std::find(ids.begin(), ids.end(), "tiny-parakeet"), ids.end());
  call("main", "delete_model", {{"modelId", "tiny-parakeet"}});
  EXPECT_FALSE(fs::exists(dir / "data" / "packs" / "tiny-parakeet.gguf"));
  shell->drain();
  ids = tray_model_ids();
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "tiny-parakeet"), ids.end());
}

// Quitting during a meeting: the meeting is stopped within the exit's deadline and left for
// the next launch to transcribe, marked as a quit with the seconds it saved.
TEST_F(AssemblyTest, QuittingDuringAMeetingLeavesItAwaitingItsTranscriptAsAQuit) {
  settings([](auto& s) {
    s.scribe_enabled = true;
    s.scribe_capture_loopback = false;
    s.app_language = "en";
    s.scribe_language = "en";
  });
  start();
  // A meeting-capable pack on disk (the meeting start asks for one).
  bool placed = false;
  for (const auto& m : core->models->get_available_models())
    if (!placed && m.meeting_capable && !m.filename.empty() &&
        std::find(m.supported_languages.begin(), m.supported_languages.end(), "en") != m.supported_languages.end()) {
      std::ofstream(dir / "data" / "packs" / m.filename) << "pack";
      placed = true;
    }
  ASSERT_TRUE(placed);
  core->models->update_download_status();
  auto started = shell->invoke("main", "scribe_start", nlohmann::json::object());
  ASSERT_TRUE(started && *started) << (started ? started->error() : "no answer");
  fs::path folder;
  for (const auto& e : fs::directory_iterator(dir / "data" / "meeting-audio")) folder = e.path();
  ASSERT_FALSE(folder.empty());

  bf::log::ScopedCapture logs;
  bf::app::on_run_event(*core, {bf::platform::shell::RunEvent::Kind::exit});
  EXPECT_TRUE(logs.contains("scribe: meeting stopped on exit in ")) << "the stop missed the deadline or failed";
  std::ifstream in(folder / "session.json");
  auto state = nlohmann::json::parse(in, nullptr, false);
  ASSERT_FALSE(state.is_discarded());
  EXPECT_EQ(state.value("status", ""), "awaiting-transcript");
  EXPECT_EQ(state.value("stop_reason", ""), "quit");
  EXPECT_TRUE(state.contains("saved_secs") && state["saved_secs"].is_number()) << state.dump();
  EXPECT_TRUE(fs::exists(folder / "mic.wav"));
}

// The run as the runner drives it: ready starts the core, an exit request ends the loop, and
// the exit's work (the model's unload among it) logs no error.
TEST_F(AssemblyTest, AnExitAfterAWindowedStartLogsNoError) {
  bf::app::make_desktop(*core, false);
  bf::log::ScopedCapture logs;
  auto* raw = core.get();
  std::thread quit;
  const int status = shell->run([&](const bf::platform::shell::RunEvent& e) {
    if (e.kind == bf::platform::shell::RunEvent::Kind::ready) {
      ASSERT_TRUE(bf::app::start_windowed(*raw));
      quit = std::thread([&] { shell->request_exit(0); });
      return;
    }
    bf::app::on_run_event(*raw, e);
  });
  quit.join();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(logs.contains("Model unloaded manually"));
  for (const auto& r : logs.records()) EXPECT_GT(r.level, bf::log::Level::error) << r.target << ": " << r.message;
}

}  // namespace
