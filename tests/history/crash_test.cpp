// Committed entries survive a kill -9 at any moment: a child process stores entries and
// reports each one once its commit returned; the parent kills it after a random number of
// reports (zero included, which lands in the start-up and its migration) and checks that
// the database opens, is intact and holds every reported entry.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "history/history_manager.hpp"
#include "history/usage_store.hpp"
#include "history_fixture.hpp"

namespace bf::history {
namespace {

using testing::raw_query;
using testing::TempDir;

struct Ack {
  std::int64_t id;
  std::int64_t n;
};

[[noreturn]] void child_main(const fs::path& dir, int fd) {
  char start = 's';
  if (::write(fd, &start, 1) != 1) ::_exit(2);
  auto m = HistoryManager::create(dir, {});
  if (!m) ::_exit(3);
  for (std::int64_t n = 0; n < 100000; ++n) {
    auto e = m->save_transcription("brook-fen-" + std::to_string(n) + ".wav", "entry " + std::to_string(n), n % 2 == 0,
                                   n % 3 == 0 ? std::optional<std::string>("Entry.") : std::nullopt, std::nullopt);
    if (!e) ::_exit(4);
    // Saved entries are never pruned, so every reported entry must still be there.
    auto t = m->toggle_saved(e->id);
    if (!t || !*t) ::_exit(5);
    Ack a{e->id, n};
    if (::write(fd, &a, sizeof a) != sizeof a) ::_exit(6);
  }
  ::_exit(0);
}

bool read_full(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

TEST(HistoryCrash, EntriesSurviveAKillAtRandomPoints) {
  std::random_device rd;
  const unsigned seed = rd();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    TempDir dir;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      child_main(dir.path(), fds[1]);
    }
    ::close(fds[1]);
    const int wanted = std::uniform_int_distribution<int>(0, 24)(rng);
    char start = 0;
    ASSERT_TRUE(read_full(fds[0], &start, 1));
    std::vector<Ack> acks;
    for (int i = 0; i < wanted; ++i) {
      Ack a{};
      ASSERT_TRUE(read_full(fds[0], &a, sizeof a));
      acks.push_back(a);
    }
    // A short random spin moves the kill off the report boundary into the next store.
    volatile std::uint64_t spin = 0;
    const auto spins = std::uniform_int_distribution<std::uint64_t>(0, 200000)(rng);
    for (std::uint64_t i = 0; i < spins; ++i) spin = spin + i;
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own with " << WEXITSTATUS(status);

    auto m = HistoryManager::create(dir.path(), {});
    ASSERT_TRUE(m) << m.error().full();
    EXPECT_EQ(raw_query(m->db_path(), "PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
    for (const auto& a : acks) {
      auto e = m->get_entry_by_id(a.id);
      ASSERT_TRUE(e) << e.error().full();
      ASSERT_TRUE(*e) << "reported entry " << a.id << " is gone";
      EXPECT_EQ((*e)->transcription_text, "entry " + std::to_string(a.n));
      EXPECT_TRUE((*e)->saved);
      EXPECT_EQ((*e)->post_process_requested, a.n % 2 == 0);
    }
    // The store still works after the crash.
    EXPECT_TRUE(m->save_transcription("", "after", false, std::nullopt, std::nullopt));
  }
}

// The dictation's writes, each reported once it returned, then the process killed while it
// still holds its connections: another process reads both at once, and they are there when
// the stores open again.
TEST(HistoryCrash, ADictationsWritesSurviveAKillRightAfterThem) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    auto m = HistoryManager::create(dir.path(), {});
    auto u = UsageStore::open(dir.path());
    if (!m || !u) ::_exit(3);
    if (!u->record_checked({.ts = 5, .audio_ms = 5000, .transcribe_ms = 40, .words = 3, .chars = 17})) ::_exit(4);
    auto e = m->save_transcription("brook-fen-5.wav", "the last words", false, std::nullopt, std::nullopt);
    if (!e) ::_exit(5);
    Ack a{e->id, 0};
    if (::write(fds[1], &a, sizeof a) != sizeof a) ::_exit(6);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  Ack a{};
  const bool acked = read_full(fds[0], &a, sizeof a);
  ::close(fds[0]);
  const auto history_db = dir.path() / "history.db", usage_db = dir.path() / "usage.db";
  const std::vector<std::vector<std::string>> entry = {{std::to_string(a.id), "brook-fen-5.wav", "the last words"}};
  const std::vector<std::vector<std::string>> row = {{"5", "3", "17"}};
  const char* entry_sql = "SELECT id, file_name, transcription_text FROM transcription_history";
  const char* row_sql = "SELECT ts, words, chars FROM usage_events";
  if (acked) {
    EXPECT_EQ(raw_query(history_db, entry_sql), entry) << "a reader beside the writer";
    EXPECT_EQ(raw_query(usage_db, row_sql), row) << "a reader beside the writer";
  }
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(acked) << "the child ended with " << WEXITSTATUS(status);
  ASSERT_TRUE(WIFSIGNALED(status));

  auto m = HistoryManager::create(dir.path(), {});
  ASSERT_TRUE(m) << m.error().full();
  auto u = UsageStore::open(dir.path());
  ASSERT_TRUE(u) << u.error().full();
  for (const auto& db : {history_db, usage_db})
    EXPECT_EQ(raw_query(db, "PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}})) << db;
  EXPECT_EQ(raw_query(history_db, entry_sql), entry);
  EXPECT_EQ(raw_query(usage_db, row_sql), row);
}

}  // namespace
}  // namespace bf::history
