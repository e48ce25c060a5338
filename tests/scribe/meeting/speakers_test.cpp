// The Speakers window over a meeting folder: its view, the edits and their refusals, samples.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/files.hpp"
#include "fixture.hpp"
#include "scribe/capture/recovery.hpp"
#include "scribe/capture/segments.hpp"
#include "scribe/meeting/speakers_window.hpp"
#include "scribe/writer/speakers_file.hpp"

namespace bf::scribe {
namespace {

using testing::MeetingFixture;
using testing::write_text;

std::string wav16(std::size_t samples) {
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
  return h + std::string(samples * 2, '\x01');
}

struct SpeakersFixture : MeetingFixture {
  fs::path folder = audio_root() / "2026-01-01_1000_sync";
  fs::path page = dir.path() / "Meetings" / "sync.md";
  SpeakersFixture() {
    SegmentsFile s;
    s.meta.title = "Sync";
    // Recorded at 10:00 in a zone this computer is not in (+05:45).
    using namespace std::chrono;
    s.meta.started = {sys_days(year(2026) / 1 / 1) + hours(10) - minutes(345), 20700};
    s.meta.labels = {{"mic", "Me"}, {"loopback", "Them"}};
    s.transcript = page;
    s.notes = page;
    s.mic = {{0.0, 1.25, "hello"}, {30.0, 31.0, "ok"}};
    s.loopback = {{2.0, 5.0, "first far line"}, {10.0, 14.0, "second far line"}};
    EXPECT_TRUE(SegmentsFile::save(s, folder));
    write_text(page, "---\nkind: meeting-transcript\n---\n");
    SpeakersFile sp;
    sp.run.status = "done";
    sp.written.transcript_sha256 = sha256_hex(*read_file(page));
    sp.turns = {{"loopback", 1.0, 6.0, 1}, {"loopback", 9.0, 29.0, 2}};
    sp.people = {{1, PersonRec{std::nullopt, "unnamed", 5}}, {2, PersonRec{std::nullopt, "unnamed", 20}}};
    EXPECT_TRUE(SpeakersFile::save(folder, sp));
    write_text(folder / "mic.wav", wav16(16000 * 20));
    EXPECT_TRUE(speakers_open(c, folder.string()));
  }
  SpeakersFile record() const { return *SpeakersFile::load(folder); }
};

TEST(MeetingSpeakers, OpenOnlyMeetingFoldersOfThisApp) {
  SpeakersFixture f;
  fs::path outside = f.dir.path() / "elsewhere";
  write_text(outside / "segments.json", "{}");
  EXPECT_EQ(speakers_open(f.c, outside.string()).error(), "speakers_missing");
  EXPECT_EQ(speakers_open(f.c, (f.audio_root() / ".." / "elsewhere").string()).error(), "speakers_missing");
  fs::create_directories(f.dir.path() / "links");
  fs::create_symlink(f.folder, f.dir.path() / "links" / "m");
  EXPECT_TRUE(speakers_open(f.c, (f.dir.path() / "links" / "m").string()));
  EXPECT_TRUE(f.shell->window("scribe_speakers"));
  // A folder given through a page for Sort again is checked the same way.
  EXPECT_TRUE(speakers_enable(f.c, true, outside.string()));
  EXPECT_FALSE(resort_running());
}

TEST(MeetingSpeakers, ViewPersonsSamplesAndLines) {
  SpeakersFixture f;
  auto v = speakers_view(f.c);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->status, "done");
  EXPECT_EQ(v->started, "2026-01-01 10:00");
  EXPECT_EQ(v->me_seconds, 2.3);  // 1.25 + 1.0, one decimal
  EXPECT_EQ(v->me_sample_t0, 0.0);
  ASSERT_EQ(v->people.size(), 2u);
  EXPECT_EQ(v->people[1].sample_t0, 9.0);
  EXPECT_EQ(v->people[1].sample_t1, 17.0);  // 20 s turn: 8 s sample
  EXPECT_TRUE(v->audio_kept);
  EXPECT_FALSE(v->can_resort);
  std::vector<std::string> labels;
  for (const auto& l : v->lines) labels.push_back(l.label + (l.person ? std::to_string(*l.person) : "-"));
  EXPECT_EQ(labels, (std::vector<std::string>{"Me-", "Person 11", "Person 22", "Me-"}));
  // Without speakers.json: off, nobody, no persons on lines.
  fs::remove(f.folder / "speakers.json");
  v = speakers_view(f.c);
  EXPECT_EQ(v->status, "off");
  EXPECT_TRUE(v->people.empty());
  for (const auto& l : v->lines) EXPECT_FALSE(l.person);
}

TEST(MeetingSpeakers, RenameMergeUnmergeAndMoveLine) {
  SpeakersFixture f;
  EXPECT_EQ(speakers_rename(f.c, 1, "a:b").error(), "speakers_name_chars");
  EXPECT_EQ(speakers_rename(f.c, 1, "a**b").error(), "speakers_name_chars");
  EXPECT_EQ(speakers_rename(f.c, 1, " mE ").error(), "speakers_name_me");
  auto v = speakers_rename(f.c, 1, "  Dana  ");
  ASSERT_TRUE(v);
  EXPECT_EQ(f.record().people[1].name, "Dana");
  EXPECT_EQ(f.record().people[1].source, "typed");
  EXPECT_EQ(v->lines[1].label, "Dana");
  // The label of another person, in any case: the two are merged, no name stored.
  ASSERT_TRUE(speakers_rename(f.c, 2, "dana"));
  EXPECT_EQ(f.record().merged.at(2), 1u);
  EXPECT_FALSE(f.record().people[2].name);
  ASSERT_TRUE(speakers_unmerge(f.c, 2));
  EXPECT_TRUE(f.record().merged.empty());
  ASSERT_TRUE(speakers_rename(f.c, 1, "  "));
  EXPECT_EQ(f.record().people[1].source, "unnamed");
  // Merge chains re-point.
  ASSERT_TRUE(speakers_merge(f.c, 4, 2));
  ASSERT_TRUE(speakers_merge(f.c, 2, 3));
  EXPECT_EQ(f.record().merged.at(4), 3u);
  ASSERT_TRUE(speakers_unmerge(f.c, 2));
  ASSERT_TRUE(speakers_unmerge(f.c, 4));
  // Moving a far-end line to a new person creates it; moving again replaces the override.
  auto m = speakers_move_line(f.c, 2.0, 5);
  ASSERT_TRUE(m) << m.error();
  EXPECT_TRUE(f.record().people.count(5));
  ASSERT_EQ(f.record().line_overrides.size(), 1u);
  ASSERT_TRUE(speakers_move_line(f.c, 2.0, 2));
  ASSERT_EQ(f.record().line_overrides.size(), 1u);
  EXPECT_EQ(f.record().line_overrides[0].person, 2u);
  EXPECT_EQ(speakers_move_line(f.c, 0.0, 2).error(), "speakers_line_missing");  // the user's own line
  EXPECT_EQ(speakers_move_line(f.c, 99.0, 2).error(), "speakers_line_missing");
}

TEST(MeetingSpeakers, Samples) {
  SpeakersFixture f;
  auto decoded_size = [](const std::string& b64) {
    std::size_t pad = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
    return b64.size() / 4 * 3 - pad;
  };
  auto s = speakers_sample(f.c, "mic", 10, 30);
  ASSERT_TRUE(s);
  EXPECT_EQ(decoded_size(*s), 44u + 8 * 16000 * 2);
  EXPECT_EQ(s->substr(0, 4), "UklG");  // "RIFF"
  EXPECT_EQ(decoded_size(*speakers_sample(f.c, "mic", 25, 30)), 44u);  // past the end: empty data
  EXPECT_EQ(decoded_size(*speakers_sample(f.c, "mic", -5, 1)), 44u + 16000 * 2);
  EXPECT_EQ(speakers_sample(f.c, "loopback", 0, 1).error(), "speakers_audio_gone");
  EXPECT_EQ(speakers_sample(f.c, "room", 0, 1).error(), "speakers_bad_stream");
}

// While Sort again runs it saves, at its end, the record it loaded at its start: every edit is
// refused meanwhile so that none is lost, and a second Sort again too. The far end's audio is a
// pipe here, so the run waits on it until the test lets it go.
TEST(MeetingSpeakers, SortAgainRefusesEditsWhileItRuns) {
  SpeakersFixture f;
  const fs::path far = f.folder / "loopback.wav";
  ASSERT_EQ(::mkfifo(far.c_str(), 0600), 0);
  ASSERT_TRUE(speakers_rerun(f.c, std::nullopt));
  EXPECT_TRUE(resort_running());
  const auto before = f.record();
  struct Edit {
    const char* what;
    std::function<std::expected<SpeakersViewModel, std::string>()> run;
  };
  const std::vector<Edit> edits = {
      {"rename", [&] { return speakers_rename(f.c, 1, "Dana"); }},
      {"merge", [&] { return speakers_merge(f.c, 1, 2); }},
      {"unmerge", [&] { return speakers_unmerge(f.c, 2); }},
      {"move a line", [&] { return speakers_move_line(f.c, 2.0, 2); }},
      {"apply anyway", [&] { return speakers_apply_anyway(f.c); }},
  };
  for (const auto& e : edits) {
    auto r = e.run();
    ASSERT_FALSE(r) << e.what;
    EXPECT_EQ(r.error(), "speakers_busy") << e.what;
  }
  EXPECT_EQ(speakers_rerun(f.c, 2).error(), "speakers_busy");
  auto v = speakers_view(f.c);
  ASSERT_TRUE(v) << v.error();
  EXPECT_TRUE(v->resorting);
  EXPECT_EQ(f.record().people[1].name, before.people.at(1).name);
  EXPECT_TRUE(f.record().merged.empty());
  EXPECT_TRUE(f.record().line_overrides.empty());

  // One second of far end: too short to sort, so the run ends with that error.
  { std::ofstream(far, std::ios::binary) << wav16(16000); }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (resort_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_FALSE(resort_running());
  auto done = f.events->named("speakers-resorted");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].payload, "the other side is too short to sort");
  // Afterwards the edits go through again.
  ASSERT_TRUE(speakers_rename(f.c, 1, "Dana"));
  EXPECT_EQ(f.record().people[1].name, "Dana");
}

}  // namespace
}  // namespace bf::scribe
