// The windowed start on the virtual shell: the setup hook and core initialisation in order,
// their fatal and optional steps, the first show, closing and reopening, and the exit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <regex>

#include "fixtures/second_launch.hpp"
#include "app/commands_wiring.hpp"
#include "app/core/windowed.hpp"
#include "app/core/delivery_wiring.hpp"
#include "app/second_instance.hpp"
#include "audio/visualizer.hpp"
#include "base/log.hpp"
#include "fixtures/fake_runner.hpp"
#include "platform/audio/virtual_host.hpp"
#include "platform/desktop/virtual_desktop.hpp"
#include "platform/shell/virtual_shell.hpp"
#include "read/flow/read_state.hpp"
#include "read/player/player.hpp"

namespace {

namespace fs = std::filesystem;
using bf::platform::shell::ActivationPolicy;
using bf::platform::shell::VirtualShell;
using bf::platform::shell::WindowEvent;

class WindowedTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("bf-windowed-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
    // The keep folder lives in the desktop's data folder: never the real one in a test.
    ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
    make_core();
  }
  // A core as the run assembles it, over the data folder as it is.
  void make_core() {
    shell = std::make_shared<VirtualShell>();
    core = std::make_unique<bf::app::CoreState>();
    core->shell = shell;
    core->events->set_shell(shell);
    core->clock = bf::Clock::system();
    core->store = std::make_shared<bf::settings::SettingsStore>(dir / "data");
    core->deps.data_dir = dir / "data";
    core->deps.resource_dir = BF_SOURCE_DIR;
    core->deps.audio_host = std::make_shared<bf::platform::audio::VirtualAudioHost>();
    core->deps.clock = core->clock;
    core->deps.start_threads = false;
    core->deps.login_item = std::make_shared<bf::platform::shell::XdgAutostart>(dir / "autostart", "com.brookfen.app",
                                                                             "Brook Fen", "/bin/true");
    runner = std::make_shared<bf::test::FakeRunner>();
    core->deps.runner = runner;
  }
  void TearDown() override { fs::remove_all(dir); }

  void settings(const std::function<void(bf::settings::AppSettings&)>& f) { ASSERT_TRUE(core->store->update_settings(f)); }
  void onboarded() {
    settings([](auto& s) { s.onboarding_completed = true; });
  }
  bool main_visible() const { return shell->window("main")->visible; }

  fs::path dir;
  std::shared_ptr<VirtualShell> shell;
  std::unique_ptr<bf::app::CoreState> core;
  std::shared_ptr<bf::test::FakeRunner> runner;
};

TEST_F(WindowedTest, StartRestoresLearnedFixesAndWordsFromTheKeepFolder) {
  const fs::path keep = dir / "xdg" / "Brook Fen" / "Keep";
  fs::create_directories(keep);
  std::ofstream(keep / "learned_fixes.json")
      << R"({"version": 1, "fixes": [{"heard": "jay son", "meant": "JSON", "source": "manual", "learned_at": 5, "auto": false}]})";
  std::ofstream(keep / "custom_words.json") << R"({"version": 1, "words": ["Kubernetes"]})";
  bf::log::ScopedCapture logs;
  ASSERT_TRUE(bf::app::setup_app(*core));
  EXPECT_TRUE(logs.contains("core initialisation step 11: keep folder restore"));
  EXPECT_TRUE(logs.contains("keep: restored 1 fixes, 1 words"));
  ASSERT_TRUE(core->learned_fixes);
  EXPECT_EQ(core->learned_fixes->apply("the jay son file"), "the JSON file");
  EXPECT_EQ(core->store->settings_from_store().custom_words, std::vector<std::string>{"Kubernetes"});
  EXPECT_TRUE(core->pending_fixes);
  // A change now writes through to the keep folder.
  ASSERT_TRUE(bf::text::vocab::learn_fix(*core->learned_fixes, "clot code", "Claude Code",
                                         bf::text::vocab::FixSource::manual, false));
  std::ifstream kept(keep / "learned_fixes.json");
  std::string text((std::istreambuf_iterator<char>(kept)), {});
  EXPECT_NE(text.find("Claude Code"), std::string::npos);
  EXPECT_TRUE(fs::exists(keep / "meta.json"));
}

