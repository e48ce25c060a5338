// HistoryManager: storing, pruning, reading, replacing, clearing, toggling and deleting,
// with the events the pages see.
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/recording_event_sink.hpp"
#include "history/history_manager.hpp"
#include "history/local_time.hpp"
#include "history/usage_store.hpp"
#include "history_fixture.hpp"

namespace bf::history {
namespace {

using testing::raw_exec;
using testing::raw_query;
using testing::settings_in;
using testing::TempDir;

struct Harness {
  TempDir dir;
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<settings::SettingsStore> settings;
  HistoryManager manager;

  explicit Harness(std::uint64_t limit = 5)
      : settings(settings_in(dir.path(), limit)),
        manager(*HistoryManager::create(dir.path(), {.events = events,
                                                     .settings = settings,
                                                     .clock = clock,
                                                     .zone = find_zone("Europe/Berlin")})) {}

  void touch(const std::string& name) { std::ofstream(manager.recordings_dir() / name) << "RIFF"; }
  HistoryEntry store(const std::string& file, const std::string& text, std::int64_t at) {
    clock->set_wall(std::chrono::system_clock::time_point{std::chrono::seconds{at}});
    auto e = manager.save_transcription(file, text, false, std::nullopt, std::nullopt);
    EXPECT_TRUE(e) << e.error().full();
    return *e;
  }
  std::vector<std::int64_t> ids() {
    std::vector<std::int64_t> out;
    for (const auto& row : raw_query(manager.db_path(), "SELECT id FROM transcription_history ORDER BY id"))
      out.push_back(std::stoll(row[0]));
    return out;
  }
};

TEST(HistoryTitle, FormatsLocalTimeWithPaddedDayAndHour) {
  struct Case {
    const char* zone;
    std::int64_t ts;
    const char* title;
  };
  const Case cases[] = {
      {"Europe/Berlin", 1772611500, "March  4, 2026 -  9:05AM"},
      {"Europe/Berlin", 1794490200, "November 12, 2026 -  2:30PM"},
      {"Europe/Berlin", 1767258420, "January  1, 2026 - 10:07AM"},
      {"America/New_York", 1783180800, "July  4, 2026 - 12:00PM"},
      {"America/New_York", 1783139400, "July  4, 2026 - 12:30AM"},
      {"UTC", 1772611500, "March  4, 2026 -  8:05AM"},
  };
  for (const auto& c : cases) {
    const date::time_zone* zone = find_zone(c.zone);
    ASSERT_NE(zone, nullptr) << c.zone << " missing from the tz database";
    EXPECT_EQ(entry_title(c.ts, zone), c.title) << c.zone << " " << c.ts;
  }
  EXPECT_EQ(entry_title(std::numeric_limits<std::int64_t>::max(), find_zone("UTC")),
            "Recording 9223372036854775807");
}

TEST(HistoryStore, NewEntryIsAnnouncedWithAllNineFieldsInOrder) {
  Harness h;
  auto e = h.store("brook-fen-1.wav", "hello", 1772611500);
  EXPECT_EQ(e.title, "March  4, 2026 -  9:05AM");
  EXPECT_EQ(e.timestamp, 1772611500);
  auto ev = h.events->named("history-update-payload");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload.dump(),
            R"({"action":"added","entry":{"id":1,"file_name":"brook-fen-1.wav","timestamp":1772611500,)"
            R"("saved":false,"title":"March  4, 2026 -  9:05AM","transcription_text":"hello",)"
            R"("post_processed_text":null,"post_process_prompt":null,"post_process_requested":false}})");
  auto back = h.manager.get_entry_by_id(e.id);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, e);
}

TEST(HistoryStore, PruningKeepsTheNewestUnsavedAndEverySavedEntry) {
  Harness h(5);
  // Seven unsaved and three saved entries, with recordings.
  h.settings->update_settings([](settings::AppSettings& s) { s.history_limit = 20; });
  for (int i = 1; i <= 10; ++i) {
    h.touch("r" + std::to_string(i) + ".wav");
    h.store("r" + std::to_string(i) + ".wav", "t", 1000 + i);
  }
  raw_exec(h.manager.db_path(), "UPDATE transcription_history SET saved = 1 WHERE id IN (1, 4, 9)");
  h.settings->update_settings([](settings::AppSettings& s) { s.history_limit = 5; });
  h.touch("r11.wav");
  h.store("r11.wav", "t", 2000);
  // Unsaved were 2,3,5,6,7,8,10 plus 11: the three oldest (2, 3, 5) go with their files.
  EXPECT_EQ(h.ids(), (std::vector<std::int64_t>{1, 4, 6, 7, 8, 9, 10, 11}));
  for (int i : {2, 3, 5}) EXPECT_FALSE(fs::exists(h.manager.recordings_dir() / ("r" + std::to_string(i) + ".wav")));
  for (int i : {1, 4, 6, 7, 8, 9, 10, 11})
    EXPECT_TRUE(fs::exists(h.manager.recordings_dir() / ("r" + std::to_string(i) + ".wav")));
}

