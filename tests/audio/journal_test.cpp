#include "audio/journal.hpp"

#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "audio/recording_manager.hpp"
#include "audio/rig.hpp"
#include "base/log.hpp"
#include "fixtures/file_size_limit.hpp"

namespace bf::audio {
namespace {

namespace fs = std::filesystem;
using testing::ManagerRig;
namespace pa = bf::platform::audio;
using namespace std::chrono_literals;

struct TempDir {
  fs::path path = fs::temp_directory_path() /
                  ("bf-journal-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TempDir() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  std::vector<fs::path> journals() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(path))
      if (is_journal_name(e.path().filename().string())) out.push_back(e.path());
    return out;
  }
};

std::vector<float> ramp(std::size_t n, float from = 0.0f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i % 1000) / 1000.0f - 0.5f;
  return v;
}

TEST(Journal, WhatIsAppendedIsWrittenOutInBlocksAndOnTimeAndReadsBackWhole) {
  TempDir dir;
  auto path = claim_journal(dir.path, 1700000000123);
  ASSERT_TRUE(path) << path.error().full();
  EXPECT_EQ(path->filename().string(), ".dictation-1700000000123.journal");
  // A second one in the same millisecond gets a name of its own.
  auto other = claim_journal(dir.path, 1700000000123);
  ASSERT_TRUE(other);
  EXPECT_NE(*path, *other);

  const auto t0 = Clock::time_point{} + 1h;
  const auto header = fs::file_size(*path);
  JournalWriter w;
  w.open(*path, t0);
  ASSERT_TRUE(w.is_open());
  const auto a = ramp(100);
  w.append(a);
  w.tick(t0 + 100ms);
  EXPECT_EQ(fs::file_size(*path), header) << "a block is buffered, not written at once";
  w.tick(t0 + JournalWriter::kFlushEvery + 1ms);
  EXPECT_EQ(fs::file_size(*path), header + a.size() * 4) << "buffered audio is written out within the interval";
  const auto b = ramp(JournalWriter::kFlushSamples + 7, 0.25f);
  w.append(b);
  EXPECT_EQ(fs::file_size(*path), header + (a.size() + b.size()) * 4) << "a full buffer is written out at once";
  const auto c = ramp(33, -0.25f);
  w.append(c);
  w.close();  // what is still buffered is written at the close

  std::vector<float> want = a;
  want.insert(want.end(), b.begin(), b.end());
  want.insert(want.end(), c.begin(), c.end());
  auto got = read_journal(*path);
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(*got, want);

  // A recording resumed on another device appends to the same journal.
  w.open(*path, t0);
  w.append(a);
  w.close();
  want.insert(want.end(), a.begin(), a.end());
  EXPECT_EQ(read_journal(*path).value(), want);

  // A kill in the middle of a write leaves a torn last sample: it is left out.
  std::ofstream(*path, std::ios::binary | std::ios::app).write("\x01\x02", 2);
  EXPECT_EQ(read_journal(*path).value(), want);

  remove_journal(*path);
  EXPECT_FALSE(fs::exists(*path));
  remove_journal(*path);  // already gone: nothing to say
}

TEST(Journal, OnlyAJournalReadsAsOne) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
  };
  const Case cases[] = {
      {"empty file", "", false},
      {"a WAV", std::string("RIFF\0\0\0\0WAVEfmt ", 16), false},
      {"text", "hello, this is not audio at all", false},
      {"the mark alone", "BFJRNL1\n", true},
  };
  for (const auto& c : cases) {
    const auto p = dir.path / ".x.journal";
    std::ofstream(p, std::ios::binary | std::ios::trunc) << c.bytes;
    auto r = read_journal(p);
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    if (r) {
      EXPECT_TRUE(r->empty()) << c.what;
    }
  }
  EXPECT_FALSE(read_journal(dir.path / "missing.journal"));
}

TEST(Journal, NamesTellTheRecordingTheyBelongTo) {
  EXPECT_EQ(journal_name_for_recording("brook-fen-1700000000.wav"), ".brook-fen-1700000000.wav.journal");
  EXPECT_EQ(recording_of_journal(".brook-fen-1700000000-2.wav.journal"), "brook-fen-1700000000-2.wav");
  EXPECT_EQ(recording_of_journal(".dictation-1700000000123.journal"), std::nullopt);
  EXPECT_EQ(recording_of_journal("brook-fen-1700000000.wav"), std::nullopt);
  EXPECT_FALSE(is_journal_name("brook-fen-1700000000.wav"));
  EXPECT_FALSE(is_journal_name(".journal"));
  EXPECT_TRUE(is_journal_name(".dictation-1.journal"));
}

