// The main window's pages in the real GTK shell's web view under a private X server, light
// and dark: Home fills in from the core's answers and a click in the sidebar opens Settings,
// each kept as a screenshot in the build folder.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <unistd.h>

#include <array>
#include <fstream>
#include <functional>

#include "app/subprocess.hpp"
#include "fixtures/xvfb.hpp"
#include "fixtures/remove_at_exit.hpp"

namespace {

namespace fs = std::filesystem;
const std::string kExe = BF_BINARY_DIR "/bin/brook-fen";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Pixels near (r, g, b) right of the sidebar, where the pages draw.
std::size_t content_pixels_near(const bf::platform::shell::RgbaImage& img, int r, int g, int b, int tol) {
  std::size_t n = 0;
  for (std::uint32_t y = 0; y < img.height; ++y)
    for (std::uint32_t x = 230; x < img.width; ++x) {
      const auto* p = &img.pixels[(std::size_t(y) * img.width + x) * 4];
      if (std::abs(p[0] - r) <= tol && std::abs(p[1] - g) <= tol && std::abs(p[2] - b) <= tol) ++n;
    }
  return n;
}

// Pixels near (r, g, b) in the sidebar's band of rows around `y`: its current item is drawn as
// an accent block.
std::size_t sidebar_pixels_near(const bf::platform::shell::RgbaImage& img, std::uint32_t y0, int r, int g, int b) {
  std::size_t n = 0;
  for (std::uint32_t y = y0 - 10; y < y0 + 10 && y < img.height; ++y)
    for (std::uint32_t x = 0; x < 230 && x < img.width; ++x) {
      const auto* p = &img.pixels[(std::size_t(y) * img.width + x) * 4];
      if (std::abs(p[0] - r) <= 6 && std::abs(p[1] - g) <= 6 && std::abs(p[2] - b) <= 6) ++n;
    }
  return n;
}

// A failed wait's last screenshot, kept beside the others so that a later passing run does not
// overwrite what the failure showed.
std::string keep_failed(const fs::path& png) {
  fs::path kept = png;
  kept.replace_extension(".failed.png");
  std::error_code ec;
  fs::copy_file(png, kept, fs::copy_options::overwrite_existing, ec);
  return ec ? std::string() : " (kept as " + kept.string() + ")";
}

// One run of the app on its own X server with `theme` in its settings; Home and Settings are
// kept as "gtk-<theme>-home.png" and "gtk-<theme>-settings.png".
void run_pages(const std::string& theme, std::array<int, 3> bg, std::array<int, 3> accent) {
  bf::test::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  fs::path dir = fs::temp_directory_path() / ("bf-xvfb-pages-" + std::to_string(::getpid()) + "-" + theme);
  bf::test::remove_settled(dir);
  fs::create_directories(dir / "runtime");
  fs::permissions(dir / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(dir / "data" / "com.brookfen.app");
  // Not onboarded: the main window shows at the start.
  std::ofstream(dir / "data" / "com.brookfen.app" / "settings_store.json")
      << R"({"settings": {"theme": ")" << theme << R"("}})";
  const std::vector<std::string> env = {"HOME=" + (dir / "home").string(),
                                        "XDG_DATA_HOME=" + (dir / "data").string(),
                                        "XDG_STATE_HOME=" + (dir / "state").string(),
                                        "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                        "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
                                        "DISPLAY=" + x.display(),
                                        "BF_PLATFORM=linux",
                                        "NO_AT_BRIDGE=1"};
  bf::test::Background app({kExe}, env, (dir / "app.out").string());
  std::optional<std::string> id;
  ASSERT_TRUE(bf::test::wait_until([&] {
    id = x.window_id("Brook Fen");
    return id && x.info(*id).map_state == "IsViewable";
  })) << slurp(dir / "app.out");

  const fs::path out = fs::path(BF_BINARY_DIR) / "tests" / "pages";
  fs::create_directories(out);
  auto shot_until = [&](const fs::path& png, const std::function<bool(const bf::platform::shell::RgbaImage&)>& done) {
    return bf::test::wait_until([&] {
      if (!x.screenshot(*id, png)) return false;
      auto img = bf::platform::shell::load_png(png);
      return img && done(*img);
    });
  };
  const auto [ar, ag, ab] = accent;
  const auto [br, bgc, bb] = bg;
  // Home once the core answered: its links in the accent colour beside the sidebar, whose
  // current item is an accent block, on the theme's background.
  const fs::path home = out / ("gtk-" + theme + "-home.png");
  EXPECT_TRUE(shot_until(home, [&](const auto& img) {
    return bf::test::pixels_near(img, ar, ag, ab, 6) > 3000 && content_pixels_near(img, ar, ag, ab, 30) > 150 &&
           bf::test::pixels_near(img, br, bgc, bb, 4) > 50000;
  })) << "screenshot in " << home << keep_failed(home) << "\napp output:\n" << slurp(dir / "app.out");

  // A click on "Settings" in the sidebar: it becomes the current item, and the page's switches,
  // the sound one on, are drawn.
  bf::test::capture_output({"xdotool", "mousemove", "--window", *id, "60", "178", "click", "1"}, x.display());
  const fs::path settings = out / ("gtk-" + theme + "-settings.png");
  EXPECT_TRUE(shot_until(settings, [&](const auto& img) {
    return sidebar_pixels_near(img, 178, ar, ag, ab) > 2000 && content_pixels_near(img, ar, ag, ab, 6) > 300;
  }))
      << "screenshot in " << settings << keep_failed(settings) << "\napp output:\n" << slurp(dir / "app.out");

  EXPECT_EQ(app.stop(SIGTERM), 0);
  EXPECT_TRUE(bf::test::remove_settled(dir)) << dir;
}

TEST(XvfbPages, TheShellsWebViewShowsThePagesFilledFromTheCoreInBothThemes) {
  run_pages("light", {0xf6, 0xf4, 0xef}, {0x2f, 0x7d, 0x6d});
  run_pages("dark", {0x1b, 0x21, 0x24}, {0x5c, 0xc2, 0xa8});
}

}  // namespace

namespace {

// The main window's own keys in the real app: Ctrl+plus and Ctrl+0 zoom the page and back,
// Ctrl+W closes the window as its close control does (the app keeps running), and Ctrl+Q,
// sent to a second run, quits as the tray's Quit does.
TEST(XvfbPages, TheMainWindowsKeysZoomCloseAndQuit) {
  bf::test::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  fs::path dir = fs::temp_directory_path() / ("bf-xvfb-keys-" + std::to_string(::getpid()));
  bf::test::remove_settled(dir);
  fs::create_directories(dir / "runtime");
  fs::permissions(dir / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(dir / "data" / "com.brookfen.app");
  std::ofstream(dir / "data" / "com.brookfen.app" / "settings_store.json") << R"({"settings": {"theme": "light"}})";
  const std::vector<std::string> env = {"HOME=" + (dir / "home").string(),
                                        "XDG_DATA_HOME=" + (dir / "data").string(),
                                        "XDG_STATE_HOME=" + (dir / "state").string(),
                                        "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                        "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
                                        "DISPLAY=" + x.display(),
                                        "BF_PLATFORM=linux",
                                        "NO_AT_BRIDGE=1"};
  const fs::path png = fs::path(BF_BINARY_DIR) / "tests" / "pages" / "gtk-keys.png";
  fs::create_directories(png.parent_path());
  auto start = [&](std::optional<std::string>& id) {
    return bf::test::wait_until([&] {
      id = x.window_id("Brook Fen");
      return id && x.info(*id).map_state == "IsViewable";
    });
  };
  auto accent = [&](const std::string& id) -> std::size_t {
    if (!x.screenshot(id, png)) return 0;
    auto img = bf::platform::shell::load_png(png);
    return img ? bf::test::pixels_near(*img, 0x2f, 0x7d, 0x6d, 40) : 0;
  };
  // There is no window manager here to honour an activation, so the focus is also set directly.
  auto key = [&](const std::string& id, const std::string& k) {
    bf::test::capture_output({"xdotool", "windowactivate", "--sync", id}, x.display());
    bf::test::capture_output({"xdotool", "windowfocus", "--sync", id}, x.display());
    bf::test::capture_output({"xdotool", "key", "--clearmodifiers", k}, x.display());
  };
  {
    bf::test::Background app({kExe}, env, (dir / "app.out").string());
    std::optional<std::string> id;
    ASSERT_TRUE(start(id)) << slurp(dir / "app.out");
    std::size_t plain = 0;
    // The page drawn and settled: the same count in three shots, a while apart (a loaded machine
    // can draw a half-filled page twice in a row).
    int same = 0;
    ASSERT_TRUE(bf::test::wait_until(
        [&] {
          std::size_t a = accent(*id);
          same = a > 1000 && a == plain ? same + 1 : 0;
          plain = a;
          return same >= 2;
        },
        100, std::chrono::milliseconds(300)))
        << slurp(dir / "app.out");
    for (int i = 0; i < 3; ++i) key(*id, "ctrl+plus");
    std::size_t last = 0;
    EXPECT_TRUE(bf::test::wait_until([&] { return (last = accent(*id)) > plain * 5 / 4; }))
        << "no zoom in: " << last << " against " << plain << keep_failed(png);
    // Ctrl+0 is the same key however often it is sent: sent again while the count has not
    // returned, so that one key lost under load does not read as a missing zoom reset.
    int tries = 0;
    EXPECT_TRUE(bf::test::wait_until([&] {
      if (tries++ % 10 == 0) key(*id, "ctrl+0");
      last = accent(*id);
      return last * 20 >= plain * 19 && last * 20 <= plain * 21;
    })) << "the zoom did not return: " << last << " against " << plain << keep_failed(png);
    key(*id, "ctrl+w");
    EXPECT_TRUE(bf::test::wait_until([&] { return x.info(*id).map_state != "IsViewable"; })) << "Ctrl+W left the window open";
    EXPECT_FALSE(app.exited()) << "Ctrl+W ended the app";
    EXPECT_EQ(app.stop(SIGTERM), 0);
  }
  {
    bf::test::Background app({kExe}, env, (dir / "app2.out").string());
    std::optional<std::string> id;
    ASSERT_TRUE(start(id)) << slurp(dir / "app2.out");
    key(*id, "ctrl+q");
    std::optional<int> status;
    EXPECT_TRUE(bf::test::wait_until([&] { return (status = app.exited()).has_value(); })) << "Ctrl+Q did not quit";
    if (status) {
      EXPECT_EQ(*status, 0) << slurp(dir / "app2.out");
    }
  }
  EXPECT_TRUE(bf::test::remove_settled(dir)) << dir;
}

}  // namespace
