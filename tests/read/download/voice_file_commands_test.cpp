// The voice file commands through the dispatcher: the natural status, the refused standard
// voice download, the natural download from a loopback mirror that ends with the natural
// voice loaded, and the removal of voice files.
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "base/log.hpp"
#include "base/recording_event_sink.hpp"
#include "commands/app_handle.hpp"
#include "commands/dispatcher.hpp"
#include "fixtures/read_ports.hpp"
#include "platform/audio/virtual_host.hpp"
#include "read/download/natural_download.hpp"
#include "read/engine/kokoro_voice.hpp"
#include "read/engine/scripted_speech.hpp"
#include "read/engine/system_voices.hpp"
#include "read/flow/read_state.hpp"
#include "read/flow/voice_catalog.hpp"
#include "settings/store.hpp"
#include "fixtures/app_handle.hpp"

namespace bf::read {
namespace {

namespace fs = std::filesystem;
using commands::ojson;
using namespace std::chrono_literals;

const fs::path kFx = fs::path(BF_BINARY_DIR) / "fixtures/read";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string digest_of(const std::string& bytes) {
  if (sodium_init() < 0) ADD_FAILURE();
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, d, sizeof d);
  return hex;
}

struct Rig {
  fs::path dir;
  std::shared_ptr<settings::SettingsStore> store;
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  std::shared_ptr<ScriptedSpeechService> speech = std::make_shared<ScriptedSpeechService>();
  commands::CommandParts parts;
  ReadStatePtr st;
  std::unique_ptr<commands::Dispatcher> d;

  explicit Rig(bool with_read_state = true) {
    std::string tmpl = (fs::temp_directory_path() / "bf-read-files-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    store = std::make_shared<settings::SettingsStore>(dir);
    speech->set_voices({{"v1", "Voice v1", "en-US", 1, false}});
    set_speech_service(speech);
    auto app = std::make_shared<commands::testing::FakeApp>();
    app->events = events;
    app->hooks.app_data_dir = [d = dir]() -> Result<fs::path> { return d; };
    parts.app = app;
    parts.settings = store;
    if (with_read_state) {
      auto host = std::make_shared<platform::audio::VirtualAudioHost>();
      auto dev = host->add_output("Speakers", {1, 24000, std::nullopt, platform::audio::SampleFormat::F32});
      host->set_default_output(host->id_of(*dev));
      ReadStateDeps deps;
      deps.settings = store;
      deps.events = events;
      deps.app_data_dir = app->hooks.app_data_dir;
      deps.audio_host = host;
      deps.ports.player = std::make_shared<read::testing::FakePlayer>();
      st = create_read_aloud_state(std::move(deps)).value();
      parts.read_aloud = st;
    }
    rebuild();
  }
  // The dispatcher takes its parts when it is made: a test that adds one makes it again.
  void rebuild() { d = std::make_unique<commands::Dispatcher>(parts, commands::all_arms()); }
  ~Rig() {
    d.reset();
    if (st) st->engine->stop();
    clear_kokoro_cache();
    set_speech_service(nullptr);
    fs::remove_all(dir);
  }
  commands::Answer call(const std::string& name, ojson args = ojson::object()) { return d->call(name, std::move(args)); }
  fs::path voices() const { return dir / "voices"; }
  void install_fixture_voices() {
    fs::create_directories(voices());
    fs::copy_file(kFx / "natural-1.onnx", voices() / "natural-1.onnx");
    fs::copy_file(kFx / "natural-voices-1.bin", voices() / "natural-voices-1.bin");
  }
  std::vector<ojson> progress() const {
    std::vector<ojson> out;
    for (const auto& e : events->events())
      if (e.name == "read-voice-download-progress") out.push_back(e.payload);
    return out;
  }
};

TEST(VoiceFileCommands, NaturalStatusFollowsTheInstalledFiles) {
  Rig r(false);
  auto before = r.call("read_natural_status");
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(before->dump(), R"({"available":true,"installed":false,"download_mb":353.7,"voices":0,"store_languages":true})");
  r.install_fixture_voices();
  auto after = r.call("read_natural_status");
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE((*after)["installed"].get<bool>());
  const auto listed = list_voices([d = r.dir]() -> Result<fs::path> { return d; });
  EXPECT_FALSE(listed.empty());
  EXPECT_EQ((*after)["voices"].get<std::size_t>(), listed.size());
}

TEST(VoiceFileCommands, StandardVoicesCannotBeDownloaded) {
  Rig r(false);
  auto a = r.call("read_download_voice", {{"name", "en-gb-f-1"}});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "Downloadable voices are not part of this edition");
  auto b = r.call("read_download_voice");
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().starts_with("invalid args `name` for command `read_download_voice`")) << b.error();
}

