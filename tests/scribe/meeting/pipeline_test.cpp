// The road from a stopped meeting to its page, and the recovery of meetings the app did not
// finish, with a scripted transcription in place of the speech engine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>

#include "base/files.hpp"
#include "fixture.hpp"
#include "scribe/capture/segments.hpp"
#include "scribe/capture/session_state.hpp"
#include "scribe/meeting/pipeline.hpp"
#include "scribe/meeting/recovery.hpp"
#include "scribe/meeting/state_event.hpp"
#include "scribe/writer/page.hpp"
#include "scribe/writer/speakers_file.hpp"

namespace bf::scribe {
namespace {

using testing::MeetingFixture;
using testing::write_text;
namespace lp = transcription::language_packs;

std::string wav_bytes(double secs, float amplitude) {
  std::size_t n = static_cast<std::size_t>(secs * 16000);
  std::string pcm;
  for (std::size_t i = 0; i < n; ++i) {
    auto v = static_cast<std::int16_t>(amplitude * 32767 * std::sin(i * 0.05));
    pcm += static_cast<char>(v & 0xFF);
    pcm += static_cast<char>((v >> 8) & 0xFF);
  }
  std::string h = "RIFF";
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) h += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto u16 = [&](std::uint16_t v) {
    h += static_cast<char>(v & 0xFF);
    h += static_cast<char>(v >> 8);
  };
  u32(36 + static_cast<std::uint32_t>(pcm.size()));
  h += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  h += "data";
  u32(static_cast<std::uint32_t>(pcm.size()));
  return h + pcm;
}

std::string raw_bytes(double secs) { return std::string(static_cast<std::size_t>(secs * 16000) * 2, '\x10'); }

// Made before the controller, which is given them.
struct PipelineParts {
  std::shared_ptr<testing::FakeMeetingPacks> packs = std::make_shared<testing::FakeMeetingPacks>();
  std::shared_ptr<testing::FakeMeetingTranscriber> transcriber = std::make_shared<testing::FakeMeetingTranscriber>();
  std::atomic<int>& resets = transcriber->resets;
};

struct PipelineFixture : PipelineParts, MeetingFixture {
  std::map<std::size_t, std::string> spoken;  // samples -> text the "engine" hears
  std::optional<std::string> fail;
  std::vector<std::string> runs;

  PipelineFixture()
      : MeetingFixture([this](MeetingHost& h) {
          lp::PackCandidate p;
          p.id = "whisper-test";
          p.accuracy = 0.9f;
          p.downloaded = true;
          packs->set({p});
          h.packs = packs;
          h.models = std::make_shared<testing::FakeMeetingModels>();
          transcriber->on_whole = [this](const std::string& model, std::span<const float> samples, const std::vector<std::string>&,
                             const std::optional<std::string>& lang) -> Result<std::vector<MeetingSegment>> {
            runs.push_back(model + "/" + lang.value_or("auto"));
            if (fail) return bf::fail(*fail);
            auto it = spoken.find(samples.size());
            if (it == spoken.end()) return std::vector<MeetingSegment>{};
            return std::vector<MeetingSegment>{{it->second, {}, 5.0, 9.0, false, false}};
          };
          h.transcriber = transcriber;
          // The pipeline runs on the stopping thread, so that a test sees its end at once.
          pipeline->start_with = [](const ControllerPtr& ctl, FinishedSession f, std::optional<std::string> t) {
            run_pipeline_thread(ctl, std::move(f), std::move(t));
          };
        }) {}

