#include <thread>

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/log.hpp"
#include "base/recording_event_sink.hpp"
#include "hub_server.hpp"
#include "managers/models/download.hpp"
#include "test_support.hpp"

namespace bf::models {
namespace {

using testing::DataDir;
using testing::eventually;
using testing::HubServer;
using testing::slurp;
using Mode = HubServer::Mode;

std::string fixture_body(size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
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

struct Events {
  std::mutex mu;
  std::vector<DownloadEvent> list;
  DownloadEventSink sink() {
    return [this](const DownloadEvent& e) {
      std::lock_guard g(mu);
      list.push_back(e);
    };
  }
  std::vector<DownloadEvent> get() {
    std::lock_guard g(mu);
    return list;
  }
  std::vector<DownloadEvent::Kind> kinds() {
    std::vector<DownloadEvent::Kind> k;
    for (auto& e : get()) k.push_back(e.kind);
    return k;
  }
};

constexpr size_t kSize = 300'000;

struct Transfer : ::testing::Test {
  Transfer() : body(fixture_body(kSize)), hub(body) {}
  DownloadRequest request(bool with_size = true) {
    DownloadRequest r;
    r.model_id = "m";
    r.url = hub.base_url() + "/brookfen/m/resolve/main/m.gguf";
    r.partial_path = dir.packs() / "m.gguf.partial";
    if (with_size) r.expected_size = body.size();
    r.expected_sha256 = digest_of(body);
    r.events = events.sink();
    r.cancel = token;
    return r;
  }
  void put_partial(size_t n) { dir.put("m.gguf.partial", body.substr(0, n)); }
  fs::path partial() const { return dir.packs() / "m.gguf.partial"; }

  DataDir dir;
  std::string body;
  HubServer hub;
  Events events;
  CancelToken token;
  ManualClock clock;
};

using K = DownloadEvent::Kind;

TEST_F(Transfer, FreshDownloadFillsThePartialFileAndVerifiesIt) {
  fs::create_directories(dir.packs());
  auto r = download_model_file(request(), clock);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, DownloadOutcome::Completed);
  EXPECT_EQ(slurp(partial()), body);  // the caller renames it
  EXPECT_EQ(hub.ranges(), std::vector<std::string>{""});
  auto ev = events.get();
  ASSERT_GE(ev.size(), 4u);
  EXPECT_EQ(ev.front().kind, K::Progress);
  EXPECT_EQ(ev.front().progress.downloaded, 0u);
  const auto& last_progress = ev[ev.size() - 3];
  EXPECT_EQ(last_progress.kind, K::Progress);
  EXPECT_EQ(last_progress.progress.downloaded, kSize);
  EXPECT_EQ(last_progress.progress.total, kSize);
  EXPECT_DOUBLE_EQ(last_progress.progress.percentage, 100.0);
  EXPECT_EQ(ev[ev.size() - 2].kind, K::VerificationStarted);
  EXPECT_EQ(ev.back().kind, K::VerificationCompleted);
  // The clock did not move, so nothing was sent between the first and the last progress.
  EXPECT_EQ(ev.size(), 4u);
  EXPECT_EQ(to_json(last_progress.progress).dump(),
            R"({"model_id":"m","downloaded":300000,"total":300000,"percentage":100.0})");
}

TEST_F(Transfer, ResumeSendsARangeAndAppends) {
  put_partial(1000);
  auto r = download_model_file(request(), clock);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(hub.ranges(), std::vector<std::string>{"bytes=1000-"});
  EXPECT_EQ(slurp(partial()), body);
  EXPECT_EQ(events.get().front().progress.downloaded, 1000u);
}

TEST_F(Transfer, TheStreamedDigestIsTheDigestOfTheWholeFile) {
  struct Case {
    const char* name;
    size_t partial;  // bytes already in the partial file
    Mode mode;
    bool with_size;
  };
  const Case cases[] = {
      {"fresh", 0, Mode::normal, true},
      {"fresh, size unknown", 0, Mode::normal, false},
      {"resumed", 1000, Mode::normal, true},
      {"resumed, size unknown", 123'457, Mode::normal, false},
      {"range ignored: starts over", 1000, Mode::ignore_range, true},
      {"partial already whole", kSize, Mode::normal, true},
      {"whole, size unknown: the server answers 416", kSize, Mode::range_416, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub.set_mode(c.mode);
    fs::create_directories(dir.packs());
    std::filesystem::remove(partial());
    if (c.partial > 0) put_partial(c.partial);
    std::string streamed = "stale";
    auto req = request(c.with_size);
    req.streamed_sha256 = &streamed;
    auto r = download_model_file(req, clock);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, DownloadOutcome::Completed);
    EXPECT_EQ(slurp(partial()), body);
    EXPECT_EQ(streamed, digest_of(body));
  }
}

TEST_F(Transfer, AnswersToARangeRequest) {
  struct Case {
    Mode mode;
    const char* error;  // nullptr: completes
    bool partial_kept;
  };
  const Case cases[] = {
      {Mode::ignore_range, nullptr, true},
      {Mode::range_416, "server object ends before the expected size (HTTP 416)", false},
      {Mode::wrong_content_range, "server returned Content-Range starting at Some(0), expected 1000", false},
      {Mode::no_content_range, "server returned Content-Range starting at None, expected 1000", false},
      {Mode::not_found, "server returned HTTP 404 Not Found", true},
  };
  for (const auto& c : cases) {
    put_partial(1000);
    hub.set_mode(c.mode);
    auto r = download_model_file(request(), clock);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().full();
      EXPECT_EQ(slurp(partial()), body);  // replaced by a fresh download
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(fs::exists(partial()), c.partial_kept) << c.error;
      if (c.partial_kept) {
        EXPECT_EQ(fs::file_size(partial()), 1000u);
      }
    }
  }
}

TEST_F(Transfer, RedirectsAreFollowedAndTheirBodiesIgnored) {
  // The hub answers file requests with a redirect to its storage host.
  httplib::Server redirector;
  redirector.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    const_cast<httplib::Request&>(req).ranges.clear();  // the redirect itself serves no range
    res.set_redirect(hub.base_url() + req.path, 302);
    res.set_content("moved elsewhere", "text/plain");
  });
  int port = redirector.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { redirector.listen_after_bind(); });
  while (!redirector.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  put_partial(1000);
  auto req = request();
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/brookfen/m/resolve/main/m.gguf";
  auto r = download_model_file(req, clock);
  redirector.stop();
  serve.join();
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(hub.ranges(), std::vector<std::string>{"bytes=1000-"});
  EXPECT_EQ(slurp(partial()), body);
}

