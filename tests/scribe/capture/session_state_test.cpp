#include "scribe/capture/session_state.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <sys/stat.h>

#include "capture_fixture.hpp"

namespace bf::scribe {
namespace {

using testing::slurp;
using testing::spit;
using testing::TempDir;

// Every test reads local time in one fixed zone, so expected texts do not depend on the machine.
class InZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz) old_ = tz;
    had_ = tz != nullptr;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  void TearDown() override {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::string old_;
  bool had_ = false;
};

LocalDateTime at(std::int64_t unix_secs, std::int64_t ns = 0) {
  return local_time(std::chrono::system_clock::time_point(std::chrono::seconds(unix_secs)) +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
}

using SessionStateFile = InZone;

TEST_F(SessionStateFile, DateTimesCarryTheirOffsetAndTheShortestExactFraction) {
  // 2026-03-05T12:07:09Z is 13:07:09 in Berlin (winter, +01:00).
  const std::int64_t t = 1772712429;
  EXPECT_EQ(format_rfc3339(at(t)), "2026-03-05T13:07:09+01:00");
  EXPECT_EQ(format_rfc3339(at(t, 250'000'000)), "2026-03-05T13:07:09.250+01:00");
  EXPECT_EQ(format_rfc3339(at(t, 250'001'000)), "2026-03-05T13:07:09.250001+01:00");
  EXPECT_EQ(format_rfc3339(at(t, 1)), "2026-03-05T13:07:09.000000001+01:00");
  LocalDateTime z{at(t).instant, 0};
  EXPECT_EQ(format_rfc3339(z), "2026-03-05T12:07:09Z");
  // Summer time: +02:00.
  EXPECT_EQ(format_rfc3339(at(1783253229)), "2026-07-05T14:07:09+02:00");

  auto back = parse_rfc3339("2026-03-05T14:07:09.250+02:00");
  ASSERT_TRUE(back);
  // Read back in its own offset, not the computer's (Berlin is +01:00 on that day).
  EXPECT_EQ(format_rfc3339(*back), "2026-03-05T14:07:09.250+02:00");
  EXPECT_EQ(back->instant, at(t, 250'000'000).instant);
  for (const char* kept : {"2026-01-01T10:00:00-05:00", "2026-01-01T10:00:00+05:45", "2026-01-01T10:00:00Z"})
    EXPECT_EQ(format_rfc3339(*parse_rfc3339(kept)), kept);
  for (const char* bad : {"2026-03-05 14:07", "2026-13-05T14:07:09Z", "2026-03-05T14:07:09", "yesterday",
                          "2026-03-05T14:07:09Zx"})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

SessionState sample() {
  SessionState s;
  s.started_at = at(1772712429);
  s.heartbeat_at = at(1772712434, 500'000'000);
  s.mic_device = "Desk \"mic\"\n";
  s.marks = {{12.5, "budget"}, {30, ""}};
  s.pauses = {{70, 70}};
  s.recorded_secs = 81.25;
  return s;
}

TEST_F(SessionStateFile, WritesTheFixedLayout) {
  const std::string expected = R"({
  "version": 1,
  "status": "recording",
  "started_at": "2026-03-05T13:07:09+01:00",
  "title": null,
  "mic_device": "Desk \"mic\"\n",
  "loopback_device": null,
  "mic_first_ms": null,
  "loopback_first_ms": null,
  "mic_lead": 0.0,
  "loopback_lead": 0.0,
  "announced": null,
  "confirmed": null,
  "marks": [
    {
      "t": 12.5,
      "note": "budget"
    },
    {
      "t": 30.0,
      "note": ""
    }
  ],
  "pauses": [
    [
      70.0,
      70.0
    ]
  ],
  "paused": false,
  "recorded_secs": 81.25,
  "heartbeat_at": "2026-03-05T13:07:14.500+01:00",
  "stopped_at": null,
  "stop_reason": null,
  "saved_secs": null,
  "transcript": null,
  "notice_dismissed": false,
  "attempts": 0
})";
  EXPECT_EQ(sample().to_text(), expected);
  SessionState empty = sample();
  empty.marks.clear();
  empty.pauses.clear();
  empty.mic_device = "\x01";
  const std::string t = empty.to_text();
  EXPECT_NE(t.find("\"marks\": [],"), std::string::npos);
  EXPECT_NE(t.find("\"pauses\": [],"), std::string::npos);
  EXPECT_NE(t.find("\"mic_device\": \"\\u0001\","), std::string::npos);
}

TEST_F(SessionStateFile, RoundTripsAndReadsTolerantly) {
  SessionState s = sample();
  s.title = "Weekly";
  s.confirmed = Confirmed{3.5, at(1772712432, 1000)};
  s.announced = true;
  s.mic_first_ms = -5;
  s.stop_reason = "quit";
  s.saved_secs = 0.1;
  auto back = SessionState::parse(s.to_text());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);

