// The tray of the real binary as a desktop meets it: the items the app exports over D-Bus are
// clicked through the menu's own Event method, as a tray host does, and each does what it
// says (the transcript it copies is read back by another X client, xclip, from the CLIPBOARD
// selection); closing into the tray is told by a real notification server, once one runs; a
// transcript copied from the tray outlives the app through the desktop's clipboard manager.
#include <sqlite3.h>

#include <gio/gio.h>

#include "app/fake_desktop_services.hpp"
#include "app/x11_desktop.hpp"
#include "app/x11_window_ops.hpp"
#include "fixtures/dbusmenu.hpp"
#include "fixtures/notification_server.hpp"

// Last: Xlib's macros would break the headers above.
#include "fixtures/clipboard_manager.hpp"

namespace {

namespace fs = std::filesystem;
using bf::test::wait_until;

// The history as an earlier run left it: its schema at the current version and one dictation.
bool seed_history(const fs::path& data, const std::string& text) {
  sqlite3* db = nullptr;
  if (sqlite3_open((data / "history.db").c_str(), &db) != SQLITE_OK) return false;
  const std::string sql =
      "CREATE TABLE transcription_history (id INTEGER PRIMARY KEY AUTOINCREMENT, file_name TEXT NOT NULL, "
      "timestamp INTEGER NOT NULL, saved BOOLEAN NOT NULL DEFAULT 0, title TEXT NOT NULL, transcription_text TEXT NOT NULL, "
      "post_processed_text TEXT, post_process_prompt TEXT, post_process_requested BOOLEAN NOT NULL DEFAULT 0);"
      "PRAGMA user_version = 4;";
  bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* st = nullptr;
  ok = ok && sqlite3_prepare_v2(db,
                                "INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) "
                                "VALUES ('brook-fen-1767000000.wav', 1767000000, 'Dictation', ?1)",
                                -1, &st, nullptr) == SQLITE_OK;
  ok = ok && sqlite3_bind_text(st, 1, text.c_str(), int(text.size()), SQLITE_TRANSIENT) == SQLITE_OK &&
       sqlite3_step(st) == SQLITE_DONE;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return ok;
}

std::string clipboard(const std::string& display, const std::string& target) {
  return bf::test::capture_output({"xclip", "-o", "-selection", "clipboard", "-t", target}, display);
}

GDBusConnection* open_bus(const std::string& address) {
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (bus) g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

// The app's exported tray menu, once it is there, and its items.
std::optional<bf::test::ExportedMenu> app_menu(GDBusConnection* bus, std::map<std::string, std::int32_t>& items) {
  std::optional<bf::test::ExportedMenu> menu;
  wait_until([&] {
    for (const auto& m : bf::test::exported_menus(bus)) {
      items = bf::test::menu_items(bus, m);
      if (items.count("Copy Last Transcript") && items.count("Quit")) {
        menu = m;
        return true;
      }
    }
    return false;
  }, 300);
  return menu;
}

// Words no 8-bit target can carry, a line break and markup characters among them.
const std::string kSaid = "Grüße aus Köln — naïve café, 東京 ✓ 🎙\nTom & Jerry <b>said</b> \"so\"";

// The real binary on the X11 desktop with one dictation in its history, its tray menu found
// as a host finds it.
struct TrayApp {
  explicit TrayApp(const std::string& name) : desk(name) {}
  ~TrayApp() { close_bus(); }
  ::testing::AssertionResult start() {
    services = std::make_unique<bf::test::FakeDesktopServices>(desk.bus_address());
    if (!services->ready()) return ::testing::AssertionFailure() << "the desktop services did not start";
    desk.install(bf::test::desktop_settings());
    if (!seed_history(desk.dir() / "data" / "com.brookfen.app", kSaid))
      return ::testing::AssertionFailure() << "the history could not be seeded";
    if (!desk.start_app()) return ::testing::AssertionFailure() << desk.app_output() << desk.log();
    bus = open_bus(desk.bus_address());
    if (!bus) return ::testing::AssertionFailure() << "no session bus";
    menu = app_menu(bus, items);
    if (!menu) return ::testing::AssertionFailure() << "no exported menu with the app's items; " << desk.log();
    return ::testing::AssertionSuccess();
  }
  bool click(const std::string& item) { return bf::test::click_menu_item(bus, *menu, items.at(item)); }
  void close_bus() {
    if (!bus) return;
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    bus = nullptr;
  }

  bf::test::X11Desktop desk;
  std::unique_ptr<bf::test::FakeDesktopServices> services;
  GDBusConnection* bus = nullptr;
  std::optional<bf::test::ExportedMenu> menu;
  std::map<std::string, std::int32_t> items;
};

TEST(X11DesktopApp, TheTrayMenusItemsDoWhatTheySayWhenAHostClicksThem) {
  if (::access("/usr/bin/xclip", X_OK) != 0) GTEST_SKIP() << "xclip is not installed";
  TrayApp app("tray-click");
  ASSERT_TRUE(app.desk.up()) << app.desk.why();
  ASSERT_TRUE(app.start());
  auto& desk = app.desk;
  const std::string& said = kSaid;
  const std::string& display = desk.display();

  // Copy Last Transcript: another program reads exactly the words, as UTF-8 under each name
  // it may ask by.
  ASSERT_TRUE(app.click("Copy Last Transcript"));
  std::string read;
  EXPECT_TRUE(wait_until([&] { return (read = clipboard(display, "UTF8_STRING")) == said; }, 100))
      << "the clipboard holds \"" << read << "\"; " << desk.log();
  // text/plain ends its lines with CRLF, as MIME text does; GTK writes it so.
  std::string crlf;
  for (char c : said) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(clipboard(display, "text/plain;charset=utf-8"), crlf);
  const std::string targets = clipboard(display, "TARGETS");
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
  EXPECT_NE(desk.log().find("Copied last transcript to clipboard via tray."), std::string::npos) << desk.log();

  // Settings...: the main window comes up.
  const auto& x = desk.x();
  ASSERT_TRUE(app.click("Settings..."));
  EXPECT_TRUE(wait_until([&] {
    auto id = x.window_id("Brook Fen");
    return id && x.info(*id).map_state == "IsViewable";
  }, 300)) << desk.log();

  // Quit: the app ends, with success.
  ASSERT_TRUE(app.click("Quit"));
  std::optional<int> status;
  EXPECT_TRUE(wait_until([&] { return (status = desk.app().exited()).has_value(); }, 600)) << desk.log();
  EXPECT_EQ(status, 0) << desk.log();
}

// On X11 the clipboard's text lives in the program that copied it. With a clipboard manager
// running, the transcript copied from the tray is still there for other programs once the
// app has ended, whichever clean way the user ends it; the copy itself does not wait on the
// manager, which is asked once, as the app ends.
TEST(X11DesktopApp, ATranscriptCopiedFromTheTrayStaysOnTheClipboardAfterTheAppEnds) {
  if (::access("/usr/bin/xclip", X_OK) != 0) GTEST_SKIP() << "xclip is not installed";
  const std::vector<std::string> ways = {"Quit", "SIGTERM"};
  for (const auto& way : ways) {
    SCOPED_TRACE("ended by " + way);
    TrayApp app("tray-keep-" + std::string(way == "Quit" ? "quit" : "term"));
    auto& desk = app.desk;
    ASSERT_TRUE(desk.up()) << desk.why();
    bf::test::ClipboardManager manager(desk.display());
    ASSERT_TRUE(manager.ready()) << "the test's clipboard manager did not get CLIPBOARD_MANAGER";
    ASSERT_TRUE(app.start());
    const std::string& display = desk.display();

    ASSERT_TRUE(app.click("Copy Last Transcript"));
    std::string read;
    ASSERT_TRUE(wait_until([&] { return (read = clipboard(display, "UTF8_STRING")) == kSaid; }, 100))
        << "the clipboard holds \"" << read << "\"; " << desk.log();
    EXPECT_TRUE(manager.saves().empty()) << "the copy waited on the clipboard manager";

    if (way == "Quit") {
      ASSERT_TRUE(app.click("Quit"));
      std::optional<int> status;
      EXPECT_TRUE(wait_until([&] { return (status = desk.app().exited()).has_value(); }, 600)) << desk.log();
      EXPECT_EQ(status, 0) << desk.log();
    } else {
      EXPECT_EQ(desk.terminate(std::chrono::seconds(60)), 0) << desk.log();
    }
    app.close_bus();

    const auto saves = manager.saves();
    ASSERT_EQ(saves.size(), 1u) << desk.log();
    EXPECT_EQ(saves[0].data.count("UTF8_STRING") ? saves[0].data.at("UTF8_STRING") : "", kSaid);
    EXPECT_TRUE(wait_until([&] { return manager.serving(); }, 100)) << "the manager never took the clipboard over";
    // What a user pasting now gets, asked as xclip asks by default.
    EXPECT_EQ(bf::test::capture_output({"xclip", "-o", "-selection", "clipboard"}, display), kSaid);
  }
}

// No notification server at the first close: the app logs it and tells at a later close,
// once notification-daemon runs, with the words as written; after that never again.
TEST(X11DesktopApp, ClosingIntoTheTrayIsToldByARealNotificationServerOnceOneRuns) {
  if (!bf::test::NotificationDaemon::installed()) GTEST_SKIP() << bf::test::kNotificationDaemon << " is not installed";
  bf::test::X11Desktop desk("tray-notice");
  ASSERT_TRUE(desk.up()) << desk.why();
  bf::test::FakeDesktopServices host(desk.bus_address(), bf::test::FakeServes::tray_host_only);
  ASSERT_TRUE(host.ready());
  bf::test::NotificationWatch watch(desk.bus_address());
  ASSERT_TRUE(watch.ready());
  auto settings = bf::test::desktop_settings();
  settings.start_hidden = false;
  desk.install(settings);
  const auto& x = desk.x();
  const std::string& display = desk.display();
  std::optional<std::string> id;
  auto mapped = [&] {
    id = x.window_id("Brook Fen");
    return id && x.info(*id).map_state == "IsViewable";
  };
  auto close_main = [&] {
    ASSERT_TRUE(bf::test::x11_close(display, *id));
    ASSERT_TRUE(wait_until([&] { return x.info(*id).map_state == "IsUnMapped"; }, 600)) << desk.log();
  };
  auto bring_back = [&] {
    auto second = bf::test::run_process({BF_BINARY_DIR "/bin/brook-fen"}, desk.env());
    EXPECT_EQ(second.status, 0) << second.err;
    ASSERT_TRUE(wait_until(mapped, 600)) << desk.log();
  };
  ASSERT_TRUE(desk.start_app()) << desk.app_output() << desk.log();
  ASSERT_TRUE(wait_until(mapped, 600)) << desk.log();

  close_main();
  const std::string untold = "Failed to tell that the app is still running in the tray";
  EXPECT_TRUE(wait_until([&] { return desk.log().find(untold) != std::string::npos; }, 100)) << desk.log();
  EXPECT_NE(desk.log().find("no notification service runs on the session bus"), std::string::npos) << desk.log();
  EXPECT_TRUE(watch.received().empty());

  bf::test::NotificationDaemon daemon(display, desk.bus_address());
  ASSERT_TRUE(daemon.started());
  GDBusConnection* bus = open_bus(desk.bus_address());
  ASSERT_TRUE(bus);
  ASSERT_TRUE(wait_until([&] { return bf::test::notification_service_owned(bus); }, 100));
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);

  bring_back();
  close_main();
  ASSERT_TRUE(wait_until([&] {
    auto got = watch.received();
    return !got.empty() && got[0].id;
  }, 300)) << desk.log();
  bring_back();
  close_main();
  EXPECT_EQ(desk.terminate(std::chrono::seconds(60)), 0) << desk.log();
  const auto got = watch.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].app_name, "Brook Fen");
  EXPECT_EQ(got[0].summary, "Brook Fen");
  // notification-daemon reads the body as markup: what it shows is the text.
  EXPECT_EQ(bf::test::markup_text(got[0].body), "Brook Fen is still running: open it again from its icon in the tray.");
  EXPECT_GT(*got[0].id, 0u);
  const auto log = desk.log();
  std::size_t untold_lines = 0;
  for (auto at = log.find(untold); at != std::string::npos; at = log.find(untold, at + 1)) ++untold_lines;
  EXPECT_EQ(untold_lines, 1u) << log;
}

}  // namespace