TEST_F(Transfer, Range416WithOnlyADigestVerifiesThePartialFile) {
  put_partial(kSize);
  hub.set_mode(Mode::range_416);
  auto r = download_model_file(request(/*with_size=*/false), clock);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(events.kinds(), (std::vector<K>{K::VerificationStarted, K::VerificationCompleted}));
}

TEST_F(Transfer, PartialFileOfFullOrLargerSize) {
  put_partial(kSize);
  ASSERT_TRUE(download_model_file(request(), clock));
  EXPECT_TRUE(hub.ranges().empty());  // no request at all
  EXPECT_EQ(events.kinds(), (std::vector<K>{K::VerificationStarted, K::VerificationCompleted}));

  dir.put("m.gguf.partial", body + "extra");
  ASSERT_TRUE(download_model_file(request(), clock));
  EXPECT_EQ(hub.ranges(), std::vector<std::string>{""});  // from byte 0
  EXPECT_EQ(slurp(partial()), body);
}

TEST_F(Transfer, DigestMismatchRemovesThePartialFile) {
  for (std::string wrong : {digest_of("other"), [&] {
         std::string up = digest_of(body);
         for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return up;
       }()}) {
    fs::create_directories(dir.packs());
    auto req = request();
    req.expected_sha256 = wrong;
    auto r = download_model_file(req, clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Download verification failed for model m: file is corrupt. Please retry.");
    EXPECT_FALSE(fs::exists(partial()));
  }
}

TEST_F(Transfer, NoDigestStillSendsTheVerificationEvents) {
  fs::create_directories(dir.packs());
  auto req = request();
  req.expected_sha256.reset();
  ASSERT_TRUE(download_model_file(req, clock));
  auto k = events.kinds();
  ASSERT_GE(k.size(), 2u);
  EXPECT_EQ(k[k.size() - 2], K::VerificationStarted);
  EXPECT_EQ(k.back(), K::VerificationCompleted);
}

TEST_F(Transfer, OversizeBodyFailsAtTheCrossingChunk) {
  fs::create_directories(dir.packs());
  hub.set_mode(Mode::oversize);
  auto r = download_model_file(request(), clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "server sent more than the expected 300000 bytes");
  EXPECT_FALSE(fs::exists(partial()));
}

TEST_F(Transfer, UnknownSizeReportsNoTotal) {
  fs::create_directories(dir.packs());
  hub.set_mode(Mode::oversize);  // chunked: no length is advertised
  auto req = request(/*with_size=*/false);
  req.expected_sha256.reset();
  ASSERT_TRUE(download_model_file(req, clock));
  EXPECT_EQ(fs::file_size(partial()), kSize + 64);
  for (const auto& e : events.get())
    if (e.kind == K::Progress) {
      EXPECT_EQ(e.progress.total, 0u);
      EXPECT_EQ(e.progress.percentage, 0.0);
    }
}

TEST_F(Transfer, StallFailsOnTheClockAndTheNextCallResumes) {
  fs::create_directories(dir.packs());
  hub.set_mode(Mode::stall);
  hub.set_stall_after(5000);
  Result<DownloadOutcome> r = fail("not run");
  std::atomic<bool> finished{false};
  std::thread t([&] {
    r = download_model_file(request(), clock);
    finished = true;
  });
  ASSERT_TRUE(eventually([&] { return fs::exists(partial()) && fs::file_size(partial()) == 5000u; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the chunk's bookkeeping finish
  clock.advance(std::chrono::seconds(59));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(finished);  // 59 s of silence is still within the limit
  clock.advance(std::chrono::seconds(2));
  t.join();
  hub.release();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "transfer stalled: no data for 60s");
  EXPECT_EQ(fs::file_size(partial()), 5000u);

  hub.set_mode(Mode::normal);
  ASSERT_TRUE(download_model_file(request(), clock));
  EXPECT_EQ(hub.ranges().back(), "bytes=5000-");
  EXPECT_EQ(slurp(partial()), body);
}

TEST_F(Transfer, SilentServerHitsTheResponseDeadline) {
  hub.set_mode(Mode::silent);
  auto req = request();
  Result<DownloadOutcome> r = fail("not run");
  std::thread t([&] { r = download_model_file(req, clock); });
  ASSERT_TRUE(eventually([&] { return !hub.ranges().empty(); }));
  clock.advance(std::chrono::seconds(61));
  t.join();
  hub.release();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no response within 60s from " + req.url);
}

TEST_F(Transfer, CancelWhileWaitingCreatesNoPartialFile) {
  hub.set_mode(Mode::silent);
  Result<DownloadOutcome> r = fail("not run");
  std::thread t([&] { r = download_model_file(request(), clock); });
  ASSERT_TRUE(eventually([&] { return !hub.ranges().empty(); }));
  token.cancel();
  t.join();
  hub.release();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, DownloadOutcome::Cancelled);
  EXPECT_FALSE(fs::exists(partial()));
}

TEST_F(Transfer, ProgressIsPacedByTheClock) {
  fs::create_directories(dir.packs());
  SystemClock real;
  DownloadLimits limits;
  limits.progress_interval = std::chrono::milliseconds(0);
  ASSERT_TRUE(download_model_file(request(), real, limits));
  auto ev = events.get();
  std::uint64_t prev = 0;
  size_t progress = 0;
  for (const auto& e : ev)
    if (e.kind == K::Progress) {
      EXPECT_GE(e.progress.downloaded, prev);
      prev = e.progress.downloaded;
      ++progress;
    }
  EXPECT_GT(progress, 3u);  // every chunk reported when no interval applies
}

// A clock that moves 30 ms every time it is read.
class SteppingClock final : public Clock {
 public:
  time_point now() const override { return time_point(std::chrono::milliseconds(30) * ++reads_); }
  time_point peek() const { return time_point(std::chrono::milliseconds(30) * reads_.load()); }
  std::chrono::system_clock::time_point wall_now() const override { return {}; }

 protected:
  void wait_step(std::unique_lock<std::mutex>&, std::condition_variable&, time_point) override {}

 private:
  mutable std::atomic<long> reads_{0};
};

TEST_F(Transfer, ProgressComesAtMostEveryHundredMilliseconds) {
  fs::create_directories(dir.packs());
  SteppingClock stepping;
  std::vector<Clock::time_point> at;
  auto req = request();
  req.events = [&](const DownloadEvent& e) {
    if (e.kind == K::Progress) at.push_back(stepping.peek());
  };
  ASSERT_TRUE(download_model_file(req, stepping));
  ASSERT_GE(at.size(), 3u);
  // Between the first and the last event, which are always sent, the pace holds.
  for (size_t i = 1; i + 1 < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], std::chrono::milliseconds(100));
}

// Records every event and lets a test look at the registry at the moment one is sent.
class HookedSink final : public EventSink {
 public:
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    rec_.emit(name, payload);
    if (hook) hook(name);
  }
  std::vector<RecordingEventSink::Event> events() const { return rec_.events(); }
  std::vector<RecordingEventSink::Event> named(std::string_view name) const { return rec_.named(name); }
  void clear() { rec_.clear(); }
  std::function<void(std::string_view)> hook;

 private:
  RecordingEventSink rec_;
};