  // A stopped meeting's folder with its two streams.
  FinishedSession stopped(const std::string& name, double mic_secs, std::optional<double> far_secs) {
    fs::path folder = audio_root() / name;
    write_text(folder / "mic.wav", wav_bytes(mic_secs, 0.3f));
    SessionState st;
    st.status = "stopped";
    st.started_at = local_time(clock->wall_now());
    EXPECT_TRUE(SessionState::save(folder, st));
    FinishedSession f;
    f.folder = folder;
    f.mic_wav = folder / "mic.wav";
    if (far_secs) {
      write_text(folder / "loopback.wav", wav_bytes(*far_secs, 0.3f));
      f.loopback_wav = folder / "loopback.wav";
    }
    f.started_at = st.started_at;
    f.recorded_secs = mic_secs;
    f.marks = {{1.5, "decision"}};
    return f;
  }
};

TEST(MeetingPipeline, StoppedMeetingBecomesItsPageAndRecords) {
  PipelineFixture f;
  f.set([](auto& s) { s.scribe_label_them = "Them"; });
  f.spoken[3 * 16000] = "okay we are recording this call about the budget";
  f.spoken[4 * 16000] = "sounds good to me";
  auto fin = f.stopped("2026-01-01_0000_weekly", 3, 4);
  run_pipeline_thread(f.c, fin, std::string("Weekly"));
  auto st = f.c->clone_status();
  ASSERT_TRUE(std::holds_alternative<Done>(st)) << build_state_event(*f.c).error.value_or("");
  const Done& d = std::get<Done>(st);
  EXPECT_EQ(d.lines, 2u);
  EXPECT_EQ(d.audio_dir, fin.folder.string());
  auto page = read_file(d.transcript);
  ASSERT_TRUE(page);
  EXPECT_EQ(frontmatter_value(*page, "kind"), "meeting-transcript");
  EXPECT_EQ(frontmatter_value(*page, "title"), "Weekly");
  // The page names the computer it was recorded on, never another system.
  EXPECT_EQ(frontmatter_value(*page, "machine"), bf::scribe::machine_name());
  EXPECT_NE(frontmatter_value(*page, "machine"), "mac");
  EXPECT_NE(page->find("sounds good to me"), std::string::npos);
  EXPECT_TRUE(fs::path(d.transcript).parent_path() == f.dir.path() / "Meetings");
  auto segs = SegmentsFile::load(fin.folder);
  ASSERT_TRUE(segs);
  EXPECT_EQ(segs->mic.size(), 1u);
  EXPECT_EQ(segs->loopback.size(), 1u);
  EXPECT_EQ(segs->meta.announcement, "Recording announced: 00:00:05 (heard in the recording)");
  EXPECT_EQ(segs->meta.announced, true);
  EXPECT_EQ(segs->meta.streams, (std::vector<std::string>{"loopback", "mic"}));
  EXPECT_TRUE(WordsFile::load(fin.folder));
  auto session = SessionState::load(fin.folder);
  EXPECT_EQ(session->status, "transcribed");
  EXPECT_EQ(session->transcript, d.transcript);
  EXPECT_EQ(f.runs, (std::vector<std::string>{"whisper-test/en", "whisper-test/en"}));
  EXPECT_EQ(f.resets.load(), 1);
  EXPECT_FALSE(f.c->meeting_dir);
}

TEST(MeetingPipeline, MicOnlySilentFarAndAudioAfterTranscript) {
  PipelineFixture f;
  f.set([](auto& s) {
    s.scribe_audio_keep_days = -1;
    s.scribe_language = "auto";
  });
  auto fin = f.stopped("2026-01-01_0000_solo", 0.99, std::nullopt);  // under a second: silent
  run_pipeline_thread(f.c, fin, std::string("   "));
  ASSERT_TRUE(std::holds_alternative<Done>(f.c->clone_status()));
  EXPECT_TRUE(f.runs.empty());
  auto segs = SegmentsFile::load(fin.folder);
  ASSERT_TRUE(segs);
  EXPECT_EQ(segs->meta.streams, (std::vector<std::string>{"mic"}));
  EXPECT_TRUE(segs->meta.title.starts_with("Meeting "));
  EXPECT_EQ(segs->meta.language, "auto");
  EXPECT_EQ(segs->meta.announcement, "No announcement was found in your microphone audio in the first 3 minutes.");
  EXPECT_FALSE(segs->meta.audio);
  EXPECT_FALSE(fs::exists(fin.folder / "mic.wav"));  // -1: gone once the page is saved
  EXPECT_TRUE(fs::exists(fin.folder / "segments.json"));
}

TEST(MeetingPipeline, AFailedRunKeepsTheAudioAndTheRecord) {
  PipelineFixture f;
  f.fail = "engine exploded";
  auto fin = f.stopped("2026-01-01_0000_broken", 2, 2);
  run_pipeline_thread(f.c, fin, std::nullopt);
  auto st = f.c->clone_status();
  ASSERT_TRUE(std::holds_alternative<Failed>(st));
  EXPECT_EQ(std::get<Failed>(st).message, "mic: engine exploded");
  EXPECT_TRUE(fs::exists(fin.folder / "mic.wav"));
  EXPECT_EQ(SessionState::load(fin.folder)->status, "stopped");
  EXPECT_EQ(f.resets.load(), 1);
}

TEST(MeetingPipeline, WeakAndFaintMarks) {
  std::vector<float> probs(100, 0.0f);
  auto seg = [](double t0, double t1) { return MeetingSegment{"x", {}, t0, t1, false, false}; };
  // 0.3 s voiced at 0.75: weak only; at 0.65: weak and faint; 0.51 s at 0.85: neither.
  for (int i = 0; i < 10; ++i) probs[i] = 0.75f;
  for (int i = 20; i < 30; ++i) probs[i] = 0.65f;
  for (int i = 40; i < 57; ++i) probs[i] = 0.85f;
  std::vector<MeetingSegment> s = {seg(0, 0.3), seg(0.6, 0.9), seg(1.2, 1.71)};
  mark_weak_segments(s, probs);
  EXPECT_TRUE(s[0].weak);
  EXPECT_FALSE(s[0].faint);
  EXPECT_TRUE(s[1].weak && s[1].faint);
  EXPECT_FALSE(s[2].weak || s[2].faint);
}

TEST(MeetingRecovery, FoldersAreRepairedQueuedOnceAndListed) {
  PipelineFixture f;
  fs::path root = f.audio_root();
  // Crashed with both raw files and no session.json: converted, saved, queued.
  write_text(root / "2026-01-01_1000_crash" / "mic.s16", raw_bytes(2));
  write_text(root / "2026-01-01_1000_crash" / "loopback.s16", raw_bytes(2));
  // Under a second: empty, neither queued nor listed.
  write_text(root / "2026-01-01_1100_short" / "mic.s16", raw_bytes(0.6));
  write_text(root / "2026-01-01_1100_short" / "loopback.s16", raw_bytes(0.9));
  // An attempt that was itself cut off: failed, not queued again.
  {
    SessionState st;
    st.status = "transcribing";
    st.attempts = 1;
    st.stop_reason = "crash";
    ASSERT_TRUE(SessionState::save(root / "2026-01-01_1200_again", st));
  }
  // Ended with Stop but never transcribed: queued once as a rerun.
  write_text(root / "2026-01-01_1300_stopped" / "mic.wav", wav_bytes(2, 0.3f));
  {
    SessionState st;
    st.status = "stopped";
    st.recorded_secs = 2;
    ASSERT_TRUE(SessionState::save(root / "2026-01-01_1300_stopped", st));
  }
  auto jobs = collect_recovery_jobs(f.c, root);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].session.folder.filename(), "2026-01-01_1000_crash");
  ASSERT_TRUE(jobs[0].session.interruption);
  EXPECT_EQ(jobs[0].session.interruption->reason, "crash");
  EXPECT_TRUE(jobs[0].session.loopback_wav);
  EXPECT_FALSE(fs::exists(root / "2026-01-01_1000_crash" / "mic.s16"));
  EXPECT_EQ(SessionState::load(root / "2026-01-01_1000_crash")->status, "awaiting-transcript");
  EXPECT_EQ(SessionState::load(root / "2026-01-01_1100_short")->status, "empty");
  EXPECT_EQ(SessionState::load(root / "2026-01-01_1200_again")->status, "failed");
  EXPECT_EQ(jobs[1].session.folder.filename(), "2026-01-01_1300_stopped");
  EXPECT_FALSE(jobs[1].session.interruption);
  EXPECT_EQ(SessionState::load(root / "2026-01-01_1300_stopped")->stop_reason, "rerun");

  auto rows = interrupted_meetings(f.c);
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.id + ":" + r.status);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"2026-01-01_1000_crash:waiting", "2026-01-01_1200_again:failed",
                                           "2026-01-01_1300_stopped:waiting"}));

  // The queue: one attempt each, recorded in session.json.
  f.spoken[2 * 16000] = "hello from before the crash";
  std::thread q([&] { transcribe_interrupted(f.c, jobs); });
  ASSERT_TRUE(f.clock->advance_when_waiting(std::chrono::seconds(5)));
  q.join();
  auto crash = SessionState::load(root / "2026-01-01_1000_crash");
  EXPECT_EQ(crash->status, "recovered");
  EXPECT_EQ(crash->attempts, 1u);
  ASSERT_TRUE(crash->transcript);
  auto page = read_file(*crash->transcript);
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("hello from before the crash"), std::string::npos);
  EXPECT_TRUE(std::holds_alternative<Done>(f.c->clone_status()));

  // Dismiss takes a meeting off the list; ids are checked.
  ASSERT_TRUE(interrupted_dismiss(f.c, "2026-01-01_1200_again"));
  for (const auto& r : interrupted_meetings(f.c)) EXPECT_NE(r.id, "2026-01-01_1200_again");
  for (const char* bad : {"", ".hidden", "a/b", "a\\b"}) EXPECT_EQ(interrupted_open(f.c, bad).error(), "bad meeting id");
  EXPECT_EQ(interrupted_open(f.c, "2026-09-09_0000_none").error(), "meeting not found");
}