TEST(HistoryStore, RowsOfTheSameSecondArePrunedOldestIdFirst) {
  Harness h(2);
  for (int i = 0; i < 4; ++i) h.store("", "t", 5000);
  EXPECT_EQ(h.ids(), (std::vector<std::int64_t>{3, 4}));
}

TEST(HistoryStore, PruningTouchesOnlyPlainNamesInsideRecordings) {
  Harness h(20);
  TempDir outside;
  const auto victim = outside.path() / "victim.wav";
  std::ofstream(victim) << "keep me";
  std::ofstream(h.dir.path() / "settings_copy.wav") << "keep me too";
  const std::string damaged[] = {"", "   ", "../settings_copy.wav", victim.string(), "gone.wav"};
  for (const auto& name : damaged) h.store(name, "t", 100);
  h.settings->update_settings([](settings::AppSettings& s) { s.history_limit = 0; });
  log::ScopedCapture cap;
  ASSERT_TRUE(h.manager.cleanup_old_entries());
  EXPECT_TRUE(h.ids().empty());
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_TRUE(fs::exists(h.dir.path() / "settings_copy.wav"));
  for (const auto& r : cap.records()) EXPECT_NE(r.level, log::Level::error) << r.message;
}

TEST(HistoryStore, LimitZeroKeepsNoUnsavedEntryAndAnnouncesNoGhost) {
  Harness h(0);
  h.touch("a.wav");
  auto e = h.store("a.wav", "text", 100);
  EXPECT_EQ(e.id, 1);
  EXPECT_TRUE(h.ids().empty());
  EXPECT_FALSE(fs::exists(h.manager.recordings_dir() / "a.wav"));
  EXPECT_TRUE(h.events->named("history-update-payload").empty());
}

TEST(HistoryStore, FailedPruningStillReportsTheStoredEntry) {
  Harness h(5);
  // A saved column holding text makes the pruning's row reading fail.
  h.store("", "first", 100);
  raw_exec(h.manager.db_path(), "UPDATE transcription_history SET file_name = x'00ff' WHERE id = 1");
  log::ScopedCapture cap;
  auto e = h.manager.save_transcription("", "second", false, std::nullopt, std::nullopt);
  ASSERT_TRUE(e) << e.error().full();
  EXPECT_TRUE(cap.contains("pruning after storing entry 2 failed"));
  EXPECT_EQ(h.events->named("history-update-payload").size(), 2u);
}

TEST(HistoryRead, LatestSkipsEmptyTextsAndByIdMissesAreNone) {
  Harness h(20);
  auto none = h.manager.get_latest_entry();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  h.store("a.wav", "words", 100);
  h.store("", "", 200);
  auto latest = h.manager.get_latest_entry();
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->transcription_text, "words");
  auto missing = h.manager.get_entry_by_id(99);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  raw_exec(h.manager.db_path(), "UPDATE transcription_history SET transcription_text = ''");
  latest = h.manager.get_latest_entry();
  ASSERT_TRUE(latest);
  EXPECT_FALSE(*latest);
}

TEST(HistoryRead, ANullInARequiredColumnIsARowError) {
  Harness h(20);
  h.store("a.wav", "words", 100);
  raw_exec(h.manager.db_path(),
           "CREATE TABLE t AS SELECT * FROM transcription_history; DROP TABLE transcription_history;"
           "CREATE TABLE transcription_history (id INTEGER PRIMARY KEY, file_name TEXT, timestamp INTEGER, saved "
           "BOOLEAN, title TEXT, transcription_text TEXT, post_processed_text TEXT, post_process_prompt TEXT, "
           "post_process_requested BOOLEAN); INSERT INTO transcription_history SELECT * FROM t;"
           "UPDATE transcription_history SET title = NULL;");
  EXPECT_FALSE(h.manager.get_entry_by_id(1));
}