// The model download command over a small catalog whose pack carries the fixture's digest.
struct DownloadCommand : ::testing::Test {
  DownloadCommand() : body(fixture_body(kSize)), hub(body) {
    nlohmann::ordered_json row = {
        {"id", "brookfen/parakeet-unified-en-0.6b-gguf"},
        {"name", "Parakeet"},
        {"description", "d"},
        {"languages", {"en"}},
        {"capabilities", {{"streaming", true}, {"translate", false}, {"lang_detect", false}}},
        {"files",
         {{{"filename", "parakeet-unified-en-0.6b-Q4_K_M.gguf"}, {"quant", "Q4_K_M"}, {"size_bytes", 10}, {"sha256", digest_of("x")}},
          {{"filename", "parakeet-unified-en-0.6b-Q8_0.gguf"}, {"quant", "Q8_0"}, {"size_bytes", kSize}, {"sha256", digest_of(body)}}}},
        {"default_quant", "Q8_0"},
    };
    auto cat = Catalog::parse(nlohmann::ordered_json{{"models", {row}}}.dump());
    EXPECT_TRUE(cat);
    events = std::make_shared<HookedSink>();
    ModelManagerOptions o;
    o.data_dir = dir.path();
    o.settings = std::make_shared<MemorySettings>();
    o.events = events;
    o.clock = clock;
    o.catalog = *cat;
    o.hub_base_url = hub.base_url() + "/";
    auto made = ModelManager::create(std::move(o));
    EXPECT_TRUE(made);
    mm.emplace(std::move(*made));
  }
  std::vector<std::string> names() {
    std::vector<std::string> n;
    for (auto& e : events->events()) n.push_back(e.name);
    return n;
  }
  fs::path final_path() const { return dir.packs() / "dictation-en-1.gguf"; }
  fs::path partial() const { return dir.packs() / "dictation-en-1.gguf.partial"; }

