// The Settings page's language, translation, detector, channel, lid, paste and device controls in
// a real browser over the loopback page bridge: web/tests/settings_controls.test.mjs sets
// each one and reads back through the core what it stored. The translation pack comes from a
// loopback hub that holds the download until the test lets it go and then refuses it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include <httplib.h>

#include "app/subprocess.hpp"
#include "commands/core_fixture.hpp"
#include "tools/page_bridge/page_bridge.hpp"

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Every file request waits until released, then is refused as a hub refuses a file it will
// not hand out.
class RefusingHub {
 public:
  RefusingHub() {
    server_.Get(R"(/.*)", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock l(mu_);
      ++asked_;
      cv_.notify_all();
      cv_.wait_for(l, std::chrono::seconds(60), [&] { return released_; });
      res.status = 403;
      res.set_content("Forbidden", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RefusingHub() {
    release();
    server_.stop();
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void release() {
    {
      std::lock_guard g(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  int asked() {
    std::lock_guard g(mu_);
    return asked_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int asked_ = 0;
};

TEST(SettingsControlsInBrowser, EachControlStoresItsSettingThroughTheCore) {
  bf::commands::testing::TempDir dir;
  bf::commands::testing::own_desktop_data_folder(dir.path());
  // The engine is only looked for, never run: a pack that is not installed starts nothing.
  const fs::path engine = dir.path() / "engine";
  fs::create_directories(engine);
  std::ofstream(engine / "llama-server") << "";
  RefusingHub hub;
  // A battery makes the core's machine a laptop, whose lid may close.
  const fs::path power = dir.path() / "power_supply";
  fs::create_directories(power / "BAT0");
  std::ofstream(power / "BAT0" / "type") << "Battery\n";

  bf::page_bridge::Options o;
  o.data_dir = dir.path() / "data";
  o.resource_dir = BF_SOURCE_DIR;
  o.hub_url = hub.base_url();
  o.translator_engine_dir = engine;
  o.power_supply_dir = power;
  o.update_feed_url = "https://127.0.0.1:1/latest.json";
  o.test_hook = [&hub](const ojson& req) -> ojson {
    const std::string action = req.value("action", "");
    if (action == "hub_release") hub.release();
    else if (action == "hub_asked") return ojson{{"asked", hub.asked()}};
    else return ojson{{"error", "unknown action " + action}};
    return ojson{{"ok", true}};
  };
  auto server = bf::page_bridge::Server::start(o);
  ASSERT_TRUE(server) << server.error().full();

  const fs::path shots = fs::path(BF_BINARY_DIR) / "tests" / "pages" / "screenshots";
  fs::create_directories(shots);
  auto r = bf::test::run_process({BF_NODE_BIN, BF_SOURCE_DIR "/web/tests/settings_controls.test.mjs"},
                                 {"BF_URL=" + (*server)->url(), "BF_TOKEN=" + (*server)->token(),
                                  "BF_SHOTS=" + shots.string()},
                                 BF_SOURCE_DIR "/web");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::cout << r.out;
  for (auto theme : {"light", "dark"})
    EXPECT_TRUE(fs::is_regular_file(shots / (std::string("settings-controls-") + theme + ".png"))) << theme;
  (*server)->stop();
}

}  // namespace