TEST(HistoryUpdate, ReplacesTheTextsAndAnnouncesTheRowReadBack) {
  Harness h(20);
  auto e = h.store("a.wav", "old", 100);
  h.events->clear();
  auto up = h.manager.update_transcription(e.id, "new", "New.", "clean it");
  ASSERT_TRUE(up) << up.error().full();
  EXPECT_EQ(up->transcription_text, "new");
  EXPECT_EQ(up->post_processed_text, "New.");
  EXPECT_EQ(up->title, e.title);
  auto ev = h.events->named("history-update-payload");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload["action"], "updated");
  EXPECT_EQ(ev[0].payload["entry"]["post_process_prompt"], "clean it");

  h.events->clear();
  auto missing = h.manager.update_transcription(42, "x", std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "History entry 42 not found");
  EXPECT_TRUE(h.events->events().empty());
}

// Only an entry kept without audio gets a recording, and only one named inside "recordings";
// the rest of the entry and every other row stay as they were.
TEST(HistoryUpdate, ARecordingIsGivenOnlyToAnEntryWithoutOne) {
  Harness h(20);
  auto bare = h.store("", "words", 100);
  auto other = h.store("", "other", 101);
  auto has = h.store("a.wav", "kept", 102);
  h.events->clear();
  auto set = h.manager.set_recording(bare.id, "b.wav");
  ASSERT_TRUE(set) << set.error().full();
  auto want = bare;
  want.file_name = "b.wav";
  EXPECT_EQ(*set, want);
  EXPECT_EQ(h.manager.get_entry_by_id(bare.id).value(), want);
  auto ev = h.events->named("history-update-payload");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload, to_json(HistoryUpdatePayload::updated(want)));

  h.events->clear();
  struct Case {
    const char* what;
    std::int64_t id;
    const char* file;
    const char* code;
  };
  const Case refused[] = {
      {"an entry that has one", has.id, "c.wav", "not_found"},
      {"an entry given one just now", bare.id, "c.wav", "not_found"},
      {"no such entry", 42, "c.wav", "not_found"},
      {"a path out of the folder", other.id, "../c.wav", ""},
      {"an empty name", other.id, "", ""},
  };
  for (const auto& c : refused) {
    auto r = h.manager.set_recording(c.id, c.file);
    EXPECT_FALSE(r) << c.what;
    if (!r) {
      EXPECT_EQ(r.error().code, c.code) << c.what;
    }
  }
  EXPECT_TRUE(h.events->events().empty());
  EXPECT_EQ(raw_query(h.manager.db_path(), "SELECT file_name, transcription_text FROM transcription_history ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"b.wav", "words"}, {"", "other"}, {"a.wav", "kept"}}));
}

TEST(HistoryClear, ClearAllAndForgetRecordingsAnnounceClearedEvenWhenNothingChanged) {
  Harness h(20);
  {
    log::ScopedCapture cap;
    auto n = h.manager.clear_all();
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    EXPECT_TRUE(cap.contains("history: cleared 0 entries"));
  }
  h.store("a.wav", "one", 100);
  h.store("", "two", 101);
  h.events->clear();
  auto forgot = h.manager.forget_recordings();
  ASSERT_TRUE(forgot);
  EXPECT_EQ(*forgot, 1u);
  auto again = h.manager.forget_recordings();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(raw_query(h.manager.db_path(), "SELECT file_name, transcription_text FROM transcription_history"),
            (std::vector<std::vector<std::string>>{{"", "one"}, {"", "two"}}));
  auto cleared = h.manager.clear_all();
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, 2u);
  auto ev = h.events->named("history-update-payload");
  ASSERT_EQ(ev.size(), 3u);
  for (const auto& e : ev) EXPECT_EQ(e.payload.dump(), R"({"action":"cleared"})");
}

TEST(HistoryToggle, FlipsInOneTransactionSoConcurrentTogglesLoseNothing) {
  Harness h(20);
  auto e = h.store("", "t", 100);
  h.events->clear();
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(h.manager.toggle_saved(e.id));
    });
  for (auto& t : threads) t.join();
  // An even number of flips restores the value; every flip announced once.
  EXPECT_EQ(raw_query(h.manager.db_path(), "SELECT saved FROM transcription_history"),
            (std::vector<std::vector<std::string>>{{"0"}}));
  EXPECT_EQ(h.events->named("history-update-payload").size(), std::size_t{kThreads * kEach});
  auto once = h.manager.toggle_saved(e.id);
  ASSERT_TRUE(once);
  EXPECT_TRUE(*once);

  h.events->clear();
  auto unknown = h.manager.toggle_saved(99);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Query returned no rows");
  EXPECT_TRUE(h.events->events().empty());
}

