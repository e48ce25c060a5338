// The two database files at start-up: a fresh folder, every older schema version, the
// current one, a newer one and a file that is no database.
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/recording_event_sink.hpp"
#include "history/history_manager.hpp"
#include "history/usage_store.hpp"
#include "history_fixture.hpp"

namespace bf::history {
namespace {

using testing::raw_exec;
using testing::raw_query;
using testing::TempDir;

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool logged(const log::ScopedCapture& cap, log::Level level, std::string_view target, std::string_view msg) {
  for (const auto& r : cap.records())
    if (r.level == level && r.target == target && r.message == msg) return true;
  return false;
}

// PRAGMA table_info rows: cid, name, type, notnull, dflt_value, pk.
const std::vector<std::vector<std::string>> kHistoryColumns = {
    {"0", "id", "INTEGER", "0", "NULL", "1"},
    {"1", "file_name", "TEXT", "1", "NULL", "0"},
    {"2", "timestamp", "INTEGER", "1", "NULL", "0"},
    {"3", "saved", "BOOLEAN", "1", "0", "0"},
    {"4", "title", "TEXT", "1", "NULL", "0"},
    {"5", "transcription_text", "TEXT", "1", "NULL", "0"},
    {"6", "post_processed_text", "TEXT", "0", "NULL", "0"},
    {"7", "post_process_prompt", "TEXT", "0", "NULL", "0"},
    {"8", "post_process_requested", "BOOLEAN", "1", "0", "0"},
};
const std::vector<std::vector<std::string>> kUsageColumns = {
    {"0", "id", "INTEGER", "0", "NULL", "1"},
    {"1", "ts", "INTEGER", "1", "NULL", "0"},
    {"2", "audio_ms", "INTEGER", "1", "NULL", "0"},
    {"3", "transcribe_ms", "INTEGER", "1", "NULL", "0"},
    {"4", "words", "INTEGER", "1", "NULL", "0"},
    {"5", "chars", "INTEGER", "1", "NULL", "0"},
    {"6", "model", "TEXT", "0", "NULL", "0"},
    {"7", "language", "TEXT", "0", "NULL", "0"},
    {"8", "translated", "INTEGER", "1", "0", "0"},
    {"9", "post_processed", "INTEGER", "1", "0", "0"},
    {"10", "focus_changed", "INTEGER", "0", "NULL", "0"},
};

// The history schema as older builds left it, written here independently of the code.
void write_history_at(const fs::path& db, int version) {
  std::string sql =
      "CREATE TABLE transcription_history (id INTEGER PRIMARY KEY AUTOINCREMENT, file_name TEXT NOT NULL, "
      "timestamp INTEGER NOT NULL, saved BOOLEAN NOT NULL DEFAULT 0, title TEXT NOT NULL, transcription_text "
      "TEXT NOT NULL);"
      "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text) "
      "VALUES ('a.wav', 100, 1, 'T', 'old text');";
  if (version >= 2) sql += "ALTER TABLE transcription_history ADD COLUMN post_processed_text TEXT;";
  if (version >= 3) sql += "ALTER TABLE transcription_history ADD COLUMN post_process_prompt TEXT;";
  if (version >= 4)
    sql += "ALTER TABLE transcription_history ADD COLUMN post_process_requested BOOLEAN NOT NULL DEFAULT 0;";
  sql += "PRAGMA user_version = " + std::to_string(version) + ";";
  raw_exec(db, sql);
}

TEST(HistoryMigrations, FreshFolderEndsAtVersion4WithItsColumnsAndLogLines) {
  TempDir dir;
  log::ScopedCapture cap;
  auto m = HistoryManager::create(dir.path(), {});
  ASSERT_TRUE(m) << m.error().full();
  EXPECT_TRUE(fs::is_directory(dir.path() / "recordings"));
  const auto db = dir.path() / "history.db";
  EXPECT_EQ(raw_query(db, "PRAGMA user_version"), (std::vector<std::vector<std::string>>{{"4"}}));
  EXPECT_EQ(raw_query(db, "PRAGMA table_info(transcription_history)"), kHistoryColumns);
  EXPECT_EQ(raw_query(db, "PRAGMA journal_mode"), (std::vector<std::vector<std::string>>{{"wal"}}));
  // No index besides the primary key.
  EXPECT_TRUE(raw_query(db, "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='transcription_history'"
                            " AND name NOT LIKE 'sqlite_autoindex%'")
                  .empty());
  EXPECT_TRUE(logged(cap, log::Level::info, kHistoryTarget, "Initializing database at \"" + db.string() + "\""));
  EXPECT_TRUE(logged(cap, log::Level::debug, kHistoryTarget, "Database version before migration: 0"));
  EXPECT_TRUE(logged(cap, log::Level::info, kHistoryTarget, "Database migrated from version 0 to 4"));
  EXPECT_TRUE(logged(cap, log::Level::debug, kHistoryTarget,
                     "Created recordings directory: " + (dir.path() / "recordings").string()));
  EXPECT_FALSE(m->read_only());
}

TEST(HistoryMigrations, EveryOlderVersionGainsTheLaterColumnsAndKeepsItsRows) {
  for (int version : {1, 2, 3}) {
    SCOPED_TRACE(version);
    TempDir dir;
    write_history_at(dir.path() / "history.db", version);
    log::ScopedCapture cap;
    auto m = HistoryManager::create(dir.path(), {});
    ASSERT_TRUE(m) << m.error().full();
    const auto db = dir.path() / "history.db";
    EXPECT_EQ(raw_query(db, "PRAGMA user_version"), (std::vector<std::vector<std::string>>{{"4"}}));
    EXPECT_EQ(raw_query(db, "PRAGMA table_info(transcription_history)"), kHistoryColumns);
    EXPECT_TRUE(logged(cap, log::Level::info, kHistoryTarget,
                       "Database migrated from version " + std::to_string(version) + " to 4"));
    auto e = m->get_entry_by_id(1);
    ASSERT_TRUE(e && *e);
    EXPECT_EQ((*e)->transcription_text, "old text");
    EXPECT_TRUE((*e)->saved);
    EXPECT_EQ((*e)->post_processed_text, std::nullopt);
    EXPECT_EQ((*e)->post_process_prompt, std::nullopt);
    EXPECT_FALSE((*e)->post_process_requested);
  }
}

TEST(HistoryMigrations, CurrentVersionIsLeftUntouched) {
  TempDir dir;
  ASSERT_TRUE(HistoryManager::create(dir.path(), {}));
  const auto db = dir.path() / "history.db";
  const std::string before = bytes_of(db);
  log::ScopedCapture cap;
  ASSERT_TRUE(HistoryManager::create(dir.path(), {}));
  EXPECT_EQ(bytes_of(db), before);
  EXPECT_TRUE(logged(cap, log::Level::debug, kHistoryTarget, "Database already at latest version 4"));
}

TEST(HistoryMigrations, NewerVersionOpensReadOnlyAndLeavesTheFileAlone) {
  // A newer build may have left the file in either journal mode.
  for (const char* mode : {"DELETE", "WAL"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const auto db = dir.path() / "history.db";
    write_history_at(db, 4);
    raw_exec(db, std::string("PRAGMA journal_mode = ") + mode +
                     "; ALTER TABLE transcription_history ADD COLUMN future TEXT; PRAGMA user_version = 5;");
    const std::string before = bytes_of(db);
    RecordingEventSink* sink = nullptr;
    auto events = std::make_shared<RecordingEventSink>();
    sink = events.get();
    auto m = HistoryManager::create(dir.path(), {.events = events});
    ASSERT_TRUE(m) << m.error().full();
    EXPECT_TRUE(m->read_only());
    // Reads work...
    auto page = m->page(std::nullopt, std::nullopt);
    ASSERT_TRUE(page) << page.error().full();
    ASSERT_EQ(page->entries.size(), 1u);
    EXPECT_EQ(page->entries[0].transcription_text, "old text");
    // ...every change is refused with a clear error and nothing is announced.
    auto saved = m->save_transcription("b.wav", "new", false, std::nullopt, std::nullopt);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, kReadOnlyCode);
    EXPECT_FALSE(m->toggle_saved(1));
    EXPECT_FALSE(m->delete_entry(1));
    EXPECT_FALSE(m->clear_all());
    EXPECT_TRUE(sink->events().empty());
    EXPECT_EQ(bytes_of(db), before);
    EXPECT_EQ(raw_query(db, "PRAGMA user_version"), (std::vector<std::vector<std::string>>{{"5"}}));
  }
}

TEST(HistoryMigrations, NoDataFolderFailsTheManager) {
  EXPECT_FALSE(HistoryManager::create(std::unexpected(Error("no home")), {}));
}

// Rows of a version-4 file, `n` of them with texts long enough to fill many pages.
void write_many(const fs::path& db, int n) {
  write_history_at(db, 4);
  raw_exec(db,
           "WITH RECURSIVE k(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM k WHERE i < " + std::to_string(n) +
               ") INSERT INTO transcription_history (id, file_name, timestamp, title, transcription_text) "
               "SELECT i, '', 100 + i, 'T', 'entry ' || i || ' ' || printf('%.600c', 'x') FROM k;");
}

// Overwrites one page of the file with noise.
void spoil_page(const fs::path& db, int page) {
  std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(page - 1) * 4096);
  for (int i = 0; i < 4096; ++i) f.put(static_cast<char>((i * 37 + 11) & 0xff));
}

// Swaps the second and third cell pointers of the table's leaf page, so that its rows read
// out of rowid order (the first three rows of a small table, whose root is its only leaf).
void swap_rows(const fs::path& db, std::string_view table) {
  const auto root = raw_query(db, "SELECT rootpage FROM sqlite_master WHERE name = '" + std::string(table) + "'");
  ASSERT_EQ(root.size(), 1u);
  const std::streamoff page = (std::stoll(root[0][0]) - 1) * 4096;
  std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
  char head[14];
  f.seekg(page);
  f.read(head, sizeof head);
  ASSERT_EQ(static_cast<unsigned char>(head[0]), 0x0d);  // a table leaf
  ASSERT_GE((static_cast<unsigned char>(head[3]) << 8) | static_cast<unsigned char>(head[4]), 3);
  f.seekp(page + 8 + 2);
  f.write(head + 8 + 4, 2);
  f.write(head + 8 + 2, 2);
}

// A damaged history.db no longer keeps the app from starting: the file is kept aside exactly
// as it was, what SQLite can read comes over into a fresh file, and the manager says so.
TEST(HistoryMigrations, ADamagedFileIsKeptAsideAndWhatCanBeReadIsRecovered) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::vector<std::string> must_keep;  // texts (prefixes) that come over
    std::size_t at_least;                // entries that come over
  };
  const std::vector<Case> cases = {
      {"not a database",
       [](const fs::path& p) { std::ofstream(p) << "this is not a database, just text that is long enough to matter"; },
       {},
       0},
      {"a damaged page",
       [](const fs::path& p) {
         write_many(p, 300);
         spoil_page(p, 20);
       },
       {"old text", "entry 2 ", "entry 150 ", "entry 300 "},
       250},
      {"a column added before its migration ran",
       [](const fs::path& p) {
         write_history_at(p, 1);
         raw_exec(p,
                  "ALTER TABLE transcription_history ADD COLUMN post_processed_text TEXT;"
                  "UPDATE transcription_history SET post_processed_text = 'polished';");
       },
       {"old text"},
       1},
      // Rows 1, 3, 2, then a row whose text runs on over pages that are noise: a run that
      // starts past row 2 still hands out row 2 before the damaged read.
      {"rows out of order before a damaged row",
       [](const fs::path& p) {
         write_history_at(p, 4);
         raw_exec(p,
                  "INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) "
                  "VALUES ('b.wav', 200, 'T', 'second'), ('c.wav', 300, 'T', 'third'), "
                  "('d.wav', 400, 'T', printf('%.9000c', 'x'));");
         swap_rows(p, "transcription_history");
         const auto roots = raw_query(p, "SELECT max(rootpage) FROM sqlite_master");
         const auto pages = raw_query(p, "PRAGMA page_count");
         for (int page = std::stoi(roots[0][0]) + 1; page <= std::stoi(pages[0][0]); ++page) spoil_page(p, page);
       },
       {"old text", "third"},
       2},
      {"a malformed schema",
       [](const fs::path& p) {
         write_history_at(p, 4);
         raw_exec(p,
                  "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = 'CREATE TABLE transcription_history (' "
                  "WHERE name = 'transcription_history';");
       },
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto db = dir.path() / "history.db";
    c.make(db);
    const std::string before = bytes_of(db);
    auto clock = std::make_shared<ManualClock>(std::chrono::system_clock::time_point{std::chrono::seconds{1767225600}});
    log::ScopedCapture cap;
    auto m = HistoryManager::create(dir.path(), {.clock = clock});
    ASSERT_TRUE(m) << m.error().full();
    ASSERT_TRUE(m->recovered());
    const fs::path kept = dir.path() / "history.db.unreadable-1767225600";
    EXPECT_EQ(m->recovered()->kept, kept);
    EXPECT_EQ(bytes_of(kept), before);
    EXPECT_FALSE(m->read_only());
    EXPECT_EQ(raw_query(db, "PRAGMA user_version"), (std::vector<std::vector<std::string>>{{"4"}}));
    EXPECT_EQ(raw_query(db, "PRAGMA table_info(transcription_history)"), kHistoryColumns);
    EXPECT_EQ(raw_query(db, "PRAGMA quick_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
    auto page = m->page(std::nullopt, std::nullopt);
    ASSERT_TRUE(page) << page.error().full();
    EXPECT_GE(page->entries.size(), c.at_least);
    EXPECT_EQ(m->recovered()->copied, page->entries.size());
    for (const auto& text : c.must_keep) {
      bool found = false;
      for (const auto& e : page->entries) found |= e.transcription_text.starts_with(text);
      EXPECT_TRUE(found) << text;
    }
    bool warned = false;
    for (const auto& r : cap.records())
      warned |= r.level == log::Level::warn && r.target == kHistoryTarget &&
                r.message.find("kept it as " + kept.string()) != std::string::npos;
    EXPECT_TRUE(warned);
    // The fresh file works, and the next start finds nothing to recover.
    ASSERT_TRUE(m->save_transcription("n.wav", "after", false, std::nullopt, std::nullopt));
    auto again = HistoryManager::create(dir.path(), {.clock = clock});
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->recovered());
  }
  // A column that came early keeps its value.
  TempDir dir;
  write_history_at(dir.path() / "history.db", 1);
  raw_exec(dir.path() / "history.db",
           "ALTER TABLE transcription_history ADD COLUMN post_processed_text TEXT;"
           "UPDATE transcription_history SET post_processed_text = 'polished';");
  auto m = HistoryManager::create(dir.path(), {});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get_entry_by_id(1).value()->post_processed_text, "polished");
}