TEST(VoiceFileCommands, TheNaturalDownloadFromAMirrorInstallsAndLoadsTheNaturalVoice) {
  const std::string model = slurp(kFx / "natural-1.onnx"), pack = slurp(kFx / "natural-voices-1.bin");
  ::setenv("no_proxy", "127.0.0.1", 1);
  httplib::Server http;
  http.Get(R"(/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.matches[1] == "kokoro-v1.0.onnx") return res.set_content(model, "application/octet-stream");
    if (req.matches[1] == "voices-v1.0.bin") return res.set_content(pack, "application/octet-stream");
    res.status = 404;
  });
  const int port = http.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { http.listen_after_bind(); });
  while (!http.is_running()) std::this_thread::sleep_for(1ms);

  Rig r;
  auto src = std::make_shared<NaturalDownloadSource>();
  src->base_url = fmt::format("http://127.0.0.1:{}", port);
  src->files = {{"voices-v1.0.bin", "natural-voices-1.bin", pack.size(), digest_of(pack)},
                {"kokoro-v1.0.onnx", "natural-1.onnx", model.size(), digest_of(model)}};
  r.parts.natural_download = src;
  r.rebuild();
  auto a = r.call("read_download_natural");
  http.stop();
  serve.join();
  ASSERT_TRUE(a) << a.error();
  const std::string id = a->get<std::string>();
  EXPECT_TRUE(id.starts_with("natural:")) << id;
  EXPECT_EQ(r.st->engine->voice_id(), id);
  EXPECT_EQ(slurp(r.voices() / "natural-1.onnx"), model);
  auto ev = r.progress();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().dump(), R"({"name":"natural","downloaded":0,"total":null,"finished":true,"error":null})");

  // The shipped table has no checksums in this build: the command refuses before any request.
  Rig plain;
  auto refused = plain.call("read_download_natural");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format("{}/voices-v1.0.bin: no checksum is known for this file", natural_voice_download_base()));
  ASSERT_FALSE(plain.progress().empty());
  EXPECT_EQ(plain.progress().back()["error"], refused.error());
}

TEST(VoiceFileCommands, OnlyRemovableIdsAreRemoved) {
  Rig r;
  fs::create_directories(r.voices());
  for (std::string id : {"system:auto", "en-gb-x-1", "en-gb-f-0", "en-gb-f-4294967296", "EN-gb-f-1", "en-gb-f",
                         "en-gb-f-1-2", "natural:zz-zz-f-9", "../en-gb-f-1", "en-gb-f-1x"}) {
    auto a = r.call("read_remove_voice", {{"name", id}});
    ASSERT_FALSE(a) << id;
    EXPECT_EQ(a.error(), fmt::format("'{}' is not a voice that can be removed", id));
  }
  {
    log::ScopedCapture cap;
    auto gone = r.call("read_remove_voice", {{"name", "en-gb-f-1"}});
    ASSERT_TRUE(gone) << gone.error();
    EXPECT_TRUE(gone->is_null());
    EXPECT_TRUE(cap.contains("read: voice 'en-gb-f-1' removed (0 bytes)"));
  }
  std::ofstream(r.voices() / "es-mx-m-+4294967295.onnx") << "12345";
  std::ofstream(r.voices() / "es-mx-m-+4294967295.onnx.json") << "{}";
  log::ScopedCapture cap;
  ASSERT_TRUE(r.call("read_remove_voice", {{"name", "es-mx-m-+4294967295"}}));
  EXPECT_TRUE(cap.contains("read: voice 'es-mx-m-+4294967295' removed (7 bytes)"));
  EXPECT_TRUE(fs::is_empty(r.voices()));
}

TEST(VoiceFileCommands, RemovingANaturalVoiceMovesReadingToTheSystemVoiceFirst) {
  const auto catalog = natural_voice_catalog();
  ASSERT_GE(catalog.size(), 2u);
  const std::uintmax_t bytes = fs::file_size(kFx / "natural-1.onnx") + fs::file_size(kFx / "natural-voices-1.bin");
  for (bool with_state : {false, true}) {
    SCOPED_TRACE(with_state);
    Rig r(with_state);
    r.install_fixture_voices();
    // Another natural voice is the saved one: the two share the files.
    ASSERT_TRUE(r.store->update_settings([&](settings::AppSettings& s) { s.read_voice = catalog[1].id; }));
    log::ScopedCapture cap;
    auto a = r.call("read_remove_voice", {{"name", catalog[0].id}});
    if (!with_state) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error(), "read-aloud is not initialised");
      EXPECT_TRUE(fs::exists(r.voices() / "natural-1.onnx")) << "nothing is deleted when reading cannot move";
      continue;
    }
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(r.st->engine->voice_id().value_or("").substr(0, 7), "system:");
    EXPECT_EQ(r.store->settings_from_store().read_voice, "system:auto");
    EXPECT_FALSE(fs::exists(r.voices() / "natural-1.onnx"));
    EXPECT_FALSE(fs::exists(r.voices() / "natural-voices-1.bin"));
    EXPECT_TRUE(cap.contains(fmt::format("read: voice '{}' removed ({} bytes)", catalog[0].id, bytes)));
  }
}

}  // namespace
}  // namespace bf::read