  const std::string minimal =
      R"({"version":1,"status":"recording","started_at":"2026-03-05T13:07:09+01:00","heartbeat_at":"2026-03-05T13:07:09+01:00"})";
  auto m = SessionState::parse(minimal);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->title);
  EXPECT_EQ(m->mic_device, "");
  EXPECT_TRUE(m->marks.empty());

  struct Case {
    std::string text;
    bool loads;
  } cases[] = {
      {R"({"version":1,"status":"x","extra":{"a":[1,{"b":null}]},"started_at":"2026-03-05T13:07:09+01:00","heartbeat_at":"2026-03-05T13:07:09Z"})", true},
      {minimal + "\n\n \r\t", true},
      {minimal + "x", false},
      {"\xEF\xBB\xBF" + minimal, false},
      {R"({"version":1,"status":"a","status":"b","started_at":"2026-03-05T13:07:09+01:00","heartbeat_at":"2026-03-05T13:07:09Z"})", false},
      {R"({"version":1,"status":"a","started_at":"2026-03-05T13:07:09+01:00"})", false},  // no heartbeat_at
      {R"({"version":1,"status":"a","started_at":"not a time","heartbeat_at":"2026-03-05T13:07:09Z"})", false},
      {R"({"version":1,"status":"a","recorded_secs":null,"started_at":"2026-03-05T13:07:09+01:00","heartbeat_at":"2026-03-05T13:07:09Z"})", false},
      {R"({"version":1,"status":"a","marks":[{"t":1}],"started_at":"2026-03-05T13:07:09+01:00","heartbeat_at":"2026-03-05T13:07:09Z"})", false},
      {R"([1,"recording","2026-03-05T13:07:09+01:00"])", false},
      {"", false},
      {"[", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SessionState::parse(c.text).has_value(), c.loads) << c.text;
}

TEST_F(SessionStateFile, SavesAtomicallyOwnerOnly) {
  TempDir d;
  const fs::path folder = d.path() / "new" / "meeting";
  ASSERT_TRUE(SessionState::save(folder, sample()));
  EXPECT_EQ(slurp(folder / "session.json"), sample().to_text());
  EXPECT_FALSE(fs::exists(folder / "session.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat((folder / "session.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  SessionState s2 = sample();
  s2.status = "stopped";
  ASSERT_TRUE(SessionState::save(folder, s2));
  auto back = SessionState::load(folder);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, "stopped");
  EXPECT_FALSE(SessionState::load(d.path() / "missing"));
}

// A clock whose waits pass at once and are noted, with a hook run inside each wait.
class NotingClock final : public Clock {
 public:
  std::vector<std::chrono::milliseconds> waits;
  std::function<void()> during_wait;
  time_point now() const override { return t_; }
  std::chrono::system_clock::time_point wall_now() const override { return {}; }

 protected:
  void wait_step(std::unique_lock<std::mutex>&, std::condition_variable&, time_point deadline) override {
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - t_));
    t_ = deadline;
    if (during_wait) during_wait();
  }

 private:
  time_point t_{};
};

