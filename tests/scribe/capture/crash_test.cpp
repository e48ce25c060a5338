// kill -9 of a recording process at random moments: at the next start every meeting folder is
// found, its state reads, and its raw files convert with at most a second of audio lost.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capture_fixture.hpp"
#include "scribe/capture/recovery.hpp"

extern char** environ;

namespace bf::scribe {
namespace {

using testing::TempDir;
using testing::wav_samples;

struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string buffered;
};

Child start(const fs::path& folder) {
  int p[2];
  if (::pipe(p) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addclose(&fa, p[0]);
  const std::string exe = std::string(BF_BINARY_DIR) + "/bin/capture_crash_child";
  std::vector<char*> argv{const_cast<char*>(exe.c_str()), const_cast<char*>(folder.c_str()), nullptr};
  Child c;
  if (posix_spawn(&c.pid, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  c.out = p[0];
  return c;
}

// Reads whole lines; false at the end of the output.
bool read_line(Child& c, std::string& line) {
  while (true) {
    auto nl = c.buffered.find('\n');
    if (nl != std::string::npos) {
      line = c.buffered.substr(0, nl);
      c.buffered.erase(0, nl + 1);
      return true;
    }
    char buf[4096];
    ssize_t n = ::read(c.out, buf, sizeof buf);
    if (n <= 0) return false;
    c.buffered.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(CrashRecovery, FiftyKillsLoseAtMostASecondAndLeaveEveryRecordReadable) {
  TempDir dir;
  const fs::path audio = dir.path() / "meeting-audio";
  std::mt19937 rng(20261216);
  // Between 1 and 40 s of audio before the kill, so it lands anywhere in a write-out cycle.
  std::uniform_int_distribution<int> periods(100, 4000);
  double worst_mic = 0, worst_far = 0;
  for (int run = 0; run < 50; ++run) {
    const fs::path folder = audio / ("2026-12-16_0700_run-" + std::to_string(run));
    Child c = start(folder);
    ASSERT_GT(c.pid, 0);
    std::string line;
    ASSERT_TRUE(read_line(c, line));
    ASSERT_EQ(line, "ready");
    const int k = periods(rng);
    for (int i = 0; i < k; ++i) ASSERT_TRUE(read_line(c, line)) << "run " << run;
    ::kill(c.pid, SIGKILL);
    // What the process reported before it died: the audio its devices had delivered.
    unsigned long long mic = 0, far = 0;
    do {
      if (std::sscanf(line.c_str(), "%llu %llu", &mic, &far) != 2) break;
    } while (read_line(c, line));
    ::close(c.out);
    int st = 0;
    ::waitpid(c.pid, &st, 0);
    ASSERT_TRUE(WIFSIGNALED(st));

    // The next start: the folder is a recovery candidate, its state reads, its raw files convert.
    bool found = false;
    RecoveryCandidates cands(audio);
    while (auto p = cands.next()) found = found || *p == folder;
    EXPECT_TRUE(found) << "run " << run;
    auto state = SessionState::load(folder);
    ASSERT_TRUE(state) << "run " << run << ": session.json unreadable";
    EXPECT_EQ(state->status, "recording");
    EXPECT_EQ(state->loopback_device, "Crash speakers");
    ASSERT_TRUE(raw_to_wav(folder / "mic.s16", folder / "mic.wav", 0));
    ASSERT_TRUE(raw_to_wav(folder / "loopback.s16", folder / "loopback.wav", 0));
    EXPECT_TRUE(read_wav_header(folder / "mic.wav"));
    const double lost_mic = static_cast<double>(mic) / 48000.0 - wav_samples(folder / "mic.wav").size() / 16000.0;
    const double lost_far = static_cast<double>(far) / 44100.0 - wav_samples(folder / "loopback.wav").size() / 16000.0;
    EXPECT_LE(lost_mic, 1.0) << "run " << run;
    EXPECT_LE(lost_far, 1.0) << "run " << run;
    EXPECT_GE(lost_mic, 0.0) << "run " << run;
    worst_mic = std::max(worst_mic, lost_mic);
    worst_far = std::max(worst_far, lost_far);
    EXPECT_FALSE(session_lock_held(folder));
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  RecordProperty("worst_mic_loss_s", std::to_string(worst_mic));
  RecordProperty("worst_far_end_loss_s", std::to_string(worst_far));
  std::printf("worst audio lost over 50 kills: microphone %.3f s, far end %.3f s\n", worst_mic, worst_far);
}

}  // namespace
}  // namespace bf::scribe
