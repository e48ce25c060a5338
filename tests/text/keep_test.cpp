// The keep folder with HOME in a temporary folder: the start-up restore and copy, the
// failure record, newer and damaged kept files, the atomic write and a kill -9 in the middle
// of keep writes.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "text/keep.hpp"

namespace fs = std::filesystem;
using namespace bf::text;
using namespace bf::text::keep;

namespace {

vocab::LearnedFix fix(std::string h, std::string m, std::int64_t at = 100) {
  return {std::move(h), std::move(m), vocab::FixSource::manual, at, false};
}

class Keep : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("bf-keep-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "home");
    saved_home = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    saved_xdg = std::getenv("XDG_DATA_HOME") ? std::optional<std::string>(std::getenv("XDG_DATA_HOME")) : std::nullopt;
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    K = *keep_dir(std::nullopt);
    D = root / "home" / ".local" / "share" / "com.brookfen.app";
    fs::create_directories(D);
  }
  void TearDown() override {
    if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
    if (saved_xdg) ::setenv("XDG_DATA_HOME", saved_xdg->c_str(), 1);
    fs::remove_all(root);
  }
  void put(const fs::path& p, std::string_view bytes) { ASSERT_TRUE(bf::write_file_atomic(p, bytes)); }
  std::string get(const fs::path& p) { return bf::read_file(p).value_or("<missing>"); }
  void keep_fixes(const std::vector<vocab::LearnedFix>& f) { put(K / kFixesFile, serialize_fixes(f)); }
  void keep_word_list(const std::vector<std::string>& w) { put(K / kWordsFile, serialize_words(w)); }
  void app_fixes(const std::vector<vocab::LearnedFix>& f) { ASSERT_TRUE(vocab::save_file(D / vocab::kFileName, f, {})); }
  RestoreOutcome start(const std::vector<std::string>& words = {}) { return restore(K, D, words, clock); }

  fs::path root, K, D;
  std::optional<std::string> saved_home, saved_xdg;
  bf::ManualClock clock;
  bf::log::ScopedCapture logs;
};

TEST_F(Keep, FolderSitsBesideTheAppDataFolder) {
  EXPECT_EQ(K, root / "home" / ".local" / "share" / "Brook Fen" / "Keep");
  EXPECT_EQ(K.parent_path().parent_path(), D.parent_path());
}

TEST_F(Keep, FreshInstallIsRefilledFromTheKeepFolder) {
  keep_fixes({fix("a", "A"), fix("b", "B"), fix("c", "C")});
  keep_word_list({"Kubernetes", "Brook Fen"});
  auto before = get(K / kFixesFile);
  auto out = start();
  EXPECT_EQ(out.restored_fixes, 3u);
  EXPECT_EQ(out.restored_words, 2u);
  EXPECT_EQ(out.words_to_store, (std::vector<std::string>{"Kubernetes", "Brook Fen"}));
  EXPECT_TRUE(logs.contains("keep: restored 3 fixes, 2 words"));
  EXPECT_EQ(vocab::load_file(D / vocab::kFileName, clock).fixes.size(), 3u);
  EXPECT_EQ(get(K / kFixesFile), before);  // the keep folder is not written
  EXPECT_FALSE(fs::exists(K / kMetaFile));
}

TEST_F(Keep, AStaleSideIsNeverUsedToRefill) {
  keep_fixes({fix("a", "A")});
  keep_word_list({"x", "y"});
  put(D / kFailureFile, R"({"words": "write failed"})");
  auto out = start();
  EXPECT_EQ(out.restored_fixes, 1u);
  EXPECT_EQ(out.restored_words, 0u);
  EXPECT_FALSE(out.words_to_store);
  auto kw = read_words(K / kWordsFile, clock);
  EXPECT_EQ(kw.list, std::vector<std::string>{});  // rewritten from the (empty) settings
  EXPECT_FALSE(fs::exists(D / kFailureFile));      // the words write succeeded and cleared it

  fs::remove_all(K);
  keep_fixes({fix("a", "A"), fix("b", "B"), fix("c", "C"), fix("d", "D")});
  fs::remove(D / vocab::kFileName);
  put(D / kFailureFile, R"({"fixes": "write failed"})");
  out = start();
  EXPECT_EQ(out.restored_fixes, 0u);
  EXPECT_TRUE(vocab::load_file(D / vocab::kFileName, clock).fixes.empty());
}