// Shutdown arriving while a stream is transcribed: the run ends before its page and changes
// nothing of the meeting, so the next launch queues it; a recovery run stopped the same way
// does not use up the meeting's one attempt.
TEST(MeetingRecovery, RunStoppedByShutdownIsQueuedAgainAtTheNextLaunch) {
  PipelineFixture f;
  std::stop_source* shutdown = nullptr;
  f.transcriber->on_whole = [&, whole = f.transcriber->on_whole](const std::string& model, std::span<const float> samples,
                                   const std::vector<std::string>& words, const std::optional<std::string>& lang) {
    if (shutdown) shutdown->request_stop();
    return whole(model, samples, words, lang);
  };
  f.spoken[3 * 16000] = "the budget";
  auto fin = f.stopped("2026-01-01_0900_cut", 3, 4);

  std::stop_source first;
  shutdown = &first;
  f.c->set_status(Transcribing{});
  run_pipeline_thread(f.c, fin, std::nullopt, first.get_token());
  EXPECT_EQ(f.runs.size(), 1u) << "the far end was started after the stop";
  EXPECT_TRUE(std::holds_alternative<Transcribing>(f.c->clone_status()));
  EXPECT_EQ(SessionState::load(fin.folder)->status, "stopped");
  EXPECT_FALSE(fs::exists(f.dir.path() / "Meetings")) << "a page was written";
  auto jobs = collect_recovery_jobs(f.c, f.audio_root());
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(SessionState::load(fin.folder)->stop_reason, "rerun");

  std::stop_source second;
  shutdown = &second;
  f.c->set_status(Idle{});
  transcribe_interrupted(f.c, jobs, false, second.get_token());
  EXPECT_EQ(f.runs.size(), 2u);
  auto st = SessionState::load(fin.folder);
  EXPECT_EQ(st->status, "awaiting-transcript");
  EXPECT_EQ(st->attempts, 0u);
  EXPECT_FALSE(fs::exists(f.dir.path() / "Meetings"));
  EXPECT_EQ(collect_recovery_jobs(f.c, f.audio_root()).size(), 1u);
}

