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
#include "app/core/dictation_ports.hpp"
#include "app/core/post_process_wiring.hpp"
#include "app/core/windowed.hpp"
#include "base/files.hpp"
#include "app/core/delivery_wiring.hpp"
#include "audio/feedback.hpp"
#include "audio/recorder.hpp"
#include "commands/app_handle.hpp"
#include "commands/events.hpp"
#include "base/log.hpp"
#include "fixtures/dictation_ports.hpp"
#include "history/commands.hpp"
#include "history/resources.hpp"
#include "fixtures/fake_runner.hpp"
#include "fixtures/tiny_parakeet/tiny_parakeet.hpp"
#include "llm/translator/translator.hpp"
#include "platform/audio/virtual_host.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/desktop/virtual_desktop.hpp"
#include "platform/shell/notifier.hpp"
#include "platform/shell/virtual_shell.hpp"
#include "platform/system_audio/virtual_host.hpp"
#include "read/flow/read_state.hpp"
#include "read/player/player.hpp"
#include "scribe/meeting/controller.hpp"
#include "text/fixbox.hpp"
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
    assemble();
  }
  // A new shell and core on the same data folder, as the next launch of the app.
  void assemble() {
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
    mic = host->add_input("Virtual Microphone", {1, 16000, std::nullopt, bf::platform::audio::SampleFormat::F32});
    host->set_default_input(host->id_of(*mic));
    speakers = host->add_output("Virtual Speakers", {2, 48000, std::nullopt, bf::platform::audio::SampleFormat::F32});
    host->set_default_output(host->id_of(*speakers));
    core->deps.audio_host = host;
    // The virtual desktop's speakers, as the runner gives them.
    auto sys = std::make_shared<bf::platform::system_audio::VirtualSystemAudioHost>();
    sys->add_output("Virtual Speakers");
    core->deps.system_audio_host = sys;
    core->deps.clock = core->clock;
    core->deps.start_threads = false;
    core->deps.register_families = true;
    runner = std::make_shared<bf::test::FakeRunner>();
    core->deps.runner = runner;
  }
  void TearDown() override {
    // Whatever the assembled core sent the pages is in the event table, with its shape.
    for (const auto& e : shell->emitted())
      if (auto c = bf::commands::check_event(e.name, e.payload); !c) ADD_FAILURE() << c.error().full();
    // A dictation a test left running ends here, not in the next test's thread counts.
    if (core->dictation) (void)core->dictation->stop_threads(std::chrono::seconds(30));
    if (core->transcription) core->transcription->shutdown();
    // A start-up thread of the core may still be writing its last file here.
    std::error_code ec;
    for (int i = 0; i < 100 && (fs::remove_all(dir, ec), fs::exists(dir)); ++i) std::this_thread::sleep_for(50ms);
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
  std::shared_ptr<bf::test::FakeRunner> runner;
  std::shared_ptr<VirtualDesktop> desktop;
  std::shared_ptr<bf::platform::audio::VirtualInputDevice> mic;
  std::shared_ptr<bf::platform::audio::VirtualOutputDevice> speakers;
};

using Wiring = bf::dictation::DictationWiring;
// The dictation's collaborators with one of those that may be absent left out.
template <class T>
std::shared_ptr<const bf::dictation::DictationPorts> without(const bf::dictation::DictationApp& app,
                                                             std::shared_ptr<T> Wiring::*part) {
  auto w = app.ports->wiring();
  w.*part = nullptr;
  return bf::dictation::DictationPorts::create(std::move(w)).value();
}

using DeliveryDeps = bf::dictation::DeliveryDeps;
using ManagerOptions = bf::transcription::ManagerOptions;

// A transcription manager like the app's, less one of the parts it is given.
template <class Part>
bf::transcription::TranscriptionManager transcription_without(const bf::transcription::TranscriptionManager& m,
                                                              Part ManagerOptions::* part) {
  auto o = m.options();
  o.*part = nullptr;
  o.start_idle_watcher = false;
  return bf::transcription::TranscriptionManager::create(std::move(o));
}
// The delivery made as the app makes it, but for one collaborator.
template <class T>
std::shared_ptr<bf::dictation::TextDelivery> delivery_without(const bf::dictation::TextDelivery& t,
                                                              std::shared_ptr<T> DeliveryDeps::*part) {
  auto d = t.deps();
  d.*part = nullptr;
  return std::make_shared<bf::dictation::TextDelivery>(t.keys(), std::move(d));
}

using MeetingHost = bf::scribe::MeetingHost;
// The meetings as the app makes them, but for one collaborator (and without their threads).
template <class T>
std::shared_ptr<bf::scribe::ScribeController> meetings_without(const bf::scribe::ScribeController& c,
                                                               std::shared_ptr<T> MeetingHost::*part) {
  auto h = c.host();
  h.*part = nullptr;
  h.start_threads = false;
  return std::make_shared<bf::scribe::ScribeController>(std::move(h));
}

using ManagerContext = bf::audio::ManagerContext;
// The recorder made as the app makes it, but for one collaborator.
template <class T>
bf::audio::AudioRecordingManager recording_without(const bf::audio::AudioRecordingManager& m,
                                                   std::shared_ptr<T> ManagerContext::*part) {
  auto ctx = m.context();
  ctx.*part = nullptr;
  return bf::audio::AudioRecordingManager::create(std::move(ctx)).value();
}

