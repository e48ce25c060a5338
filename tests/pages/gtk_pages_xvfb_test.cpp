// The main window's pages in the real GTK shell's web view under a private X server: Home
// fills in from the core's answers and a click in the sidebar opens Settings, each kept as a
// screenshot in the build folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "app/subprocess.hpp"
#include "fixtures/xvfb.hpp"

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

TEST(XvfbPages, TheShellsWebViewShowsThePagesFilledFromTheCore) {
  bf::test::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  fs::path dir = fs::temp_directory_path() / ("bf-xvfb-pages-" + std::to_string(::getpid()));
  fs::remove_all(dir);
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
  // Not onboarded: the main window shows at the start.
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
  // Home once the core answered: its links in the accent colour beside the sidebar, whose
  // current item is an accent block.
  EXPECT_TRUE(shot_until(out / "gtk-home.png", [](const auto& img) {
    return bf::test::pixels_near(img, 0x2f, 0x7d, 0x6d, 6) > 3000 && content_pixels_near(img, 0x2f, 0x7d, 0x6d, 30) > 150 &&
           bf::test::pixels_near(img, 0xf6, 0xf4, 0xef, 4) > 50000;
  })) << "screenshot in " << out / "gtk-home.png";

  // A click on "Settings" in the sidebar: its switches, the sound one on, are drawn.
  bf::test::capture_output({"xdotool", "mousemove", "--window", *id, "60", "178", "click", "1"}, x.display());
  EXPECT_TRUE(shot_until(out / "gtk-settings.png", [](const auto& img) {
    return content_pixels_near(img, 0x2f, 0x7d, 0x6d, 6) > 500;
  })) << "screenshot in " << out / "gtk-settings.png";

  EXPECT_EQ(app.stop(SIGTERM), 0);
  fs::remove_all(dir);
}

}  // namespace
