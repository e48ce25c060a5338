// The storage page over a temporary tree: clean-up operations, the report with its cache,
// removal of one category or of everything, live usage and the folder opener.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/recording_event_sink.hpp"
#include "history/cleanup.hpp"
#include "history/resources.hpp"
#include "history_fixture.hpp"
#include "settings/store.hpp"

namespace bf::history {
namespace {

using testing::TempDir;

void write(const fs::path& p, std::size_t bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
}
std::uintmax_t size_of(const fs::path& p) { return fs::file_size(p); }

// A data folder, a log folder, a cache folder, a keep folder and a temporary folder.
struct Tree {
  TempDir root;
  fs::path data = root.path() / "data", logs = root.path() / "state/logs", cache = root.path() / "cache",
           keep = root.path() / "support/Brook Fen/Keep", tmp = root.path() / "tmp";
  bool portable = false;
  std::shared_ptr<settings::SettingsStore> settings;
  ResourceContext ctx;
  std::vector<std::string> opened;
  // The folders the app reports; a test changes them by giving `inputs` another answer.
  struct ScriptedFolders final : AppFolders {
    Tree* t;
    std::function<FolderInputs()> inputs;
    explicit ScriptedFolders(Tree* tree) : t(tree) {}
    FolderInputs folders() override { return inputs(); }
    Result<void> open_path(const std::string& p) override {
      t->opened.push_back(p);
      return {};
    }
  };
  // The learned words in memory: their count and their removal, scripted by a test.
  struct ScriptedWords final : LearnedWords {
    std::uint64_t count = 0;
    std::function<std::optional<std::string>()> remove = [] { return std::optional<std::string>(); };
    std::uint64_t learned_fix_count() override { return count; }
    std::optional<std::string> remove_words() override { return remove(); }
  };
  std::shared_ptr<ScriptedFolders> folders = std::make_shared<ScriptedFolders>(this);
  std::shared_ptr<ScriptedWords> words = std::make_shared<ScriptedWords>();

  Tree() {
    for (const auto& d : {data, logs, cache, tmp}) fs::create_directories(d);
    settings = std::make_shared<settings::SettingsStore>(data);
    folders->inputs = [this] {
      FolderInputs in;
      in.data_dir = data;
      if (portable) in.portable_dir = data;
      in.shell_log_dir = logs;
      in.shell_cache_dir = cache;
      in.keep_dir = keep;
      in.tmpdir_env = tmp.string();
      return in;
    };
    ctx.settings = settings;
    ctx.clock = std::make_shared<ManualClock>();
    ctx.folders = folders;
  }
};

const CategorySize& cat(const StorageReport& r, StorageCategory c) { return r.categories[static_cast<std::size_t>(c)]; }

TEST(Cleanup, RemovePathHandlesMissingTreesAndLinks) {
  TempDir d;
  ErrorList errors;
  remove_path(d.path() / "missing", errors);
  write(d.path() / "tree/a/b.txt", 3);
  remove_path(d.path() / "tree", errors);
  EXPECT_FALSE(fs::exists(d.path() / "tree"));
  write(d.path() / "target/keep.txt", 3);
  fs::create_directory_symlink(d.path() / "target", d.path() / "link");
  remove_path(d.path() / "link", errors);
  EXPECT_FALSE(fs::is_symlink(d.path() / "link"));
  EXPECT_TRUE(fs::exists(d.path() / "target/keep.txt"));
  EXPECT_TRUE(errors.empty());
}

TEST(Cleanup, RecordingsLoseTheirFilesButKeepSubfoldersAndLinks) {
  TempDir d;
  EXPECT_EQ(remove_recording_files(d.path()), std::nullopt);  // no "recordings" at all
  const auto rec = d.path() / "recordings";
  write(rec / "a.wav", 10);
  write(rec / "b.wav", 10);
  write(rec / "sub/c.wav", 10);
  write(d.path() / "elsewhere.wav", 4);
  fs::create_symlink(d.path() / "elsewhere.wav", rec / "link.wav");
  EXPECT_EQ(remove_recording_files(d.path()), std::nullopt);
  EXPECT_FALSE(fs::exists(rec / "a.wav"));
  EXPECT_FALSE(fs::exists(rec / "b.wav"));
  EXPECT_TRUE(fs::exists(rec / "sub/c.wav"));
  EXPECT_TRUE(fs::is_symlink(rec / "link.wav"));
  EXPECT_TRUE(fs::exists(d.path() / "elsewhere.wav"));
}

TEST(Cleanup, LogFilesAreEmptiedInPlace) {
  TempDir d;
  write(d.path() / "brook-fen.log", 10240);
  write(d.path() / "old/brook-fen.1.log", 500);
  write(d.path() / "outside.log", 20);
  fs::create_symlink(d.path() / "outside.log", d.path() / "old/link.log");
  ErrorList errors;
  empty_files_in_tree(d.path() / "old", errors);
  empty_files_in_tree(d.path(), errors);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(size_of(d.path() / "brook-fen.log"), 0u);
  EXPECT_EQ(size_of(d.path() / "old/brook-fen.1.log"), 0u);
  EXPECT_TRUE(fs::is_directory(d.path() / "old"));
  // Links are skipped; the target was emptied only because it lies in the tree itself.
  EXPECT_TRUE(fs::is_symlink(d.path() / "old/link.log"));
}

TEST(Cleanup, AReadOnlyLogFileIsOneLineAndTheRestIsEmptied) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  TempDir d;
  write(d.path() / "a.log", 10);
  write(d.path() / "b.log", 10);
  fs::permissions(d.path() / "a.log", fs::perms::owner_read);
  ErrorList errors;
  empty_files_in_tree(d.path(), errors);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], (d.path() / "a.log").string() + ": Permission denied");
  EXPECT_EQ(size_of(d.path() / "b.log"), 0u);
}

