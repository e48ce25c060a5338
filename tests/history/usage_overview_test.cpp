// The insights report over a real usage.db, with the wall clock and the zone injected.
// Expected instants were worked out separately from the tz database (local midnights and
// hours around the clock changes), not by this code.
#include <limits>

#include <gtest/gtest.h>

#include "history/local_time.hpp"
#include "history/usage_overview.hpp"
#include "history/usage_store.hpp"
#include "history_fixture.hpp"

namespace bf::history {
namespace {

using testing::TempDir;

struct Ev {
  std::int64_t ts;
  std::int64_t words = 1;
  std::int64_t audio_ms = 1000;
  std::optional<std::string> language = std::nullopt;
  std::optional<bool> focus_changed = std::nullopt;
};

struct Fixture {
  TempDir dir;
  UsageStore store = *UsageStore::open(dir.path());
  void add(const Ev& e) {
    ASSERT_TRUE(store.record_checked(
        {.ts = e.ts, .audio_ms = e.audio_ms, .transcribe_ms = 100, .words = e.words, .chars = e.words * 5,
         .model = "m", .language = e.language}));
    if (e.focus_changed) store.note_focus_verdict(*e.focus_changed);
  }
  UsageOverview run(UsageRange r, std::int64_t now, const char* zone) {
    ManualClock clock(std::chrono::system_clock::time_point{std::chrono::seconds{now}});
    const date::time_zone* z = find_zone(zone);
    EXPECT_NE(z, nullptr) << zone << " missing from the tz database";
    auto o = compute_usage_overview(store.path(), r, clock, z);
    EXPECT_TRUE(o) << o.error().full();
    return o ? *o : UsageOverview{};
  }
};

std::vector<std::int64_t> starts(const UsageOverview& o) {
  std::vector<std::int64_t> v;
  for (const auto& b : o.buckets) v.push_back(b.start_ms);
  return v;
}
std::vector<std::int64_t> words(const UsageOverview& o) {
  std::vector<std::int64_t> v;
  for (const auto& b : o.buckets) v.push_back(b.words);
  return v;
}

TEST(UsageOverview, AWeekAcrossTheSpringClockChangeInTwoZones) {
  struct Case {
    const char* zone;
    std::int64_t now;
    std::vector<std::int64_t> bucket_starts;
    std::vector<std::int64_t> events;  // five instants, words 1..5 in order
  };
  const Case cases[] = {
      // Berlin moves to summer time on 29 March 2026; today is 31 March, 12:00.
      {"Europe/Berlin", 1774951200,
       {1774393200000, 1774479600000, 1774566000000, 1774652400000, 1774738800000, 1774821600000, 1774908000000},
       // 18 Mar 10:00, 24 Mar 23:59, 29 Mar 00:30 (CET), 29 Mar 23:30 (CEST), 30 Mar 00:30
       {1773824400, 1774393140, 1774740600, 1774819800, 1774823400}},
      // New York moves on 8 March 2026; today is 10 March, 12:00.
      {"America/New_York", 1773158400,
       {1772600400000, 1772686800000, 1772773200000, 1772859600000, 1772946000000, 1773028800000, 1773115200000},
       // 25 Feb 10:00, 3 Mar 23:59, 8 Mar 00:30 (EST), 8 Mar 23:30 (EDT), 9 Mar 00:30
       {1772031600, 1772600340, 1772947800, 1773027000, 1773030600}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    Fixture f;
    for (std::size_t i = 0; i < c.events.size(); ++i) f.add({.ts = c.events[i], .words = std::int64_t(i + 1)});
    auto o = f.run(UsageRange::week, c.now, c.zone);
    EXPECT_EQ(o.bucket_kind, UsageBucketKind::day);
    EXPECT_EQ(starts(o), c.bucket_starts);
    // The two events of the change day, and the one just after local midnight, fall on
    // their local days (a UTC reading would put the last one a day early).
    EXPECT_EQ(words(o), (std::vector<std::int64_t>{0, 0, 0, 0, 3 + 4, 5, 0}));
    EXPECT_EQ(o.totals, (UsageTotals{3, 3000, 300, 12, 60}));
    ASSERT_TRUE(o.previous);
    EXPECT_EQ(*o.previous, (UsageTotals{2, 2000, 200, 3, 15}));
    EXPECT_EQ(o.days_used, 2u);
    EXPECT_EQ(o.days_in_range, 7u);
    EXPECT_EQ(o.busiest_hour, std::optional<std::uint8_t>(0));
    EXPECT_EQ(o.current_streak, 2u);
    EXPECT_EQ(o.longest_streak, 2u);
    EXPECT_EQ(o.first_event, c.events[0]);
  }
}

TEST(UsageOverview, HourBucketsOnTheDaysTheClocksChange) {
  struct Case {
    const char* name;
    std::int64_t now;
    std::vector<std::int64_t> first_five;
    std::int64_t event;
    std::size_t event_hour;
  };
  const Case cases[] = {
      // 02:00 does not exist: its bucket starts with 03:00 CEST.
      {"spring", 1774807200, {1774738800000, 1774742400000, 1774746000000, 1774746000000, 1774749600000},
       1774747800 /* 03:30 CEST */, 3},
      // 02:00 happens twice: its bucket starts at the earlier one.
      {"autumn", 1792954800, {1792879200000, 1792882800000, 1792886400000, 1792893600000, 1792897200000},
       1792891800 /* the second 02:30 */, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.add({.ts = c.event, .words = 9});
    auto o = f.run(UsageRange::today, c.now, "Europe/Berlin");
    ASSERT_EQ(o.buckets.size(), 24u);
    EXPECT_EQ(o.bucket_kind, UsageBucketKind::hour);
    const auto s = starts(o);
    EXPECT_EQ(std::vector<std::int64_t>(s.begin(), s.begin() + 5), c.first_five);
    for (std::size_t h = 5; h < 24; ++h) EXPECT_EQ(o.buckets[h].start_ms - o.buckets[h - 1].start_ms, 3600000) << h;
    EXPECT_EQ(o.buckets[c.event_hour].words, 9);
    EXPECT_EQ(o.busiest_hour, std::optional<std::uint8_t>(c.event_hour));
  }
}

TEST(UsageOverview, EmptyStore) {
  Fixture f;
  const std::int64_t now = 1784116800;  // 15 July 2026 12:00 UTC
  auto today = f.run(UsageRange::today, now, "UTC");
  ASSERT_EQ(today.buckets.size(), 24u);
  for (std::size_t h = 0; h < 24; ++h) {
    EXPECT_EQ(today.buckets[h].start_ms, (now - 12 * 3600 + std::int64_t(h) * 3600) * 1000);
    EXPECT_EQ(today.buckets[h].sessions, 0u);
  }
  auto j = to_json(today);
  EXPECT_EQ(j["totals"].dump(), R"({"sessions":0,"audio_ms":0,"transcribe_ms":0,"words":0,"chars":0})");
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"totals", "previous", "bucket_kind", "buckets", "days_used",
                                            "days_in_range", "speaking_wpm", "avg_session_ms", "longest_session_ms",
                                            "avg_wait_ms", "busiest_hour", "languages", "misdirected",
                                            "current_streak", "longest_streak", "first_event"}));
  for (const char* k : {"previous", "busiest_hour", "first_event"}) EXPECT_TRUE(j[k].is_null()) << k;
  EXPECT_EQ(j["speaking_wpm"].dump(), "0.0");
  EXPECT_EQ(j["days_in_range"], 1);
  EXPECT_TRUE(j["languages"].empty());