TEST(HistoryMigrations, OneUnreadableRowHidesNoOtherEntry) {
  TempDir dir;
  const auto db = dir.path() / "history.db";
  write_history_at(db, 4);
  raw_exec(db,
           "INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) "
           "VALUES ('b.wav', 200, 'T', x'00ff');"
           "INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) "
           "VALUES ('c.wav', 300, 'T', 'newest');");
  auto m = HistoryManager::create(dir.path(), {});
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->recovered());  // the file itself is sound
  auto page = m->page(std::nullopt, std::nullopt);
  ASSERT_TRUE(page) << page.error().full();
  ASSERT_EQ(page->entries.size(), 2u);
  EXPECT_EQ(page->entries[0].transcription_text, "newest");
  EXPECT_EQ(page->entries[1].transcription_text, "old text");
  auto limited = m->page(std::nullopt, 10);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->entries.size(), 2u);
}

TEST(UsageMigrations, FreshFolderEndsAtVersion2WithTheIndex) {
  TempDir dir;
  log::ScopedCapture cap;
  auto s = UsageStore::open_at_startup(dir.path());
  ASSERT_TRUE(s);
  const auto db = dir.path() / "usage.db";
  EXPECT_EQ(raw_query(db, "PRAGMA user_version"), (std::vector<std::vector<std::string>>{{"2"}}));
  EXPECT_EQ(raw_query(db, "PRAGMA table_info(usage_events)"), kUsageColumns);
  EXPECT_EQ(raw_query(db, "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='usage_events'"),
            (std::vector<std::vector<std::string>>{{"idx_usage_events_ts"}}));
  EXPECT_EQ(raw_query(db, "PRAGMA index_info(idx_usage_events_ts)"),
            (std::vector<std::vector<std::string>>{{"0", "1", "ts"}}));
  EXPECT_TRUE(logged(cap, log::Level::debug, kUsageTarget, "usage store ready at \"" + db.string() + "\""));
}

