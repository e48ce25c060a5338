// History store at 100,000 entries: how fast entries go in, how long the newest page of 50
// and a text search take, and one store of a dictation (insert and pruning) at that size;
// apart from it, one dictation's writes (usage row and entry) on a history of the default size.
// The page read is also timed as a bare query on a connection kept open, so the cost of
// the per-operation connection shows as a ratio measured in the same run.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "base/log.hpp"
#include "history/history_manager.hpp"
#include "history/sqlite.hpp"
#include "history/usage_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace bf::history;

constexpr int kEntries = 100'000;

struct Store {
  fs::path dir;
  std::optional<HistoryManager> manager;
  double insert_seconds = 0;
  Store() {
    char tmpl[] = "/tmp/bf-hist-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    bf::log::set_console_filter(bf::log::Filter({{"", bf::log::Level::error}}));
    manager = *HistoryManager::create(dir, {});
  }
  ~Store() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Store& store() {
  static Store s;
  return s;
}

// The history's own insert statement, 100,000 times in one transaction; the entries are
// marked saved so that the pruning of a later store keeps them all.
void BM_Insert100k(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) {
    auto db = *sql::Db::open(s.manager->db_path());
    (void)db.exec("BEGIN");
    auto st = *db.prepare(
        "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, "
        "post_processed_text, post_process_prompt, post_process_requested) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    for (int i = 0; i < kEntries; ++i) {
      (void)st.reset();
      (void)st.bind(1, std::string_view("brook-fen-" + std::to_string(i) + ".wav"));
      (void)st.bind(2, std::int64_t{1767225600} + i);
      (void)st.bind(3, true);
      (void)st.bind(4, std::string_view("January  1, 2026 - 12:00AM"));
      (void)st.bind(5, std::string_view("dictation number " + std::to_string(i) +
                                        " about the weekly meeting notes and the budget review"));
      (void)st.bind_null(6);
      (void)st.bind_null(7);
      (void)st.bind(8, false);
      (void)st.run();
    }
    (void)db.exec("COMMIT");
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_Insert100k)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_NewestPage50(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) {
    auto page = s.manager->page(std::nullopt, 50);
    if (!page || page->entries.size() != 50) state.SkipWithError("page read failed");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_NewestPage50)->Unit(benchmark::kMicrosecond);

void BM_NewestPage50_OpenConnection(benchmark::State& state) {
  Store& s = store();
  auto db = *sql::Db::open(s.manager->db_path());
  auto st = *db.prepare(
      "SELECT id, file_name, timestamp, saved, title, transcription_text, post_processed_text, post_process_prompt, "
      "post_process_requested FROM transcription_history ORDER BY id DESC LIMIT ?1");
  for (auto _ : state) {
    (void)st.reset();
    (void)st.bind(1, std::int64_t{51});
    int n = 0;
    while (*st.step()) {
      benchmark::DoNotOptimize(st.text(5));
      ++n;
    }
    if (n != 51) state.SkipWithError("bare read failed");
  }
}
BENCHMARK(BM_NewestPage50_OpenConnection)->Unit(benchmark::kMicrosecond);

void BM_PageDeep(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) benchmark::DoNotOptimize(s.manager->page(std::int64_t{1000}, 50));
}
BENCHMARK(BM_PageDeep)->Unit(benchmark::kMicrosecond);

// A search over every text: the newest 50 entries that mention a word.
void BM_SearchText(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) {
    auto db = *sql::Db::open(s.manager->db_path(), sql::OpenMode::read_only);
    auto st = *db.prepare(
        "SELECT id FROM transcription_history WHERE transcription_text LIKE ?1 ORDER BY id DESC LIMIT 50");
    (void)st.bind(1, std::string_view("%number 4242%"));
    int n = 0;
    while (*st.step()) ++n;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_SearchText)->Unit(benchmark::kMillisecond);

void BM_EntryById(benchmark::State& state) {
  Store& s = store();
  std::int64_t id = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.manager->get_entry_by_id(id));
    id = id % kEntries + 1;
  }
}
BENCHMARK(BM_EntryById)->Unit(benchmark::kMicrosecond);

// One dictation stored at 100,000 entries: insert, pruning scan, announcement.
void BM_SaveTranscriptionAt100k(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state)
    benchmark::DoNotOptimize(s.manager->save_transcription("brook-fen-x.wav", "one more dictation", false,
                                                           std::nullopt, std::nullopt));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SaveTranscriptionAt100k)->Unit(benchmark::kMillisecond);

// One dictation's writes as the release path makes them, on a history of the default size:
// the usage row, then the history entry with its pruning. The checkpoint that follows the
// delivery runs untimed after each, so every save finds the log as the next dictation would;
// the figure is the mean, with the load in the same run.
void BM_DictationWrites(benchmark::State& state) {
  char tmpl[] = "/tmp/bf-dictation-writes-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  {
    auto manager = *HistoryManager::create(dir, {});
    auto usage = *UsageStore::open(dir);
    for (auto _ : state) {
      usage.record({.ts = 1, .audio_ms = 5000, .transcribe_ms = 40, .words = 12, .chars = 60, .model = "bench"});
      auto e = manager.save_transcription("brook-fen-x.wav", "one more dictation of about twelve words in all", false,
                                          std::nullopt, std::nullopt);
      if (!e) state.SkipWithError("save failed");
      state.PauseTiming();
      (void)usage.checkpoint_log();
      (void)manager.checkpoint_log();
      state.ResumeTiming();
    }
    double load[1] = {0};
    state.counters["load"] = ::getloadavg(load, 1) == 1 ? load[0] : -1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_DictationWrites)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (::getloadavg(load, 3) == 3) std::printf("load average after: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}
