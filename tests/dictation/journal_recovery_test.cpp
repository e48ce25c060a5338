// The start-up's recovery of the journals an earlier run left in the recordings folder.
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "audio/journal.hpp"
#include "audio/wav_writer.hpp"
#include "base/log.hpp"
#include "dictation/actions.hpp"
#include "history/history_manager.hpp"
#include "fixtures/file_size_limit.hpp"

namespace bf::dictation {
namespace {

namespace fs = std::filesystem;

class JournalRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("bf-journal-recovery-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto h = history::HistoryManager::create(dir, {});
    ASSERT_TRUE(h) << h.error().full();
    history.emplace(std::move(*h));
    rec = history->recordings_dir();
  }
  void TearDown() override { fs::remove_all(dir); }

  std::vector<float> audio(std::size_t n = 24000) const {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = 0.5f * static_cast<float>((i * 37) % 200) / 200.0f - 0.25f;
    return v;
  }
  // A journal as the recorder leaves it, under `name` when one is given.
  fs::path journal(const std::vector<float>& samples, std::string name = {}) {
    auto p = audio::claim_journal(rec, ++ms);
    EXPECT_TRUE(p);
    audio::JournalWriter w;
    w.open(*p, Clock::time_point{});
    w.append(samples);
    w.close();
    if (name.empty()) return *p;
    fs::rename(*p, rec / name);
    return rec / name;
  }
  std::vector<std::string> files(bool journals) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(rec)) {
      const auto n = e.path().filename().string();
      if (audio::is_journal_name(n) == journals) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<history::HistoryEntry> entries() const { return history->page(std::nullopt, std::nullopt).value().entries; }

  fs::path dir, rec;
  std::optional<history::HistoryManager> history;
  std::int64_t ms = 1700000000000;
};

// The entry is dated when the dictation ended (the journal's last write), not at the restart.
TEST_F(JournalRecoveryTest, AJournalAloneBecomesARecordingAndAnEntryToRetry) {
  bf::log::ScopedCapture logs;
  const auto samples = audio();
  const auto path = journal(samples);
  const std::int64_t ended = 1767000000;  // a fixed time in the past
  fs::last_write_time(path, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(ended))));
  const auto r = recover_dictation_journals(*history);
  EXPECT_EQ(r.recovered, 1);
  auto e = entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].transcription_text, "");
  EXPECT_EQ(e[0].timestamp, ended);
  EXPECT_EQ(e[0].file_name, "brook-fen-1767000000.wav");
  EXPECT_EQ(files(false), std::vector<std::string>{e[0].file_name});
  EXPECT_EQ(wav_sample_count(rec / e[0].file_name).value_or(0), samples.size());
  EXPECT_TRUE(files(true).empty());
  EXPECT_TRUE(logs.contains("is recovered as " + e[0].file_name));
  // The next start finds nothing more to do.
  EXPECT_EQ(recover_dictation_journals(*history).recovered, 0);
  EXPECT_EQ(entries().size(), 1u);
}

// The journal names its dictation's WAV: a WAV written whole is reused, one cut short (or never
// begun) is written again from the journal, and one History already names is left as it is.
TEST_F(JournalRecoveryTest, AJournalNamedAfterItsRecordingReusesItOrRewritesIt) {
  const auto samples = audio();
  struct Case {
    const char* what;
    int wav_samples;  // -1: no WAV; 0: header only, as a kill during its write leaves it
    bool in_history;
    std::size_t want_samples;
  };
  const Case cases[] = {
      {"a whole WAV", 1000, false, 1000},
      {"a WAV cut short", 0, false, samples.size()},
      {"no WAV yet", -1, false, samples.size()},
      {"a WAV already in History", 1000, true, 1000},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)history->clear_all();
    for (const auto& f : fs::directory_iterator(rec)) fs::remove(f.path());
    const std::string wav = "brook-fen-17000000" + std::to_string(++n) + ".wav";
    if (c.wav_samples >= 0) {
      ASSERT_TRUE(audio::save_wav(rec / wav, audio(static_cast<std::size_t>(c.wav_samples))));
    }
    if (c.in_history) {
      ASSERT_TRUE(history->save_transcription(wav, "words", false, std::nullopt, std::nullopt));
    }
    journal(samples, audio::journal_name_for_recording(wav));
    (void)recover_dictation_journals(*history);
    auto e = entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].file_name, wav);
    EXPECT_EQ(e[0].transcription_text, c.in_history ? "words" : "");
    EXPECT_EQ(files(false), std::vector<std::string>{wav});
    EXPECT_EQ(wav_sample_count(rec / wav).value_or(0), c.want_samples);
    EXPECT_TRUE(files(true).empty());
  }
}

TEST_F(JournalRecoveryTest, AnEmptyOrUnreadableJournalIsRemovedWithALine) {
  bf::log::ScopedCapture logs;
  journal({});
  std::ofstream(rec / ".dictation-1.journal", std::ios::binary) << "not a journal at all";
  std::ofstream(rec / ".dictation-2.journal", std::ios::binary);  // nothing written yet
  // Other files in the folder are not journals and stay.
  std::ofstream(rec / "brook-fen-1.wav", std::ios::binary) << "x";
  const auto r = recover_dictation_journals(*history);
  EXPECT_EQ(r.removed, 3);
  EXPECT_EQ(r.recovered, 0);
  EXPECT_TRUE(files(true).empty());
  EXPECT_EQ(files(false), std::vector<std::string>{"brook-fen-1.wav"});
  EXPECT_TRUE(entries().empty());
  EXPECT_TRUE(logs.contains("is empty; removed"));
  EXPECT_TRUE(logs.contains("is not a dictation journal"));
}