TEST_F(WindowedTest, StartBuildsMainWindowCoreTrayAndHiddenWindowsInOrder) {
  bf::log::ScopedCapture logs;
  ASSERT_TRUE(bf::app::setup_app(*core));

  // The core's steps ran once each, in their order.
  std::vector<int> steps;
  const std::regex step_line(R"(^core initialisation step (\d+): )");
  for (const auto& r : logs.records()) {
    std::smatch m;
    if (std::regex_search(r.message, m, step_line)) steps.push_back(std::stoi(m[1]));
  }
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front(), 1);
  EXPECT_EQ(steps.back(), 24);
  EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end()));
  for (int n = 1; n <= 24; ++n) EXPECT_NE(std::find(steps.begin(), steps.end(), n), steps.end()) << n;
  EXPECT_TRUE(logs.contains("core initialisation step 15: read aloud"));
  EXPECT_TRUE(core->read_aloud && core->read_player && core->meetings);
  EXPECT_FALSE(logs.contains("usage store unavailable"));

  auto main = shell->window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->spec.page, "/");
  EXPECT_EQ(main->spec.title, "Brook Fen");
  EXPECT_EQ(main->size, (bf::platform::shell::LogicalSize{980, 680}));
  EXPECT_EQ(*main->spec.min_size, (bf::platform::shell::LogicalSize{760, 540}));
  EXPECT_TRUE(main->visible);  // not onboarded: shown
  EXPECT_EQ(shell->created_order(),
            (std::vector<std::string>{"main", "recording_overlay", "read_bar", "read_region", "scribe_pill", "fix_box"}));
  for (auto label : {"recording_overlay", "read_bar", "read_region", "scribe_pill", "fix_box"})
    EXPECT_FALSE(shell->window(label)->visible) << label;
  auto overlay = shell->window("recording_overlay");
  EXPECT_TRUE(overlay->panel.has_value());
  EXPECT_FALSE(overlay->spec.focusable);
  EXPECT_EQ(overlay->size, (bf::platform::shell::LogicalSize{256, 46}));
  // Centred, 15 above the bottom of the 1920 x 1040 work area.
  EXPECT_EQ(*overlay->position, (bf::platform::shell::LogicalPosition{832, 1040 - 46 - 15}));
  // The managers are the managed state; the tray shows its first menu after the queue ran.
  EXPECT_TRUE(core->models && core->transcription && core->recording && core->history && core->usage && core->tray &&
              core->overlay);
  EXPECT_TRUE(fs::is_regular_file(dir / "data" / "history.db"));
  EXPECT_TRUE(fs::is_regular_file(dir / "data" / "usage.db"));
  EXPECT_TRUE(fs::is_directory(dir / "data" / "recordings"));
  shell->drain();
  EXPECT_EQ(*shell->window("scribe_pill")->capture_excluded, true);
  EXPECT_EQ(*shell->window("read_bar")->capture_excluded, false);
  auto tray = shell->tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->spec.tooltip, "Brook Fen v1.9.2");
  EXPECT_EQ(tray->icon_path, "resources/tray_idle.png");
  ASSERT_FALSE(tray->menu.empty());
  EXPECT_EQ(tray->menu.front().text, "Brook Fen v1.9.2");
  EXPECT_TRUE(tray->visible);
}

