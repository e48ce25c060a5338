// The main window's pages in a real browser: the loopback page bridge serves them from a core
// on the virtual desktop (a tiny speech model installed, a catalog pack on a loopback hub),
// and web/tests/pages.test.mjs drives Debian's Chromium through playwright-core. The
// screenshots of every page in both themes are kept in the build folder.
#include <gtest/gtest.h>

#include <fstream>

#include "app/subprocess.hpp"
#include "commands/core_fixture.hpp"
#include "commands/hub_catalog.hpp"
#include <httplib.h>

#include <condition_variable>
#include <thread>
#include "tools/page_bridge/page_bridge.hpp"
#include "tools/moonshine_streaming_fixture/moonshine_streaming_fixture.hpp"
#include "tools/parakeet_fixture/parakeet_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// A model hub that lets the file out only as far as the test allows, so a download's
// progress can be seen and cancelled half way; Range requests resume where they ask.
class MeteredHub {
 public:
  explicit MeteredHub(std::string body) : body_(std::move(body)) {
    server_.Get(R"(/.*/resolve/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::string range = req.get_header_value("Range");
      const_cast<httplib::Request&>(req).ranges.clear();
      std::size_t start = range.starts_with("bytes=") ? std::stoull(range.substr(6)) : 0;
      if (start >= body_.size()) {
        res.status = 416;
        return;
      }
      if (start > 0) {
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(body_.size() - 1) + "/" +
                                            std::to_string(body_.size()));
      }
      res.set_content_provider(body_.size() - start, "application/octet-stream",
                               [this, start](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 const std::size_t at = start + offset;
                                 std::unique_lock l(mu_);
                                 if (!cv_.wait_for(l, std::chrono::seconds(60), [&] { return stopping_ || allowed_ > at; }) ||
                                     stopping_)
                                   return false;
                                 const std::size_t n = std::min<std::size_t>(allowed_ - at, 4096);
                                 l.unlock();
                                 sink.write(body_.data() + at, n);
                                 return true;
                               });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~MeteredHub() {
    {
      std::lock_guard g(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Lets `bytes` more out, up to the whole file.
  void allow(std::size_t bytes) {
    {
      std::lock_guard g(mu_);
      allowed_ = std::min(body_.size(), allowed_ + bytes);
    }
    cv_.notify_all();
  }

 private:
  std::string body_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t allowed_ = 0;
  bool stopping_ = false;
};

TEST(PagesInBrowser, EveryPageWorksOverTheLoopbackBridge) {
  bf::commands::testing::TempDir dir;
  bf::commands::testing::own_desktop_data_folder(dir.path());
  const fs::path data = dir.path() / "data";
  fs::create_directories(data / "packs");
  bf::fixtures::ParakeetSpec spec;
  spec.head = "ctc";
  spec.weight_scale = 2.0f;
  ASSERT_TRUE(bf::fixtures::write_parakeet_gguf(bf::fixtures::make_parakeet_fixture(spec),
                                                (data / "packs/tiny-parakeet.gguf").string()));
  const std::string body = bf::commands::testing::pack_body(400000);
  MeteredHub hub{body};
  const fs::path catalog = dir.path() / "catalog.json";
  // Beside the verified pack, two English models this copy cannot fetch (no digest), told
  // apart only by their size and weights.
  auto doc = ojson::parse(bf::commands::testing::catalog_document(body, dir.path() / "scratch"));
  for (auto [slug, quant] : {std::pair{"parakeet-ctc-0.6b", "Q8_0"}, std::pair{"parakeet-ctc-1.1b", "Q5_K_M"}}) {
    doc["models"].push_back({{"id", std::string("brookfen/") + slug + "-gguf"},
                             {"name", slug},
                             {"slug", slug},
                             {"license", "cc-by-4.0"},
                             {"description", ""},
                             {"languages", {"en"}},
                             {"capabilities", {{"streaming", false}, {"translate", false}, {"lang_detect", false}}},
                             {"files", {{{"filename", std::string(slug) + "-" + quant + ".gguf"}, {"quant", quant}}}},
                             {"default_quant", quant}});
  }
  std::ofstream(catalog) << doc.dump();

  bf::page_bridge::Options o;
  o.data_dir = data;
  o.resource_dir = BF_SOURCE_DIR;
  o.hub_url = hub.base_url();
  o.catalog = catalog;
  // A feed address that refuses at once: the update check fails here, never on the network.
  o.update_feed_url = "https://127.0.0.1:1/latest.json";
  o.test_hook = [&hub](const ojson& req) -> ojson {
    const std::string action = req.value("action", "");
    if (action == "hub_allow") hub.allow(req.value("bytes", std::size_t{0}));
    else return ojson{{"error", "unknown action " + action}};
    return ojson{{"ok", true}};
  };
  auto server = bf::page_bridge::Server::start(o);
  ASSERT_TRUE(server) << server.error().full();

  const fs::path shots = fs::path(BF_BINARY_DIR) / "tests" / "pages" / "screenshots";
  fs::create_directories(shots);
  auto r = bf::test::run_process(
      {BF_NODE_BIN, BF_SOURCE_DIR "/web/tests/pages.test.mjs"},
      {"BF_URL=" + (*server)->url(), "BF_TOKEN=" + (*server)->token(), "BF_DATA_DIR=" + data.string(),
       "BF_SHOTS=" + shots.string(),
       "BF_WAV=/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav"},
      BF_SOURCE_DIR "/web");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::cout << r.out;
  // The words the pages added were kept in the test's own keep folder.
  EXPECT_TRUE(fs::is_directory(dir.path() / "xdg" / "Brook Fen" / "Keep"));
  for (auto page : {"home", "models", "shortcuts", "settings", "history", "stats", "meetings", "read", "about"})
    for (auto theme : {"light", "dark"})
      EXPECT_TRUE(fs::is_regular_file(shots / (std::string(page) + "-" + theme + ".png"))) << page << " " << theme;
  (*server)->stop();
}

// The build's own catalog, as a new user meets it: no model installed, nothing downloadable.
TEST(PagesInBrowser, TheBuildsCatalogRowsReadApart) {
  bf::commands::testing::TempDir dir;
  bf::commands::testing::own_desktop_data_folder(dir.path());
  bf::page_bridge::Options o;
  o.data_dir = dir.path() / "data";
  o.resource_dir = BF_SOURCE_DIR;
  o.update_feed_url = "https://127.0.0.1:1/latest.json";
  auto server = bf::page_bridge::Server::start(o);
  ASSERT_TRUE(server) << server.error().full();
  const fs::path shots = fs::path(BF_BINARY_DIR) / "tests" / "pages" / "screenshots";
  fs::create_directories(shots);
  auto r = bf::test::run_process({BF_NODE_BIN, BF_SOURCE_DIR "/web/tests/pages.test.mjs"},
                                 {"BF_URL=" + (*server)->url(), "BF_TOKEN=" + (*server)->token(),
                                  "BF_DATA_DIR=" + o.data_dir.string(), "BF_SHOTS=" + shots.string(), "BF_CATALOG=embedded"},
                                 BF_SOURCE_DIR "/web");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ok   the rows of the build's own catalog read apart"), std::string::npos) << r.out;
  (*server)->stop();
}

// Runs one group of web/tests/pages.test.mjs on a core over the data folder `data` (already
// filled for that group) and expects each of `names` to pass.
void run_group(const fs::path& data, const std::string& group, const std::vector<std::string>& names) {
  bf::page_bridge::Options o;
  o.data_dir = data;
  o.resource_dir = BF_SOURCE_DIR;
  o.update_feed_url = "https://127.0.0.1:1/latest.json";
  auto server = bf::page_bridge::Server::start(o);
  ASSERT_TRUE(server) << server.error().full();
  const fs::path shots = fs::path(BF_BINARY_DIR) / "tests" / "pages" / "screenshots";
  fs::create_directories(shots);
  auto r = bf::test::run_process(
      {BF_NODE_BIN, BF_SOURCE_DIR "/web/tests/pages.test.mjs"},
      {"BF_URL=" + (*server)->url(), "BF_TOKEN=" + (*server)->token(), "BF_DATA_DIR=" + data.string(),
       "BF_SHOTS=" + shots.string(), "BF_GROUP=" + group,
       "BF_WAV=/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav"},
      BF_SOURCE_DIR "/web");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const auto& name : names) EXPECT_NE(r.out.find("ok   " + name), std::string::npos) << r.out;
  (*server)->stop();
}

// A streaming model in use with the default live overlay: what the overlay page shows through
// a dictation that the core runs from the shortcut to the history entry.
TEST(PagesInBrowser, TheLiveOverlayFollowsTheDictationAfterTheStop) {
  bf::commands::testing::TempDir dir;
  bf::commands::testing::own_desktop_data_folder(dir.path());
  const fs::path data = dir.path() / "data";
  fs::create_directories(data / "packs");
  // Its decoder spells a fixed sentence whatever it hears; the position table covers 10 s.
  bf::fixtures::MoonshineStreamingSpec ms;
  ms.max_positions = 1000;
  ASSERT_TRUE(bf::fixtures::write_moonshine_streaming_gguf(bf::fixtures::rigged_moonshine_streaming(ms),
                                                           (data / "packs/tiny-moonshine-streaming.gguf").string()));
  std::ofstream(data / "settings_store.json")
      << R"({"settings": {"selected_model": "tiny-moonshine-streaming", "audio_feedback": false,)"
         R"( "onboarding_completed": true}})";
  run_group(data, "live", {"after a live dictation stops"});
}

// With a voice installed, a read of nothing gets as far as finding there is nothing to say.
TEST(PagesInBrowser, AReadOfNothingSaysSoWhereItWasAsked) {
  bf::commands::testing::TempDir dir;
  bf::commands::testing::own_desktop_data_folder(dir.path());
  const fs::path data = dir.path() / "data";
  fs::create_directories(data / "voices");
  for (auto f : {"natural-1.onnx", "natural-voices-1.bin"})
    fs::copy_file(fs::path(BF_BINARY_DIR) / "fixtures/read" / f, data / "voices" / f);
  run_group(data, "voice", {"Read with an empty box"});
}

TEST(PagesInBrowser, TheBridgeRefusesRequestsWithoutTheRunsToken) {
  bf::commands::testing::TempDir dir;
  bf::commands::testing::own_desktop_data_folder(dir.path());
  bf::page_bridge::Options o;
  o.data_dir = dir.path() / "data";
  o.resource_dir = BF_SOURCE_DIR;
  auto server = bf::page_bridge::Server::start(o);
  ASSERT_TRUE(server) << server.error().full();
  const std::string url = (*server)->url();
  const std::string token = (*server)->token();
  ASSERT_EQ(token.size(), 32u);
  struct Case {
    std::vector<std::string> curl;
    std::string want;  // the HTTP status
  };
  const std::string invoke = url + "__bf__/invoke";
  const std::string cmd = R"({"name":"get_app_dir_path","args":{}})";
  const std::vector<Case> cases = {
      {{url}, "403"},
      {{url + "?token=" + std::string(32, '0')}, "403"},
      {{"-X", "POST", "-d", cmd, invoke}, "403"},
      {{"-X", "POST", "-H", "X-BF-Token: " + token.substr(0, 31), "-d", cmd, invoke}, "403"},
      // The right token under another host name (a rebound DNS name) is refused too.
      {{"-H", "Host: evil.example:80", "-H", "X-BF-Token: " + token, url}, "403"},
      {{url + "?token=" + token}, "200"},
      {{"-X", "POST", "-H", "X-BF-Token: " + token, "-d", cmd, invoke}, "200"},
      {{"-H", "Cookie: bf_token=" + token, url + "index.html"}, "200"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy", "*"};
    argv.insert(argv.end(), c.curl.begin(), c.curl.end());
    auto r = bf::test::run_process(argv);
    EXPECT_EQ(r.out, c.want) << testing::PrintToString(c.curl);
  }
  // With the token the command runs and the page gets the bridge script first.
  auto r = bf::test::run_process({"/usr/bin/curl", "-s", "--noproxy", "*", "-X", "POST", "-H", "X-BF-Token: " + token, "-d", cmd, invoke});
  EXPECT_EQ(r.out, ojson({{"ok", true}, {"value", (dir.path() / "data").string()}}).dump());
  r = bf::test::run_process({"/usr/bin/curl", "-s", "--noproxy", "*", url + "?token=" + token});
  EXPECT_NE(r.out.find("<head><script src=\"/__bf__/bridge.js\"></script>"), std::string::npos) << r.out;
}

}  // namespace
