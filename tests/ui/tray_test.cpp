// The tray: labels per interface language, the menu's two layouts, the coalescing sync and
// the menu actions, on the virtual shell.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/log.hpp"
#include "platform/shell/virtual_shell.hpp"
#include "ui/tray.hpp"

namespace {

namespace fs = std::filesystem;
using namespace bf::ui;
using bf::platform::shell::MenuItem;
using bf::platform::shell::VirtualShell;

std::vector<std::string> ids(const std::vector<MenuItem>& menu) {
  std::vector<std::string> out;
  for (const auto& i : menu) out.push_back(i.kind == MenuItem::Kind::separator ? "-" : i.id);
  return out;
}
const MenuItem& item(const std::vector<MenuItem>& menu, std::string_view id) {
  for (const auto& i : menu)
    if (i.id == id) return i;
  static MenuItem none;
  return none;
}

TEST(TrayLabels, LanguageLookupTable) {
  struct Case {
    std::string app_language;
    std::optional<std::string> locale;
    std::string quit;
  };
  const std::vector<Case> cases = {
      {"he", std::nullopt, "יציאה"},
      {"system", "es_ES.UTF-8", "Salir"},  // es-es is no key; its base is
      {"es-MX", std::nullopt, "Salir"},
      {"de", std::nullopt, "Quit"},
      {"pt-BR", std::nullopt, "Quit"},
      {"zh_Hans_CN", std::nullopt, "退出"},
      {"zh-CN", std::nullopt, "退出"},
      {"zh-Hant-TW", std::nullopt, "Quit"},  // Traditional Chinese has no labels of its own
      {"zh_TW", std::nullopt, "Quit"},
      {"zh-HK", std::nullopt, "Quit"},
      {"yue-Hans", std::nullopt, "退出"},
      {"AR", std::nullopt, "إنهاء"},
      {"hi", std::nullopt, "बाहर निकलें"},
      {"system", std::nullopt, "Quit"},
      {"", "C", "Quit"},
  };
  for (const auto& c : cases) {
    auto lang = resolve_ui_language(c.app_language, c.locale);
    EXPECT_EQ(tray_strings(lang).quit, c.quit) << c.app_language << " / " << c.locale.value_or("-") << " -> " << lang;
  }
  EXPECT_TRUE(is_supported_ui_language("ZH"));
  EXPECT_FALSE(is_supported_ui_language("zh-TW"));
  EXPECT_FALSE(is_supported_ui_language("fr"));
}

TEST(TrayMenu, IdleLayoutWithModels) {
  TrayMenuModel m;
  m.ui_language = "en";
  m.selected_model = "b";
  m.models = {{"a", "Alpha"}, {"b", "Beta"}};
  m.model_loaded = false;
  auto [menu, tooltip] = build_tray_menu(m);
  EXPECT_EQ(ids(menu), (std::vector<std::string>{"version", "-", "toggle_dictation", "-", "copy_last_transcript", "-",
                                                 "model_submenu", "unload_model", "-", "settings", "check_updates", "-",
                                                 "quit"}));
  EXPECT_EQ(item(menu, "version").text, "Brook Fen v1.9.2");
  EXPECT_FALSE(item(menu, "version").enabled);
  EXPECT_FALSE(item(menu, "unload_model").enabled);
  EXPECT_EQ(item(menu, "toggle_dictation").text, "Start dictation");
  EXPECT_EQ(item(menu, "settings").accelerator, "Ctrl+,");
  EXPECT_EQ(item(menu, "quit").accelerator, "Ctrl+Q");
  const auto& sub = item(menu, "model_submenu");
  EXPECT_EQ(sub.text, "Beta");
  ASSERT_EQ(sub.children.size(), 2u);
  EXPECT_EQ(sub.children[0].id, "model_select:a");
  EXPECT_FALSE(sub.children[0].checked);
  EXPECT_TRUE(sub.children[1].checked);
  EXPECT_EQ(tooltip, "Brook Fen v1.9.2");

  // A selected model that is not listed: the submenu is the "Language pack" and none is checked.
  m.selected_model = "gone";
  auto [menu2, t2] = build_tray_menu(m);
  EXPECT_EQ(item(menu2, "model_submenu").text, "Language pack");
  for (const auto& c : item(menu2, "model_submenu").children) EXPECT_FALSE(c.checked);
}

TEST(TrayMenu, BusyLayoutsWarningAndUpdateLock) {
  TrayMenuModel m;
  m.ui_language = "en";
  m.busy = true;
  m.recording = true;
  m.secure_input_warning = true;
  auto [menu, tooltip] = build_tray_menu(m);
  std::vector<std::string> texts;
  for (const auto& i : menu) texts.push_back(i.kind == MenuItem::Kind::separator ? "-" : i.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Brook Fen v1.9.2", "-", "⚠ Shortcuts blocked by Secure Input", "-",
                                             "Stop dictation", "Cancel", "-", "Copy Last Transcript", "-", "Settings...",
                                             "Check for Updates...", "-", "Quit"}));
  EXPECT_EQ(tooltip, "Brook Fen v1.9.2 — ⚠ Shortcuts blocked by Secure Input");

  // Transcribing: no toggle and no models.
  m.recording = false;
  m.secure_input_warning = false;
  m.update_checks_enabled = false;
  auto [menu2, t2] = build_tray_menu(m);
  EXPECT_EQ(ids(menu2), (std::vector<std::string>{"version", "-", "cancel", "-", "copy_last_transcript", "-", "settings",
                                                  "check_updates", "-", "quit"}));
  EXPECT_FALSE(item(menu2, "check_updates").enabled);
  m.update_checks_locked = true;
  auto [menu3, t3] = build_tray_menu(m);
  const auto locked_ids = ids(menu3);
  EXPECT_EQ(std::count(locked_ids.begin(), locked_ids.end(), "check_updates"), 0);
}