TEST(HistoryDelete, RemovesThePlainRecordingOnlyAndAlwaysAnnounces) {
  Harness h(20);
  TempDir outside;
  std::ofstream(outside.path() / "victim.wav") << "keep";
  h.touch("mine.wav");
  auto mine = h.store("mine.wav", "t", 100);
  auto damaged = h.store("../" + outside.path().filename().string() + "/victim.wav", "t", 101);
  auto absolute = h.store((outside.path() / "victim.wav").string(), "t", 102);
  h.events->clear();
  for (auto id : {mine.id, damaged.id, absolute.id, std::int64_t{77}}) {
    auto r = h.manager.delete_entry(id);
    EXPECT_TRUE(r) << r.error().full();
  }
  EXPECT_FALSE(fs::exists(h.manager.recordings_dir() / "mine.wav"));
  EXPECT_TRUE(fs::exists(outside.path() / "victim.wav"));
  EXPECT_TRUE(h.ids().empty());
  auto ev = h.events->named("history-update-payload");
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[3].payload.dump(), R"({"action":"deleted","id":77})");
}

TEST(HistoryPage, PagesByIdWithCursorAndLimit) {
  Harness h(20);
  for (int i = 0; i < 5; ++i) h.store("", "t" + std::to_string(i + 1), 100 - i);  // timestamps fall, ids rise
  struct Case {
    std::optional<std::int64_t> cursor;
    std::optional<std::uint64_t> limit;
    std::vector<std::int64_t> ids;
    bool has_more;
  };
  const Case cases[] = {
      {std::nullopt, 2, {5, 4}, true},
      {4, 2, {3, 2}, true},
      {2, 2, {1}, false},
      {std::nullopt, 0, {}, true},
      {1, 2, {}, false},
      {-3, 2, {}, false},
      {3, std::nullopt, {5, 4, 3, 2, 1}, false},
      {std::nullopt, 1000, {5, 4, 3, 2, 1}, false},
  };
  for (const auto& c : cases) {
    auto p = h.manager.page(c.cursor, c.limit);
    ASSERT_TRUE(p) << p.error().full();
    std::vector<std::int64_t> got;
    for (const auto& e : p->entries) got.push_back(e.id);
    EXPECT_EQ(got, c.ids) << "cursor " << c.cursor.value_or(-99) << " limit " << c.limit.value_or(999);
    EXPECT_EQ(p->has_more, c.has_more);
  }
}

TEST(HistoryPage, ALargeHistoryPagesAtMostAHundred) {
  Harness h(200);
  h.settings->update_settings([](settings::AppSettings& s) { s.history_limit = 20; });
  raw_exec(h.manager.db_path(),
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150) "
           "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text) "
           "SELECT '', i, 1, 'T', 'x' FROM n");
  auto p = h.manager.page(std::nullopt, 1000);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->entries.size(), 100u);
  EXPECT_TRUE(p->has_more);
  EXPECT_EQ(p->entries.front().id, 150);
}

