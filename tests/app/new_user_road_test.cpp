// A new user's first hour with the real binary on an X11 desktop (Xvfb, openbox, a private
// PulseAudio microphone and a private session bus): the first start with no model, a model
// file added through the desktop's file chooser, the first dictation into another program's
// window, its recording played from History, and a short meeting kept and opened in the
// Speakers window. The pages are driven through AT-SPI as a screen reader would; keys and the
// chooser through XTest.
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "app/accessible_tree.hpp"
#include "app/headless_runs/adapters.hpp"
#include "app/x11_desktop.hpp"
#include "managers/models/model_manager.hpp"
#include "managers/models/settings_access.hpp"
#include "managers/transcription/language_packs.hpp"
#include "scribe/meeting/language_pack.hpp"
#include "shortcut/xtest_keys.hpp"

namespace {

namespace fs = std::filesystem;
using bf::test::AccessibleTree;
using bf::test::Node;
using bf::test::X11Desktop;
using bf::test::wait_until;

std::optional<std::string> newest_dictation(const fs::path& data) {
  sqlite3* db = nullptr;
  std::optional<std::string> out;
  if (sqlite3_open_v2((data / "history.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT transcription_text FROM transcription_history ORDER BY id DESC LIMIT 1", -1, &st,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      if (auto text = sqlite3_column_text(st, 0)) out = reinterpret_cast<const char*>(text);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// The file name of the model meetings in English are transcribed with when none is on the
// computer yet: the one file a user would fetch for dictation and meetings alike.
struct CatalogFile {
  std::string id, file;
};
CatalogFile meeting_model_file(const fs::path& scratch) {
  bf::models::ModelManagerOptions o;
  o.data_dir = scratch;
  o.settings = std::make_shared<bf::models::MemorySettings>();
  o.memory_bytes = std::optional<std::uint64_t>{};
  auto mm = bf::models::ModelManager::create(std::move(o));
  if (!mm) return {};
  bf::headless::ModelManagerRegistry reg(*mm);
  struct CatalogModels final : bf::scribe::MeetingModels {
    explicit CatalogModels(bf::models::ModelManager m) : mm(std::move(m)) {}
    bool is_meeting_model(std::string_view id) override { return bf::models::is_meeting_model(mm.catalog(), id); }
    bf::models::ModelManager mm;
  } models(*mm);
  const auto pack =
      bf::scribe::pick_meeting_pack(bf::transcription::language_packs::pack_candidates(reg), "en", "", "", &models);
  if (!pack.pack_id) return {};
  auto info = mm->get_model_info(*pack.pack_id);
  return info ? CatalogFile{info->id, info->filename} : CatalogFile{};
}

// Types `text` with XTest key by key (the characters of a file path).
void type(bf::test::XTestKeys& keys, const std::string& text) {
  for (char c : text) {
    const bool shifted = (c >= 'A' && c <= 'Z') || c == '_';
    std::string sym = c == '/' ? "slash" : c == '-' || c == '_' ? "minus" : c == '.' ? "period" : c == ' ' ? "space"
                                                                                               : std::string(1, char(std::tolower(c)));
    if (shifted) keys.key("Shift_L", true);
    keys.tap({sym.c_str()});
    if (shifted) keys.key("Shift_L", false);
  }
}

std::string listing(const fs::path& dir) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    out += it->path().string() + "\n";
  return out;
}

std::string sink_inputs(const X11Desktop& desk) {
  return bf::test::run_process({"/usr/bin/pactl", "list", "sink-inputs"}, desk.env()).out;
}

TEST(X11DesktopApp, ANewUsersRoadFromFirstStartToAMeetingInTheSpeakersWindow) {
  X11Desktop desk("road");
  ASSERT_TRUE(desk.up()) << desk.why();
  const fs::path data = desk.dir() / "data" / "com.brookfen.app";
  // A first start: no model, the settings a fresh install starts from but the voice
  // detector's (the rigged clip is no speech to it) and the update check's (no network here).
  auto fresh = bf::settings::get_default_settings();
  fresh.vad_enabled = false;
  fresh.update_checks_enabled = false;
  std::ofstream(data / "settings_store.json") << nlohmann::json{{"settings", fresh.to_value()}}.dump();
  const auto [model_id, file] = meeting_model_file(desk.dir() / "scratch");
  ASSERT_FALSE(file.empty()) << "no catalog model transcribes English meetings";
  const fs::path fetched = desk.dir() / "home" / "Downloads" / file;
  fs::create_directories(fetched.parent_path());
  ASSERT_TRUE(bf::test::tiny_model().write(fetched));

  desk.allow_accessibility();
  // A bare system's locale, whatever the machine running the test uses: meetings in English.
  desk.set_env("LANG=C.UTF-8");
  desk.set_env("LC_ALL=");
  desk.set_env("LC_MESSAGES=");
  ASSERT_TRUE(desk.start_app()) << desk.log() << desk.app_output();
  AccessibleTree tree(desk.display(), desk.bus_address(), "brook-fen");
  ASSERT_TRUE(tree.ok());
  bf::test::XTestKeys keys(desk.display());
  ASSERT_TRUE(keys.ok());
  // The main window's page of that title, once it shows.
  auto page = [&](const std::string& title) {
    std::optional<Node> doc;
    wait_until([&] { return (doc = tree.document(title + " · Brook Fen")).has_value(); }, 600);
    return doc;
  };
  // Presses the control under `root` once it is there; false when it never came.
  auto press = [&](const std::optional<Node>& root, AtspiRole role, const std::function<bool(const Node&)>& want) {
    // A page that renders again (a list refreshed by an event) leaves a found node defunct: it
    // is looked up afresh until one takes the press.
    return root && wait_until([&] {
             auto n = tree.find(*root, role, want);
             return n && n->activate();
           }, 600);
  };
  auto named = [](std::string name) { return [name](const Node& n) { return n.name() == name; }; };
  auto go = [&](const std::optional<Node>& from, const std::string& to) {
    return press(from, ATSPI_ROLE_LINK, named(to)) ? page(to) : std::nullopt;
  };

  // The first window has no model yet, and its way to one is the Models page.
  auto home = page("Home");
  ASSERT_TRUE(home) << tree.dump() << desk.log();
  ASSERT_TRUE(press(home, ATSPI_ROLE_LINK, named("Choose a model"))) << tree.dump();
  auto models = page("Models");
  ASSERT_TRUE(models) << tree.dump();
  ASSERT_TRUE(press(models, ATSPI_ROLE_PUSH_BUTTON, named("Add a model file…"))) << tree.dump();

  // GTK's chooser: home first (it opens on the recent files, where a typed path is not
  // taken), then the file's path in its location field, Return. Keys reach it once GTK has
  // focused it: the path is typed again if keys were lost on the way.
  std::optional<Node> dialog;
  ASSERT_TRUE(wait_until([&] { return (dialog = tree.window("Add a model file")).has_value(); }, 600)) << tree.dump();
  ASSERT_TRUE(wait_until([&] {
    keys.tap({"Alt_L", "Home"});
    return wait_until([&] { return tree.find(*dialog, ATSPI_ROLE_TABLE_CELL, named("Downloads")).has_value(); }, 30);
  }, 10)) << tree.dump();
  const auto location = [&] { return tree.find(*dialog, ATSPI_ROLE_TEXT, [](const Node& n) { return n.focused(); }); };
  bool typed = false;
  for (int attempt = 0; attempt < 5 && !typed; ++attempt) {
    if (!location()) keys.tap({"Control_L", "l"});
    if (!wait_until([&] { return location().has_value(); }, 100)) continue;
    keys.tap({"Control_L", "a"});
    keys.tap({"BackSpace"});
    type(keys, fetched.string());
    typed = wait_until([&] {
      auto field = location();
      return field && field->text() == fetched.string();
    }, 100);
  }
  ASSERT_TRUE(typed) << tree.dump();
  keys.tap({"Return"});
  ASSERT_TRUE(wait_until([&] { return fs::exists(data / "packs" / file); }, 600))
      << "the model was not added\n" << listing(data) << tree.dump() << desk.log();
  // The model added is listed; one press puts it in use.
  models = page("Models");
  ASSERT_TRUE(press(models, ATSPI_ROLE_PUSH_BUTTON, [](const Node& n) { return n.name().starts_with("Use "); })) << tree.dump();
  ASSERT_TRUE(wait_until([&] {
    auto j = nlohmann::json::parse(bf::test::slurp(data / "settings_store.json"), nullptr, false);
    return j.is_object() && j["settings"].is_object() && j["settings"].value("selected_model", "") == model_id;
  }, 600)) << bf::test::slurp(data / "settings_store.json");

  // The first dictation, into another program's window.
  ASSERT_TRUE(desk.open_text_window()) << "the text window never became the active window";
  ASSERT_TRUE(desk.dictate_held([&](bool down) { keys.key("Alt_R", down); }));
  std::optional<std::string> said;
  ASSERT_TRUE(wait_until([&] { return (said = newest_dictation(data)).has_value(); }, 600)) << desk.log();
  ASSERT_FALSE(said->empty()) << desk.log();
  EXPECT_TRUE(wait_until([&] { return desk.typed() == *said + " "; }, 300))
      << "the window holds \"" << desk.typed() << "\", the history \"" << *said << "\"\n" << desk.log();

  // History shows it, and Play plays its recording: the web view's stream reaches the speakers.
  auto history = go(models, "History");
  ASSERT_TRUE(history) << tree.dump();
  EXPECT_TRUE(wait_until([&] {
    return tree.find(*history, ATSPI_ROLE_SECTION, [&](const Node& n) { return n.text() == *said; }).has_value();
  }, 600)) << tree.dump();
  ASSERT_TRUE(press(history, ATSPI_ROLE_PUSH_BUTTON, [](const Node& n) { return n.name() == "Play the recording" || n.name() == "Play"; }))
      << tree.dump();
  EXPECT_TRUE(wait_until([&] { return sink_inputs(desk).find("WebKitWebProcess") != std::string::npos; }, 600))
      << sink_inputs(desk) << tree.dump() << desk.app_output() << desk.log();

  // A short meeting from the microphone, kept and opened in the Speakers window.
  auto meetings = go(history, "Meetings");
  ASSERT_TRUE(meetings) << tree.dump();
  ASSERT_TRUE(press(meetings, ATSPI_ROLE_PUSH_BUTTON, named("Start recording"))) << tree.dump();
  const fs::path audio = data / "meeting-audio";
  fs::path folder;
  ASSERT_TRUE(wait_until([&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(audio, ec)) folder = e.path();
    return !folder.empty() && fs::file_size(folder / "mic.s16", ec) > 8000 && !ec;
  }, 600)) << tree.dump() << desk.log();
  ASSERT_TRUE(desk.play(bf::test::X11Desktop::spoken_clip()));
  ASSERT_TRUE(press(meetings, ATSPI_ROLE_PUSH_BUTTON, named("Stop"))) << tree.dump();
  ASSERT_TRUE(press(meetings, ATSPI_ROLE_PUSH_BUTTON, [](const Node& n) {
    return n.name().starts_with("Open ") && n.name().ends_with(" in the Speakers window");
  })) << tree.dump() << desk.log();
  std::optional<std::string> speakers;
  ASSERT_TRUE(wait_until([&] {
    speakers = desk.x().window_id("Speakers");
    return speakers && desk.x().info(*speakers).map_state == "IsViewable";
  }, 600)) << desk.log();
  // Its page names the meeting its transcript names.
  const auto session = nlohmann::json::parse(bf::test::slurp(folder / "session.json"), nullptr, false);
  ASSERT_TRUE(session.is_object() && session["transcript"].is_string()) << session.dump();
  const std::string transcript = bf::test::slurp(session["transcript"].get<std::string>());
  const auto at = transcript.find("\ntitle: ");
  ASSERT_NE(at, std::string::npos) << transcript;
  std::string title = transcript.substr(at + 8, transcript.find('\n', at + 1) - at - 8);
  if (title.size() >= 2 && title.front() == '"') title = title.substr(1, title.size() - 2);
  EXPECT_TRUE(wait_until([&] {
    auto w = tree.window("Speakers");
    auto doc = w ? tree.find([](const Node& n) { return n.role() == "document web"; }, w) : std::nullopt;
    return doc && tree.find(*doc, ATSPI_ROLE_HEADING, named(title)).has_value();
  }, 600)) << "no heading \"" << title << "\" in the Speakers window\n" << tree.dump();

  const auto status = desk.terminate(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value()) << desk.log();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(desk.log().find("][ERROR]"), std::string::npos) << desk.log();
}

}  // namespace