class TraySyncTest;
// The model list and the engine's state as the test sets them.
struct FakeTrayParts final : bf::ui::TrayModelCatalog, bf::ui::TrayEngineState {
  explicit FakeTrayParts(TraySyncTest& t) : test(t) {}
  std::vector<TrayModelSource> available_models() override;
  bool is_model_loaded() override;
  TraySyncTest& test;
};

class TraySyncTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("bf-tray-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
    store = std::make_shared<bf::settings::SettingsStore>(dir / "data");
    shell = std::make_shared<VirtualShell>();
    auto fake = std::make_shared<FakeTrayParts>(*this);
    services.models = fake;
    services.engine = fake;
    tray = std::make_shared<TraySync>(shell, store, BF_SOURCE_DIR, services);
    ASSERT_TRUE(tray->create_icon([](std::string_view) {}));
  }
  void TearDown() override { fs::remove_all(dir); }
  std::vector<MenuItem> menu() const { return shell->tray()->menu; }

  fs::path dir;
  std::shared_ptr<bf::settings::SettingsStore> store;
  std::shared_ptr<VirtualShell> shell;
  std::vector<TrayModelSource> models;
  bool loaded = false;
  TrayServices services;
  std::shared_ptr<TraySync> tray;
};

std::vector<TrayModelSource> FakeTrayParts::available_models() { return test.models; }
bool FakeTrayParts::is_model_loaded() { return test.loaded; }

TEST_F(TraySyncTest, ModelsAreDownloadedOnesSortedAndMadeUnique) {
  models = {{"z", "Parakeet", true}, {"b", "Whisper", true}, {"a", "Parakeet", true}, {"c", "Cohere", false},
            {"y", "Parakeet", true}};
  auto m = tray->compute_model(TrayIconState::idle);
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& e : m.menu.models) got.emplace_back(e.id, e.name);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"a", "Parakeet"}, {"y", "Parakeet 2"}, {"z", "Parakeet 3"}, {"b", "Whisper"}}));
}

TEST_F(TraySyncTest, RequestsCoalesceIntoOneApplyThatShowsTheNewest) {
  for (int i = 0; i < 10; ++i) tray->request_sync();
  tray->sync_from_event(TrayIconState::recording);
  EXPECT_EQ(shell->drain(), 1);  // one apply was queued for all eleven
  auto t = shell->tray();
  EXPECT_EQ(t->icon_path, "resources/tray_recording.png");
  EXPECT_EQ(item(t->menu, "toggle_dictation").text, "Stop dictation");
  EXPECT_EQ(t->menu_sets, 1);

  // Nothing changed: the next apply touches nothing.
  tray->request_sync();
  EXPECT_EQ(shell->drain(), 1);
  EXPECT_EQ(shell->tray()->menu_sets, 1);
  EXPECT_EQ(shell->tray()->icon_sets, 1);

  // The light theme of the main window picks the dark icons.
  bf::platform::shell::WindowSpec main_window;
  main_window.label = "main";
  ASSERT_TRUE(shell->create_window(main_window));
  ASSERT_TRUE(shell->set_theme("main", bf::platform::shell::ThemeChoice::light));
  tray->sync_from_event(TrayIconState::idle);
  shell->drain();
  EXPECT_EQ(shell->tray()->icon_path, "resources/tray_idle_dark.png");
  EXPECT_EQ(tray->applied_icon(), "resources/tray_idle_dark.png");
}