using ShortcutsDeps = bf::shortcut::ShortcutsDeps;
// Shortcuts made as the app makes them, but for one collaborator.
template <class T>
std::shared_ptr<bf::shortcut::Shortcuts> shortcuts_without(const bf::shortcut::Shortcuts& s,
                                                           std::shared_ptr<T> ShortcutsDeps::*part) {
  auto d = s.deps();
  d.*part = nullptr;
  return std::make_shared<bf::shortcut::Shortcuts>(std::move(d));
}

// The app's handle, but for one of the desktop parts a headless core lacks.
class HandleWithout final : public bf::commands::AppHandle {
 public:
  enum class Part { file_chooser, tray, overlay_placement, media_listen };
  HandleWithout(std::shared_ptr<bf::commands::AppHandle> real, Part gone) : real_(std::move(real)), gone_(gone) {
    events = real_->events;
    resource_dir = real_->resource_dir;
    power_supply_dir = real_->power_supply_dir;
  }
  bf::Result<fs::path> app_data_dir() const override { return real_->app_data_dir(); }
  bf::Result<fs::path> shell_log_dir() const override { return real_->shell_log_dir(); }
  std::optional<fs::path> portable_data_dir() const override { return real_->portable_data_dir(); }
  bf::Result<void> open(const std::string& target) const override { return real_->open(target); }
  bool update_checks_locked() const override { return real_->update_checks_locked(); }
  void show_main_window() const override { real_->show_main_window(); }
  bool cancel_current_operation() const override { return real_->cancel_current_operation(); }
  std::vector<std::string> take_recovery_notices() const override { return real_->take_recovery_notices(); }
  bf::Result<void> apply_window_theme(bf::settings::Theme theme) const override {
    return real_->apply_window_theme(theme);
  }
  bf::Result<void> apply_autostart(bool enabled) const override { return real_->apply_autostart(enabled); }
  bf::commands::FileChooser* file_chooser() const override {
    return gone_ == Part::file_chooser ? nullptr : real_->file_chooser();
  }
  bf::commands::TrayControl* tray() const override { return gone_ == Part::tray ? nullptr : real_->tray(); }
  bf::commands::OverlayPlacement* overlay_placement() const override {
    return gone_ == Part::overlay_placement ? nullptr : real_->overlay_placement();
  }
  bf::commands::MediaListen* media_listen() const override {
    return gone_ == Part::media_listen ? nullptr : real_->media_listen();
  }