TEST_F(WindowedTest, FatalStepsStopWithTheirMessageOptionalStepsAreLoggedAndSkipped) {
  struct Case {
    std::string name;
    std::function<void(WindowedTest&)> arrange;
    std::string fatal;   // empty: start-up completes
    std::string logged;  // a line that must be logged
    std::function<void(WindowedTest&)> check;
  };
  const std::vector<Case> cases = {
      {"models folder cannot be made",
       [](WindowedTest& t) {
         std::ofstream(t.dir / "file") << "x";
         t.core->deps.data_dir = t.dir / "file" / "data";
       },
       "Failed to initialize model manager: cannot create ", "", {}},
      {"no data folder", [](WindowedTest& t) { t.core->deps.data_dir = std::unexpected(bf::Error("HOME is not set")); },
       "Failed to initialize model manager: HOME is not set", "", {}},
      {"history database is a folder", [](WindowedTest& t) { fs::create_directories(t.dir / "data" / "history.db"); },
       "Failed to initialize history manager", "", {}},
      {"no runner", [](WindowedTest& t) { t.core->deps.runner = nullptr; }, "the start was not given the runner (signals)",
       "", {}},
      {"signals cannot be registered",
       [](WindowedTest& t) {
         t.runner->on_register_signals = []() -> bf::Result<void> { return bf::fail("no signal thread"); };
       },
       "failed to register transcription signal handlers: no signal thread", "", {}},
      {"tray icon file missing", [](WindowedTest& t) { t.core->deps.resource_dir = t.dir / "nowhere"; },
       "Failed to create the tray icon", "", {}},
      {"always-on microphone with no microphone",
       [](WindowedTest& t) { t.settings([](auto& s) { s.always_on_microphone = true; }); }, "",
       "Failed to open the always-on microphone",
       [](WindowedTest& t) {
         ASSERT_TRUE(t.core->recording);
         EXPECT_FALSE(t.core->recording->stream_is_open());
       }},
      {"usage database is damaged", [](WindowedTest& t) { std::ofstream(t.dir / "data" / "usage.db") << "not a database"; },
       "", "could not be used (usage db migration failed: file is not a database); kept it as",
       [](WindowedTest& t) {
         EXPECT_TRUE(t.core->usage);
         EXPECT_TRUE(t.core->history);
       }},
      {"usage database cannot be opened",
       [](WindowedTest& t) { std::filesystem::create_directories(t.dir / "data" / "usage.db"); }, "",
       "usage store unavailable, insights will be empty: ",
       [](WindowedTest& t) {
         EXPECT_FALSE(t.core->usage);
         EXPECT_TRUE(t.core->history);
       }},
      {"player window fails", [](WindowedTest& t) { t.shell->fail_next("create_window", "read_bar", "no GL context"); }, "",
       "read: failed to create the player window: no GL context",
       [](WindowedTest& t) {
         EXPECT_FALSE(t.shell->has_window("read_bar"));
         EXPECT_TRUE(t.shell->has_window("scribe_pill"));
         EXPECT_TRUE(t.shell->has_window("fix_box"));
       }},
      {"overlay panel fails", [](WindowedTest& t) { t.shell->fail_next("make_panel", "", "no panels"); }, "",
       "Failed to create recording overlay panel: no panels",
       [](WindowedTest& t) { EXPECT_TRUE(t.shell->has_window("fix_box")); }},
      {"no monitors", [](WindowedTest& t) { t.shell->set_monitors(std::nullopt); }, "", "",
       [](WindowedTest& t) {
         EXPECT_FALSE(t.shell->has_window("recording_overlay"));
         EXPECT_TRUE(t.shell->has_window("read_bar"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.arrange(*this);
    bf::log::ScopedCapture logs;
    auto r = bf::app::setup_app(*core);
    if (!c.fatal.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().full().rfind(c.fatal, 0), 0u) << r.error().full();
      // A manager that cannot be made leaves nothing of the core in the managed state.
      if (c.fatal.rfind("Failed to initialize", 0) == 0) {
        EXPECT_FALSE(core->models || core->transcription || core->recording || core->history) << c.name;
      }
      // A collaborator missing stops the start before anything is made.
      if (c.fatal.rfind("the start was not given", 0) == 0) {
        EXPECT_FALSE(shell->has_window("main"));
        EXPECT_FALSE(core->dictation || core->models || core->secure_input);
      }
    } else {
      ASSERT_TRUE(r) << r.error().full();
      if (!c.logged.empty()) {
        EXPECT_TRUE(logs.contains(c.logged));
      }
      if (c.check) c.check(*this);
    }
  }
}

TEST_F(WindowedTest, FirstShowFollowsHiddenStartTrayAndOnboarding) {
  struct Case {
    bool onboarded, start_hidden_setting, show_tray, cli_hidden, cli_no_tray, tray_host;
    bool shown, tray_visible;
  };
  const std::vector<Case> cases = {
      {true, true, true, false, false, true, false, true},    // defaults once onboarded: tray only
      {false, true, true, true, false, true, true, true},     // not onboarded: shown despite --start-hidden
      {true, false, true, true, false, true, false, true},    // --start-hidden
      {true, true, true, true, true, true, true, false},      // --no-tray: shown, icon hidden
      {true, true, false, false, false, true, true, false},   // no tray icon: shown
      {true, false, true, false, false, true, true, true},
      {true, true, true, false, false, false, true, true},    // no host shows the icon: shown
      {true, false, true, true, false, false, true, true},    // --start-hidden without a host: shown
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.onboarded << c.start_hidden_setting << c.show_tray << c.cli_hidden
                                      << c.cli_no_tray << c.tray_host);
    TearDown();
    SetUp();
    settings([&](auto& s) {
      s.onboarding_completed = c.onboarded;
      s.start_hidden = c.start_hidden_setting;
      s.show_tray_icon = c.show_tray;
    });
    core->cli.start_hidden = c.cli_hidden;
    core->cli.no_tray = c.cli_no_tray;
    shell->set_tray_host(c.tray_host);
    ASSERT_TRUE(bf::app::setup_app(*core));
    shell->drain();
    EXPECT_EQ(main_visible(), c.shown);
    EXPECT_EQ(shell->tray()->visible, c.tray_visible);
  }
}

TEST_F(WindowedTest, CloseHidesReopenAndSecondLaunchShow) {
  onboarded();
  ASSERT_TRUE(bf::app::setup_app(*core));
  ASSERT_FALSE(main_visible());
  bf::app::show_main_window(*core);
  ASSERT_TRUE(main_visible());
  EXPECT_EQ(shell->activation_policy(), ActivationPolicy::regular);

  // Closing the fix box leaves the main window and the taskbar entry alone.
  ASSERT_TRUE(shell->show_window("fix_box"));
  bf::app::on_main_window_event(*core, {WindowEvent::Kind::close_requested, "fix_box"});
  EXPECT_FALSE(shell->window("fix_box")->visible);
  EXPECT_TRUE(main_visible());
  EXPECT_EQ(shell->activation_policy(), ActivationPolicy::regular);

  // Closing the main window hides it and moves the app into the tray.
  bf::app::on_main_window_event(*core, {WindowEvent::Kind::close_requested, "main"});
  EXPECT_TRUE(shell->has_window("main"));
  EXPECT_FALSE(main_visible());
  EXPECT_EQ(shell->activation_policy(), ActivationPolicy::accessory);

  // Reopen: the tray icon is recreated and the window comes back.
  int visibility_sets = shell->tray()->visibility_sets;
  bf::app::on_run_event(*core, {bf::platform::shell::RunEvent::Kind::reopen});
  EXPECT_TRUE(main_visible());
  EXPECT_TRUE(shell->window("main")->focused);
  EXPECT_EQ(shell->activation_policy(), ActivationPolicy::regular);
  EXPECT_EQ(shell->tray()->visibility_sets, visibility_sets + 2);

  // Reopen while visible does not touch the tray.
  bf::app::on_run_event(*core, {bf::platform::shell::RunEvent::Kind::reopen});
  EXPECT_EQ(shell->tray()->visibility_sets, visibility_sets + 2);

  // A second launch without switches shows the window.
  bf::app::on_main_window_event(*core, {WindowEvent::Kind::close_requested, "main"});
  bf::test::RecordingSecondLaunch hooks;
  hooks.on_show = [&] { bf::app::show_main_window(*core); };
  bf::app::on_second_instance(hooks, {"brook-fen"});
  EXPECT_TRUE(main_visible());

  // With --no-tray the close keeps the taskbar entry.
  core->cli.no_tray = true;
  bf::app::on_main_window_event(*core, {WindowEvent::Kind::close_requested, "main"});
  EXPECT_EQ(shell->activation_policy(), ActivationPolicy::regular);
}

TEST_F(WindowedTest, MissingMainWindowIsLoggedWithTheOtherLabels) {
  bf::platform::shell::WindowSpec bar;
  bar.label = "read_bar";
  ASSERT_TRUE(shell->create_window(bar));
  bf::log::ScopedCapture logs;
  bf::app::show_main_window(*core);
  EXPECT_TRUE(logs.contains("Main window not found. Webview labels: [\"read_bar\"]"));
  EXPECT_TRUE(shell->policy_history().empty());
}

TEST_F(WindowedTest, ExitGivesARunningMeetingFourSecondsThenStopsTheRest) {
  auto clock = std::make_shared<bf::ManualClock>();
  core->clock = clock;
  ASSERT_TRUE(bf::app::setup_app(*core));
  // How the meeting's stop behaves: it never ends (until released), takes 1.234 s of the
  // clock, or fails at once.
  enum class Stop { hangs, takes_1234ms, fails };
  struct Case {
    Stop stop;
    std::string line;
  };
  const std::vector<Case> cases = {
      {Stop::hangs, "scribe: stopping the meeting on exit took over 4s; the next launch recovers its audio"},
      {Stop::takes_1234ms,
       "scribe: meeting stopped on exit in 1.23s (62.5s saved); its transcript is made at the next launch"},
      {Stop::fails, "scribe: stopping the meeting on exit failed: wav: disk full; the next launch recovers its audio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto entered = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    auto stop = [clock, stop = c.stop, entered, released]() -> bf::app::MeetingStopOutcome {
      entered->store(true);
      if (stop == Stop::hangs) {
        released.wait();  // a stop that takes far longer than the deadline
        return 1.0;
      }
      if (stop == Stop::fails) return std::unexpected(std::string("wav: disk full"));
      clock->advance(std::chrono::milliseconds(1234));
      return 62.5;
    };
    bf::log::ScopedCapture logs;
    std::thread exit([&] { bf::app::stop_meeting_on_exit(*clock, stop); });
    if (c.stop == Stop::hangs) {
      while (!entered->load()) std::this_thread::yield();
      clock->advance(bf::app::kExitMeetingDeadline);
    }
    exit.join();
    EXPECT_TRUE(logs.contains(c.line));
    release->set_value();
  }
  // With no meeting running the exit stops no meeting, and it stops the translation server
  // the app started (its pid file goes with it).
  const fs::path pid_file = dir / "data" / "packs" / "translation" / "server.pid";
  fs::create_directories(pid_file.parent_path());
  std::ofstream(pid_file) << "4242 key";
  bf::log::ScopedCapture logs;
  bf::app::on_run_event(*core, {bf::platform::shell::RunEvent::Kind::exit});
  EXPECT_FALSE(logs.contains("scribe: the app is closing during a meeting"));
  EXPECT_FALSE(fs::exists(pid_file));
}

TEST_F(WindowedTest, LogAndOverlaySwitchesComeFromTheSettingsOrDebug) {
  struct Case {
    bool cli_debug;
    bf::settings::LogLevel level;
    bool debug_mode;
    bf::settings::OverlayStyle style;
    std::uint8_t filter;
    bool debug_on, overlay_on;
  };
  using L = bf::settings::LogLevel;
  using O = bf::settings::OverlayStyle;
  const std::vector<Case> cases = {
      {true, L::error, false, O::live, 5, true, true},  // --debug wins for this run only
      {false, L::error, false, O::none, 1, false, false},
      {false, L::info, true, O::minimal, 3, true, true},
      {false, L::trace, false, O::live, 5, false, true},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    settings([&](auto& s) {
      s.log_level = c.level;
      s.debug_mode = c.debug_mode;
      s.overlay_style = c.style;
    });
    core->cli.debug = c.cli_debug;
    ASSERT_TRUE(bf::app::setup_app(*core));
    EXPECT_EQ(bf::log::LOG_LEVEL_FILTER.load(), c.filter);
    EXPECT_EQ(bf::log::DEBUG_MODE_ON.load(), c.debug_on);
    EXPECT_EQ(core->overlay_switch->on(), c.overlay_on);
    // The stored settings keep their values.
    EXPECT_EQ(core->store->settings_from_store().log_level, c.level);
  }
  bf::log::LOG_LEVEL_FILTER = 5;
  bf::log::DEBUG_MODE_ON = false;
}

TEST_F(WindowedTest, ASystemThemeChangeRedrawsTheTrayIcon) {
  shell->set_window_event_handler([this](const WindowEvent& e) { bf::app::on_main_window_event(*core, e); });
  ASSERT_TRUE(bf::app::setup_app(*core));
  shell->drain();
  EXPECT_EQ(shell->tray()->icon_path, "resources/tray_idle.png");  // the virtual desktop is dark
  bf::log::ScopedCapture logs;
  shell->set_system_theme(bf::platform::shell::Theme::light);
  shell->drain();
  EXPECT_TRUE(logs.contains("Theme changed to: Light"));
  EXPECT_EQ(shell->tray()->icon_path, "resources/tray_idle_dark.png");
}

TEST_F(WindowedTest, PortableWebViewDataAndThePillsCheckIn) {
  core->deps.portable_dir = dir / "usb" / "Data";
  ASSERT_TRUE(bf::app::setup_app(*core));
  for (auto label : {"main", "read_bar", "read_region", "scribe_pill", "fix_box"})
    EXPECT_EQ(shell->window(label)->spec.data_dir, dir / "usb" / "Data" / "webview") << label;
  // The overlay keeps the shell's default folder.
  EXPECT_FALSE(shell->window("recording_overlay")->spec.data_dir);

  // A check-in opens the hidden pill up so that the question fits.
  core->pill_flags.minimized = true;
  core->events->emit("scribe-check-in", nlohmann::ordered_json::object());
  EXPECT_EQ(shell->window("scribe_pill")->size, (bf::platform::shell::LogicalSize{392, 112}));
  EXPECT_FALSE(shell->window("scribe_pill")->visible);
  EXPECT_FALSE(core->pill_flags.minimized);
  EXPECT_TRUE(core->pill_flags.check_in_open);
}

TEST_F(WindowedTest, PagesReachTheCommandLayerThroughTheBridge) {
  ASSERT_TRUE(bf::app::setup_app(*core));
  bf::app::attach_commands(*core);
  auto edition = shell->invoke("main", "app_edition", nlohmann::json::object());
  ASSERT_TRUE(edition && *edition) << (edition ? edition->error() : "no answer");
  EXPECT_EQ((**edition)["app_name"], "Brook Fen");
  auto unknown = shell->invoke("main", "no_such_command", nlohmann::json::object());
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->error(), "Command no_such_command not found");
}

// "Start at login" on a desktop whose autostart folder cannot be made: the setting is kept (each
// start tries again) and the windows are told why it did not take; once the folder can be made,
// the entry is written and nothing is said.
TEST_F(WindowedTest, ALoginItemTheDesktopRefusesIsToldAndTheSettingKept) {
  std::ofstream(dir / "autostart") << "a file where the folder goes";
  ASSERT_TRUE(bf::app::setup_app(*core));
  bf::app::attach_commands(*core);
  auto on = shell->invoke("main", "change_autostart_setting", {{"enabled", true}});
  ASSERT_TRUE(on && *on) << (on ? on->error() : "no answer");
  EXPECT_TRUE(core->store->settings_from_store().autostart_enabled);
  auto told = shell->emitted_named("settings-changed");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].payload["setting"], "autostart_enabled");
  const std::string error = told[0].payload.value("error", std::string());
  EXPECT_TRUE(error.starts_with("Brook Fen could not be set to start at login: ")) << told[0].payload.dump();
  EXPECT_FALSE(fs::exists(dir / "autostart" / "com.brookfen.app.desktop"));

  fs::remove(dir / "autostart");
  shell->clear_emitted();
  auto again = shell->invoke("main", "change_autostart_setting", {{"enabled", true}});
  ASSERT_TRUE(again && *again);
  told = shell->emitted_named("settings-changed");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_FALSE(told[0].payload.contains("error")) << told[0].payload.dump();
  EXPECT_TRUE(fs::exists(dir / "autostart" / "com.brookfen.app.desktop"));
}