TEST_F(TraySyncTest, MissingIconKeepsThePreviousOneWhileTheMenuStillChanges) {
  fs::create_directories(dir / "res" / "resources");
  fs::copy_file(fs::path(BF_SOURCE_DIR) / "resources" / "tray_idle.png", dir / "res" / "resources" / "tray_idle.png");
  tray = std::make_shared<TraySync>(shell, store, dir / "res", services);
  shell = std::make_shared<VirtualShell>();
  tray = std::make_shared<TraySync>(shell, store, dir / "res", services);
  ASSERT_TRUE(tray->create_icon([](std::string_view) {}));
  tray->request_sync();
  shell->drain();
  bf::log::ScopedCapture logs;
  tray->sync_from_event(TrayIconState::transcribing);
  shell->drain();
  EXPECT_TRUE(logs.contains("Failed to load tray icon 'resources/tray_transcribing.png': "));
  EXPECT_TRUE(logs.contains("Tray icon 'resources/tray_transcribing.png' is not loaded"));
  EXPECT_EQ(shell->tray()->icon_path, "resources/tray_idle.png");
  EXPECT_EQ(item(shell->tray()->menu, "cancel").text, "Cancel");
}

TEST_F(TraySyncTest, RefusedDispatchIsLoggedAndTheNextRequestDispatchesAgain) {
  shell->refuse_main_thread_work(true);
  bf::log::ScopedCapture logs;
  tray->request_sync();
  EXPECT_TRUE(logs.contains("Failed to dispatch tray update to the main thread: "));
  shell->refuse_main_thread_work(false);
  tray->request_sync();
  EXPECT_EQ(shell->drain(), 1);
  EXPECT_FALSE(menu().empty());
}

TEST_F(TraySyncTest, VisibilityAndRecreate) {
  bf::log::ScopedCapture logs;
  tray->set_visibility(false);
  EXPECT_FALSE(shell->tray()->visible);
  EXPECT_TRUE(logs.contains("Tray visibility set to: false"));
  tray->recreate(true);  // --no-tray: nothing
  EXPECT_FALSE(shell->tray()->visible);
  tray->recreate(false);
  EXPECT_TRUE(shell->tray()->visible);
  EXPECT_TRUE(logs.contains("Recreating tray icon on relaunch"));
}

// The tray's parts, recording what the menu asked of them.
class FakeTrayActions final : public TrayActions {
 public:
  bool toggle_dictation() override {
    if (!coordinator) return false;
    calls.push_back("toggle");
    return true;
  }
  void cancel_current_operation() override { calls.push_back("cancel"); }
  void show_main_window() override { calls.push_back("show"); }
  bf::Result<std::optional<std::pair<std::string, std::optional<std::string>>>> latest_entry() override {
    return entry;
  }
  bool is_model_loaded() override { return loaded; }
  void unload_model() override { calls.push_back("unload"); }
  void switch_model(const std::string& id) override {
    std::lock_guard g(mu);
    switched = id;
    switched_on = std::this_thread::get_id();
  }
  bf::TaskGroup& tasks() override { return *task_group; }
  bool is_recording() override { return recording; }
  bool update_checks_locked() override { return locked; }
  void exit(int status) override { calls.push_back("exit " + std::to_string(status)); }

  std::vector<std::string> calls;
  bool coordinator = true, loaded = false, recording = false, locked = false;
  bf::Result<std::optional<std::pair<std::string, std::optional<std::string>>>> entry = std::nullopt;
  std::mutex mu;
  std::optional<std::string> switched;
  std::thread::id switched_on;
  bf::TaskGroup* task_group = nullptr;
};

class TrayActionsTest : public TraySyncTest {
 public:
  void SetUp() override {
    TraySyncTest::SetUp();
    fake = std::make_shared<FakeTrayActions>();
    fake->task_group = &tasks;
  }
  void pick(std::string_view id) { handle_tray_menu_event(*shell, *store, fake, id); }
  bf::TaskGroup tasks;  // first: it outlives the fake its threads hold
  std::shared_ptr<FakeTrayActions> fake;
};