// The journal of an entry kept without its recording names the entry, in the same hidden
// family, so that any build still takes it for a journal.
TEST(Journal, NamesTellTheEntryTheyBelongTo) {
  EXPECT_EQ(journal_name_for_entry(42), ".entry-42.journal");
  EXPECT_TRUE(is_journal_name(journal_name_for_entry(42)));
  EXPECT_EQ(recording_of_journal(journal_name_for_entry(42)), std::nullopt);
  struct Case {
    const char* name;
    std::optional<std::int64_t> id;
  };
  const Case cases[] = {
      {".entry-42.journal", 42},
      {".entry-9007199254740993.journal", 9007199254740993},
      {".entry-.journal", std::nullopt},
      {".entry-0.journal", std::nullopt},
      {".entry--3.journal", std::nullopt},
      {".entry-+3.journal", std::nullopt},
      {".entry-42x.journal", std::nullopt},
      {".entry-42.wav.journal", std::nullopt},  // the journal of a recording so named
      {".entry-99999999999999999999.journal", std::nullopt},
      {"entry-42.journal", std::nullopt},
      {".entry-42.journal.tmp", std::nullopt},
      {".brook-fen-1700000000.wav.journal", std::nullopt},
      {".dictation-1700000000123.journal", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_of_journal(c.name), c.id) << c.name;
}

// A journal follows its dictation by name, keeping what it holds, and never takes the place of
// another journal; a rename that cannot be made leaves it where it was.
TEST(Journal, AJournalIsRenamedAfterWhatItBelongsToWithoutReplacingAnother) {
  TempDir dir;
  auto fill = [&](std::int64_t ms, const std::vector<float>& samples) {
    auto p = claim_journal(dir.path, ms);
    EXPECT_TRUE(p);
    JournalWriter w;
    w.open(*p, Clock::time_point{});
    w.append(samples);
    w.close();
    return *p;
  };
  const auto a = ramp(3000), b = ramp(2000, 0.25f);
  const auto ja = fill(1, a);
  const auto linked = link_journal_to_recording(ja, "brook-fen-1.wav");
  EXPECT_EQ(linked, dir.path / ".brook-fen-1.wav.journal");
  EXPECT_FALSE(fs::exists(ja));
  EXPECT_EQ(read_journal(linked).value_or(std::vector<float>{}), a);

  auto entry = link_journal_to_entry(linked, 7);
  ASSERT_TRUE(entry) << entry.error().full();
  EXPECT_EQ(*entry, dir.path / ".entry-7.journal");
  EXPECT_FALSE(fs::exists(linked));
  EXPECT_EQ(read_journal(*entry).value_or(std::vector<float>{}), a);

  // Another dictation's journal under a name already taken stays as it is, and so does the other.
  const auto jb = fill(2, b);
  EXPECT_FALSE(link_journal_to_entry(jb, 7));
  {
    bf::log::ScopedCapture logs;
    std::ofstream(dir.path / ".brook-fen-2.wav.journal", std::ios::binary) << "BFJRNL1\n";
    EXPECT_EQ(link_journal_to_recording(jb, "brook-fen-2.wav"), jb);
    EXPECT_TRUE(logs.contains("cannot be named after its recording brook-fen-2.wav"));
  }
  EXPECT_EQ(read_journal(jb).value_or(std::vector<float>{}), b);
  EXPECT_EQ(read_journal(*entry).value_or(std::vector<float>{}), a);
  // One that is gone cannot be renamed.
  EXPECT_FALSE(link_journal_to_entry(dir.path / ".dictation-3.journal", 8));
  EXPECT_FALSE(fs::exists(dir.path / ".entry-8.journal"));
}

// A disk that refuses the journal's writes (here a file size limit) drops the journal once,
// with one log line, and leaves nothing half-written behind.
TEST(Journal, AJournalTheDiskRefusesIsDroppedOnceAndRemoved) {
  bf::log::ScopedCapture logs;
  TempDir dir;
  auto path = claim_journal(dir.path, 1);
  ASSERT_TRUE(path);
  bf::test::FileSizeLimit limit(20000);
  ASSERT_TRUE(limit.ok());
  JournalWriter w;
  w.open(*path, Clock::time_point{});
  for (int i = 0; i < 8; ++i) w.append(ramp(JournalWriter::kFlushSamples));
  const bool open_after = w.is_open();
  w.close();
  limit.lift();
  EXPECT_FALSE(open_after);
  EXPECT_FALSE(fs::exists(*path));
  int lines = 0;
  for (const auto& r : logs.records())
    if (r.message.find("cannot be written") != std::string::npos) ++lines;
  EXPECT_EQ(lines, 1);
}

const pa::StreamConfig kMono16k{1, 16000, std::nullopt, pa::SampleFormat::F32};

// Each recording of the manager has a journal while it records; the stop hands it to a caller
// that asks for it and removes it otherwise, and a cancel removes it.
TEST(RecordingJournal, ARecordingKeepsAJournalUntilItsCallerTakesIt) {
  TempDir dir;
  ManagerRig rig(kMono16k);
  auto ctx = rig.context();
  ctx.journal_dir = dir.path;
  auto m = AudioRecordingManager::create(ctx).value();

  ASSERT_TRUE(m.try_start_recording("transcribe", 0));
  ASSERT_EQ(dir.journals().size(), 1u);
  const auto said = ramp(17000);  // longer than the padding of short recordings
  ManagerRig::say(*rig.mic, said);
  StopDetails details;
  auto rec = m.stop_recording("transcribe", m.stop_generation(), &details);
  ASSERT_TRUE(rec);
  EXPECT_FALSE(details.recorder_failed);
  ASSERT_FALSE(details.journal.empty());
  auto journal = read_journal(details.journal);
  ASSERT_TRUE(journal) << journal.error().full();
  EXPECT_EQ(*journal, *rec) << "the journal holds what the recording holds";
  EXPECT_GE(rec->size(), said.size() - 480);
  remove_journal(details.journal);

  // A caller that does not take it leaves it to the manager.
  ASSERT_TRUE(m.try_start_recording("transcribe", 0));
  ManagerRig::say(*rig.mic, said);
  ASSERT_TRUE(m.stop_recording("transcribe", m.stop_generation()));
  EXPECT_TRUE(dir.journals().empty());

  // A cancel keeps nothing.
  ASSERT_TRUE(m.try_start_recording("transcribe", 0));
  ManagerRig::say(*rig.mic, said);
  m.cancel_recording();
  EXPECT_TRUE(dir.journals().empty());
}


// The recorder thread hangs before the stop: the recording does not come back, and what the
// journal holds of it is what the stop hands over, marked as a recorder failure.
TEST(RecordingJournal, ARecorderThatHangsAtTheStopGivesBackWhatItsJournalHolds) {
  bf::log::ScopedCapture logs;
  TempDir dir;
  ManagerRig rig(kMono16k);
  auto sink = std::make_shared<testing::StuckSink>(false);
  rig.overlay->set(true);
  auto ctx = rig.context();
  ctx.events = sink;
  ctx.journal_dir = dir.path;
  auto m = AudioRecordingManager::create(ctx).value();
  ASSERT_TRUE(m.try_start_recording("transcribe", 0));
  const auto said = ramp(3 * JournalWriter::kFlushSamples);
  ManagerRig::say(*rig.mic, said);
  ASSERT_EQ(dir.journals().size(), 1u);
  const auto journal = dir.journals().front();
  // Two blocks of the buffer are on disk by now, whatever the recorder does next.
  for (int i = 0; i < 2000 && fs::file_size(journal) < 8 + 2 * JournalWriter::kFlushSamples * 4; ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_GE(fs::file_size(journal), 8 + 2 * JournalWriter::kFlushSamples * 4);
  sink->armed = true;
  rig.clock->advance(1s);  // the level events' own throttle lets the next one through
  rig.mic->feed(std::vector<float>(1600, 0.2f));
  for (int i = 0; i < 2000 && !sink->entered; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(sink->entered);

  std::optional<std::vector<float>> rec;
  StopDetails details;
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    rec = m.stop_recording("transcribe", m.stop_generation(), &details);
    done = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(testing::advance_until(*rig.clock, [&] { return done.load(); }, std::chrono::seconds(1), 100));
  sink->release();
  stopper.join();
  rig.overlay->set(false);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(details.recorder_failed);
  EXPECT_NE(details.failure.find("Timed out"), std::string::npos) << details.failure;
  EXPECT_EQ(details.journal, journal);
  // At least what was on disk before the hang, as it was said (a short one is padded after).
  ASSERT_GE(rec->size(), 2 * JournalWriter::kFlushSamples);
  for (std::size_t i = 0; i < 2 * JournalWriter::kFlushSamples; ++i)
    if ((*rec)[i] != said[i]) {
      ADD_FAILURE() << "sample " << i << " differs";
      break;
    }
  EXPECT_TRUE(logs.contains("samples recovered from the journal"));
}

}  // namespace
}  // namespace bf::audio