  DataDir dir;
  std::string body;
  HubServer hub;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<HookedSink> events;
  std::optional<ModelManager> mm;
};

TEST_F(DownloadCommand, DownloadsVerifiesAndRenames) {
  auto r = mm->download_model("dictation-en-1");
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(slurp(final_path()), body);
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_EQ(hub.paths(), std::vector<std::string>{"/brookfen/parakeet-unified-en-0.6b-gguf/resolve/main/"
                                                  "parakeet-unified-en-0.6b-Q8_0.gguf"});
  auto n = names();
  ASSERT_GE(n.size(), 5u);
  EXPECT_EQ(n.front(), "model-download-progress");
  EXPECT_EQ(std::vector<std::string>(n.end() - 3, n.end()),
            (std::vector<std::string>{"model-verification-started", "model-verification-completed",
                                      "model-download-complete"}));
  EXPECT_EQ(events->named("model-download-complete")[0].payload, "dictation-en-1");
  auto info = mm->get_model_info("dictation-en-1");
  EXPECT_TRUE(info->is_downloaded);
  EXPECT_FALSE(info->is_downloading);
  EXPECT_FALSE(mm->is_download_active("dictation-en-1"));

  events->clear();
  ASSERT_TRUE(mm->download_model("dictation-en-1"));  // already in place: nothing fetched
  EXPECT_EQ(names(), std::vector<std::string>{"model-download-complete"});
  EXPECT_EQ(hub.paths().size(), 1u);
}

