// The natural voice download against a loopback server: complete, cut body, damaged file,
// 404, cancel, stall and silence, files already present; never a ".part" left behind.
#include "read/download/natural_download.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "base/log.hpp"

namespace bf::read {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string bytes_of(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    c = static_cast<char>(seed & 0xFF);
  }
  return s;
}

std::string digest_of(const std::string& bytes) {
  if (sodium_init() < 0) ADD_FAILURE();
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, d, sizeof d);
  return hex;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls `done` for up to 20 s.
template <class F>
bool test_wait(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

void spit(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Serves each remote name in a mode the test picks.
class Server {
 public:
  enum class Mode { ok, cut, not_found, stall, silent };
  Server() {
    ::setenv("no_proxy", "127.0.0.1", 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    http_.Get(R"(/files/(.*))", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    port_ = http_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    while (!http_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Server() {
    release();
    http_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/files"; }
  void serve(const std::string& name, std::string body, Mode m = Mode::ok) {
    std::lock_guard g(mu_);
    files_[name] = {std::move(body), m};
  }
  void release() {
    std::lock_guard g(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> requests() const {
    std::lock_guard g(mu_);
    return requests_;
  }
  std::vector<std::string> agents() const {
    std::lock_guard g(mu_);
    return agents_;
  }

 private:
  void wait_released() {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 20s, [&] { return released_; });
  }
  void handle(const httplib::Request& req, httplib::Response& res) {
    std::pair<std::string, Mode> f;
    {
      std::lock_guard g(mu_);
      const std::string name = req.matches[1];
      requests_.push_back(name);
      agents_.push_back(req.get_header_value("User-Agent"));
      auto it = files_.find(name);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      f = it->second;
    }
    const std::string body = f.first;
    switch (f.second) {
      case Mode::ok: res.set_content(body, "application/octet-stream"); return;
      case Mode::not_found: res.status = 404; return;
      case Mode::cut:
        // The body ends cleanly after 1000 bytes.
        res.set_chunked_content_provider("application/octet-stream", [body](std::size_t, httplib::DataSink& sink) {
          sink.write(body.data(), 1000);
          sink.done();
          return true;
        });
        return;
      case Mode::stall:
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [this, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   if (offset == 0) {
                                     sink.write(body.data(), 1000);
                                     return true;
                                   }
                                   wait_released();
                                   return false;
                                 });
        return;
      case Mode::silent:
        wait_released();
        res.status = 503;
        return;
    }
  }

  httplib::Server http_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::map<std::string, std::pair<std::string, Mode>> files_;
  std::vector<std::string> requests_, agents_;
};

struct Rig {
  Server server;
  fs::path dir;
  std::string pack = bytes_of(3000, 7), model = bytes_of(5000, 11);
  std::vector<NaturalVoiceFile> files;
  std::mutex mu;
  std::vector<ReadVoiceDownloadProgress> events;
  std::condition_variable seen;

  Rig() {
    char tmpl[] = "/tmp/bf-natural-download-XXXXXX";
    dir = ::mkdtemp(tmpl);
    files = {{"voices-v1.0.bin", "natural-voices-1.bin", pack.size(), digest_of(pack)},
             {"kokoro-v1.0.onnx", "natural-1.onnx", model.size(), digest_of(model)}};
    server.serve("voices-v1.0.bin", pack);
    server.serve("kokoro-v1.0.onnx", model);
  }
  ~Rig() { fs::remove_all(dir); }
  NaturalDownloadRequest request(std::shared_ptr<Clock> clock = nullptr) {
    NaturalDownloadRequest r;
    r.voices_dir = dir / "voices";
    r.files = files;
    r.base_url = server.base();
    r.clock = std::move(clock);
    r.progress = [this](const ReadVoiceDownloadProgress& p) {
      std::lock_guard g(mu);
      events.push_back(p);
      seen.notify_all();
    };
    return r;
  }
  std::string url(const std::string& name) const { return server.base() + "/" + name; }
  fs::path local(const std::string& name) const { return dir / "voices" / name; }
  std::vector<ReadVoiceDownloadProgress> got() {
    std::lock_guard g(mu);
    return events;
  }
  // Waits (bounded) for a progress event with at least `bytes` downloaded.
  bool wait_progress(std::uint64_t bytes) {
    std::unique_lock l(mu);
    return seen.wait_for(l, 20s, [&] {
      for (const auto& e : events)
        if (!e.finished && e.downloaded >= bytes) return true;
      return false;
    });
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir / "voices"))
      if (e.path().extension() == ".part") out.push_back(e.path().filename());
    return out;
  }
};

void expect_final(const std::vector<ReadVoiceDownloadProgress>& ev, std::optional<std::string> error) {
  ASSERT_FALSE(ev.empty());
  const auto& last = ev.back();
  EXPECT_TRUE(last.finished);
  EXPECT_EQ(last.downloaded, 0u);
  EXPECT_FALSE(last.total);
  EXPECT_EQ(last.error, error);
  for (std::size_t i = 0; i + 1 < ev.size(); ++i) EXPECT_FALSE(ev[i].finished);
}

TEST(NaturalDownload, FetchesVerifiesAndInstallsBothFilesThenTrustsThemWithoutAnotherRequest) {
  Rig r;
  auto done = download_natural_voices(r.request());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(slurp(r.local("natural-voices-1.bin")), r.pack);
  EXPECT_EQ(slurp(r.local("natural-1.onnx")), r.model);
  EXPECT_TRUE(r.leftovers().empty());
  EXPECT_EQ(r.server.requests(), (std::vector<std::string>{"voices-v1.0.bin", "kokoro-v1.0.onnx"}));
  for (const auto& a : r.server.agents()) EXPECT_EQ(a, "BrookFen");
  auto ev = r.got();
  expect_final(ev, std::nullopt);
  std::uint64_t last = 0;
  for (std::size_t i = 0; i + 1 < ev.size(); ++i) {
    EXPECT_EQ(ev[i].total, std::optional<std::uint64_t>(8000));
    EXPECT_GE(ev[i].downloaded, last);
    EXPECT_LE(ev[i].downloaded, 8000u);
    last = ev[i].downloaded;
  }
  EXPECT_TRUE(natural_files_verified(r.dir / "voices", r.files));
  EXPECT_EQ(to_json(ev.back()).dump(), R"({"name":"natural","downloaded":0,"total":null,"finished":true,"error":null})");

  // Present and recorded as checked: no request, only the final event.
  r.events.clear();
  done = download_natural_voices(r.request());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(r.server.requests().size(), 2u);
  ASSERT_EQ(r.got().size(), 1u);
  expect_final(r.got(), std::nullopt);
}

TEST(NaturalDownload, FailuresNameWhatWentWrongAndLeaveNoPartialFile) {
  using Mode = Server::Mode;
  struct Case {
    std::string failing;  // the remote name that fails
    Mode mode;
    bool damaged = false;
  };
  const Case cases[] = {
      {"voices-v1.0.bin", Mode::cut},       {"kokoro-v1.0.onnx", Mode::cut},
      {"voices-v1.0.bin", Mode::ok, true},  {"kokoro-v1.0.onnx", Mode::ok, true},
      {"voices-v1.0.bin", Mode::not_found}, {"kokoro-v1.0.onnx", Mode::not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing + " mode " + std::to_string(int(c.mode)) + (c.damaged ? " damaged" : ""));
    Rig r;
    const bool first = c.failing == "voices-v1.0.bin";
    std::string body = first ? r.pack : r.model;
    if (c.damaged) body[body.size() / 2] ^= 0x5A;
    r.server.serve(c.failing, body, c.mode);
    auto done = download_natural_voices(r.request());
    ASSERT_FALSE(done);
    const std::string url = r.url(c.failing);
    switch (c.mode) {
      case Mode::cut:
        EXPECT_EQ(done.error(), fmt::format("download incomplete: 1000 of {} bytes", body.size()));
        break;
      case Mode::not_found:
        EXPECT_TRUE(done.error().starts_with(url + ": ")) << done.error();
        EXPECT_NE(done.error().find("404"), std::string::npos) << done.error();
        break;
      default:
        EXPECT_EQ(done.error(), fmt::format("{}: the file arrived damaged (checksum {})", url, digest_of(body)));
    }
    expect_final(r.got(), done.error());
    EXPECT_TRUE(r.leftovers().empty());
    EXPECT_FALSE(fs::exists(r.local(first ? "natural-voices-1.bin" : "natural-1.onnx")));
    // What completed before the failure stays.
    EXPECT_EQ(fs::exists(r.local("natural-voices-1.bin")), !first);
    if (first) {
      EXPECT_EQ(r.server.requests().size(), 1u);
    }
  }
}

TEST(NaturalDownload, TheChecksumIsOfTheBytesAsTheyArrivedNotOfTheFileAfterwards) {
  Rig r;
  std::string damaged = r.pack;
  damaged[damaged.size() / 2] ^= 0x5A;
  r.server.serve("voices-v1.0.bin", damaged);
  auto req = r.request();
  const fs::path part = r.local("natural-voices-1.bin").string() + ".part";
  auto record = req.progress;
  req.progress = [&](const ReadVoiceDownloadProgress& p) {
    // Once the damaged bytes are all written, the file on disk is made sound again: a check
    // that read the file back would pass it.
    if (!p.finished && p.downloaded == r.pack.size() && fs::exists(part)) spit(part, r.pack);
    record(p);
  };
  auto done = download_natural_voices(req);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), fmt::format("{}: the file arrived damaged (checksum {})", r.url("voices-v1.0.bin"),
                                      digest_of(damaged)));
  EXPECT_FALSE(fs::exists(r.local("natural-voices-1.bin")));
  EXPECT_TRUE(r.leftovers().empty());
}

TEST(NaturalDownload, APresentFileIsHashedOnceBeforeItIsTrusted) {
  struct Case {
    bool sound;  // the present pack has the right bytes
  };
  for (const Case c : {Case{true}, Case{false}}) {
    SCOPED_TRACE(c.sound);
    Rig r;
    fs::create_directories(r.dir / "voices");
    std::string present = r.pack;
    if (!c.sound) present[10] ^= 1;  // same size, other bytes
    spit(r.local("natural-voices-1.bin"), present);
    auto done = download_natural_voices(r.request());
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(slurp(r.local("natural-voices-1.bin")), r.pack);
    if (c.sound) {
      EXPECT_EQ(r.server.requests(), (std::vector<std::string>{"kokoro-v1.0.onnx"}));
      // Progress counts the present pack as done.
      auto ev = r.got();
      ASSERT_GE(ev.size(), 2u);
      EXPECT_GE(ev.front().downloaded, 3000u);
    } else {
      EXPECT_EQ(r.server.requests(), (std::vector<std::string>{"voices-v1.0.bin", "kokoro-v1.0.onnx"}));
    }
    EXPECT_TRUE(natural_files_verified(r.dir / "voices", r.files));
  }
  // A file changed after its check is no longer counted as checked.
  Rig r;
  ASSERT_TRUE(download_natural_voices(r.request()));
  spit(r.local("natural-1.onnx"), r.model + "x");
  EXPECT_FALSE(natural_files_verified(r.dir / "voices", r.files));
}

TEST(NaturalDownload, AFileChangedSinceItsCheckIsRefusedBeforeItIsLoaded) {
  Rig r;
  const fs::path voices = r.dir / "voices";
  EXPECT_TRUE(check_natural_files_before_load(voices)) << "no record yet: files put there by hand pass";
  ASSERT_TRUE(download_natural_voices(r.request()));
  EXPECT_TRUE(check_natural_files_before_load(voices));

  // Rewritten files get a later time of their own: file times may be coarser than this test.
  auto rewrite = [&](const std::string& bytes) {
    spit(r.local("natural-1.onnx"), bytes);
    fs::last_write_time(r.local("natural-1.onnx"), fs::last_write_time(r.local("natural-1.onnx")) + 2s);
  };
  std::string swapped = r.model;
  swapped[100] ^= 0x20;  // same size, other bytes
  rewrite(swapped);
  auto refused = check_natural_files_before_load(voices);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format("'natural-1.onnx' has changed since it was checked (checksum {})", digest_of(swapped)));

  // Put back as it was (a new time): hashed again, passes, and is recorded as checked again.
  rewrite(r.model);
  EXPECT_TRUE(check_natural_files_before_load(voices));
  EXPECT_TRUE(natural_files_verified(voices, r.files));

  // Removed voices take their checks with them.
  rewrite(swapped);
  forget_natural_file_checks(voices);
  EXPECT_TRUE(check_natural_files_before_load(voices));
}

TEST(NaturalDownload, CancelStopsAStalledTransferAndASecondDownloadIsRefusedMeanwhile) {
  Rig r;
  r.server.serve("kokoro-v1.0.onnx", r.model, Server::Mode::stall);
  auto running = std::async(std::launch::async, [&] { return download_natural_voices(r.request()); });
  ASSERT_TRUE(r.wait_progress(3000)) << "the model transfer never started";
  auto second = download_natural_voices(r.request());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "a download of the natural voices is already running");
  cancel_natural_download();
  auto done = running.get();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "cancelled");
  expect_final(r.got(), std::string("cancelled"));
  EXPECT_TRUE(r.leftovers().empty());
  EXPECT_EQ(slurp(r.local("natural-voices-1.bin")), r.pack);
  EXPECT_FALSE(fs::exists(r.local("natural-1.onnx")));

  // A cancel with nothing running does not stop the next download.
  r.server.serve("kokoro-v1.0.onnx", r.model);
  cancel_natural_download();
  auto again = download_natural_voices(r.request());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(slurp(r.local("natural-1.onnx")), r.model);
}