// A disk that refuses the WAV keeps the journal for the next start and leaves no partial WAV;
// once there is room, it is recovered.
TEST_F(JournalRecoveryTest, AJournalThatCannotBecomeARecordingYetIsKept) {
  const auto samples = audio(64000);  // a 128 kB WAV
  journal(samples);
  bf::test::FileSizeLimit limit(48000);
  ASSERT_TRUE(limit.ok());
  const auto r = recover_dictation_journals(*history);
  limit.lift();
  EXPECT_EQ(r.kept, 1);
  EXPECT_TRUE(entries().empty());
  EXPECT_TRUE(files(false).empty());
  ASSERT_EQ(files(true).size(), 1u);
  EXPECT_EQ(recover_dictation_journals(*history).recovered, 1);
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_EQ(wav_sample_count(rec / entries()[0].file_name).value_or(0), samples.size());
}

// An entry committed without its recording (the WAV failed at the stop) left its journal named
// after it: the start writes that journal as the entry's recording. No entry is added, and
// the other entries, with or without audio, stay as they were.
TEST_F(JournalRecoveryTest, TheJournalOfAnEntryKeptWithoutItsRecordingBecomesThatRecording) {
  bf::log::ScopedCapture logs;
  const auto samples = audio();
  const std::string old_wav = "brook-fen-1600000000.wav";
  ASSERT_TRUE(audio::save_wav(rec / old_wav, audio(1000)));
  const auto with_audio = history->save_transcription(old_wav, "before", false, std::nullopt, std::nullopt).value();
  const auto bare = history->save_transcription("", "words said", true, "Words said.", "tidy").value();
  const auto also_bare = history->save_transcription("", "later", false, std::nullopt, std::nullopt).value();
  journal(samples, audio::journal_name_for_entry(bare.id));

  const auto r = recover_dictation_journals(*history);
  EXPECT_EQ(r.restored, 1);
  EXPECT_EQ(r.recovered, 0);
  auto e = entries();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0], also_bare);
  EXPECT_EQ(e[2], with_audio);
  auto want = bare;
  want.file_name = e[1].file_name;
  EXPECT_EQ(e[1], want);
  EXPECT_TRUE(e[1].file_name.starts_with("brook-fen-") && e[1].file_name.ends_with(".wav")) << e[1].file_name;
  EXPECT_NE(e[1].file_name, old_wav);
  EXPECT_EQ(wav_sample_count(rec / e[1].file_name).value_or(0), samples.size());
  EXPECT_EQ(wav_sample_count(rec / old_wav).value_or(0), 1000u);
  EXPECT_TRUE(files(true).empty());
  EXPECT_TRUE(logs.contains("it now has it again as " + e[1].file_name));
  // The next start finds nothing more to do.
  const auto again = recover_dictation_journals(*history);
  EXPECT_EQ(again.restored + again.recovered + again.removed + again.kept, 0);
  EXPECT_EQ(entries(), e);
}

// The journal of an entry the user has since deleted, or that has its recording, is stale:
// removed, and neither History nor the recordings change.
TEST_F(JournalRecoveryTest, TheJournalOfAnEntryGoneOrWithItsRecordingIsRemoved) {
  const auto samples = audio();
  struct Case {
    const char* what;
    bool deleted;
    const char* file;  // the entry's recording
  };
  const Case cases[] = {
      {"an entry deleted", true, ""},
      {"an entry with its recording", false, "brook-fen-1600000000.wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)history->clear_all();
    for (const auto& f : fs::directory_iterator(rec)) fs::remove(f.path());
    if (*c.file) {
      ASSERT_TRUE(audio::save_wav(rec / c.file, audio(1000)));
    }
    const auto entry = history->save_transcription(c.file, "words", false, std::nullopt, std::nullopt).value();
    if (c.deleted) {
      ASSERT_TRUE(history->delete_entry(entry.id));
    }
    journal(samples, audio::journal_name_for_entry(entry.id));
    const auto r = recover_dictation_journals(*history);
    EXPECT_EQ(r.removed, 1);
    EXPECT_EQ(r.restored + r.recovered + r.kept, 0);
    EXPECT_TRUE(files(true).empty());
    if (c.deleted) {
      EXPECT_TRUE(entries().empty());
      EXPECT_TRUE(files(false).empty());
    } else {
      EXPECT_EQ(entries(), std::vector<history::HistoryEntry>{entry});
      EXPECT_EQ(files(false), std::vector<std::string>{c.file});
      EXPECT_EQ(wav_sample_count(rec / c.file).value_or(0), 1000u);
    }
  }
}

// A disk still full keeps the entry's journal for the next start, the entry as it is and no
// partial WAV; once there is room, the entry gets its recording.
TEST_F(JournalRecoveryTest, TheJournalOfAnEntryTheDiskStillRefusesIsKept) {
  const auto samples = audio(64000);  // a 128 kB WAV
  const auto bare = history->save_transcription("", "words", false, std::nullopt, std::nullopt).value();
  journal(samples, audio::journal_name_for_entry(bare.id));
  bf::test::FileSizeLimit limit(48000);
  ASSERT_TRUE(limit.ok());
  const auto r = recover_dictation_journals(*history);
  limit.lift();
  EXPECT_EQ(r.kept, 1);
  EXPECT_EQ(entries(), std::vector<history::HistoryEntry>{bare});
  EXPECT_TRUE(files(false).empty());
  EXPECT_EQ(files(true), std::vector<std::string>{audio::journal_name_for_entry(bare.id)});
  EXPECT_EQ(recover_dictation_journals(*history).restored, 1);
  const auto e = entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].id, bare.id);
  EXPECT_EQ(wav_sample_count(rec / e[0].file_name).value_or(0), samples.size());
  EXPECT_TRUE(files(true).empty());
}

}  // namespace
}  // namespace bf::dictation
