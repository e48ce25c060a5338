// The launch recovery over meeting folders a crash, a bad disk or another program left in a
// state the app never writes: links to devices, FIFOs, numbers out of every range, and
// records that name files outside the meetings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>

#include "base/files.hpp"
#include "commands/dispatcher.hpp"
#include "fixture.hpp"
#include "scribe/capture/recovery.hpp"
#include "scribe/capture/segments.hpp"
#include "scribe/capture/session_state.hpp"
#include "scribe/meeting/recovery.hpp"
#include "scribe/meeting/speakers_window.hpp"
#include "scribe/writer/speakers_file.hpp"

namespace bf::scribe {
namespace {

using testing::MeetingFixture;
using testing::write_text;

std::string raw_bytes(double secs) { return std::string(static_cast<std::size_t>(secs * 16000) * 2, '\x10'); }

std::uintmax_t size_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// The recovery reads only regular files, no further than their size, pads with at most the
// largest skew it allows, and takes a time out of every calendar's range for no time at all.
TEST(MeetingRecovery, RawFilesThatAreNoFilesAndNumbersOutOfRangeNeitherFillTheDiskNorHang) {
  MeetingFixture f;
  const fs::path root = f.audio_root();
  const fs::path zero = root / "2026-01-01_1000_zero", fifo = root / "2026-01-01_1100_fifo";
  const fs::path times = root / "2026-01-01_1200_times", lead = root / "2026-01-01_1300_lead";
  fs::create_directories(zero);
  fs::create_symlink("/dev/zero", zero / "mic.s16");
  fs::create_directories(fifo);
  ASSERT_EQ(::mkfifo((fifo / "mic.s16").c_str(), 0600), 0);
  write_text(times / "mic.s16", raw_bytes(2));
  write_text(times / "loopback.s16", raw_bytes(2));
  {
    SessionState st;
    st.mic_first_ms = std::numeric_limits<std::int64_t>::min();
    st.loopback_first_ms = std::numeric_limits<std::int64_t>::max();
    ASSERT_TRUE(SessionState::save(times, st));
  }
  write_text(lead / "mic.s16", raw_bytes(2));
  {
    SessionState st;
    st.mic_lead = 1e12;  // seconds of silence a damaged record asks for
    ASSERT_TRUE(SessionState::save(lead, st));
  }

  auto jobs = collect_recovery_jobs(f.c, root);

  for (const auto& folder : {zero, fifo}) {
    SCOPED_TRACE(folder.filename().string());
    EXPECT_LE(size_of(folder / "mic.wav"), 44u);
    EXPECT_LE(size_of(folder / "mic.wav.part"), 44u);
    for (const auto& j : jobs) EXPECT_NE(j.session.folder, folder);
  }
  EXPECT_TRUE(fs::is_symlink(zero / "mic.s16"));
  // Out-of-range times pad nothing; the recording itself comes through.
  EXPECT_EQ(size_of(times / "mic.wav"), 44u + 2 * 32000u);
  EXPECT_EQ(size_of(times / "loopback.wav"), 44u + 2 * 32000u);
  // A lead beyond the largest skew is cut to it.
  EXPECT_EQ(size_of(lead / "mic.wav"), 44u + static_cast<std::uintmax_t>((kMaxStreamLeadSecs + 2) * 32000));
}

// A speakers record whose run was cut off has its page relabelled at the next launch; a
// damaged record naming a file outside the meetings folder (with that file's hash, so the
// page looks untouched) or a link inside it leaves that file exactly as it was.
TEST(MeetingRecovery, ADamagedSpeakersRecordRewritesNoFileOutsideTheMeetings) {
  MeetingFixture f;
  const fs::path root = f.audio_root();
  const std::string page_text = "---\nkind: meeting-transcript\n---\n\n# Budget\n\n**Me** (00:01): the budget\n";
  const fs::path outside = f.dir.path() / "elsewhere" / "victim.md";
  write_text(outside, page_text);
  write_text(f.dir.path() / "history.db", page_text);
  fs::create_directories(f.dir.path() / "Meetings");
  fs::create_symlink(outside, f.dir.path() / "Meetings" / "linked.md");
  const fs::path own = f.dir.path() / "Meetings" / "2026-01-01 Budget.md";
  write_text(own, page_text);
  const std::vector<fs::path> targets = {own, outside, f.dir.path() / "history.db", f.dir.path() / "Meetings" / "linked.md",
                                         f.dir.path() / "Meetings" / ".." / "history.db"};
  int n = 0;
  for (const auto& target : targets) {
    const fs::path folder = root / ("2026-01-0" + std::to_string(++n) + "_1000_m");
    SegmentsFile segs;
    segs.transcript = target;
    ASSERT_TRUE(SegmentsFile::save(segs, folder));
    SpeakersFile sp;
    sp.run.status = "running";
    sp.written.transcript_sha256 = sha256_hex(page_text);
    ASSERT_TRUE(SpeakersFile::save(folder, sp));
  }
  (void)collect_recovery_jobs(f.c, root);
  // The meeting's own page is the one rewritten, and the record follows it.
  const std::string rewritten = read_file(own).value();
  EXPECT_NE(rewritten, page_text);
  EXPECT_EQ(SpeakersFile::load(root / "2026-01-01_1000_m")->written.transcript_sha256, sha256_hex(rewritten));
  EXPECT_EQ(read_file(outside).value(), page_text);
  EXPECT_EQ(read_file(f.dir.path() / "history.db").value(), page_text);
  EXPECT_TRUE(fs::is_symlink(f.dir.path() / "Meetings" / "linked.md"));
  for (int i = 1; i <= n; ++i) {
    auto sp = SpeakersFile::load(root / ("2026-01-0" + std::to_string(i) + "_1000_m"));
    ASSERT_TRUE(sp);
    EXPECT_EQ(sp->run.status, "failed");  // the run is still marked cut off
  }
}

std::string wav_of(std::size_t samples) {
  std::string h = "RIFF";
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) h += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto u16 = [&](std::uint16_t v) {
    h += static_cast<char>(v & 0xFF);
    h += static_cast<char>(v >> 8);
  };
  u32(36 + static_cast<std::uint32_t>(samples * 2));
  h += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  h += "data";
  u32(static_cast<std::uint32_t>(samples * 2));
  return h + std::string(samples * 2, '\0');
}

// A segments record naming a device, a FIFO or one of the app's own files as its page:
// renaming a speaker neither reads it without end nor waits on it nor rewrites it.
TEST(MeetingSpeakers, ARenameNeverReadsAPageThatIsNoFile) {
  for (const char* kind : {"fifo", "device", "data file"}) {
    SCOPED_TRACE(kind);
    MeetingFixture f;
    const fs::path folder = f.audio_root() / "2026-01-01_1000_sync";
    fs::path page = f.dir.path() / "Meetings" / "sync.md";
    fs::create_directories(page.parent_path());
    const std::string k = kind;
    if (k == "fifo") {
      ASSERT_EQ(::mkfifo(page.c_str(), 0600), 0);
    } else if (k == "device") {
      fs::create_symlink("/dev/zero", page);
    } else {
      page = f.dir.path() / "history.db";  // the app's own file, its hash in the record
      write_text(page, "");
    }
    SegmentsFile s;
    s.meta.labels = {{"mic", "Me"}, {"loopback", "Them"}};
    s.transcript = page;
    s.loopback = {{2.0, 5.0, "first far line"}};
    ASSERT_TRUE(SegmentsFile::save(s, folder));
    SpeakersFile sp;
    sp.run.status = "done";
    sp.written.transcript_sha256 = sha256_hex("");
    sp.turns = {{"loopback", 1.0, 6.0, 1}};
    sp.people = {{1, PersonRec{std::nullopt, "unnamed", 5}}};
    ASSERT_TRUE(SpeakersFile::save(folder, sp));
    write_text(folder / "mic.wav", wav_of(16000 * 10));
    ASSERT_TRUE(speakers_open(f.c, folder.string()));
    auto v = speakers_rename(f.c, 1, "Dana");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(SpeakersFile::load(folder)->people[1].name, "Dana");
    EXPECT_EQ(SpeakersFile::load(folder)->run.status, "skipped-edited");
    if (k == "data file") EXPECT_EQ(read_file(page).value(), "");
    else EXPECT_TRUE(fs::is_fifo(page) || fs::is_symlink(page));
  }
}

// A folder named without its full path would be made wherever the process runs: the commands
// that take the meetings folder refuse it and make nothing.
TEST(MeetingFolders, ARelativeMeetingsFolderIsRefusedAndNothingIsMade) {
  MeetingFixture f;
  commands::CommandParts parts;
  parts.meetings = f.c;
  commands::Dispatcher d(std::move(parts), commands::all_arms());
  const fs::path cwd = fs::current_path();
  fs::current_path(f.dir.path());
  struct Case {
    const char* command;
    commands::ojson args;
  } cases[] = {
      {"scribe_change_destination", {{"newDir", "my-notes"}, {"moveExisting", true}}},
      {"scribe_change_destination", {{"newDir", " ./my-notes "}, {"moveExisting", false}}},
      {"scribe_update_settings", {{"patch", {{"destination", "my-notes"}}}}},
  };
  for (const auto& c : cases) {
    auto r = d.call(c.command, c.args);
    ASSERT_FALSE(r) << c.command << " " << c.args.dump();
    EXPECT_NE(r.error().find("the meetings folder must be a full path"), std::string::npos) << r.error();
  }
  EXPECT_FALSE(fs::exists(f.dir.path() / "my-notes"));
  EXPECT_EQ(f.store->settings_from_store().scribe_destination, "");
  // A full path, and the empty text for the default folder, still go through.
  EXPECT_TRUE(d.call("scribe_update_settings", {{"patch", {{"destination", (f.dir.path() / "notes").string()}}}}));
  EXPECT_TRUE(d.call("scribe_change_destination", {{"newDir", ""}, {"moveExisting", false}}));
  d.shutdown();
  fs::current_path(cwd);
}

}  // namespace
}  // namespace bf::scribe
