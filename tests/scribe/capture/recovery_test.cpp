#include "scribe/capture/recovery.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "capture_fixture.hpp"
#include "scribe/capture/segments.hpp"

namespace bf::scribe {
namespace {

using testing::slurp;
using testing::spit;
using testing::TempDir;

struct Folders {
  TempDir dir;
  fs::path make(const std::string& name, std::optional<std::string> status, std::vector<std::string> files = {}) {
    const fs::path p = dir.path() / name;
    fs::create_directories(p);
    if (status) {
      SessionState s = SessionState::reconstruct(p);
      s.status = *status;
      EXPECT_TRUE(SessionState::save(p, s));
    }
    for (const auto& f : files) spit(p / f, std::string(4, '\0'));
    return p;
  }
  void edit(const fs::path& p, const std::function<void(SessionState&)>& f) {
    auto s = *SessionState::load(p);
    f(s);
    ASSERT_TRUE(SessionState::save(p, s));
  }
  std::vector<std::string> candidates() {
    std::vector<std::string> out;
    RecoveryCandidates c(dir.path());
    while (auto p = c.next()) out.push_back(p->filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(Recovery, LockTestCreatesNothingAndSeesAHolder) {
  TempDir d;
  EXPECT_FALSE(session_lock_held(d.path()));
  EXPECT_FALSE(fs::exists(d.path() / "session.lock"));
  auto fd = lock_meeting_folder(d.path());
  ASSERT_TRUE(fd);
  EXPECT_TRUE(session_lock_held(d.path()));
  ::close(*fd);
  EXPECT_FALSE(session_lock_held(d.path()));
}

TEST(Recovery, CandidatesAndStoppedMeetingsWithoutTranscript) {
  Folders f;
  f.make("a-raw-no-state", std::nullopt, {"mic.s16"});
  const fs::path held = f.make("b-raw-held", std::nullopt, {"mic.s16"});
  f.make("c-awaiting", "awaiting-transcript");
  f.make("d-transcribed", "transcribed");
  f.make("e-recording-raw", "recording", {"loopback.s16"});
  f.make("f-empty-no-state", std::nullopt);
  spit(f.dir.path() / "g-file", "x");
  auto fd = lock_meeting_folder(held);
  ASSERT_TRUE(fd);
  EXPECT_EQ(f.candidates(), (std::vector<std::string>{"a-raw-no-state", "c-awaiting", "e-recording-raw"}));
  ::close(*fd);
  EXPECT_EQ(f.candidates().size(), 4u);

  Folders g;
  const fs::path old = g.make("2026-01-01_0900_a", "stopped", {"mic.wav"});
  const fs::path newer = g.make("2026-02-01_0900_b", "stopped", {"mic.wav"});
  const fs::path needs_far = g.make("2026-03-01_0900_c", "stopped", {"mic.wav"});
  g.edit(needs_far, [](SessionState& s) { s.loopback_device = "Speakers"; });
  const fs::path with_page = g.make("2026-04-01_0900_d", "stopped", {"mic.wav", "page.md"});
  g.edit(with_page, [&](SessionState& s) { s.transcript = (with_page / "page.md").string(); });
  g.make("2026-05-01_0900_e", "recording", {"mic.wav"});
  EXPECT_EQ(list_meeting_folders(g.dir.path()), (std::vector<fs::path>{old, newer}));
  spit(needs_far / "loopback.wav", "x");
  EXPECT_EQ(list_meeting_folders(g.dir.path()).size(), 3u);
  EXPECT_TRUE(list_meeting_folders(g.dir.path() / "missing").empty());
}

TEST(Recovery, InterruptedListAndOrder) {
  Folders f;
  auto add = [&](const std::string& name, const std::string& status, std::optional<std::string> reason, bool dismissed,
                 std::int64_t start) {
    const fs::path p = f.make(name, status);
    f.edit(p, [&](SessionState& s) {
      s.stop_reason = reason;
      s.notice_dismissed = dismissed;
      s.started_at = local_time(std::chrono::system_clock::time_point(std::chrono::seconds(start)));
    });
  };
  add("old", "failed", "crash", false, 1000);
  add("new", "recovered", "quit", false, 3000);
  add("mid", "awaiting-transcript", "quit", false, 2000);
  add("same-as-mid", "transcribing", "crash", false, 2000);
  add("dismissed", "failed", "crash", true, 5000);
  add("no-reason", "failed", std::nullopt, false, 6000);
  add("done", "transcribed", "quit", false, 7000);
  std::vector<InterruptedMeeting> list;
  InterruptedSessions it(f.dir.path());
  while (auto m = it.next()) list.push_back(std::move(*m));
  ASSERT_EQ(list.size(), 4u);
  // Equal start times keep their listed order.
  std::vector<std::string> listed;
  for (auto& m : list) listed.push_back(m.folder.filename().string());
  auto mid_first = std::find(listed.begin(), listed.end(), "mid") < std::find(listed.begin(), listed.end(), "same-as-mid");
  sort_interrupted_meetings(list);
  std::vector<std::string> names;
  for (auto& m : list) names.push_back(m.folder.filename().string());
  EXPECT_EQ(names[0], "new");
  EXPECT_EQ(names[3], "old");
  EXPECT_EQ(names[1], mid_first ? "mid" : "same-as-mid");
}

TEST(Recovery, SettlingTheStatus) {
  Folders f;
  const fs::path rec = f.make("rec", "recording");
  EXPECT_EQ(mark_recovered(rec), RecoveryMark::Unchanged);
  EXPECT_EQ(mark_recovered(f.dir.path() / "none"), RecoveryMark::Unchanged);

  const fs::path crashed = f.make("crashed", "transcribing", {"page.md"});
  f.edit(crashed, [](SessionState& s) { s.stop_reason = "crash"; });
  SegmentsFile seg;
  seg.transcript = crashed / "page.md";
  ASSERT_TRUE(SegmentsFile::save(seg, crashed));
  EXPECT_EQ(mark_recovered(crashed), RecoveryMark::Done);
  auto s = SessionState::load(crashed);
  EXPECT_EQ(s->status, "recovered");
  EXPECT_EQ(s->transcript, (crashed / "page.md").string());

  const fs::path normal = f.make("normal", "transcribing", {"page.md"});
  f.edit(normal, [&](SessionState& s) { s.transcript = (normal / "page.md").string(); });
  EXPECT_EQ(mark_recovered(normal), RecoveryMark::Done);
  EXPECT_EQ(SessionState::load(normal)->status, "transcribed");

  const fs::path never = f.make("never", "awaiting-transcript");
  EXPECT_EQ(mark_recovered(never), RecoveryMark::Unchanged);
  f.edit(never, [](SessionState& s) {
    s.attempts = 1;
    s.notice_dismissed = true;
  });
  EXPECT_EQ(mark_recovered(never), RecoveryMark::Failed);
  s = SessionState::load(never);
  EXPECT_EQ(s->status, "failed");
  EXPECT_EQ(s->stop_reason, "rerun");
  EXPECT_FALSE(s->notice_dismissed);

  // A save that fails is reported as a failure, not as the status it would have written.
  if (::geteuid() != 0) {
    f.edit(never, [](SessionState& s) { s.status = "awaiting-transcript"; });
    ::chmod(never.c_str(), 0500);
    auto r = mark_recovered(never);
    ::chmod(never.c_str(), 0700);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("Permission denied"), std::string::npos) << r.error();
    EXPECT_EQ(SessionState::load(never)->status, "awaiting-transcript");
  }
}

TEST(Recovery, RawToWavThroughATemporaryName) {
  TempDir d;
  const fs::path raw = d.path() / "mic.s16", wav = d.path() / "mic.wav";
  spit(raw, std::string("\x05\x00\x06\x00", 4));
  spit(wav, "old");
  ASSERT_TRUE(raw_to_wav(raw, wav, 0));
  EXPECT_EQ(testing::wav_samples(wav), (std::vector<std::int16_t>{5, 6}));
  EXPECT_TRUE(read_wav_header(wav));
  EXPECT_FALSE(fs::exists(d.path() / "mic.wav.part"));
  EXPECT_TRUE(fs::exists(raw));
  // A failure while writing leaves the old file untouched.
  spit(wav, "old");
  auto r = raw_to_wav(d.path() / "missing.s16", wav, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RecorderError::Kind::Io);
  EXPECT_EQ(slurp(wav), "old");
  EXPECT_FALSE(read_wav_header(wav));
  EXPECT_FALSE(read_wav_header(d.path() / "nothing.wav"));
  // A data chunk that is not a whole number of frames.
  std::string bad = slurp(d.path() / "mic.wav.part");
  ASSERT_TRUE(raw_to_wav(raw, wav, 0));
  bad = slurp(wav);
  bad[40] = 3;
  spit(d.path() / "odd.wav", bad);
  EXPECT_FALSE(read_wav_header(d.path() / "odd.wav"));
}

TEST(Recovery, Digest) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace bf::scribe