  auto all = f.run(UsageRange::all, now, "UTC");
  EXPECT_EQ(all.days_in_range, 0u);
  ASSERT_EQ(all.buckets.size(), 7u);
  EXPECT_EQ(all.buckets.back().start_ms, (now - 12 * 3600) * 1000);
  EXPECT_EQ(all.buckets.front().start_ms, (now - 12 * 3600 - 6 * 86400) * 1000);
}

TEST(UsageOverview, AllTimeBucketKindsFollowTheSpan) {
  const std::int64_t now = 1784116800;  // Wednesday 15 July 2026 12:00 UTC
  struct Case {
    std::int64_t first;
    UsageBucketKind kind;
    std::size_t buckets;
    std::int64_t first_start_ms;
    std::uint32_t days_in_range;
  };
  const Case cases[] = {
      {now - 20 * 86400, UsageBucketKind::day, 21, (now - 12 * 3600 - 20 * 86400) * 1000, 21},
      {now - 3 * 86400, UsageBucketKind::day, 7, (now - 12 * 3600 - 6 * 86400) * 1000, 4},
      // 5 June (a Friday): weeks from Monday 1 June to Monday 13 July.
      {1780653600, UsageBucketKind::week, 7, 1780272000000, 41},
      // 27 December 2025: months from 1 December to July.
      {1766829600, UsageBucketKind::month, 8, 1764547200000, 201},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    Fixture f;
    f.add({.ts = c.first, .words = 2});
    f.add({.ts = now - 3600, .words = 3});
    auto o = f.run(UsageRange::all, now, "UTC");
    EXPECT_EQ(o.bucket_kind, c.kind);
    ASSERT_EQ(o.buckets.size(), c.buckets);
    EXPECT_EQ(o.buckets.front().start_ms, c.first_start_ms);
    EXPECT_EQ(o.days_in_range, c.days_in_range);
    std::int64_t sum = 0;
    for (const auto& b : o.buckets) sum += b.words;
    EXPECT_EQ(sum, 5);
    EXPECT_EQ(o.buckets.back().words, 3);
  }
}

TEST(UsageOverview, StreaksAndFutureEvents) {
  const std::int64_t now = 1772884800;  // 7 March 2026 12:00 UTC
  const std::int64_t day = 86400;
  struct Case {
    std::vector<int> days_ago;
    std::uint32_t current, longest;
  };
  const Case cases[] = {
      {{0, 1}, 2, 2},
      {{2}, 0, 1},
      {{6, 5, 4, 2, 1}, 2, 3},  // 1, 2, 3, 5 and 6 March
      {{}, 0, 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (int d : c.days_ago) f.add({.ts = now - d * day});
    f.add({.ts = now + 30 * day, .words = 50});  // dated in the future by a clock change
    auto o = f.run(UsageRange::all, now, "UTC");
    EXPECT_EQ(o.current_streak, c.current);
    EXPECT_EQ(o.longest_streak, c.longest);
    EXPECT_EQ(o.totals.words, std::int64_t(c.days_ago.size()));
    if (c.days_ago.empty()) {
      EXPECT_EQ(o.first_event, now + 30 * day);
    }
  }
}

TEST(UsageOverview, LanguagesPacePeakAndMisdirectedPastes) {
  const std::int64_t now = 1784116800;  // 15 July 2026 12:00 UTC
  const std::int64_t midnight = now - 12 * 3600;
  Fixture f;
  f.add({.ts = midnight + 9 * 3600, .words = 10, .audio_ms = 10000, .language = "en", .focus_changed = true});
  f.add({.ts = midnight + 9 * 3600 + 60, .words = 10, .audio_ms = 5000, .language = "de", .focus_changed = false});
  f.add({.ts = midnight + 14 * 3600, .words = 30, .audio_ms = 10000, .language = std::nullopt});
  f.add({.ts = midnight + 14 * 3600 + 5, .words = 10, .audio_ms = 5000, .language = "dea", .focus_changed = true});
  auto o = f.run(UsageRange::today, now, "UTC");
  // 30000 ms of audio and 60 words: 120 words a minute.
  EXPECT_FLOAT_EQ(o.speaking_wpm, 120.0f);
  EXPECT_EQ(o.busiest_hour, std::optional<std::uint8_t>(9));
  EXPECT_EQ(o.misdirected, 2u);
  EXPECT_EQ(o.avg_session_ms, 7500);
  EXPECT_EQ(o.longest_session_ms, 10000);
  EXPECT_EQ(o.avg_wait_ms, 100);
  std::vector<std::string> codes;
  for (const auto& l : o.languages) codes.push_back(l.code);
  EXPECT_EQ(codes, (std::vector<std::string>{"auto", "de", "dea", "en"}));
  EXPECT_EQ(to_json(o)["languages"][0].dump(), R"({"code":"auto","words":30,"share":0.5})");
  EXPECT_EQ(to_json(o)["languages"][1]["share"].dump(), "0.16666667");
}

TEST(UsageOverview, PreviousWeekNeedsHistoryBeforeIt) {
  const std::int64_t now = 1784116800;
  const std::int64_t day = 86400;
  struct Case {
    std::vector<int> days_ago;
    bool previous;
  };
  const Case cases[] = {
      {{10, 0}, false},      // the period starts 13 days ago, before the first dictation
      {{20, 9, 0}, true},    // first 20 days ago, one in the days 13 to 7 ago
      {{20, 0}, false},      // nothing in the period
  };
  for (const auto& c : cases) {
    Fixture f;
    for (int d : c.days_ago) f.add({.ts = now - d * day});
    auto o = f.run(UsageRange::week, now, "UTC");
    EXPECT_EQ(o.previous.has_value(), c.previous);
    if (o.previous) {
      EXPECT_EQ(o.previous->sessions, 1u);
    }
  }
  Fixture f;
  f.add({.ts = now});
  auto today = f.run(UsageRange::today, now, "UTC");
  EXPECT_FALSE(today.previous);
}

TEST(UsageOverview, AWronglyTypedRowIsAnError) {
  Fixture f;
  f.add({.ts = 1});
  testing::raw_exec(f.store.path(), "UPDATE usage_events SET language = x'07'");
  ManualClock clock;
  EXPECT_FALSE(compute_usage_overview(f.store.path(), UsageRange::all, clock, find_zone("UTC")));
  EXPECT_EQ(parse_usage_range("year"), std::nullopt);
  EXPECT_EQ(parse_usage_range("month"), UsageRange::month);
}

// Counts a damaged file can hold add up to the largest number instead of wrapping round.
TEST(UsageOverview, HugeCountsSaturate) {
  Fixture f;
  const std::string big = std::to_string(std::numeric_limits<std::int64_t>::max());
  for (int i = 0; i < 3; ++i)
    testing::raw_exec(f.store.path(), "INSERT INTO usage_events (ts, audio_ms, transcribe_ms, words, chars, language) "
                                      "VALUES (1767225600, " + big + ", " + big + ", " + big + ", " + big + ", 'en')");
  testing::raw_exec(f.store.path(), "INSERT INTO usage_events (ts, audio_ms, transcribe_ms, words, chars) VALUES "
                                    "(1767052800, -9223372036854775808, 0, -9223372036854775808, 0)");
  testing::raw_exec(f.store.path(), "INSERT INTO usage_events (ts, audio_ms, transcribe_ms, words, chars) VALUES "
                                    "(1767052801, -9223372036854775808, 0, -9223372036854775808, 0)");
  const auto o = f.run(UsageRange::all, 1767225600 + 3600, "UTC");
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // Oldest first: the smallest twice stays the smallest, then -1, max - 1, and max that stays max.
  EXPECT_EQ(o.totals.sessions, 5u);
  EXPECT_EQ(o.totals.transcribe_ms, max);
  EXPECT_EQ(o.totals.chars, max);
  EXPECT_EQ(o.totals.words, max);
  ASSERT_FALSE(o.languages.empty());
  EXPECT_EQ(o.languages[0].code, "en");
  EXPECT_EQ(o.languages[0].words, max);
  std::int64_t bucket_max = 0;
  for (const auto& b : o.buckets) bucket_max = std::max(bucket_max, b.words);
  EXPECT_EQ(bucket_max, max);
}

}  // namespace
}  // namespace bf::history