// A page's text reaches the commands as the desktop shell reads it: a key given twice inside
// the meeting settings patch is refused (nothing is stored); every other command, and the
// patch's own key given twice, keep the last value as the JSON reader does.
TEST_F(WindowedTest, ARepeatedKeyInTheMeetingSettingsPatchIsRefused) {
  ASSERT_TRUE(bf::app::setup_app(*core));
  bf::app::attach_commands(*core);
  struct Case {
    std::string text;
    std::optional<std::string> error;
    std::string label_me;
    std::uint32_t wpm;
  };
  const Case cases[] = {
      {R"({"id":1,"name":"scribe_update_settings","args":{"patch":{"label_me":"Ich","check_in_minutes":5,"label_me":"Moi"}}})",
       "invalid args `patch` for command `scribe_update_settings`: duplicate field `label_me`", "Me", 40},
      {R"({"id":2,"name":"scribe_update_settings","args":{"patch":{"label_me":"Ich","check_in_minutes":5}}})",
       std::nullopt, "Ich", 40},
      {R"({"id":3,"name":"scribe_update_settings","args":{"patch":{"label_me":"A"},"patch":{"label_me":"B"}}})",
       std::nullopt, "B", 40},
      {R"({"id":4,"name":"change_typing_wpm_setting","args":{"wpm":50,"wpm":60}})", std::nullopt, "B", 60},
  };
  for (const auto& c : cases) {
    auto a = shell->invoke_text("settings", c.text);
    ASSERT_TRUE(a) << c.text;
    if (c.error) {
      ASSERT_FALSE(*a) << c.text;
      EXPECT_EQ(a->error(), *c.error);
    } else {
      EXPECT_TRUE(*a) << c.text << ": " << a->error();
    }
    auto s = core->store->settings_from_store();
    EXPECT_EQ(s.scribe_label_me, c.label_me) << c.text;
    EXPECT_EQ(s.typing_wpm, c.wpm) << c.text;
  }
}

