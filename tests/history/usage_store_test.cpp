// The usage store: recording, the paste verdict, clearing and the word count.
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "history/usage_store.hpp"
#include "history_fixture.hpp"

namespace bf::history {
namespace {

using testing::raw_exec;
using testing::raw_query;
using testing::TempDir;

TEST(UsageWords, CountsTokensIdeographsAndRuns) {
  struct Case {
    const char* text;
    std::int64_t words;
  };
  const Case cases[] = {
      {"Hello, world!", 2},      {"well-known", 1},     {"\xE2\x80\xA6", 1},  // …
      {"東京タワー", 5},         {"東京 abc123 def", 4}, {"東京abc", 3},
      {"", 0},                   {" \t\n ", 0},          {"a\xE3\x80\x80" "b", 2},  // ideographic space
      {"東京-abc-def", 4},       {"²³", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(count_words(c.text), c.words) << c.text;
  EXPECT_EQ(count_chars("na\xC3\xAFve"), 5);
  EXPECT_EQ(samples_to_ms(32000), 2000);
  EXPECT_EQ(samples_to_ms(15999), 999);
}

TEST(UsageStore, RecordsRowsAndNotesTheVerdictOnTheNewest) {
  TempDir dir;
  auto store = UsageStore::open(dir.path());
  ASSERT_TRUE(store);
  const auto db = store->path();
  // A verdict on an empty table changes nothing and is no error.
  log::ScopedCapture cap;
  store->note_focus_verdict(true);
  EXPECT_TRUE(raw_query(db, "SELECT * FROM usage_events").empty());
  store->record({.ts = 10, .audio_ms = 2000, .transcribe_ms = 300, .words = 2, .chars = 12,
                 .model = "parakeet", .language = std::nullopt, .translated = true, .post_processed = false});
  store->record({.ts = 20, .audio_ms = 1, .transcribe_ms = 2, .words = 3, .chars = 4});
  store->note_focus_verdict(true);
  EXPECT_EQ(raw_query(db, "SELECT ts, audio_ms, transcribe_ms, words, chars, model, language, translated, "
                          "post_processed, focus_changed FROM usage_events ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"10", "2000", "300", "2", "12", "parakeet", "NULL", "1", "0", "NULL"},
                                                   {"20", "1", "2", "3", "4", "NULL", "NULL", "0", "0", "1"}}));
  store->note_focus_verdict(false);
  EXPECT_EQ(raw_query(db, "SELECT focus_changed FROM usage_events WHERE id = 2"),
            (std::vector<std::vector<std::string>>{{"0"}}));
  for (const auto& r : cap.records()) EXPECT_NE(r.level, log::Level::error) << r.message;

  EXPECT_TRUE(store->clear());
  EXPECT_TRUE(raw_query(db, "SELECT * FROM usage_events").empty());
  EXPECT_TRUE(store->clear());
}

TEST(UsageStore, AFailedInsertIsLoggedAndDropped) {
  TempDir dir;
  auto store = UsageStore::open(dir.path());
  ASSERT_TRUE(store);
  raw_exec(store->path(), "DROP TABLE usage_events");
  log::ScopedCapture cap;
  store->record({.ts = 1});
  store->note_focus_verdict(true);
  EXPECT_TRUE(cap.contains("usage: failed to record event: "));
  EXPECT_TRUE(cap.contains("usage: failed to note focus verdict: "));
  record_usage_event(nullptr, {.ts = 1});  // no store: nothing happens
}

}  // namespace
}  // namespace bf::history