TEST(UsageMigrations, Version1GainsFocusChangedAsNull) {
  TempDir dir;
  const auto db = dir.path() / "usage.db";
  raw_exec(db,
           "CREATE TABLE usage_events (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, audio_ms INTEGER "
           "NOT NULL, transcribe_ms INTEGER NOT NULL, words INTEGER NOT NULL, chars INTEGER NOT NULL, model TEXT, "
           "language TEXT, translated INTEGER NOT NULL DEFAULT 0, post_processed INTEGER NOT NULL DEFAULT 0);"
           "CREATE INDEX idx_usage_events_ts ON usage_events(ts);"
           "INSERT INTO usage_events (ts, audio_ms, transcribe_ms, words, chars) VALUES (1, 2, 3, 4, 5);"
           "PRAGMA user_version = 1;");
  ASSERT_TRUE(UsageStore::open(dir.path()));
  EXPECT_EQ(raw_query(db, "PRAGMA table_info(usage_events)"), kUsageColumns);
  EXPECT_EQ(raw_query(db, "SELECT ts, focus_changed FROM usage_events"),
            (std::vector<std::vector<std::string>>{{"1", "NULL"}}));
}

TEST(UsageMigrations, UnusableFilesLeaveTheStoreClosedAndTheFileAsItWas) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"version 3", [](const fs::path& p) { raw_exec(p, "CREATE TABLE t (x); PRAGMA user_version = 3;"); }},
      {"version 3, damaged as well",
       [](const fs::path& p) {
         raw_exec(p, "CREATE TABLE t (x); PRAGMA user_version = 3;");
         raw_exec(p, "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = 'CREATE TABLE t (' WHERE name = 't';");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto db = dir.path() / "usage.db";
    c.make(db);
    const std::string before = bytes_of(db);
    log::ScopedCapture cap;
    EXPECT_FALSE(UsageStore::open_at_startup(dir.path()));
    bool found = false;
    for (const auto& r : cap.records())
      found |= r.level == log::Level::error && r.target == kAppTarget &&
               r.message.starts_with("usage store unavailable, insights will be empty: ");
    EXPECT_TRUE(found);
    EXPECT_EQ(bytes_of(db), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "nothing kept aside";
  }
}

// A damaged usage.db is kept aside untouched and the statistics start from what can be read.
TEST(UsageMigrations, ADamagedFileIsKeptAsideAndTheStoreOpens) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::size_t at_least;  // rows that come over
  };
  const std::vector<Case> cases = {
      {"not a database", [](const fs::path& p) { std::ofstream(p) << "plain text, not an SQLite file at all......"; }, 0},
      {"a damaged page",
       [](const fs::path& p) {
         ASSERT_TRUE(UsageStore::open(p.parent_path()));
         raw_exec(p,
                  "PRAGMA journal_mode = DELETE; WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE "
                  "i < 2000) INSERT INTO usage_events (ts, audio_ms, transcribe_ms, words, chars, model) "
                  "SELECT i, 1, 2, 3, 4, printf('%.200c', 'm') FROM k;");
         spoil_page(p, 30);
       },
       1500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto db = dir.path() / "usage.db";
    c.make(db);
    const std::string before = bytes_of(db);
    ManualClock clock(std::chrono::system_clock::time_point{std::chrono::seconds{1767225600}});
    auto s = UsageStore::open_at_startup(dir.path(), clock);
    ASSERT_TRUE(s);
    EXPECT_EQ(bytes_of(dir.path() / "usage.db.unreadable-1767225600"), before);
    EXPECT_EQ(raw_query(db, "PRAGMA table_info(usage_events)"), kUsageColumns);
    EXPECT_EQ(raw_query(db, "PRAGMA quick_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
    const auto rows = std::stoull(raw_query(db, "SELECT count(*) FROM usage_events")[0][0]);
    EXPECT_GE(rows, c.at_least);
    EXPECT_TRUE(s->record_checked({.ts = 5, .words = 1}));
    EXPECT_EQ(std::stoull(raw_query(db, "SELECT count(*) FROM usage_events")[0][0]), rows + 1);
  }
}

}  // namespace
}  // namespace bf::history