TEST_F(WindowedTest, TheReadAloudPlayerIsPlacedAtStartAndItsCommandsReachItsWindow) {
  shell->set_monitors(std::vector<bf::platform::shell::Monitor>{{"one", 0, 0, 1920, 1080, 0, 0, 1920, 1040, 1.0}});
  ASSERT_TRUE(bf::app::setup_app(*core));
  bf::app::attach_commands(*core);
  shell->drain();
  ASSERT_TRUE(core->commands);
  auto player = core->read_player;
  auto state = core->commands->parts().read_aloud;
  ASSERT_TRUE(player && state);
  EXPECT_EQ(state, core->read_aloud);
  // Placed at bottom centre and hidden: nothing is read yet.
  EXPECT_EQ(player->position(), (bf::ui::PointI{734, 1040 - 240 - 24}));
  EXPECT_FALSE(shell->window("read_bar")->visible);

  auto fit = shell->invoke("read_bar", "read_player_fit", {{"width", 50}, {"height", 20}});
  ASSERT_TRUE(fit && *fit) << (fit ? fit->error() : "no answer");
  shell->drain();
  EXPECT_EQ(shell->window("read_bar")->size, (bf::platform::shell::LogicalSize{120, 40}));

  // The flow's notice shows it; the page's close hides it and cancels the notice's timer.
  ASSERT_TRUE(state->ports.player);
  state->ports.player->flash(5);
  shell->drain();
  EXPECT_TRUE(shell->window("read_bar")->visible);
  auto gen = player->generation();
  auto dismissed = shell->invoke("read_bar", "read_dismiss_player", nlohmann::json::object());
  ASSERT_TRUE(dismissed && *dismissed);
  shell->drain();
  EXPECT_FALSE(shell->window("read_bar")->visible);
  EXPECT_EQ(player->generation(), gen + 1);

  // A drag reported by the desktop reaches the player.
  bf::app::on_main_window_event(*core, {WindowEvent::Kind::moved, "read_bar", 300, 200});
  EXPECT_EQ(player->position(), (bf::ui::PointI{300, 200}));
  player->close();
}