 private:
  std::shared_ptr<bf::commands::AppHandle> real_;
  Part gone_;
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
      {"dictation.ports", [](auto& c) { c.dictation->ports = nullptr; }},
      {"dictation.ports.overlay", [](auto& c) { c.dictation->ports = without(*c.dictation, &Wiring::overlay); }},
      {"dictation.ports.media", [](auto& c) { c.dictation->ports = without(*c.dictation, &Wiring::media); }},
      {"dictation.ports.translator", [](auto& c) { c.dictation->ports = without(*c.dictation, &Wiring::translator); }},
      {"transcription.hooks", [](auto& c) { c.transcription = transcription_without(*c.transcription, &ManagerOptions::hooks); }},
      {"transcription.windows",
       [](auto& c) { c.transcription = transcription_without(*c.transcription, &ManagerOptions::windows); }},
      {"the runner", [](auto& c) { c.deps.runner = nullptr; }},
      {"the fix box", [](auto& c) { c.fix_box = nullptr; }},
      {"fix_box.ports.desktop",
       [](auto& c) {
         auto p = c.fix_box->ports();
         p.desktop = nullptr;
         c.fix_box = bf::text::fixbox::FixBox::create(p, nullptr, nullptr, nullptr).value();
       }},
      {"meetings.process", [](auto& c) { c.meetings = meetings_without(*c.meetings, &MeetingHost::process); }},
      {"meetings.pipeline", [](auto& c) { c.meetings = meetings_without(*c.meetings, &MeetingHost::pipeline); }},
      {"meetings.desktop", [](auto& c) { c.meetings = meetings_without(*c.meetings, &MeetingHost::desktop); }},
      {"meetings.packs", [](auto& c) { c.meetings = meetings_without(*c.meetings, &MeetingHost::packs); }},
      {"meetings.transcriber", [](auto& c) { c.meetings = meetings_without(*c.meetings, &MeetingHost::transcriber); }},
      {"meetings.microphone", [](auto& c) { c.meetings = meetings_without(*c.meetings, &MeetingHost::microphone); }},
      {"meetings.models", [](auto& c) { c.meetings = meetings_without(*c.meetings, &MeetingHost::models); }},
      {"meetings.capture", [](auto& c) { c.meetings = meetings_without(*c.meetings, &MeetingHost::capture); }},
      {"recording.auto_stop", [](auto& c) { c.recording = recording_without(*c.recording, &ManagerContext::auto_stop); }},
      {"recording.feedback", [](auto& c) { c.recording = recording_without(*c.recording, &ManagerContext::feedback); }},
      {"read_aloud.ports.selection", [](auto& c) { c.read_aloud->ports.selection = nullptr; }},
      {"read_aloud.ports.player", [](auto& c) { c.read_aloud->ports.player = nullptr; }},
      {"delivery.keys",
       [](auto& c) { c.delivery = std::make_shared<bf::dictation::TextDelivery>(nullptr, c.delivery->deps()); }},
      {"delivery.history", [](auto& c) { c.delivery = delivery_without(*c.delivery, &DeliveryDeps::history); }},
      {"delivery.paste_missed", [](auto& c) { c.delivery = delivery_without(*c.delivery, &DeliveryDeps::paste_missed); }},
      {"delivery.main_loop", [](auto& c) { c.delivery = delivery_without(*c.delivery, &DeliveryDeps::main_loop); }},
      {"media.settings",
       [](auto& c) {
         auto d = c.media->deps();
         d.settings = nullptr;
         c.media = std::make_shared<bf::dictation::MediaControl>(std::move(d));
       }},
      {"secure_input.ports", [](auto& c) { c.secure_input->set_ports(nullptr); }},
      {"shortcuts.secure_input", [](auto& c) { c.shortcuts = shortcuts_without(*c.shortcuts, &ShortcutsDeps::secure_input); }},
      {"shortcuts.packs", [](auto& c) { c.shortcuts = shortcuts_without(*c.shortcuts, &ShortcutsDeps::packs); }},
      {"the binding registrar", [](auto& c) { c.binding_registrar = nullptr; }},
      {"tray.secure_input",
       [](auto& c) {
         auto s = c.tray->services();
         s.secure_input = nullptr;
         c.tray = std::make_shared<bf::ui::TraySync>(c.shell, c.store, c.deps.resource_dir, std::move(s));
       }},
      {"tray.models",
       [](auto& c) {
         auto s = c.tray->services();
         s.models = nullptr;
         c.tray = std::make_shared<bf::ui::TraySync>(c.shell, c.store, c.deps.resource_dir, std::move(s));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = *core->dictation;
    auto runner = core->deps.runner;
    auto transcription = core->transcription;
    auto fix_box = core->fix_box;
    auto delivery = core->delivery;
    auto shortcuts = core->shortcuts;
    auto media = core->media;
    auto tray = core->tray;
    auto registrar = core->binding_registrar;
    auto secure_ports = core->secure_input->ports();
    auto read_ports = core->read_aloud->ports;
    auto meetings = core->meetings;
    auto recording = core->recording.value();  // the assembled core records
    c.unset(*core);
    EXPECT_EQ(bf::app::unset_required_wiring(*core), std::vector<std::string>{c.name});
    core->shortcuts = shortcuts;
    core->media = media;
    core->tray = tray;
    core->binding_registrar = registrar;
    core->secure_input->set_ports(secure_ports);
    core->dictation->ports = saved.ports;
    core->deps.runner = runner;
    // A manager made by a case is stopped before the app's own comes back.
    const auto& made = core->transcription->options();
    if (made.hooks != transcription->options().hooks || made.windows != transcription->options().windows)
      core->transcription->shutdown();
    core->transcription = transcription;
    core->fix_box = fix_box;
    core->delivery = delivery;
    core->read_aloud->ports = read_ports;
    core->meetings = meetings;
    core->recording = recording;
  }
  // The text passes are given every part of the core; a core without one is named.
  {
    auto translator = core->translator;
    core->translator = nullptr;
    EXPECT_EQ(bf::app::unset_required_wiring(*core), std::vector<std::string>{"post_process.translator"});
    core->translator = translator;
    auto pending = core->pending_fixes;
    core->pending_fixes = nullptr;
    EXPECT_EQ(bf::app::unset_required_wiring(*core), std::vector<std::string>{"post_process.pending"});
    core->pending_fixes = pending;
  }
  using Context = bf::dictation::PostProcessContext;
  const std::vector<std::pair<std::string, std::function<void(Context&)>>> context_cases = {
      {"post_process.settings", [](Context& c) { c.settings = nullptr; }},
      {"post_process.speech_models", [](Context& c) { c.speech_models = nullptr; }},
      {"post_process.events", [](Context& c) { c.events = nullptr; }},
      {"post_process.learned_fixes", [](Context& c) { c.learned_fixes = nullptr; }},
      {"post_process.pending", [](Context& c) { c.pending = nullptr; }},
      {"post_process.translator", [](Context& c) { c.translator = nullptr; }},
      {"post_process.on_device", [](Context& c) { c.on_device = nullptr; }},
      {"post_process.clock", [](Context& c) { c.clock = nullptr; }},
  };
  const auto context = bf::app::post_process_context(*core);
  EXPECT_EQ(bf::app::unset_post_process_parts(context), std::vector<std::string>{});
  for (const auto& [name, unset] : context_cases) {
    SCOPED_TRACE(name);
    auto c = context;
    unset(c);
    EXPECT_EQ(bf::app::unset_post_process_parts(c), std::vector<std::string>{name});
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
      // The windowed app's handle has every desktop part.
      {"commands.app.file_chooser",
       [](Parts& p) { p.app = std::make_shared<HandleWithout>(p.app, HandleWithout::Part::file_chooser); }},
      {"commands.app.tray", [](Parts& p) { p.app = std::make_shared<HandleWithout>(p.app, HandleWithout::Part::tray); }},
      {"commands.app.overlay_placement",
       [](Parts& p) { p.app = std::make_shared<HandleWithout>(p.app, HandleWithout::Part::overlay_placement); }},
      {"commands.app.media_listen",
       [](Parts& p) { p.app = std::make_shared<HandleWithout>(p.app, HandleWithout::Part::media_listen); }},
      {"history.retry", [](Parts& p) {
         auto ctx = std::make_shared<bf::history::CommandContext>(*p.history);
         ctx->retry = nullptr;
         p.history = ctx;
       }},
      {"history.resources.words", [](Parts& p) {
         auto ctx = std::make_shared<bf::history::CommandContext>(*p.history);
         auto res = std::make_shared<bf::history::ResourceContext>(*ctx->resources);
         res->words = nullptr;
         ctx->resources = res;
         p.history = ctx;
       }},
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

// The dictation is made only with every collaborator it cannot do without: the app's wiring
// gives it each one, and a core that lacks one of their parts ends the start naming it.
TEST_F(AssemblyTest, TheDictationIsNotWiredWithoutARequiredPartAndTheStartSaysWhich) {
  start();
  const auto w = bf::app::dictation_wiring(*core);
  const std::pair<bool, std::string_view> given[] = {
      {w.main_thread != nullptr, "main thread"}, {w.overlay != nullptr, "overlay"},
      {w.tray != nullptr, "tray"},               {w.delivery != nullptr, "delivery"},
      {w.media != nullptr, "media"},             {w.recording_keys != nullptr, "recording keys"},
      {w.post_processor != nullptr, "post-processor"}, {w.translator != nullptr, "translator"},
      {w.fix_box != nullptr, "fix box"},         {w.read_aloud != nullptr, "read aloud"},
      {w.meetings != nullptr, "meetings"},
  };
  for (const auto& [set, name] : given) EXPECT_TRUE(set) << name;

  struct Case {
    std::string message;
    std::function<void(bf::app::CoreState&)> take;
  };
  const std::vector<Case> cases = {
      {"Failed to wire the dictation: the dictation has no tray indicator", [](auto& c) { c.tray = nullptr; }},
      {"Failed to wire the dictation: the dictation has no main-thread runner", [](auto& c) { c.shell = nullptr; }},
      {"Failed to wire the dictation: the dictation has no read aloud", [](auto& c) { c.read_aloud = nullptr; }},
      {"Failed to wire the dictation: the dictation has no meeting binding", [](auto& c) { c.meetings = nullptr; }},
      {"Failed to wire the dictation: the dictation has no text delivery", [](auto& c) { c.delivery = nullptr; }},
      {"Failed to wire the dictation: the dictation has no recording keys", [](auto& c) { c.shortcuts = nullptr; }},
      {"Failed to wire the dictation: the dictation has no fix box", [](auto& c) { c.fix_box = nullptr; }},
  };
  const auto wired = core->dictation->ports;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto tray = core->tray;
    auto sh = core->shell;
    auto read = core->read_aloud;
    auto meetings = core->meetings;
    auto delivery = core->delivery;
    auto shortcuts = core->shortcuts;
    auto fix_box = core->fix_box;
    c.take(*core);
    auto r = bf::app::wire_dictation(*core);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), c.message);
    EXPECT_EQ(core->dictation->ports, wired);  // the dictation keeps what it had
    core->tray = tray;
    core->shell = sh;
    core->read_aloud = read;
    core->meetings = meetings;
    core->delivery = delivery;
    core->shortcuts = shortcuts;
    core->fix_box = fix_box;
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
    bool meetings = false, meeting_binding = false, shortcuts = false;
    bf::settings::ScribePillMode pill_mode = bf::settings::ScribePillMode::where_i_leave_it;
    bool pill_position = true;
    int coordinators = 0;
  } seen;
  const int coordinators_before = threads_named("bf-coordinator");
  // The signal step is the first after the four; what it sees is what the steps before made.
  runner->on_register_signals = [&]() -> bf::Result<void> {
    auto& c = *core;
    seen.read_aloud = c.read_aloud && c.read_aloud->engine;
    if (seen.read_aloud) {
      seen.volume = c.read_aloud->engine->volume();
      seen.speed = c.read_aloud->engine->speed();
    }
    seen.player = c.read_player != nullptr;
    // The shortcuts' way to them exists from here on (the dictation is wired with it later).
    const auto w = bf::app::dictation_wiring(c);
    seen.read_action = w.read_aloud != nullptr;
    seen.meetings = c.meetings != nullptr;
    seen.meeting_binding = w.meetings != nullptr;
    seen.shortcuts = c.shortcuts != nullptr && c.binding_registrar != nullptr;
    const auto s = c.store->settings_from_store();
    seen.pill_mode = s.scribe_pill_mode;
    seen.pill_position = s.scribe_pill_position.has_value();
    seen.coordinators = threads_named("bf-coordinator");
    // A toggle (a signal, a second launch) while the core still starts.
    bf::app::coordinator_input(c)("transcribe", "tray");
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
  EXPECT_TRUE(seen.shortcuts);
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
  EXPECT_EQ(parts.fix_box, core->fix_box);
  EXPECT_EQ(parts.shortcuts, core->shortcuts);
  EXPECT_EQ(parts.binding_registrar, core->binding_registrar);

  // The toggle queued during the start is handled now; a second one ends the dictation.
  ASSERT_TRUE(pump_until([&] { return core->recording->is_recording(); }));
  bf::app::coordinator_input(*core)("transcribe", "tray");
  ASSERT_TRUE(pump_until([&] { return !core->recording->is_recording(); }));
}

// The start makes every part the dictation reaches before it wires the dictation: one that
// starts as soon as the core is up, before the command layer exists, is delivered into the
// focused field through the core's own delivery, and the command layer then gets those parts.
TEST_F(AssemblyTest, TheFirstDictationAfterTheCoreStartsIsDeliveredBeforeTheCommandsAttach) {
  fs::create_directories(dir / "data" / "packs");
  const auto tiny = bf::fixtures::make_tiny_parakeet();
  ASSERT_TRUE(tiny.write(dir / "data" / "packs" / "tiny-parakeet.gguf"));
  settings([](auto& s) {
    s.selected_model = "tiny-parakeet";
    s.shortcut_activation = bf::settings::ShortcutActivation::toggle;
    s.auto_fix_transcripts = false;
    s.vad_enabled = false;  // the synthetic clip is no speech to a voice detector
  });
  ASSERT_TRUE(bf::app::setup_app(*core));
  ASSERT_FALSE(core->commands);
  desktop = std::dynamic_pointer_cast<VirtualDesktop>(core->desktop);
  ASSERT_TRUE(desktop);
  VirtualDesktop::App editor;
  editor.identity = {std::string("org.gnome.TextEditor"), "Text Editor", 4100};
  const auto at = desktop->add_app(editor);
  desktop->set_frontmost(at);
  ASSERT_TRUE(bf::platform::desktop::initialize_enigo(*core->keys, core->desktop.get()));
  ASSERT_TRUE(core->transcription->load_model("tiny-parakeet"));

  auto press = [&] {
    std::this_thread::sleep_for(35ms);  // presses closer than 30 ms are one bounce
    bf::shortcut::handle_shortcut_event(core->dictation, "transcribe", "ctrl+space", true);
  };
  press();
  ASSERT_TRUE(pump_until([&] { return core->recording->is_recording(); }));
  std::vector<float> clip;
  for (auto v : tiny.pcm16) clip.push_back(static_cast<float>(v / 32767.0));
  mic->feed(clip);
  mic->wait_drained();
  press();
  ASSERT_TRUE(pump_until([&] { return !desktop->app(at).field.empty(); }));
  auto entry = core->history->get_latest_entry();
  ASSERT_TRUE(entry && *entry);
  const std::string field = desktop->app(at).field;
  EXPECT_EQ(field.substr(0, field.find_last_not_of(' ') + 1), (*entry)->transcription_text);
  EXPECT_EQ(core->delivery->last_transcript(), field);

  bf::app::attach_commands(*core);
  ASSERT_TRUE(core->commands);
  EXPECT_EQ(core->commands->parts().shortcuts, core->shortcuts);
  EXPECT_EQ(core->commands->parts().fix_box, core->fix_box);
  EXPECT_EQ(bf::app::unset_required_wiring(*core), std::vector<std::string>{});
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

// Settings' Play plays the chosen theme's start sound on the speakers, at the sounds' volume,
// and answers once it has played.
TEST_F(AssemblyTest, ThePlayButtonPlaysTheThemesStartSoundOnTheSpeakers) {
  settings([](auto& s) {
    s.sound_theme = bf::settings::SoundTheme::pluck;
    s.audio_feedback_volume = 0.5f;
  });
  start();
  std::atomic<bool> answered{false};
  std::thread play([&] {
    call("main", "play_test_sound", {{"soundType", "start"}});
    answered = true;
  });
  for (int i = 0; i < 20000 && !answered; ++i) {
    speakers->pump(480);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  play.join();
  ASSERT_TRUE(answered);
  auto sound = bf::audio::decode_feedback_sound(BF_SOURCE_DIR "/resources/pluck_start.wav");
  ASSERT_TRUE(sound) << sound.error().full();
  const auto heard = speakers->recorded();
  const auto loudest = [](const std::vector<float>& v) {
    float m = 0;
    for (float x : v) m = std::max(m, std::abs(x));
    return m;
  };
  ASSERT_GT(loudest((*sound)->samples), 0.05f);
  EXPECT_NEAR(loudest(heard), 0.5f * loudest((*sound)->samples), 0.02f);
}

// The Debug mode switch starts and stops the pages' log view at once, as the log level does,
// and the next launch starts with it as left.
TEST_F(AssemblyTest, TheDebugModeSwitchTurnsThePagesLogViewOnAndOffAtOnce) {
  settings([](auto& s) { s.debug_mode = false; });
  start();
  bf::app::forward_log_to_pages(shell);
  struct Restore {
    ~Restore() {
      bf::log::set_page_sink(nullptr);
      bf::log::DEBUG_MODE_ON = false;
    }
  } restore;
  const auto on_pages = [&](const std::string& words) {
    int n = 0;
    for (const auto& e : shell->emitted())
      if (e.name == "log" && e.payload.value("message", "").find(words) != std::string::npos) ++n;
    return n;
  };
  bf::log::warn("brook_fen_lib::commands", "before the switch");
  EXPECT_EQ(on_pages("before the switch"), 0);
  call("main", "change_debug_mode_setting", {{"enabled", true}});
  bf::log::warn("brook_fen_lib::commands", "with debug mode on");
  EXPECT_EQ(on_pages("with debug mode on"), 1);
  EXPECT_TRUE(core->store->settings_from_store().debug_mode);
  call("main", "change_debug_mode_setting", {{"enabled", false}});
  bf::log::warn("brook_fen_lib::commands", "with debug mode off");
  EXPECT_EQ(on_pages("with debug mode off"), 0);
  EXPECT_FALSE(core->store->settings_from_store().debug_mode);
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

// The meetings reach the app's own parts: the model manager's packs, the dictation recorder,
// the core's data folder and the pipeline started on the controller's thread.
TEST_F(AssemblyTest, AMeetingUsesTheAppsPacksRecorderDataFolderAndPipeline) {
  settings([](auto& s) {
    s.scribe_enabled = true;
    s.scribe_capture_loopback = false;
    s.app_language = "en";
    s.scribe_language = "en";
  });
  start();
  auto scribe_start = [&] {
    auto r = shell->invoke("main", "scribe_start", nlohmann::json::object());
    if (!r) return std::string("no answer");
    return *r ? std::string() : r->error();
  };
  // No meeting pack on disk yet: the model manager offers none that is installed.
  const auto first = scribe_start();
  EXPECT_TRUE(first == "meetings_no_pack" || first == "meetings_pack_missing") << first;
  bool placed = false;
  for (const auto& m : core->models->get_available_models())
    if (!placed && m.meeting_capable && !m.filename.empty() &&
        std::find(m.supported_languages.begin(), m.supported_languages.end(), "en") != m.supported_languages.end()) {
      std::ofstream(dir / "data" / "packs" / m.filename) << "pack";
      placed = true;
    }
  ASSERT_TRUE(placed);
  core->models->update_download_status();

  // A dictation records: no meeting starts beside it.
  bf::app::coordinator_input(*core)("transcribe", "tray");
  ASSERT_TRUE(pump_until([&] { return core->recording->is_recording(); }));
  EXPECT_EQ(scribe_start(), "meetings_dictation_active");
  bf::app::coordinator_input(*core)("transcribe", "tray");
  ASSERT_TRUE(pump_until([&] { return !core->recording->is_recording(); }));

  ASSERT_EQ(scribe_start(), "");
  std::vector<fs::path> folders;
  for (const auto& e : fs::directory_iterator(dir / "data" / "meeting-audio")) folders.push_back(e.path());
  ASSERT_EQ(folders.size(), 1u);
  auto stopped = shell->invoke("main", "scribe_stop", nlohmann::json::object());
  ASSERT_TRUE(stopped && *stopped) << (stopped ? stopped->error() : "no answer");
  // The pipeline runs on a thread of the controller's and ends the transcription either way
  // (the pack on disk is no engine).
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!bf::scribe::is_finished(core->meetings->clone_status()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(bf::scribe::is_finished(core->meetings->clone_status()));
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

// An exit while a dictation is being post-processed (the next one already asked for): the
// exit stops the dictation's threads and waits for them, so none is left running, and the
// cut-short dictation pastes nothing but is kept in History with its raw transcript.
TEST_F(AssemblyTest, AnExitDuringPostProcessingEndsTheDictationsThreads) {
  fs::create_directories(dir / "data" / "packs");
  const auto tiny = bf::fixtures::make_tiny_parakeet();
  ASSERT_TRUE(tiny.write(dir / "data" / "packs" / "tiny-parakeet.gguf"));
  settings([](auto& s) {
    s.selected_model = "tiny-parakeet";
    s.shortcut_activation = bf::settings::ShortcutActivation::toggle;
    s.auto_fix_transcripts = false;
    s.vad_enabled = false;  // the synthetic clip is no speech to a voice detector
  });
  start();
  ASSERT_TRUE(core->transcription->load_model("tiny-parakeet"));
  // The app's own post-processing, held as a request in flight is: until its thread is
  // asked to stop.
  std::atomic<bool> entered{false}, stopped{false};
  std::atomic<pid_t> pass_thread{0};
  auto inner = core->dictation->ports->post_processor();
  ASSERT_TRUE(inner);
  bf::dictation::testing::replace_post_processor(*core->dictation, [inner, &entered, &stopped, &pass_thread](const bf::dictation::PostProcessRequest& r) {
    pass_thread = ::gettid();
    entered = true;
    const auto stop = bf::current_stop_token();
    for (int i = 0; i < 60000 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(1ms);
    stopped = stop.stop_requested();
    return inner->post_process(r);
  });
  auto press = [&] {
    std::this_thread::sleep_for(35ms);  // presses closer than 30 ms are one bounce
    bf::shortcut::handle_shortcut_event(core->dictation, "transcribe", "ctrl+space", true);
  };
  press();
  ASSERT_TRUE(pump_until([&] { return core->recording->is_recording(); }));
  std::vector<float> clip;
  for (auto v : tiny.pcm16) clip.push_back(static_cast<float>(v / 32767.0));
  mic->feed(clip);
  mic->wait_drained();
  press();
  ASSERT_TRUE(pump_until([&] { return entered.load(); }));
  press();  // the next dictation, asked for while this one is processed
  EXPECT_GE(threads_named("bf-dictation"), 1);
  EXPECT_EQ(threads_named("bf-post-process"), 1);

  bf::log::ScopedCapture logs;
  bf::app::on_run_event(*core, {bf::platform::shell::RunEvent::Kind::exit});
  EXPECT_TRUE(stopped);
  // Joined by the time the exit returns.
  EXPECT_EQ(core->dictation->threads->running(), 0u);
  EXPECT_FALSE(fs::exists("/proc/self/task/" + std::to_string(pass_thread.load())));
  EXPECT_FALSE(logs.contains("did not stop within"));
  // Threads they started unnamed (the engine's compute team) carry their names and leave
  // right after them.
  for (const char* name : {"bf-dictation", "bf-post-process", "bf-vad-preload", "bf-mic-ready", "bf-autofix"})
    EXPECT_TRUE(pump_until([&] { return threads_named(name) == 0; })) << name;
  // The dictation asked for meanwhile does not start while the app closes, and nothing of
  // this is an error.
  EXPECT_TRUE(pump_until([&] { return logs.contains("the application is closing; no dictation starts"); }));
  EXPECT_FALSE(core->recording->is_recording());
  for (const auto& r : logs.records()) EXPECT_GT(r.level, bf::log::Level::error) << r.target << ": " << r.message;
  shell->drain();
  for (const auto& e : desktop->journal())
    EXPECT_NE(e.kind, VirtualDesktop::Entry::Kind::pasted) << e.detail;
  EXPECT_EQ(core->history->count_entries().value_or(0), 1u);
}

// The main window as the runner wires it: its window events reach the core's handler.
class MainWindowTest : public AssemblyTest {
 public:
  using WindowEvent = bf::platform::shell::WindowEvent;
  void start_wired() {
    shell->set_window_event_handler([c = core.get()](const WindowEvent& e) { bf::app::on_main_window_event(*c, e); });
    start();
  }
  void resized(double w, double h, bool maximized = false) {
    WindowEvent e{WindowEvent::Kind::resized, "main"};
    e.size = {w, h};
    e.maximized = maximized;
    shell->deliver_window_event(e);
  }
  void maximized(bool on) {
    WindowEvent e{WindowEvent::Kind::maximized_changed, "main"};
    e.maximized = on;
    shell->deliver_window_event(e);
  }
  void quit() { bf::app::on_run_event(*core, {bf::platform::shell::RunEvent::Kind::exit}); }
  void next_launch() {
    if (core->transcription) core->transcription->shutdown();
    assemble();
  }
  fs::path state_file() const { return dir / "data" / "window-state.json"; }
  static bf::platform::shell::Monitor monitor(std::uint32_t w, std::uint32_t h, double scale = 1.0) {
    bf::platform::shell::Monitor m;
    m.width = w;
    m.height = h;
    m.work_width = w;
    m.work_height = h - std::uint32_t(40 * scale);
    m.scale_factor = scale;
    return m;
  }
};

TEST_F(MainWindowTest, ItComesBackAtTheLastNormalSizeAndMaximisedBeforeItsFirstShow) {
  shell->set_monitors(std::vector{monitor(1920, 1080)});
  start_wired();
  resized(1200, 800);
  resized(1100, 760);
  // A maximised window's size is the monitor's: it is not the size to come back at.
  maximized(true);
  resized(1920, 1040, true);
  // A page's own window is not the main one.
  WindowEvent other{WindowEvent::Kind::resized, "fix_box"};
  other.size = {300, 200};
  shell->deliver_window_event(other);
  quit();
  auto saved = bf::read_json_file(state_file());
  ASSERT_TRUE(saved) << saved.error().full();
  EXPECT_EQ((*saved)["width"], 1100);
  EXPECT_EQ((*saved)["height"], 760);
  EXPECT_EQ((*saved)["maximized"], true);

  next_launch();
  shell->set_monitors(std::vector{monitor(1920, 1080)});
  start_wired();
  bf::app::show_main_window(*core);
  auto w = shell->window("main");
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->first_shown_size);
  EXPECT_EQ(*w->first_shown_size, (bf::platform::shell::LogicalSize{1100, 760}));
  EXPECT_TRUE(w->first_shown_maximized);

  // Given back its normal size, it stays that way at the next launch.
  maximized(false);
  resized(1100, 760);
  quit();
  next_launch();
  start_wired();
  bf::app::show_main_window(*core);
  w = shell->window("main");
  ASSERT_TRUE(w);
  EXPECT_EQ(*w->first_shown_size, (bf::platform::shell::LogicalSize{1100, 760}));
  EXPECT_FALSE(w->first_shown_maximized);
}

TEST_F(MainWindowTest, TheSavedSizeIsFittedToTheMinimumAndTheLargestMonitor) {
  using Size = bf::platform::shell::LogicalSize;
  struct Case {
    std::string file;
    std::vector<bf::platform::shell::Monitor> monitors;
    Size expected;
  };
  const std::vector<Case> cases = {
      {R"({"width": 5000, "height": 3000})", {monitor(1280, 1024), monitor(1920, 1080)}, {1920, 1040}},
      {R"({"width": 5000, "height": 3000})", {monitor(3840, 2160, 2.0)}, {1920, 1040}},
      // The largest monitor, not the widest of one and the tallest of another.
      {R"({"width": 5000, "height": 3000})", {monitor(1280, 1400), monitor(1920, 1080)}, {1920, 1040}},
      {R"({"width": 300, "height": 200})", {monitor(1920, 1080)}, {760, 540}},
      // A monitor smaller than the minimum still gets the minimum.
      {R"({"width": 900, "height": 700})", {monitor(640, 480)}, {760, 540}},
      {R"({"width": 1000, "height": 700})", {}, {1000, 700}},
      // What cannot be read is the default size.
      {R"({"width": "wide", "height": 700})", {monitor(1920, 1080)}, {980, 680}},
      {R"({"width": -5, "height": 700})", {monitor(1920, 1080)}, {980, 680}},
      {"{not json", {monitor(1920, 1080)}, {980, 680}},
      {"[1, 2]", {monitor(1920, 1080)}, {980, 680}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    next_launch();
    std::ofstream(state_file()) << c.file;
    shell->set_monitors(c.monitors);
    start_wired();
    auto w = shell->window("main");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->size, c.expected);
    EXPECT_FALSE(w->maximized);
    quit();
  }
}

// What the desktop was asked to show.
class RecordingNotifier final : public bf::platform::shell::Notifier {
 public:
  bf::Result<void> notify(std::string_view summary, std::string_view body) override {
    std::lock_guard g(mu);
    shown.emplace_back(std::string(summary), std::string(body));
    if (refuse) return bf::fail("no notification service", "no_service");
    return {};
  }
  std::size_t count() {
    std::lock_guard g(mu);
    return shown.size();
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> shown;
  bool refuse = false;
};

TEST_F(MainWindowTest, TheFirstCloseIntoTheTraySaysOnceThatTheAppIsStillRunning) {
  auto notifier = std::make_shared<RecordingNotifier>();
  core->deps.notifier = notifier;
  start_wired();
  ASSERT_TRUE(shell->tray_shown());
  const WindowEvent close{WindowEvent::Kind::close_requested, "main"};
  // Closing another window moves nothing into the tray.
  shell->deliver_window_event({WindowEvent::Kind::close_requested, "fix_box"});
  EXPECT_EQ(notifier->count(), 0u);
  bf::app::show_main_window(*core);
  shell->deliver_window_event(close);
  bf::app::show_main_window(*core);
  shell->deliver_window_event(close);
  ASSERT_EQ(notifier->count(), 1u);
  EXPECT_EQ(notifier->shown[0].first, "Brook Fen");
  EXPECT_EQ(notifier->shown[0].second, "Brook Fen is still running: open it again from its icon in the tray.");
  quit();

  // Never again, in later runs either.
  next_launch();
  core->deps.notifier = notifier;
  start_wired();
  bf::app::show_main_window(*core);
  shell->deliver_window_event(close);
  EXPECT_EQ(notifier->count(), 1u);
  EXPECT_FALSE(shell->window("main")->visible);
}

TEST_F(MainWindowTest, NoNoticeWithoutAShownTrayAndAFailedOneIsTriedAgain) {
  auto notifier = std::make_shared<RecordingNotifier>();
  core->deps.notifier = notifier;
  const WindowEvent close{WindowEvent::Kind::close_requested, "main"};
  settings([](auto& s) { s.show_tray_icon = false; });
  start_wired();
  bf::app::show_main_window(*core);
  shell->deliver_window_event(close);
  EXPECT_EQ(notifier->count(), 0u);
  quit();

  // A tray nobody hosts is no tray to point at.
  next_launch();
  settings([](auto& s) { s.show_tray_icon = true; });
  core->deps.notifier = notifier;
  shell->set_tray_host(false);
  start_wired();
  bf::app::show_main_window(*core);
  shell->deliver_window_event(close);
  EXPECT_EQ(notifier->count(), 0u);
  quit();

  // The service refused it: the next close says it again.
  next_launch();
  core->deps.notifier = notifier;
  notifier->refuse = true;
  start_wired();
  bf::app::show_main_window(*core);
  shell->deliver_window_event(close);
  EXPECT_EQ(notifier->count(), 1u);
  notifier->refuse = false;
  bf::app::show_main_window(*core);
  shell->deliver_window_event(close);
  bf::app::show_main_window(*core);
  shell->deliver_window_event(close);
  EXPECT_EQ(notifier->count(), 2u);
}

}  // namespace