TEST_F(SessionStateFile, AFailedRenameIsTriedAgainAndTheNewBytesAreKept) {
  using std::chrono::milliseconds;
  TempDir d;
  // A target that cannot be replaced (a folder in its place): six tries with the five waits
  // between them, then the error; the target stays as it was and the new bytes stay in .tmp.
  const fs::path blocked = d.path() / "x" / "session.json";
  fs::create_directories(blocked / "inside");
  NotingClock clock;
  auto r = write_atomic(blocked, "new bytes", &clock);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().full().find("cannot rename"), std::string::npos) << r.error().full();
  EXPECT_EQ(clock.waits, (std::vector<milliseconds>{milliseconds(250), milliseconds(500), milliseconds(750),
                                                     milliseconds(1000), milliseconds(1250)}));
  EXPECT_TRUE(fs::exists(blocked / "inside"));
  EXPECT_EQ(slurp(d.path() / "x" / "session.json.tmp"), "new bytes");
  // The obstacle gone during the second wait: the third try replaces the target.
  NotingClock again;
  again.during_wait = [&] {
    if (again.waits.size() == 2) fs::remove_all(blocked);
  };
  ASSERT_TRUE(write_atomic(blocked, "newer bytes", &again));
  EXPECT_EQ(again.waits, (std::vector<milliseconds>{milliseconds(250), milliseconds(500)}));
  EXPECT_EQ(slurp(blocked), "newer bytes");
  EXPECT_FALSE(fs::exists(d.path() / "x" / "session.json.tmp"));
}

TEST_F(SessionStateFile, RebuildsTheStartFromTheFolderName) {
  TempDir d;
  const fs::path named = d.path() / "2026-03-05_1407_weekly-sync";
  fs::create_directories(named);
  auto s = SessionState::reconstruct(named);
  EXPECT_EQ(format_rfc3339(s.started_at), "2026-03-05T14:07:00+01:00");
  EXPECT_EQ(s.heartbeat_at, s.started_at);
  EXPECT_EQ(s.status, "recording");
  EXPECT_EQ(s.mic_device, "unknown");
  EXPECT_FALSE(s.loopback_device);
  // The clock set back (27 October 2024, 02:30 happens twice in Berlin): the earlier instant.
  auto fall = SessionState::reconstruct(d.path() / "2024-10-27_0230_x");
  EXPECT_EQ(format_rfc3339(fall.started_at), "2024-10-27T02:30:00+02:00");

  // Too short: the earliest file time; a never-shown local time (clock set forward) likewise.
  for (const char* name : {"sync", "2026-03-29_0230_gap"}) {
    const fs::path f = d.path() / name;
    fs::create_directories(f);
    spit(f / "a", "x");
    spit(f / "b", "x");
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(50);
    fs::last_write_time(f / "b", old);
    auto r = SessionState::reconstruct(f);
    auto expect = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(old));
    EXPECT_EQ(std::chrono::time_point_cast<std::chrono::seconds>(r.started_at.instant), expect) << name;
  }
  // An empty short-named folder: now.
  fs::create_directories(d.path() / "e");
  auto now = SessionState::reconstruct(d.path() / "e");
  EXPECT_LT(std::chrono::abs(now.started_at.instant - std::chrono::system_clock::now()), std::chrono::minutes(1));
  // The 15th and 16th bytes inside one character: not a date.
  const fs::path mb = d.path() / "2026-03-05_140\xC3\xA9";
  fs::create_directories(mb);
  spit(mb / "a", "x");
  fs::last_write_time(mb / "a", fs::file_time_type::clock::now() - std::chrono::hours(100));
  auto r = SessionState::reconstruct(mb);
  EXPECT_NE(format_rfc3339(r.started_at).substr(0, 10), "2026-03-05");
}

}  // namespace
}  // namespace bf::scribe