TEST(Cleanup, OnlyTheAppsOwnPrefixedTemporaryEntriesGo) {
  TempDir cache, tmp;
  write(cache.path() / "x/y.bin", 5);
  write(cache.path() / "z.bin", 5);
  for (const char* n : {"brook-fen-123.wav", "bf-bookmark-abc", "brook-fenx", "other.txt"}) write(tmp.path() / n, 1);
  auto listed = list_app_prefixed_entries(tmp.path());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<fs::path>{tmp.path() / "bf-bookmark-abc", tmp.path() / "brook-fen-123.wav"}));
  EXPECT_EQ(clear_cache_folders({cache.path()}, tmp.path()), std::nullopt);
  EXPECT_TRUE(fs::is_directory(cache.path()));
  EXPECT_TRUE(fs::is_empty(cache.path()));
  EXPECT_FALSE(fs::exists(tmp.path() / "brook-fen-123.wav"));
  EXPECT_TRUE(fs::exists(tmp.path() / "brook-fenx"));
  EXPECT_TRUE(fs::exists(tmp.path() / "other.txt"));
  EXPECT_TRUE(list_app_prefixed_entries(std::nullopt).empty());
  EXPECT_EQ(join_present({std::string("a: x"), std::nullopt, std::string("b: y")}), "a: x; b: y");
}

TEST(StorageReport, AFreshInstallationIsAllZero) {
  Tree t;
  auto r = measure_storage(t.ctx);
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_EQ(r->categories.size(), kCategoryCount);
  for (std::size_t i = 0; i < kCategoryCount; ++i) {
    EXPECT_EQ(r->categories[i].category, static_cast<StorageCategory>(i));
    EXPECT_EQ(r->categories[i].bytes, 0u) << wire_name(r->categories[i].category);
  }
  EXPECT_EQ(r->total_bytes, 0u);
  EXPECT_EQ(r->history_entries, 0u);
  EXPECT_EQ(r->keep_path, t.keep.string());
  EXPECT_EQ(r->keep_write_failure, std::nullopt);
}