TEST_F(Keep, TheAppsListsAreCopiedWhenTheKeptCopyDiffers) {
  app_fixes({fix("a", "A"), fix("b", "B"), fix("c", "C")});
  start({"w1", "w2"});
  EXPECT_EQ(read_kept_fixes(K / kFixesFile, clock).list->size(), 3u);
  EXPECT_EQ(read_words(K / kWordsFile, clock).list, (std::vector<std::string>{"w1", "w2"}));
  EXPECT_TRUE(fs::exists(K / kMetaFile));
  EXPECT_TRUE(logs.contains("keep: 3 fixes, 2 words kept in " + K.string()));

  // One learned_at differs: the kept copy is rewritten.
  app_fixes({fix("a", "A"), fix("b", "B", 7), fix("c", "C")});
  start({"w1", "w2"});
  EXPECT_EQ((*read_kept_fixes(K / kFixesFile, clock).list)[1].learned_at, 7);
}

TEST_F(Keep, NothingOnEitherSideWritesNothing) {
  keep_fixes({});
  auto before = get(K / kFixesFile);
  start();
  EXPECT_EQ(get(K / kFixesFile), before);
  EXPECT_FALSE(fs::exists(K / kWordsFile));
  EXPECT_FALSE(fs::exists(K / kMetaFile));
  EXPECT_TRUE(logs.contains("keep: 0 fixes, 0 words kept in"));
}

TEST_F(Keep, NewerFilesAreReadAndNeverReplaced) {
  put(K / kFixesFile, R"({"version": 2, "fixes": [{"heard": "a", "meant": "A", "source": "edit", "learned_at": 1}]})");
  auto before = get(K / kFixesFile);
  EXPECT_EQ(start().restored_fixes, 1u);
  ASSERT_TRUE(sync(D / vocab::kFileName, K, std::vector{fix("z", "Z")}, {}, clock));
  EXPECT_EQ(get(K / kFixesFile), before);
  EXPECT_TRUE(logs.contains("keep: the kept fixes were written by a newer version; left as they are"));

  struct Case {
    std::string meta;
    bool blocks;
  };
  for (const auto& c : std::vector<Case>{{R"({"schema_version": 2})", true},
                                         {R"({"schema_version": "2"})", false},
                                         {R"({"schema_version": 1.5})", false}}) {
    fs::remove_all(K);
    put(K / kMetaFile, c.meta);
    ASSERT_TRUE(keep_words(K, std::vector<std::string>{"w"}, clock));
    EXPECT_EQ(fs::exists(K / kWordsFile), !c.blocks) << c.meta;
  }
  // A newer folder still refills an empty application.
  fs::remove_all(K);
  fs::remove(D / vocab::kFileName);
  keep_fixes({fix("a", "A")});
  keep_word_list({"w"});
  put(K / kMetaFile, R"({"schema_version": 2})");
  auto out = start();
  EXPECT_EQ(out.restored_fixes, 1u);
  EXPECT_EQ(out.restored_words, 1u);
}

TEST_F(Keep, DamagedKeptFilesAreMovedAsideAndEntriesDropped) {
  put(K / kFixesFile, "{");
  app_fixes({fix("a", "A")});
  start();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  EXPECT_EQ(get(K / ("learned_fixes.json.unreadable-" + std::to_string(secs))), "{");
  EXPECT_EQ(read_kept_fixes(K / kFixesFile, clock).list->size(), 1u);  // written afresh

  // Two quarantines within one second keep both copies.
  put(K / kWordsFile, "[");
  put(K / ("custom_words.json.unreadable-" + std::to_string(secs)), "older");
  EXPECT_FALSE(read_words(K / kWordsFile, clock).list);
  EXPECT_EQ(get(K / ("custom_words.json.unreadable-" + std::to_string(secs))), "older");
  EXPECT_EQ(get(K / ("custom_words.json.unreadable-" + std::to_string(secs) + "-2")), "[");

  put(K / kFixesFile, R"({"version": 1, "fixes": [
      {"heard": "a", "meant": "A", "source": "typed", "learned_at": 1},
      {"heard": "b", "meant": "B", "source": "manual", "learned_at": 2}]})");
  auto kf = read_kept_fixes(K / kFixesFile, clock);
  ASSERT_TRUE(kf.list);
  EXPECT_EQ(kf.list->size(), 1u);
  EXPECT_FALSE(kf.writable);
}

TEST_F(Keep, AFailedKeepWriteIsRecordedUntilOneSucceeds) {
  fs::create_directories(K.parent_path());
  put(K, "a file where the folder should be");
  ASSERT_TRUE(sync(D / vocab::kFileName, K, std::vector{fix("a", "A")}, {}, clock));  // the caller succeeds
  EXPECT_TRUE(logs.contains("keep: could not keep a copy of the learned fixes: create " + K.string()));
  auto stale = read_write_failure(D);
  ASSERT_TRUE(stale.fixes);
  EXPECT_FALSE(stale.words);
  fs::remove(K);
  ASSERT_TRUE(sync(D / vocab::kFileName, K, std::vector{fix("a", "A")}, {}, clock));
  EXPECT_FALSE(fs::exists(D / kFailureFile));
  EXPECT_EQ(get(K / kFixesFile), serialize_fixes(std::vector{fix("a", "A")}));
}

