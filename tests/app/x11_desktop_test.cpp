// brook-fen as a user meets it on an X11 desktop: the real binary under Xvfb with openbox, a
// private PulseAudio microphone and another program's GTK text window, keys pressed with XTest.
#include <sqlite3.h>

#include <regex>

#include "app/x11_desktop.hpp"
#include "shortcut/xtest_keys.hpp"

namespace {

namespace fs = std::filesystem;
using bf::test::X11Desktop;
using bf::test::wait_until;

// The newest dictation in the app's history, none while there is none.
std::optional<std::string> latest_dictation(const fs::path& data) {
  sqlite3* db = nullptr;
  std::optional<std::string> out;
  if (sqlite3_open_v2((data / "history.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT transcription_text FROM transcription_history ORDER BY id DESC LIMIT 1", -1, &st,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Hold the default dictation key, speak into the microphone, let go: the words land in the
// other program's window. Then the fix-a-word shortcut opens its window, and SIGTERM ends the
// binary in time with nothing logged as an error.
TEST(X11DesktopApp, DictatesIntoAnotherProgramsWindowThenFixAWordOpensAndSigtermEndsCleanly) {
  X11Desktop desk("dictate");
  ASSERT_TRUE(desk.up()) << desk.why();
  desk.install(bf::test::desktop_settings());
  ASSERT_TRUE(desk.start_app()) << desk.log() << desk.app_output();
  ASSERT_TRUE(desk.open_text_window()) << "the text window never became the active window";
  bf::test::XTestKeys keys(desk.display());
  ASSERT_TRUE(keys.ok());

  const auto starts = [&] { return count_of(desk.log(), "Microphone stream initialized"); };
  const std::size_t before = starts();
  keys.key("Alt_R", true);
  ASSERT_TRUE(wait_until([&] { return starts() > before; }, 600)) << desk.log();
  // Quiet around the words, as a person leaves it.
  std::vector<std::int16_t> clip(4800, 0);
  const auto& words = bf::test::tiny_model().pcm16;
  clip.insert(clip.end(), words.begin(), words.end());
  clip.insert(clip.end(), 4800, 0);
  ASSERT_TRUE(desk.play(clip));
  keys.key("Alt_R", false);

  const fs::path data = desk.dir() / "data" / "com.brookfen.app";
  std::optional<std::string> said;
  ASSERT_TRUE(wait_until([&] { return (said = latest_dictation(data)).has_value(); }, 600)) << desk.log();
  ASSERT_FALSE(said->empty()) << desk.log();
  // Exactly what the app wrote down, with the trailing space it adds.
  EXPECT_TRUE(wait_until([&] { return desk.typed() == *said + " "; }, 300))
      << "the window holds \"" << desk.typed() << "\", the history \"" << *said << "\"\n"
      << desk.log();

  keys.tap({"Control_L", "Alt_L", "f"});
  std::optional<std::string> fix;
  EXPECT_TRUE(wait_until([&] {
    fix = desk.x().window_id("Fix a word");
    return fix && desk.x().info(*fix).map_state == "IsViewable";
  }, 300)) << desk.log();

  const auto status = desk.terminate(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value()) << "brook-fen was still running 10 s after SIGTERM\n" << desk.log();
  EXPECT_EQ(*status, 0);
  const std::string log = desk.log();
  EXPECT_NE(log.find("the event loop ended (status 0)"), std::string::npos) << log;
  EXPECT_EQ(log.find("][ERROR]"), std::string::npos) << log;
}

}  // namespace
