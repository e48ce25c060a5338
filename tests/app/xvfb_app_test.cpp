// brook-fen on the real GTK shell under a private X server: the start with no tray host, a
// second launch that brings the main window up, its page on screen, and SIGTERM.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "app/subprocess.hpp"
#include "fixtures/remove_at_exit.hpp"
#include "fixtures/xvfb.hpp"
#include "shortcut/xtest_keys.hpp"

namespace {

namespace fs = std::filesystem;
const std::string kExe = BF_BINARY_DIR "/bin/brook-fen";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(XvfbApp, MainWindowMapsShowsItsPageComesToTheFrontAndEndsOnSigterm) {
  bf::test::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  fs::path dir = fs::temp_directory_path() / ("bf-xvfb-app-" + std::to_string(::getpid()));
  bf::test::remove_settled(dir);
  fs::create_directories(dir / "runtime");
  fs::permissions(dir / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(dir / "data" / "com.brookfen.app");
  // Onboarded with the default settings, which start hidden in the tray.
  std::ofstream(dir / "data" / "com.brookfen.app" / "settings_store.json")
      << R"({"settings": {"onboarding_completed": true}})";
  // A session bus of its own on which nothing hosts status-notifier icons (stock GNOME).
  const fs::path bus = dir / "runtime" / "bus";
  bf::test::Background dbus({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=unix:path=" + bus.string()}, {},
                            (dir / "dbus.out").string());
  ASSERT_TRUE(bf::test::wait_until([&] { return fs::exists(bus); })) << slurp(dir / "dbus.out");
  const std::vector<std::string> env = {"HOME=" + (dir / "home").string(),
                                        "XDG_DATA_HOME=" + (dir / "data").string(),
                                        "XDG_STATE_HOME=" + (dir / "state").string(),
                                        "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                        "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
                                        "DISPLAY=" + x.display(),
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus.string(),
                                        "BF_PLATFORM=linux",
                                        "NO_AT_BRIDGE=1"};
  const fs::path log = dir / "state" / "com.brookfen.app" / "logs" / "brook-fen.log";
  bf::test::Background app({kExe}, env, (dir / "app.out").string());
  ASSERT_TRUE(bf::test::wait_until([&] { return slurp(log).find("windowed start complete on the linux shell") != std::string::npos; }))
      << slurp(dir / "app.out");
  // Without a status-notifier host the icon is not shown, so the start is not hidden: the main
  // window is the only way in.
  EXPECT_NE(slurp(log).find("no status-notifier host runs"), std::string::npos) << slurp(log);
  EXPECT_TRUE(bf::test::wait_until([&] {
    auto first = x.window_id("Brook Fen");
    return first && x.info(*first).map_state == "IsViewable";
  }));

  // A second launch hands over and the running instance shows its main window.
  auto second = bf::test::run_process({kExe}, env);
  EXPECT_EQ(second.status, 0) << second.err;
  std::optional<std::string> id;
  ASSERT_TRUE(bf::test::wait_until([&] {
    id = x.window_id("Brook Fen");
    return id && x.info(*id).map_state == "IsViewable";
  }));
  auto info = x.info(*id);
  EXPECT_EQ(info.width, 980);
  EXPECT_EQ(info.height, 680);

  // The page is drawn: the name and the version, not a blank window.
  const fs::path shot = fs::path(BF_BINARY_DIR) / "tests" / "app" / "xvfb-main-window.png";
  bf::platform::shell::RgbaImage img;
  ASSERT_TRUE(bf::test::wait_until([&] {
    if (!x.screenshot(*id, shot)) return false;
    auto loaded = bf::platform::shell::load_png(shot);
    if (!loaded) return false;
    img = *loaded;
    // The page's background, its accent bars and dark text all on screen.
    return bf::test::pixels_near(img, 0xf6, 0xf4, 0xef, 4) > 100000 && bf::test::pixels_near(img, 0x2f, 0x7d, 0x6d, 8) > 500 &&
           bf::test::pixels_near(img, 0x1f, 0x2a, 0x2e, 16) > 500;
  })) << "screenshot in " << shot;
  EXPECT_EQ(img.width, 980u);
  EXPECT_GT(bf::test::distinct_colours(img), 20u);

  EXPECT_EQ(app.stop(SIGTERM), 0);
  EXPECT_FALSE(fs::exists(dir / "runtime" / "com.brookfen.app" / "instance.sock"));
  EXPECT_NE(slurp(log).find("the event loop ended (status 0)"), std::string::npos);
  EXPECT_TRUE(bf::test::remove_settled(dir)) << dir;
}

// The fix-a-word shortcut pressed for real (XTest, its default ctrl+alt+f) maps the "Fix a
// word" window of the running binary, and SIGTERM ends it with no error on the way out.
TEST(XvfbApp, TheFixWordShortcutMapsTheFixBoxAndSigtermLeavesNoError) {
  bf::test::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  fs::path dir = fs::temp_directory_path() / ("bf-xvfb-fix-" + std::to_string(::getpid()));
  bf::test::remove_settled(dir);
  fs::create_directories(dir / "runtime");
  fs::permissions(dir / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  const std::vector<std::string> env = {"HOME=" + (dir / "home").string(),
                                        "XDG_DATA_HOME=" + (dir / "data").string(),
                                        "XDG_STATE_HOME=" + (dir / "state").string(),
                                        "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                        "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
                                        "DISPLAY=" + x.display(),
                                        "BF_PLATFORM=linux",
                                        "NO_AT_BRIDGE=1"};
  const fs::path log = dir / "state" / "com.brookfen.app" / "logs" / "brook-fen.log";
  bf::test::Background app({kExe}, env, (dir / "app.out").string());
  // Not onboarded: the main window shows, and its page sets the keyboard up.
  ASSERT_TRUE(bf::test::wait_until([&] { return slurp(log).find("Shortcuts initialized successfully") != std::string::npos; }))
      << slurp(log);
  auto before = x.window_id("Fix a word");
  if (before) {
    EXPECT_NE(x.info(*before).map_state, "IsViewable");
  }
  bf::test::XTestKeys keys(x.display());
  ASSERT_TRUE(keys.ok());
  keys.tap({"Control_L", "Alt_L", "f"});
  std::optional<std::string> id;
  EXPECT_TRUE(bf::test::wait_until([&] {
    id = x.window_id("Fix a word");
    return id && x.info(*id).map_state == "IsViewable";
  })) << slurp(log);

  EXPECT_EQ(app.stop(SIGTERM), 0);
  const std::string text = slurp(log);
  EXPECT_NE(text.find("the event loop ended (status 0)"), std::string::npos) << text;
  EXPECT_EQ(text.find("][ERROR]"), std::string::npos) << text;
  EXPECT_TRUE(bf::test::remove_settled(dir)) << dir;
}

}  // namespace