TEST_F(Keep, AtomicWriteFailuresLeaveTheOldTarget) {
  // Rename fails (the target is a folder with content): old target kept, no .tmp left.
  fs::create_directories(K / "x.json" / "inside");
  auto r = write_atomic(K / "x.json", "new");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().full().starts_with("replace " + (K / "x.json").string() + ": ")) << r.error().full();
  EXPECT_TRUE(fs::is_directory(K / "x.json" / "inside"));
  EXPECT_FALSE(fs::exists(K / "x.json.tmp"));

  // The write fails (file size limit): old target kept, the .tmp stays behind.
  put(K / "y.json", "old");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4, 4};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto w = write_atomic(K / "y.json", "far more than four bytes");
    ::_exit(!w && w.error().full().starts_with("write ") ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(get(K / "y.json"), "old");
  EXPECT_TRUE(fs::exists(K / "y.json.tmp"));
}

TEST_F(Keep, AKillDuringKeepWritesNeverLeavesAnUnreadableFile) {
  for (int round = 0; round < 8; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      bf::ManualClock c;
      for (int k = 0;; ++k) {
        std::vector<vocab::LearnedFix> f;
        for (int n = 0; n <= k % 40; ++n) f.push_back(fix("heard" + std::to_string(n), "Meant " + std::to_string(k)));
        char b = 1;
        if (::write(fds[1], &b, 1) != 1) ::_exit(2);
        (void)write_kept_fixes(K, f, c);
      }
    }
    ::close(fds[1]);
    char b;
    for (int seen = 0; seen < 2 + round * 3 && ::read(fds[0], &b, 1) == 1;) ++seen;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(fds[0]);
    auto kf = read_kept_fixes(K / kFixesFile, clock);
    EXPECT_TRUE(kf.writable) << round;
    if (fs::exists(K / kFixesFile)) {
      EXPECT_TRUE(kf.list) << round;
    }
    if (fs::exists(K / kMetaFile)) {
      EXPECT_FALSE(read_meta(K));
    }
    for (const auto& e : fs::directory_iterator(K))
      EXPECT_EQ(e.path().filename().string().find("unreadable"), std::string::npos) << e.path();
  }
}

TEST_F(Keep, AnEarlierBuildsFolderIsReadOnce) {
  auto legacy = *legacy_keep_dir();
  EXPECT_EQ(legacy, root / "home" / "Library" / "Application Support" / "Brook Fen" / "Keep");
  put(legacy / kFixesFile, serialize_fixes(std::vector{fix("a", "A")}));
  put(legacy / kWordsFile, serialize_words(std::vector<std::string>{"w"}));
  adopt_legacy_folder(legacy, K);
  EXPECT_EQ(read_kept_fixes(K / kFixesFile, clock).list->size(), 1u);
  EXPECT_TRUE(fs::exists(legacy / "learned_fixes.json.moved"));
  EXPECT_FALSE(fs::exists(legacy / kFixesFile));
  auto out = start();
  EXPECT_EQ(out.restored_fixes, 1u);
  EXPECT_EQ(out.restored_words, 1u);

  // Once the new folder has its own copy, an old folder is left alone.
  put(legacy / kWordsFile, serialize_words(std::vector<std::string>{"other"}));
  adopt_legacy_folder(legacy, K);
  EXPECT_EQ(read_words(K / kWordsFile, clock).list, std::vector<std::string>{"w"});
}

TEST_F(Keep, MetaRecordAndFailureRecordFormats) {
  clock.set_wall(std::chrono::system_clock::time_point{std::chrono::milliseconds(1767225600123)});
  ASSERT_TRUE(write_meta(K, clock));
  EXPECT_EQ(get(K / kMetaFile),
            "{\n  \"schema_version\": 1,\n  \"last_write\": \"2026-01-01T00:00:00.123+00:00\",\n  \"app_version\": \"1.9.2\"\n}");
  record_write_failure(D, Part::words, bf::fail("disk full"));
  record_write_failure(D, Part::fixes, bf::fail("gone"));
  EXPECT_EQ(get(D / kFailureFile), "{\n  \"fixes\": \"gone\",\n  \"words\": \"disk full\"\n}");
  EXPECT_EQ(read_write_failure(D), (Stale{"gone", "disk full"}));
  record_write_failure(D, Part::fixes, {});
  record_write_failure(D, Part::words, {});
  EXPECT_FALSE(fs::exists(D / kFailureFile));
  ASSERT_TRUE(remove_kept_files(K));
  EXPECT_FALSE(fs::exists(K / kMetaFile));
}

}  // namespace