TEST(MeetingRecovery, NoPackIsAPermanentFailureThatCanBeRerun) {
  PipelineFixture f;
  fs::path root = f.audio_root();
  write_text(root / "2026-01-01_1000_crash" / "mic.s16", raw_bytes(2));
  auto jobs = collect_recovery_jobs(f.c, root);
  ASSERT_EQ(jobs.size(), 1u);
  const auto offered = f.packs->pack_candidates();
  f.packs->set({});
  std::thread q([&] { transcribe_interrupted(f.c, jobs); });
  ASSERT_TRUE(f.clock->advance_when_waiting(std::chrono::seconds(5)));
  q.join();  // it does not wait for a pack that may never come
  EXPECT_EQ(SessionState::load(root / "2026-01-01_1000_crash")->status, "failed");
  EXPECT_EQ(SessionState::load(root / "2026-01-01_1000_crash")->attempts, 0u);
  f.packs->set(offered);
  f.spoken[2 * 16000] = "second try";
  ASSERT_TRUE(interrupted_rerun(f.c, "2026-01-01_1000_crash"));
  ASSERT_TRUE(f.clock->advance_when_waiting(std::chrono::seconds(5)));
  for (int i = 0; i < 5000 && SessionState::load(root / "2026-01-01_1000_crash")->status != "recovered"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(SessionState::load(root / "2026-01-01_1000_crash")->status, "recovered");
  EXPECT_EQ(interrupted_rerun(f.c, "2026-01-01_1000_crash").error(), "meetings_not_failed");
  // The re-run's thread and the done pill's delayed hide hold the controller, and with it the
  // settings store, until they end: the folder must not be written after the test removed it.
  ASSERT_TRUE(f.clock->advance_when_waiting(std::chrono::seconds(45)));
  const long held = f.c.use_count();
  for (int i = 0; i < 10000 && f.c.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(f.c.use_count(), 1) << "was " << held;
}

}  // namespace
}  // namespace bf::scribe

namespace {

// The name comes from the environment where it is exported, else from the system; never the
// name of another operating system.
TEST(MeetingMachineName, FollowsTheEnvironmentThenTheSystem) {
  std::string saved[2];
  bool had[2] = {false, false};
  const char* vars[2] = {"COMPUTERNAME", "HOSTNAME"};
  for (int i = 0; i < 2; ++i)
    if (const char* v = std::getenv(vars[i])) {
      had[i] = true;
      saved[i] = v;
    }
  ::unsetenv("COMPUTERNAME");
  ::setenv("HOSTNAME", "Fen-Desk", 1);
  EXPECT_EQ(bf::scribe::machine_name(), "fen-desk");
  ::unsetenv("HOSTNAME");
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::string want(host);
  for (char& ch : want) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(bf::scribe::machine_name(), want.empty() ? "linux" : want);
  EXPECT_NE(bf::scribe::machine_name(), "mac");
  for (int i = 0; i < 2; ++i)
    if (had[i]) ::setenv(vars[i], saved[i].c_str(), 1);
}

}  // namespace
