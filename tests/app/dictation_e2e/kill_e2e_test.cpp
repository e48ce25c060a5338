// A dictation survives the process being killed (kill -9, as an OOM kill or a crash ends it):
// the assembled core runs in a child process that is killed while the user speaks or while the
// transcript is worked on; the next start on the same data folder finds the dictation in
// History with its recording, and a retry of its transcription gives the model's text.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <future>

#include "app/commands_wiring.hpp"
#include "app/core/windowed.hpp"
#include "audio/journal.hpp"
#include "audio/wav_writer.hpp"
#include "dictation/actions.hpp"
#include "dictation_rig.hpp"
#include "fixtures/dictation_ports.hpp"
#include "fixtures/file_size_limit.hpp"

namespace {

using bf::test::DictationE2E;
using bf::test::tiny;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class KillE2E : public DictationE2E {
 public:
  // The core starts in the child first; the test's own start is the restart.
  void SetUp() override {
    dir = fs::temp_directory_path() / ("bf-kill-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (core) DictationE2E::TearDown();
    else fs::remove_all(dir);
  }

  // Runs the assembled core in a child process, which calls `body` with the write end of a pipe
  // and then runs its main loop; returns once the child has written `mark` to it.
  void start_child(char mark, const std::function<void(KillE2E&, int)>& body) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::close(fds[0]);
      DictationE2E::SetUp();
      if (HasFailure()) ::_exit(3);
      body(*this, fds[1]);
      if (HasFailure()) ::_exit(4);
      for (;;) {
        shell->drain();
        std::this_thread::sleep_for(5ms);
      }
    }
    ::close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    char got = 0;
    const bool marked = ::poll(&p, 1, 120000) == 1 && ::read(fds[0], &got, 1) == 1 && got == mark;
    ::close(fds[0]);
    ASSERT_TRUE(marked) << "the child never got to the point of the kill";
  }
  void kill_child() {
    ASSERT_EQ(::kill(pid_, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  fs::path recordings() const { return dir / "data" / "recordings"; }
  std::vector<std::string> files(bool journals) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(recordings(), ec)) {
      const auto n = e.path().filename().string();
      if (bf::audio::is_journal_name(n) == journals) out.push_back(n);
    }
    return out;
  }
  // The restart: the one entry it shows has the recording and no text, and a retry of its
  // transcription fills in the model's text.
  bf::history::HistoryEntry restart_and_retry() {
    DictationE2E::SetUp();
    EXPECT_FALSE(HasFailure());
    EXPECT_TRUE(files(true).empty()) << "a journal is left after the start";
    auto page = core->history->page(std::nullopt, 10);
    EXPECT_TRUE(page && page->entries.size() == 1) << "no single History entry after the restart";
    if (!page || page->entries.size() != 1) return {};
    const auto entry = page->entries.front();
    EXPECT_EQ(entry.transcription_text, "");
    auto path = core->history->recording_path(entry.file_name);
    auto n = path ? bf::dictation::wav_sample_count(*path) : bf::fail("no recording path");
    EXPECT_TRUE(n && *n >= tiny().pcm16.size() * 9 / 10) << (n ? std::to_string(*n) : n.error().full());
    EXPECT_TRUE(capture.contains("a dictation the app did not finish is recovered as " + entry.file_name));
    bf::app::attach_commands(*core);
    auto r = shell->invoke("main", "retry_history_entry_transcription", {{"id", entry.id}});
    EXPECT_TRUE(r && *r) << (r ? r->error() : "no answer");
    auto again = core->history->get_entry_by_id(entry.id);
    EXPECT_TRUE(again && *again && !(*again)->transcription_text.empty()) << "the retry gave no text";
    return entry;
  }

 private:
  pid_t pid_ = -1;
};

void tell(int fd, char c) { (void)!::write(fd, &c, 1); }

TEST_F(KillE2E, ADictationKilledWhileTheUserSpeaksIsInHistoryAtTheNextStart) {
  start_child('r', [](KillE2E& t, int fd) {
    t.settings([](auto& s) { s.shortcut_activation = bf::settings::ShortcutActivation::push_to_talk; });
    t.key(true);
    ASSERT_TRUE(t.pump_until([&] { return t.recording(); }));
    t.speak();
    tell(fd, 'r');
  });
  // The key is still down: the journal fills within a fraction of a second of the speech.
  const std::uintmax_t want = 8 + 4 * (tiny().pcm16.size() * 95 / 100);
  std::uintmax_t size = 0;
  for (int i = 0; i < 500 && size < want; ++i) {
    std::this_thread::sleep_for(10ms);
    size = 0;
    for (const auto& j : files(true)) size = std::max(size, fs::file_size(recordings() / j));
  }
  EXPECT_GE(size, want) << "the speech did not reach the journal";
  kill_child();
  EXPECT_TRUE(files(false).empty()) << "a recording was written before the kill";
  restart_and_retry();
}

TEST_F(KillE2E, ADictationKilledWhileItsTranscriptIsWorkedOnKeepsItsOneRecording) {
  start_child('p', [](KillE2E& t, int fd) {
    // The text pass never ends: the kill lands after the WAV is written, before the entry.
    bf::dictation::testing::replace_post_processor(*t.core->dictation, [fd](const bf::dictation::PostProcessRequest&) {
      tell(fd, 'p');
      for (;;) std::this_thread::sleep_for(1s);
      return bf::dictation::PostProcessOutcome{};
    });
    t.settings([](auto& s) { s.shortcut_activation = bf::settings::ShortcutActivation::push_to_talk; });
    t.key(true);
    ASSERT_TRUE(t.pump_until([&] { return t.recording(); }));
    t.speak();
    t.key(false);
  });
  kill_child();
  const auto before = files(false);
  ASSERT_EQ(before.size(), 1u) << "the dictation's WAV was not written before the kill";
  const auto entry = restart_and_retry();
  EXPECT_EQ(entry.file_name, before.front()) << "the recording was not reused";
  EXPECT_EQ(files(false), before) << "a second copy of the recording was written";
}

// The speech, in whole frames of the recorder's 480 samples: the stop leaves nothing more for
// the journal, which a full disk would refuse.
std::vector<float> said_in_whole_frames() {
  std::vector<float> said;
  for (auto v : tiny().pcm16) said.push_back(static_cast<float>(v / 32767.0));
  said.resize((said.size() + 479) / 480 * 480, 0.0f);
  return said;
}

// In the child: a push-to-talk dictation of `said` whose key is released once the disk is full,
// so its WAV cannot be written. `then` runs while the disk is still full.
void dictate_onto_a_full_disk(KillE2E& t, const std::vector<float>& said, const std::function<void()>& then) {
  t.settings([](auto& s) { s.shortcut_activation = bf::settings::ShortcutActivation::push_to_talk; });
  t.key(true);
  ASSERT_TRUE(t.pump_until([&] { return t.recording(); }));
  t.mic->feed(said);
  t.mic->wait_drained();
  const std::uintmax_t whole = 8 + 4 * said.size();
  ASSERT_TRUE(t.pump_until([&] {
    const auto j = t.files(true);
    std::error_code ec;
    return j.size() == 1 && fs::file_size(t.recordings() / j.front(), ec) == whole;
  })) << "the journal never held the whole recording";
  // Files may not grow past 48 kB from now on: the recording's 51 kB WAV fails half way.
  bf::test::FileSizeLimit limit(48000);
  ASSERT_TRUE(limit.ok());
  t.key(false);
  then();
}

// After the restart, with room again: the one entry has its transcript and, from the dictation's
// journal, a WAV of what was said, which a retry transcribes again.
void expect_the_entry_given_its_recording(KillE2E& t, const std::vector<float>& said) {
  EXPECT_TRUE(t.files(false).empty()) << "a recording was written at the stop";
  t.DictationE2E::SetUp();
  ASSERT_FALSE(t.HasFailure());
  auto page = t.core->history->page(std::nullopt, 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->entries.size(), 1u) << "the restart made a second entry, or lost the first";
  const auto entry = page->entries.front();
  EXPECT_FALSE(entry.transcription_text.empty()) << "the transcript was not kept";
  ASSERT_FALSE(entry.file_name.empty()) << "the entry still has no recording";
  EXPECT_EQ(t.files(false), std::vector<std::string>{entry.file_name});
  EXPECT_TRUE(t.files(true).empty()) << "a journal is left after the start";
  // The recording is a proper WAV of what was said.
  auto path = t.core->history->recording_path(entry.file_name);
  ASSERT_TRUE(path);
  EXPECT_EQ(bf::dictation::wav_sample_count(*path).value_or(0), said.size());
  std::ifstream in(*path, std::ios::binary);
  in.seekg(44);
  std::vector<std::int16_t> pcm(said.size());
  in.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
  ASSERT_TRUE(in) << "the recording is shorter than what was said";
  std::size_t differ = 0;
  for (std::size_t i = 0; i < said.size(); ++i) differ += pcm[i] != bf::audio::wav_sample(said[i]);
  EXPECT_EQ(differ, 0u) << "the recording does not hold what was said";
  // The pages may play it, and a retry transcribes it again.
  EXPECT_EQ(t.core->history->playable_recording("/recordings/" + entry.file_name), fs::canonical(*path));
  bf::app::attach_commands(*t.core);
  auto r = t.shell->invoke("main", "retry_history_entry_transcription", {{"id", entry.id}});
  EXPECT_TRUE(r && *r) << (r ? r->error() : "no answer");
  auto again = t.core->history->get_entry_by_id(entry.id);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->transcription_text, entry.transcription_text) << "the retry heard something else";
  EXPECT_EQ(t.core->history->count_entries().value_or(0), 1u);
}

