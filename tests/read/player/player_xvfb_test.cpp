// The player page in its real window: the GTK shell under a private X server, the window
// made as start-up makes it, shown and placed by the player, its page drawing a reading state
// and asking for its own size. The screenshot is kept in the build folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "app/assets/web_assets.hpp"
#include "fixtures/xvfb.hpp"
#include "platform/shell/gtk_shell.hpp"
#include "read/player/player.hpp"
#include "ui/aux_windows.hpp"

namespace {

namespace fs = std::filesystem;
namespace shell = bf::platform::shell;

struct Geometry {
  int x = -1, y = -1, width = 0, height = 0;
};

Geometry geometry(const std::string& id, const std::string& display) {
  Geometry g;
  std::istringstream lines(bf::test::capture_output({"xwininfo", "-id", id}, display));
  for (std::string line; std::getline(lines, line);) {
    auto num = [&](std::string_view key, int& out) {
      if (auto at = line.find(key); at != std::string::npos) out = std::stoi(line.substr(at + key.size()));
    };
    num("Absolute upper-left X:", g.x);
    num("Absolute upper-left Y:", g.y);
    num("  Width:", g.width);
    num("  Height:", g.height);
  }
  return g;
}

TEST(XvfbPlayer, ThePageDrawsTheSentenceAndTheWindowFitsItAtBottomCentre) {
  bf::test::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  auto made = shell::make_gtk_shell([](std::string_view path) -> std::optional<shell::PageAsset> {
    auto a = bf::app::find_web_asset(path);
    if (!a) return std::nullopt;
    return shell::PageAsset{a->bytes, std::string(bf::app::mime_type_for(a->path)), nullptr};
  });
  ASSERT_TRUE(made) << made.error().full();
  auto sh = *made;
  fs::path dir = fs::temp_directory_path() / ("bf-xvfb-player-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto store = std::make_shared<bf::settings::SettingsStore>(dir);
  auto player = bf::read::ReadPlayer::create({sh, store, bf::Clock::system(), std::make_shared<shell::ShellEventSink>(sh), {}});

  const nlohmann::ordered_json reading = {
      {"playing", true}, {"paused", false}, {"synthesizing", false}, {"index", 1}, {"total", 4},
      {"sentence", "The quick brown fox jumps over the lazy dog."}, {"speed", 1.0}, {"voice", "natural:en-us-f-1"},
      {"audio_stop_ms", -1}, {"resume_pos_ms", 0}, {"error_code", nullptr}, {"error_detail", nullptr},
      {"sentence_ms", 600000}, {"position_ms", 200000}};
  std::atomic<int> fits{0};
  sh->set_invoke_handler([&](const shell::InvokeRequest& r, shell::InvokeReply reply) {
    if (r.name == "read_player_fit") {
      ++fits;
      player->fit(r.args.value("width", 0.0), r.args.value("height", 0.0));
      return reply(nlohmann::ordered_json(nullptr));
    }
    if (r.name == "read_status") return reply(reading);
    if (r.name == "get_app_settings") return reply(nlohmann::ordered_json::object());
    reply(std::unexpected("not part of this test: " + r.name));
  });

  fs::path png = fs::path(BF_BINARY_DIR) / "tests" / "read" / "xvfb-read-player.png";
  fs::create_directories(png.parent_path());
  bool drawn = false;
  Geometry g;
  std::thread driver;
  sh->run([&](const shell::RunEvent& e) {
    if (e.kind != shell::RunEvent::Kind::ready) return;
    ASSERT_TRUE(sh->create_window(bf::ui::read_bar_spec(std::nullopt)));
    driver = std::thread([&] {
      player->show();
      drawn = bf::test::wait_until([&] {
        sh->emit("read-state-event", reading);
        auto id = x.window_id("Read aloud");
        if (!id || fits.load() == 0 || !x.screenshot(*id, png)) return false;
        g = geometry(*id, x.display());
        auto img = shell::load_png(png);
        // The dark card, and the lit word and progress in the accent colour.
        return img && g.height < 240 && bf::test::pixels_near(*img, 24, 28, 31, 10) > 20000 &&
               bf::test::pixels_near(*img, 143, 217, 198, 40) > 200;
      });
      sh->request_exit(0);
    });
  });
  driver.join();
  player->close();
  EXPECT_TRUE(drawn) << "see " << png << "; window at " << g.x << "," << g.y << " " << g.width << "x" << g.height;
  // 1280 x 800 screen: centred, its bottom edge 24 pixels above the screen's bottom.
  EXPECT_EQ(g.x, (1280 - g.width) / 2);
  EXPECT_EQ(g.y + g.height, 800 - 24);
  EXPECT_EQ(g.width, 452);
  fs::remove_all(dir);
}

}  // namespace