TEST_F(DownloadCommand, CancelKeepsThePartialFileAndTheNextDownloadResumes) {
  hub.set_mode(Mode::stall);
  hub.set_stall_after(7000);
  Result<void> first = fail("not run");
  std::thread t([&] { first = mm->download_model("dictation-en-1"); });
  ASSERT_TRUE(eventually([&] { return fs::exists(partial()) && fs::file_size(partial()) == 7000u; }));
  EXPECT_TRUE(mm->get_model_info("dictation-en-1")->is_downloading);

  // A second download of the same model must not share the partial file.
  auto second = mm->download_model("dictation-en-1");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "A download of dictation-en-1 is already running");

  mm->cancel_download("dictation-en-1");
  t.join();
  hub.release();
  ASSERT_TRUE(first) << first.error().full();
  EXPECT_EQ(fs::file_size(partial()), 7000u);
  EXPECT_EQ(events->named("model-download-cancelled").size(), 1u);
  EXPECT_TRUE(events->named("model-download-failed").empty());
  auto info = mm->get_model_info("dictation-en-1");
  EXPECT_FALSE(info->is_downloading);
  EXPECT_EQ(info->partial_size, 7000u);
  EXPECT_FALSE(mm->is_download_active("dictation-en-1"));

  hub.set_mode(Mode::normal);
  ASSERT_TRUE(mm->download_model("dictation-en-1"));
  EXPECT_EQ(hub.ranges().back(), "bytes=7000-");
  EXPECT_EQ(slurp(final_path()), body);
}

TEST_F(DownloadCommand, FailuresAreReported) {
  struct Case {
    const char* id;
    const char* error;
  };
  dir.put("my-custom.gguf");
  mm->rescan_models();
  hub.set_mode(Mode::not_found);
  const Case cases[] = {
      {"nope", "Model not found: nope"},
      {"my-custom", "No download source for model"},
      {"dictation-en-1", "Download failed from 2 source(s): server returned HTTP 404 Not Found"},
  };
  for (const auto& c : cases) {
    events->clear();
    auto r = mm->download_model(c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().message(), c.error);
    auto failed = events->named("model-download-failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].payload.dump(),
              nlohmann::ordered_json({{"model_id", c.id}, {"error", c.error}}).dump());
  }
  EXPECT_FALSE(mm->get_model_info("dictation-en-1")->is_downloading);
  EXPECT_FALSE(mm->is_download_active("dictation-en-1"));
}

TEST_F(DownloadCommand, TheFailureEventFindsTheModelNoLongerDownloading) {
  hub.set_mode(Mode::not_found);
  std::optional<bool> downloading, active;
  events->hook = [&](std::string_view name) {
    if (name != "model-download-failed") return;
    downloading = mm->get_model_info("dictation-en-1")->is_downloading;
    active = mm->is_download_active("dictation-en-1");
  };
  ASSERT_FALSE(mm->download_model("dictation-en-1"));
  EXPECT_EQ(downloading, false);
  EXPECT_EQ(active, false);
}

TEST_F(DownloadCommand, OnlyTheDefaultQuantHasAVerifiedSource) {
  dir.put("dictation-en-1-q4km.gguf.partial", "p");
  dir.put("dictation-en-1-q4km.gguf");
  mm->rescan_models();
  fs::remove(dir.packs() / "dictation-en-1-q4km.gguf");
  auto r = mm->download_model("dictation-en-1-q4km");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "No verified download source for dictation-en-1-q4km");
}

TEST_F(DownloadCommand, CancelWithoutADownloadStillRefreshes) {
  log::ScopedCapture cap;
  mm->cancel_download("dictation-en-1");
  EXPECT_TRUE(cap.contains("No active download found for: dictation-en-1"));
  EXPECT_EQ(events->named("model-download-cancelled").size(), 1u);
}

}  // namespace
}  // namespace bf::models