TEST_F(WindowedTest, TheDeliveryReachesTheDesktopThroughTheSynthesiserOfTheCommandLayer) {
  ASSERT_TRUE(bf::app::setup_app(*core));
  // The start made the desktop, the media players and the delivery over the one synthesiser.
  ASSERT_TRUE(core->desktop && core->media);
  ASSERT_TRUE(core->delivery);
  EXPECT_EQ(core->delivery->keys(), core->keys);

  auto desktop = std::dynamic_pointer_cast<bf::platform::desktop::VirtualDesktop>(core->desktop);
  ASSERT_TRUE(desktop);
  bf::platform::desktop::VirtualDesktop::App editor;
  editor.identity = {std::string("editor"), "Editor", 321};
  auto at = desktop->add_app(editor);
  desktop->set_frontmost(at);
  settings([](auto& s) { s.paste_method = bf::settings::PasteMethod::direct; });
  auto r = core->delivery->paste_text("hello", true);
  ASSERT_FALSE(r) << "no synthesiser before initialize_enigo";
  ASSERT_TRUE(bf::platform::desktop::initialize_enigo(*core->keys, core->desktop.get()));
  ASSERT_TRUE(core->delivery->paste_text("hello", true));
  EXPECT_EQ(desktop->app(at).field, "hello ");
  EXPECT_EQ(core->delivery->last_transcript(), "hello ");
}