// The default file layer with a count of the syncs of write-ahead logs, while it is in place.
class LogSyncCount {
 public:
  LogSyncCount() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "count-log-syncs";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.xOpen = &open;
    vfs_.pAppData = this;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~LogSyncCount() {
    sqlite3_vfs_register(real_, 1);
    sqlite3_vfs_unregister(&vfs_);
  }
  int syncs() const { return syncs_.load(); }
  void reset() { syncs_.store(0); }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    LogSyncCount* count;
    bool log;
  };
  static sqlite3_file* R(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out) {
    auto* self = static_cast<LogSyncCount*>(vfs->pAppData);
    auto* file = reinterpret_cast<File*>(f);
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->count = self;
    file->log = (flags & SQLITE_OPEN_WAL) != 0;
    const int rc = self->real_->xOpen(self->real_, name, file->real, flags, out);
    f->pMethods = rc == SQLITE_OK ? &methods() : nullptr;
    return rc;
  }
  static const sqlite3_io_methods& methods() {
    static const sqlite3_io_methods m = {
      2,
      [](sqlite3_file* f) { return R(f)->pMethods->xClose(R(f)); },
      [](sqlite3_file* f, void* p, int n, sqlite3_int64 at) { return R(f)->pMethods->xRead(R(f), p, n, at); },
      [](sqlite3_file* f, const void* p, int n, sqlite3_int64 at) { return R(f)->pMethods->xWrite(R(f), p, n, at); },
      [](sqlite3_file* f, sqlite3_int64 n) { return R(f)->pMethods->xTruncate(R(f), n); },
      [](sqlite3_file* f, int flags) {
        auto* file = reinterpret_cast<File*>(f);
        if (file->log) ++file->count->syncs_;
        return R(f)->pMethods->xSync(R(f), flags);
      },
      [](sqlite3_file* f, sqlite3_int64* n) { return R(f)->pMethods->xFileSize(R(f), n); },
      [](sqlite3_file* f, int l) { return R(f)->pMethods->xLock(R(f), l); },
      [](sqlite3_file* f, int l) { return R(f)->pMethods->xUnlock(R(f), l); },
      [](sqlite3_file* f, int* out) { return R(f)->pMethods->xCheckReservedLock(R(f), out); },
      [](sqlite3_file* f, int op, void* arg) { return R(f)->pMethods->xFileControl(R(f), op, arg); },
      [](sqlite3_file* f) { return R(f)->pMethods->xSectorSize(R(f)); },
      [](sqlite3_file* f) { return R(f)->pMethods->xDeviceCharacteristics(R(f)); },
      [](sqlite3_file* f, int i, int n, int w, void volatile** p) { return R(f)->pMethods->xShmMap(R(f), i, n, w, p); },
      [](sqlite3_file* f, int at, int n, int flags) { return R(f)->pMethods->xShmLock(R(f), at, n, flags); },
      [](sqlite3_file* f) { R(f)->pMethods->xShmBarrier(R(f)); },
      [](sqlite3_file* f, int del) { return R(f)->pMethods->xShmUnmap(R(f), del); },
      nullptr,
      nullptr,
    };
    return m;
  }
  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  std::atomic<int> syncs_{0};
};

// The dictation's writes go to the log only; the checkpoint after its delivery folds them
// into the file and leaves the log started over, so that the next dictation's writes only
// append to it: no sync on their way to the paste. Readers on other connections see a write
// at once either way.
TEST(StoreLog, TheDictationsWritesReachTheFileAtTheCheckpoint) {
  LogSyncCount log_syncs;
  struct Case {
    const char* name;
    const char* count_sql;
    std::function<fs::path(const fs::path& dir)> write;       // gives the database file
    std::function<Result<void>()> checkpoint;
    std::function<void()> next_dictation;                     // one more write the same way
  };
  std::optional<HistoryManager> history;
  std::optional<UsageStore> usage;
  const Case cases[] = {
      {"history", "SELECT COUNT(*) FROM transcription_history WHERE transcription_text = 'kept text'",
       [&](const fs::path& dir) {
         history = *HistoryManager::create(dir, {});
         EXPECT_TRUE(history->save_transcription("a.wav", "kept text", false, std::nullopt, std::nullopt));
         return history->db_path();
       },
       [&] { return history->checkpoint_log(); },
       [&] { EXPECT_TRUE(history->save_transcription("b.wav", "next text", false, std::nullopt, std::nullopt)); }},
      {"usage", "SELECT COUNT(*) FROM usage_events WHERE words = 7 AND focus_changed = 1",
       [&](const fs::path& dir) {
         usage = *UsageStore::open(dir);
         usage->record({.ts = 1, .audio_ms = 5000, .transcribe_ms = 40, .words = 7, .chars = 30});
         usage->note_focus_verdict(true);
         return usage->path();
       },
       [&] { return usage->checkpoint_log(); },
       [&] { EXPECT_TRUE(usage->record_checked({.ts = 2, .audio_ms = 3000, .transcribe_ms = 30, .words = 4, .chars = 20})); }},
  };
  const std::vector<std::vector<std::string>> none = {{"0"}}, one = {{"1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir, copies;
    const fs::path db = c.write(dir.path());
    EXPECT_EQ(raw_query(db, c.count_sql), one) << "another connection must see the write";
    // The file alone, without its log, is what a checkpoint has folded in so far.
    auto file_alone = [&](const std::string& name) {
      const fs::path copy = copies.path() / name;
      fs::copy_file(db, copy);
      return raw_query(copy, c.count_sql);
    };
    EXPECT_EQ(file_alone("before.db"), none) << "the write checkpointed on its own path";
    auto r = c.checkpoint();
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(file_alone("after.db"), one);
    log_syncs.reset();
    c.next_dictation();
    EXPECT_EQ(log_syncs.syncs(), 0) << "the next write started the log over itself";
    ASSERT_TRUE(c.checkpoint());
    EXPECT_EQ(file_alone("again.db"), one);
    history.reset();
    usage.reset();
  }
}

}  // namespace
}  // namespace bf::history