TEST(NaturalDownload, AStalledBodyAndASilentServerEndAtTheirLimits) {
  for (auto mode : {Server::Mode::stall, Server::Mode::silent}) {
    SCOPED_TRACE(int(mode));
    Rig r;
    r.server.serve("voices-v1.0.bin", r.pack, mode);
    auto clock = std::make_shared<ManualClock>();
    auto running = std::async(std::launch::async, [&] { return download_natural_voices(r.request(clock)); });
    if (mode == Server::Mode::stall) {
      ASSERT_TRUE(r.wait_progress(0));
    } else {
      ASSERT_TRUE(test_wait([&] { return !r.server.requests().empty(); }));
    }
    while (running.wait_for(20ms) != std::future_status::ready) clock->advance(61s);
    auto done = running.get();
    ASSERT_FALSE(done);
    if (mode == Server::Mode::stall) EXPECT_EQ(done.error(), "transfer stalled: no data for 60s");
    else EXPECT_EQ(done.error(), fmt::format("no response within 60s from {}", r.url("voices-v1.0.bin")));
    r.server.release();
    EXPECT_TRUE(r.leftovers().empty());
    expect_final(r.got(), done.error());
  }
}

TEST(NaturalDownload, FilesCopiedInByHandAreUsedWhenNoChecksumIsKnown) {
  // No digest known (as in the shipped table): files of the right size the user put there are
  // taken, nothing is fetched; a file of another size is still not fetched unchecked.
  Rig r;
  auto req = r.request();
  for (auto& f : req.files) f.sha256.clear();
  fs::create_directories(r.dir / "voices");
  spit(r.local("natural-voices-1.bin"), r.pack);
  spit(r.local("natural-1.onnx"), r.model);
  log::ScopedCapture logs;
  auto done = download_natural_voices(req);
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(r.server.requests().empty());
  EXPECT_TRUE(logs.contains("'natural-1.onnx' is in place; no checksum is known to check it"));
  expect_final(r.got(), std::nullopt);
  EXPECT_EQ(slurp(r.local("natural-1.onnx")), r.model) << "left as it was";

  spit(r.local("natural-1.onnx"), r.model + "x");
  done = download_natural_voices(req);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), r.url("kokoro-v1.0.onnx") + ": no checksum is known for this file");
  EXPECT_TRUE(r.server.requests().empty());
}

TEST(NaturalDownload, TheShippedTableRefusesFilesItHasNoChecksumFor) {
  // The release files' digests are not in this build: nothing is fetched or trusted unchecked.
  Rig r;
  auto req = r.request();
  req.files = natural_voice_download_files();
  EXPECT_EQ(natural_download_total(req.files), 353'746'785u);
  auto done = download_natural_voices(req);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), r.url("voices-v1.0.bin") + ": no checksum is known for this file");
  EXPECT_TRUE(r.server.requests().empty());
}

}  // namespace
}  // namespace bf::read