// A damaged file kept aside at start is told once, through the command the main window asks:
// not again in the same run, and not at the next start when nothing new is damaged.
TEST_F(WindowedTest, FilesKeptAsideAtStartAreToldOnceAndNotAtTheNextStart) {
  const std::string garbage = "this is not a database" + std::string(4096, 'x');
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> files;  // written into the data folder first
    std::vector<std::vector<std::string>> told;               // per notice, the pieces it holds
  };
  const std::vector<Case> cases = {
      {"history", {{"history.db", garbage}},
       {{"Your history could not be read", "history.db.unreadable-", "0 transcripts were recovered"}}},
      {"usage and settings",
       {{"usage.db", garbage}, {"settings_store.json", R"({"settings": {"typing_wpm": 77, "history_limit": 1e400}})"}},
       {{"usage statistics could not be read", "usage.db.unreadable-", "0 records were recovered"},
        {"Your settings file could not be read", "settings_store.json.unreadable-",
         "The settings that could be read are kept"}}},
      {"settings beyond salvage", {{"settings_store.json", "{\"settings\": "}},
       {{"settings_store.json.unreadable-", "every setting is back at its default"}}},
      {"nothing damaged", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    for (const auto& [name, bytes] : c.files) std::ofstream(dir / "data" / name, std::ios::binary) << bytes;
    auto take = [&] {
      auto a = shell->invoke("main", "take_recovery_notices", nlohmann::json::object());
      EXPECT_TRUE(a && *a) << (a ? a->error() : "no answer");
      return a && *a ? (**a).get<std::vector<std::string>>() : std::vector<std::string>{"(no answer)"};
    };
    ASSERT_TRUE(bf::app::setup_app(*core));
    bf::app::attach_commands(*core);
    auto told = take();
    ASSERT_EQ(told.size(), c.told.size()) << ::testing::PrintToString(told);
    for (std::size_t i = 0; i < told.size(); ++i)
      for (const auto& piece : c.told[i]) EXPECT_NE(told[i].find(piece), std::string::npos) << told[i];
    for (const auto& text : told) {
      // The kept file is named in the text and is there, untouched.
      auto at = text.find(dir.string());
      ASSERT_NE(at, std::string::npos) << text;
      auto end = text.find_first_of(" ", at);
      fs::path kept = text.substr(at, end - at);
      if (kept.string().back() == '.') kept = kept.string().substr(0, kept.string().size() - 1);
      EXPECT_TRUE(fs::is_regular_file(kept)) << kept;
    }
    EXPECT_TRUE(take().empty()) << "told twice in one run";
    if (c.files.size() == 2) {
      EXPECT_EQ(core->store->settings_from_store().typing_wpm, 77u);
    }

    // The next start over the repaired files has nothing to tell.
    core.reset();
    make_core();
    ASSERT_TRUE(bf::app::setup_app(*core));
    bf::app::attach_commands(*core);
    EXPECT_TRUE(take().empty()) << "told again at the next start";
  }
}

TEST(EditionTest, TheRecordIsFixed) {
  EXPECT_EQ(bf::app::edition_info().dump(),
            R"({"edition":"direct","app_name":"Brook Fen","piper_voices":false,"updater":true,)"
            R"("ui_languages":["en","he","zh","es","hi","ar"]})");
}

}  // namespace