// The disk is full at the stop: the WAV cannot be written, the transcript is pasted and kept in
// History without audio. The app then ends (killed here, after the entry is committed); at the
// next start, with room again, that same entry gets its recording from the dictation's journal.
// No second entry comes of it.
TEST_F(KillE2E, ARecordingTheFullDiskRefusedIsGivenBackToItsEntryAtTheNextStart) {
  const auto said = said_in_whole_frames();
  start_child('d', [&said](KillE2E& t, int fd) {
    dictate_onto_a_full_disk(t, said, [&] {
      ASSERT_TRUE(t.pump_until([&] { return t.pasted_count() == 1; }));
      ASSERT_TRUE(t.capture.contains("Failed to save WAV file"));
      tell(fd, 'd');
    });
  });
  kill_child();
  expect_the_entry_given_its_recording(*this, said);
}

// As above, but the user quits while the transcript is polished: nothing is pasted, and the raw
// transcript is kept with the recording the next start gives it, not left to the journal's
// entry with no text.
TEST_F(KillE2E, ATranscriptCutShortByTheExitOnAFullDiskIsKeptAndGivenItsRecordingAtTheNextStart) {
  const auto said = said_in_whole_frames();
  start_child('q', [&said](KillE2E& t, int fd) {
    auto gate = std::make_shared<std::promise<void>>();
    std::atomic<bool> entered{false};
    bf::dictation::testing::replace_post_processor(
        *t.core->dictation, [open = gate->get_future().share(), &entered](const bf::dictation::PostProcessRequest& r) {
          entered = true;
          open.wait();
          return bf::dictation::PostProcessOutcome{r.transcription + " polished", "en", std::nullopt, std::nullopt,
                                                   false};
        });
    dictate_onto_a_full_disk(t, said, [&] {
      ASSERT_TRUE(t.pump_until([&] { return entered.load(); }));
      ASSERT_TRUE(t.capture.contains("Failed to save WAV file"));
      // The tray's Quit, letting the held pass go once the exit is under way.
      std::thread let_go([gate] {
        std::this_thread::sleep_for(300ms);
        gate->set_value();
      });
      bf::platform::shell::RunEvent ev;
      ev.kind = bf::platform::shell::RunEvent::Kind::exit;
      bf::app::on_run_event(*t.core, ev);
      let_go.join();
      ASSERT_TRUE(t.pump_until([&] {
        return t.capture.contains("its journal is recovered at the next start") ||
               t.capture.contains("journal is kept to give History entry");
      })) << "the exit never settled the dictation";
      EXPECT_EQ(t.pasted_count(), 0u);
      tell(fd, 'q');
    });
  });
  kill_child();
  expect_the_entry_given_its_recording(*this, said);
  auto entry = core->history->page(std::nullopt, 1);
  ASSERT_TRUE(entry && !entry->entries.empty());
  EXPECT_EQ(entry->entries.front().transcription_text.find("polished"), std::string::npos);
}

}  // namespace