TEST(StorageReport, SizesAndCountsOverATree) {
  Tree t;
  write(t.data / "packs/p1/model.gguf", 1000);
  write(t.data / "voices/v.bin", 200);
  for (auto [n, b] : std::initializer_list<std::pair<const char*, int>>{
           {"a.wav", 10}, {"B.WAV", 20}, {".wav", 5}, {"notes.txt", 7}, {"sub/c.wav", 3}})
    write(t.data / "recordings" / n, b);
  write(t.data / "meeting-audio/m1/mic.wav", 50);
  write(t.data / "meeting-audio/m2/loopback.wav", 60);
  write(t.data / "meeting-audio/stray.txt", 9);
  fs::create_directory_symlink(t.data / "meeting-audio/m1", t.data / "meeting-audio/linked");
  write(t.data / "history.db", 4096);
  write(t.data / "history.db-wal", 100);
  write(t.data / "learned_fixes.json", 30);
  write(t.keep / "learned_fixes.json", 31);
  write(t.logs / "brook-fen.log", 400);
  fs::create_symlink(t.data / "packs/p1/model.gguf", t.logs / "link");  // a link adds nothing
  write(t.cache / "thumb.bin", 70);
  write(t.tmp / "brook-fen-rec.wav", 8);
  write(t.tmp / "unrelated.wav", 1000);
  t.settings->update_settings([](settings::AppSettings& s) { s.custom_words = {"Brook", "Fen", "ggml"}; });
  t.words->count = 4;
  t.ctx.words = t.words;
  std::ofstream(t.data / "keep-write-failed.json") << R"({"words": "disk full"})";

  auto r = measure_storage(t.ctx);
  ASSERT_TRUE(r) << r.error().full();
  struct Want {
    StorageCategory c;
    std::uint64_t bytes, count;
  };
  const std::uint64_t settings_bytes = 0;  // settings_store.json is no category
  (void)settings_bytes;
  const Want want[] = {
      {StorageCategory::packs, 1000, 1},    {StorageCategory::voices, 200, 1},
      {StorageCategory::recordings, 45, 2}, {StorageCategory::meetings, 110, 2},
      {StorageCategory::history, 4196, 2},  {StorageCategory::words, 61, 2},
      {StorageCategory::logs, 400, 1},      {StorageCategory::cache, 78, 2},
  };
  std::uint64_t total = 0;
  for (const auto& w : want) {
    EXPECT_EQ(cat(*r, w.c).bytes, w.bytes) << wire_name(w.c);
    EXPECT_EQ(cat(*r, w.c).count, w.count) << wire_name(w.c);
    total += w.bytes;
  }
  EXPECT_EQ(r->total_bytes, total);
  EXPECT_EQ(r->custom_words, 3u);
  EXPECT_EQ(r->learned_fixes, 4u);
  EXPECT_EQ(r->history_entries, 0u);  // not a database: counts nothing
  EXPECT_EQ(r->keep_write_failure, "custom words: disk full");

  auto j = to_json(*r);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"total_bytes", "categories", "history_entries", "custom_words",
                                            "learned_fixes", "keep_path", "keep_write_failure", "measured_at",
                                            "measure_ms"}));
  EXPECT_EQ(j["categories"][2].dump(), R"({"category":"recordings","bytes":45,"count":2})");
}

TEST(StorageReport, PortableModeAndACacheHoldingTheDataFolder) {
  Tree t;
  write(t.cache / "c.bin", 70);
  write(t.tmp / "brook-fen-1", 8);
  t.portable = true;
  auto r = measure_storage(t.ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(cat(*r, StorageCategory::cache).bytes, 8u);
  t.portable = false;
  // A cache folder that contains the data folder is left out.
  t.folders->inputs = [&t] {
    FolderInputs in;
    in.data_dir = t.cache / "inner";
    in.shell_cache_dir = t.cache;
    in.tmpdir_env = t.tmp.string();
    return in;
  };
  auto f = resources_folder_path(t.ctx.folders->folders());
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->cache_dirs.empty());
  EXPECT_EQ(f->log_dir, t.cache / "inner/logs");
  EXPECT_EQ(f->keep_dir, std::nullopt);
  FolderInputs none;
  auto bad = resources_folder_path(none);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "app data dir: no data folder");
}

TEST(StorageReport, TheCacheAnswersUntilARefreshOrARemoval) {
  Tree t;
  auto clock = std::static_pointer_cast<ManualClock>(t.ctx.clock);
  auto first = resources_storage(t.ctx, false);
  ASSERT_TRUE(first);
  write(t.data / "voices/v.bin", 200);
  clock->advance(std::chrono::seconds{5});
  auto cached = resources_storage(t.ctx, false);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->measured_at, first->measured_at);
  EXPECT_EQ(cached->total_bytes, 0u);
  auto fresh = resources_storage(t.ctx, true);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->total_bytes, 200u);
  EXPECT_EQ(fresh->measured_at, first->measured_at + 5000);
  EXPECT_FALSE(resources_remove(t.ctx, StorageCategory::voices));
  EXPECT_FALSE(t.ctx.cache->get());
}

