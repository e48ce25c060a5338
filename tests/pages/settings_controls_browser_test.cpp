// The Settings page's language, translation, detector, channel, lid, paste and device controls in
// a real browser over the loopback page bridge: web/tests/settings_controls.test.mjs sets
// each one and reads back through the core what it stored. The translation pack comes from a
// loopback hub that lets it out as the test allows, or refuses it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include <httplib.h>

#include "app/subprocess.hpp"
#include "commands/core_fixture.hpp"
#include "tools/page_bridge/page_bridge.hpp"

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// The translation pack's hub. Once told the pack's size it hands the next request a file of
// that size only as far as the test allows, so the install's progress shows and can be
// cancelled; every other request waits until released and is then refused, as a hub refuses
// a file it will not hand out.
class PackHub {
 public:
  PackHub() {
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      const_cast<httplib::Request&>(req).ranges.clear();
      std::unique_lock l(mu_);
      ++asked_;
      if (serve_size_) {
        const std::size_t size = std::exchange(serve_size_, 0);
        l.unlock();
        res.set_content_provider(size, "application/octet-stream",
                                 [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   std::unique_lock g(mu_);
                                   if (!cv_.wait_for(g, std::chrono::seconds(60), [&] { return stopping_ || allowed_ > offset; }) ||
                                       stopping_)
                                     return false;
                                   const std::size_t n = std::min<std::size_t>(allowed_ - offset, 4096);
                                   g.unlock();
                                   const std::string zeros(n, '\0');
                                   sink.write(zeros.data(), n);
                                   return true;
                                 });
        return;
      }
      cv_.wait_for(l, std::chrono::seconds(60), [&] { return released_ || stopping_; });
      res.status = 403;
      res.set_content("Forbidden", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~PackHub() {
    {
      std::lock_guard g(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  ojson hook(const ojson& req) {
    const std::string action = req.value("action", "");
    std::lock_guard g(mu_);
    if (action == "hub_serve") serve_size_ = req.value("size", std::size_t{0});
    else if (action == "hub_allow") allowed_ += req.value("bytes", std::size_t{0});
    else if (action == "hub_release") released_ = true;
    else if (action == "hub_asked") return ojson{{"asked", asked_}};
    else return ojson{{"error", "unknown action " + action}};
    cv_.notify_all();
    return ojson{{"ok", true}};
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t serve_size_ = 0;
  std::size_t allowed_ = 0;
  bool released_ = false;
  bool stopping_ = false;
  int asked_ = 0;
};

TEST(SettingsControlsInBrowser, EachControlStoresItsSettingThroughTheCore) {
  bf::commands::testing::TempDir dir;
  bf::commands::testing::own_desktop_data_folder(dir.path());
  // The engine is only looked for, never run: a pack that is not installed starts nothing.
  const fs::path engine = dir.path() / "engine";
  fs::create_directories(engine);
  std::ofstream(engine / "llama-server") << "";
  PackHub hub;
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
  o.test_hook = [&hub](const ojson& req) { return hub.hook(req); };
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