TEST_F(TrayActionsTest, EachItemReachesItsService) {
  struct Case {
    std::string id;
    std::function<void(TrayActionsTest&)> arrange;
    std::vector<std::string> calls;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"toggle_dictation", {}, {"toggle"}, ""},
      {"toggle_dictation", [](TrayActionsTest& t) { t.fake->coordinator = false; }, {},
       "TranscriptionCoordinator not initialized"},
      {"cancel", {}, {"cancel"}, ""},
      {"settings", {}, {"show"}, ""},
      {"secure_input_warning", {}, {"show"}, ""},
      {"unload_model", [](TrayActionsTest& t) { t.fake->loaded = true; }, {"unload"}, "Model unloaded via tray."},
      {"unload_model", {}, {}, "No model is currently loaded."},
      {"quit", {}, {"exit 0"}, ""},
      {"quit", [](TrayActionsTest& t) { t.fake->recording = true; }, {"cancel", "exit 0"}, ""},
      {"version", {}, {}, ""},
      {"model_submenu", {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    SetUp();
    if (c.arrange) c.arrange(*this);
    bf::log::ScopedCapture logs;
    pick(c.id);
    EXPECT_EQ(fake->calls, c.calls);
    if (!c.logged.empty()) {
      EXPECT_TRUE(logs.contains(c.logged));
    }
  }
}

TEST_F(TrayActionsTest, CheckUpdatesHonoursTheSettingAndTheLock) {
  pick("check_updates");
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"show"}));
  EXPECT_EQ(shell->emitted_named("check-for-updates").size(), 1u);
  fake->calls.clear();
  fake->locked = true;
  pick("check_updates");
  fake->locked = false;
  ASSERT_TRUE(store->update_settings([](auto& s) { s.update_checks_enabled = false; }));
  pick("check_updates");
  EXPECT_TRUE(fake->calls.empty());
  EXPECT_EQ(shell->emitted_named("check-for-updates").size(), 1u);
}

TEST_F(TrayActionsTest, ModelSwitchRunsOnItsOwnThreadUnlessAlreadySelected) {
  ASSERT_TRUE(store->update_settings([](auto& s) { s.selected_model = "parakeet"; }));
  pick("model_select:parakeet");
  pick("model_select:whisper");
  tasks.stop_and_join();  // waits for the switch the pick started
  {
    std::lock_guard g(fake->mu);
    EXPECT_EQ(fake->switched, "whisper");
    EXPECT_NE(fake->switched_on, std::this_thread::get_id());
  }
  // The owner is stopping: no thread, no switch, and the log says so.
  bf::log::ScopedCapture logs;
  pick("model_select:moonshine");
  EXPECT_TRUE(logs.contains("Failed to switch model via tray: cannot start its thread"));
  std::lock_guard g(fake->mu);
  EXPECT_EQ(fake->switched, "whisper");
}

TEST_F(TrayActionsTest, CopyLastTranscript) {
  using Entry = std::optional<std::pair<std::string, std::optional<std::string>>>;
  struct Case {
    std::string name;
    bf::Result<Entry> entry;
    std::string clipboard;  // what the clipboard holds afterwards
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"no history", Entry{}, "before", "No completed transcription history entries available for tray copy."},
      {"database error", std::unexpected(bf::Error("database is locked")), "before",
       "Failed to fetch last completed transcription entry: database is locked"},
      {"raw only", Entry{{" raw words ", std::nullopt}}, " raw words ", "Copied last transcript to clipboard via tray."},
      {"processed wins", Entry{{"raw", std::optional<std::string>("Clean.")}}, "Clean.", "Copied last transcript"},
      // A blank clean-up result falls back to the words as heard.
      {"blank processed", Entry{{"raw words", std::optional<std::string>("  ")}}, "raw words", "Copied last transcript"},
      {"all blank", Entry{{" \n", std::optional<std::string>("")}}, "before",
       "Last completed transcription is empty; skipping tray copy."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(shell->write_clipboard_text("before"));
    fake->entry = c.entry;
    bf::log::ScopedCapture logs;
    pick("copy_last_transcript");
    EXPECT_EQ(shell->clipboard(), c.clipboard);
    EXPECT_TRUE(logs.contains(c.logged));
  }
  fake->entry = Entry{{"words", std::nullopt}};
  shell->fail_next("write_clipboard_text", "", "no clipboard owner");
  bf::log::ScopedCapture logs;
  pick("copy_last_transcript");
  EXPECT_TRUE(logs.contains("Failed to copy last transcript to clipboard: no clipboard owner"));
}

}  // namespace