TEST(StorageRemoval, CategoriesClearedHereAndTheOnesRefused) {
  Tree t;
  write(t.data / "packs/p.gguf", 10);
  {
    log::ScopedCapture cap;
    auto r = resources_remove(t.ctx, StorageCategory::packs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "removed item by item");
    EXPECT_TRUE(cap.contains("resources: clearing Packs was incomplete: removed item by item"));
    EXPECT_TRUE(fs::exists(t.data / "packs/p.gguf"));
  }
  write(t.logs / "brook-fen.log", 300);
  write(t.logs / "old/x.log", 30);
  {
    log::ScopedCapture cap;
    EXPECT_TRUE(resources_remove(t.ctx, StorageCategory::logs));
    EXPECT_TRUE(cap.contains("resources: cleared Logs"));
  }
  EXPECT_EQ(size_of(t.logs / "brook-fen.log"), 0u);
  EXPECT_EQ(size_of(t.logs / "old/x.log"), 0u);
  write(t.cache / "a/b.bin", 3);
  write(t.tmp / "brook-fen-9.wav", 3);
  write(t.tmp / "keep.txt", 3);
  EXPECT_TRUE(resources_remove(t.ctx, StorageCategory::cache));
  EXPECT_TRUE(fs::is_directory(t.cache));
  EXPECT_TRUE(fs::is_empty(t.cache));
  EXPECT_FALSE(fs::exists(t.tmp / "brook-fen-9.wav"));
  EXPECT_TRUE(fs::exists(t.tmp / "keep.txt"));
  auto history = resources_remove(t.ctx, StorageCategory::history);
  ASSERT_FALSE(history);
  EXPECT_EQ(history.error().message(), "history is not initialised");
  auto words = resources_remove(t.ctx, StorageCategory::words);
  ASSERT_FALSE(words);
  EXPECT_EQ(words.error().message(), "learned fixes are not initialised");
  EXPECT_FALSE(parse_storage_category("Packs"));
}

TEST(StorageRemoval, RecordingsAndHistoryThroughTheManager) {
  Tree t;
  auto events = std::make_shared<RecordingEventSink>();
  auto m = HistoryManager::create(t.data, {.events = events, .settings = t.settings});
  ASSERT_TRUE(m);
  t.ctx.history = *m;
  write(t.data / "recordings/a.wav", 10);
  write(t.data / "recordings/sub/b.wav", 10);
  ASSERT_TRUE(m->save_transcription("a.wav", "kept text", false, std::nullopt, std::nullopt));
  EXPECT_TRUE(resources_remove(t.ctx, StorageCategory::recordings));
  EXPECT_FALSE(fs::exists(t.data / "recordings/a.wav"));
  EXPECT_TRUE(fs::exists(t.data / "recordings/sub/b.wav"));
  auto e = m->get_entry_by_id(1);
  ASSERT_TRUE(e && *e);
  EXPECT_EQ((*e)->file_name, "");
  EXPECT_EQ((*e)->transcription_text, "kept text");
  auto measured = measure_storage(t.ctx);
  ASSERT_TRUE(measured);
  EXPECT_EQ(measured->history_entries, 1u);
  EXPECT_TRUE(resources_remove(t.ctx, StorageCategory::history));
  EXPECT_EQ(*m->count_entries(), 0u);
  EXPECT_EQ(events->named("history-update-payload").back().payload.dump(), R"({"action":"cleared"})");
}

TEST(StorageRemoval, EverythingRemovesTheWordsKeepAndSettingsAndSaysWhat) {
  Tree t;
  auto m = HistoryManager::create(t.data, {.settings = t.settings});
  ASSERT_TRUE(m);
  t.ctx.history = *m;
  bool words_removed = false;
  t.words->remove = [&]() -> std::optional<std::string> {
    words_removed = true;
    return std::nullopt;
  };
  t.ctx.words = t.words;
  auto noise = std::make_shared<std::atomic<bool>>(true);
  t.ctx.noise_reduction = noise;
  t.settings->update_settings([](settings::AppSettings& s) { s.history_limit = 11; });
  write(t.keep / "custom_words.json", 10);
  write(t.keep.parent_path() / "other.txt", 10);
  write(t.data / "learned_fixes.json", 10);
  write(t.data / "recordings/a.wav", 10);
  ASSERT_TRUE(m->save_transcription("a.wav", "text", false, std::nullopt, std::nullopt));
  log::ScopedCapture cap;
  ASSERT_TRUE(resources_remove_everything(t.ctx, false));
  EXPECT_TRUE(words_removed);
  EXPECT_FALSE(fs::exists(t.keep));
  EXPECT_TRUE(fs::exists(t.keep.parent_path() / "other.txt"));  // only the keep folder goes
  EXPECT_FALSE(fs::exists(t.data / "learned_fixes.json"));
  EXPECT_TRUE(fs::exists(t.data / "recordings/a.wav"));
  EXPECT_EQ((*m->get_entry_by_id(1))->file_name, "a.wav");
  // The defaults are stored again.
  EXPECT_TRUE(fs::exists(t.data / "settings_store.json"));
  EXPECT_EQ(t.settings->settings_from_store().history_limit, 5u);
  EXPECT_FALSE(noise->load());
  bool said = false;
  for (const auto& r : cap.records())
    if (r.target == kResourcesTarget && r.level == log::Level::info) {
      said = true;
      EXPECT_EQ(r.message, "resources: remove everything (recordings: false) removed the learned fixes and custom "
                           "words, the keep folder " + t.keep.string() + ", settings_store.json, learned_fixes.json, "
                           "every setting (now at its default); kept the recordings, the history, usage statistics, "
                           "meetings, model packs, voices, logs and cache");
    }
  EXPECT_TRUE(said);

  // With the recordings, and an empty keep parent that goes too.
  fs::remove(t.keep.parent_path() / "other.txt");
  write(t.keep / "meta.json", 3);
  t.words->remove = [] { return std::optional<std::string>("learned fixes are unavailable (lock poisoned)"); };
  auto r = resources_remove_everything(t.ctx, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "learned fixes are unavailable (lock poisoned)");
  EXPECT_FALSE(fs::exists(t.keep.parent_path()));
  EXPECT_FALSE(fs::exists(t.data / "recordings/a.wav"));
  EXPECT_EQ((*m->get_entry_by_id(1))->file_name, "");
}

TEST(StorageRemoval, EverythingWithoutFoldersRemovesNothing) {
  Tree t;
  bool words_removed = false;
  t.words->remove = [&]() -> std::optional<std::string> {
    words_removed = true;
    return std::nullopt;
  };
  t.ctx.words = t.words;
  t.folders->inputs = [] { return FolderInputs{}; };
  auto r = resources_remove_everything(t.ctx, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "app data dir: no data folder");
  EXPECT_FALSE(words_removed);
}

// A clock whose sleeps pass at once, so the 300 ms wait costs nothing.
class JumpClock final : public Clock {
 public:
  time_point now() const override { return t_; }
  std::chrono::system_clock::time_point wall_now() const override { return {}; }
  void advance(duration d) { t_ += d; }
  int sleeps = 0;

 protected:
  void wait_step(std::unique_lock<std::mutex>&, std::condition_variable&, time_point deadline) override {
    ++sleeps;
    t_ = deadline;
  }

 private:
  time_point t_{std::chrono::seconds{100}};
};

struct FakeProcesses final : ProcessSource {
  std::vector<std::int32_t> pids{1, 2};
  std::map<std::int32_t, std::pair<std::uint64_t, std::uint64_t>> times;  // cpu ns, resident
  std::optional<std::map<std::int32_t, std::uint64_t>> gpu;
  std::uint32_t cores = 4;
  std::vector<std::int32_t> list_process_tree() override { return pids; }
  std::optional<std::pair<std::uint64_t, std::uint64_t>> process_times(std::int32_t pid) override {
    auto it = times.find(pid);
    if (it == times.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::map<std::int32_t, std::uint64_t>> read_gpu_times(const std::vector<std::int32_t>&) override {
    return gpu;
  }
  std::uint32_t logical_cores() override { return cores; }
};

TEST(LiveUsage, IntervalsFollowThePollsAndFiguresAreBounded) {
  auto clock = std::make_shared<JumpClock>();
  auto procs = std::make_shared<FakeProcesses>();
  ResourceContext ctx;
  ctx.clock = clock;
  ctx.processes = procs;
  procs->times = {{1, {1'000'000'000, 100}}, {2, {500'000'000, 50}}};

  // First poll: two samples 300 ms apart; nothing moved.
  auto first = resources_live_usage(ctx);
  EXPECT_EQ(clock->sleeps, 1);
  EXPECT_EQ(first.processes, 2u);
  EXPECT_EQ(first.memory_bytes, 150u);
  ASSERT_TRUE(first.cpu_cores);
  EXPECT_DOUBLE_EQ(*first.cpu_cores, 0.0);
  EXPECT_EQ(first.gpu_percent, std::nullopt);

  // 2 s later: no wait; 3 s of processor time over 2 s is 1.5 cores, 37.5 % of 4; a new
  // helper (3) counts in processes and memory only; a lowered total (reused id 2) adds 0.
  clock->advance(std::chrono::seconds{2});
  procs->pids = {1, 2, 3};
  procs->times = {{1, {4'000'000'000, 100}}, {2, {0, 50}}, {3, {9'000'000'000, 25}}};
  auto second = resources_live_usage(ctx);
  EXPECT_EQ(clock->sleeps, 1);
  EXPECT_EQ(second.processes, 3u);
  EXPECT_EQ(second.memory_bytes, 175u);
  EXPECT_DOUBLE_EQ(*second.cpu_cores, 1.5);
  EXPECT_DOUBLE_EQ(*second.cpu_percent, 37.5);

  // 12 s later: the old sample is ignored and the 300 ms wait comes back.
  clock->advance(std::chrono::seconds{12});
  procs->times[1].first += 60'000'000'000;
  auto third = resources_live_usage(ctx);
  EXPECT_EQ(clock->sleeps, 2);
  EXPECT_DOUBLE_EQ(*third.cpu_cores, 0.0);

  // Busy beyond every core: the share stops at 100, the cores do not.
  clock->advance(std::chrono::seconds{1});
  procs->times[1].first += 10'000'000'000;
  procs->gpu = std::map<std::int32_t, std::uint64_t>{{1, 0}};
  auto busy = resources_live_usage(ctx);
  EXPECT_DOUBLE_EQ(*busy.cpu_cores, 10.0);
  EXPECT_DOUBLE_EQ(*busy.cpu_percent, 100.0);
  EXPECT_EQ(busy.gpu_percent, std::nullopt);  // the earlier sample had no graphics figures
  clock->advance(std::chrono::seconds{1});
  procs->gpu = std::map<std::int32_t, std::uint64_t>{{1, 250'000'000}};
  auto gpu = resources_live_usage(ctx);
  ASSERT_TRUE(gpu.gpu_percent);
  EXPECT_DOUBLE_EQ(*gpu.gpu_percent, 25.0);

  // Nobody answers: memory and processor figures are null.
  clock->advance(std::chrono::seconds{1});
  procs->times.clear();
  auto none = resources_live_usage(ctx);
  auto j = to_json(none);
  EXPECT_TRUE(j["memory_bytes"].is_null());
  EXPECT_TRUE(j["cpu_percent"].is_null());
  EXPECT_TRUE(j["gpu_memory_bytes"].is_null());
  EXPECT_EQ(j["logical_cores"], 4);
}

TEST(LiveUsage, DrmFdinfoAndTheRealProcessTable) {
  std::optional<std::uint64_t> client;
  const char* info =
      "pos:\t0\nflags:\t02100002\ndrm-driver:\ti915\ndrm-client-id:\t412\n"
      "drm-engine-render:\t1500 ns\ndrm-engine-video:\t250 ns\ndrm-engine-capacity-video:\t2\n";
  EXPECT_EQ(drm_engine_ns(info, client), 1750u);
  EXPECT_EQ(client, 412u);
  client.reset();
  EXPECT_EQ(drm_engine_ns("pos:\t0\nflags:\t0100002\n", client), 0u);
  EXPECT_EQ(client, std::nullopt);

  auto procs = proc_process_source();
  auto tree = procs->list_process_tree();
  EXPECT_NE(std::find(tree.begin(), tree.end(), ::getpid()), tree.end());
  auto mine = procs->process_times(::getpid());
  ASSERT_TRUE(mine);
  EXPECT_GT(mine->second, 0u);
  EXPECT_GE(procs->logical_cores(), 1u);
}

TEST(OpenFolder, CreatesTheMeetingFolderAndRefusesAMissingKeepFolder) {
  Tree t;
  ASSERT_TRUE(resources_open_folder(t.ctx, ResourcesFolder::meetings));
  EXPECT_TRUE(fs::is_directory(t.data / "meeting-audio"));
  EXPECT_EQ(t.opened, (std::vector<std::string>{(t.data / "meeting-audio").string()}));
  t.folders->inputs = [&t] {
    FolderInputs in;
    in.data_dir = t.data;
    return in;
  };
  auto r = resources_open_folder(t.ctx, ResourcesFolder::keep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no keep folder in this edition");
  EXPECT_EQ(t.opened.size(), 1u);
  EXPECT_FALSE(parse_resources_folder("home"));
}

}  // namespace
}  // namespace bf::history
