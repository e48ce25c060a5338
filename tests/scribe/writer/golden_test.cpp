// A table of meetings taken from their two streams to the page and the vault's index, byte
// for byte against the files in golden/, and read back to the same records.
// BF_UPDATE_GOLDEN=1 rewrites the files (review the diff before committing).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "scribe/writer/index.hpp"
#include "scribe/writer/merge.hpp"
#include "scribe/writer/page.hpp"
#include "scribe/writer/temp_dir.hpp"

namespace bf::scribe {
namespace {

using test::at;

struct MeetingCase {
  std::string name;
  Meta meta;
  std::vector<Segment> mic, loopback;
  std::vector<SubstitutionPair> subs;
  std::vector<Mark> marks;
};

Meta meta(std::string title, const char* started, double minutes) {
  Meta m;
  m.title = std::move(title);
  m.started = at(started);
  m.ended = LocalDateTime{m.started.instant + std::chrono::nanoseconds(static_cast<std::int64_t>(minutes * 60e9)),
                       m.started.offset_secs};
  m.duration_min = minutes;
  m.machine = "fen-desk";
  m.engine = "whisper-small";
  m.language = "en";
  m.streams = {"mic", "loopback"};
  m.labels = {{"mic", "Me"}, {"loopback", "Them"}};
  m.status = "done";
  m.tool = "brook-fen 0.9";
  return m;
}

std::vector<MeetingCase> cases() {
  std::vector<MeetingCase> out;
  {
    // Two streams that overlap: a microphone line repeating the far end is dropped, the
    // user's and the far end's lines interleave by time, and consecutive lines join.
    MeetingCase c{"two-streams", meta("Budget review", "2026-03-02T14:05:33+02:00", 44.5), {}, {}, {}, {}};
    c.meta.announced = true;
    c.meta.audio = "meeting-audio/2026-03-02_1405_budget-review";
    c.meta.audio_expires = "2026-03-16";
    c.meta.announcement = "Recording announced at 00:00:04.";
    c.mic = {{0, 4, "Hi all, this call is being recorded."},
             {10, 14, "We need to fix the budget sheet by Friday."},
             {15, 18, "Dana will update the roadmap for the launch."},
             {31, 35, "the vendor contract renewal is due next month"},
             {60, 63, "I'll send the deck tomorrow."}};
    c.loopback = {{4, 9, "Thanks. The vendor contract renewal is due next month."},
                  {30, 36, "the vendor contract renewal is due next month"},
                  {40, 50, "Quarterly marketing spend went over the plan by twelve percent."},
                  {50.5, 55, "   "},
                  {51, 58, "Can we ship the budget dashboard by Friday?"}};
    c.marks = {{12, "budget owner"}, {61, ""}};
    out.push_back(std::move(c));
  }
  {
    // Substitutions, the longer heard text first; an interrupted meeting; quotes in the title.
    MeetingCase c{"substitutions", meta("Q3 \"plan\": review", "2026-03-03T09:00:00-05:00", 12.0), {}, {}, {}, {}};
    c.meta.announced = false;
    c.meta.interrupted = Interruption{at("2026-03-03T09:12:00-05:00"), "quit", 720};
    c.meta.speakers_status = "done";
    c.meta.speakers = {{"Person 1", "loopback", 300, "unnamed"}, {"Person 2", "loopback", 45, "typed"}};
    c.meta.attendees = {"Dana", "Lee, Kim"};
    c.mic = {{2, 5, "The ai roadmap for new york is ready."}, {20, 24, "okay"}, {26, 27, "okay"}, {29, 30, "okay"}};
    c.loopback = {{8, 12, "Our AI team in york said the new york launch slips."}};
    c.subs = {{"york", "York"}, {"new york", "New York"}, {"AI", "A.I."}, {"  ", "nothing"}};
    out.push_back(std::move(c));
  }
  {
    // A title with a pipe and line breaks; a crash interruption; no lines at all.
    MeetingCase c{"hostile-title", meta("Ops | infra\nkind: evil\r\nstatus: hacked", "2026-03-04T18:30:00+00:00", 0.5),
                  {}, {}, {}, {}};
    c.meta.interrupted = Interruption{at("2026-03-04T18:30:40+00:00"), "crash", 30};
    c.marks = {{3, "  first\nsecond  "}};
    out.push_back(std::move(c));
  }
  for (auto& c : out) c.meta.marks = c.marks.size();
  return out;
}

std::string golden_path(const std::string& name) { return std::string(BF_SOURCE_DIR) + "/tests/scribe/writer/golden/" + name; }

void check_golden(const std::string& name, const std::string& actual) {
  if (std::getenv("BF_UPDATE_GOLDEN")) {
    test::write_text(golden_path(name), actual);
    return;
  }
  EXPECT_EQ(actual, test::read_text(golden_path(name))) << name;
}

std::vector<TranscriptLine> lines_of(const MeetingCase& c) {
  std::map<std::string, std::vector<Segment>> streams{{"mic", c.mic}, {"loopback", c.loopback}};
  std::map<std::string, std::string> labels(c.meta.labels.begin(), c.meta.labels.end());
  return apply_substitutions(merge_streams(streams, labels), c.subs);
}

TEST(GoldenMeetings, PagesAreWrittenByteForByteAndReadBack) {
  for (const auto& c : cases()) {
    auto lines = lines_of(c);
    std::string page = write_transcript_page(c.meta, lines, c.marks);
    check_golden(c.name + ".md", page);
    auto back = read_transcript_page(page);
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().full();
    EXPECT_EQ(back->meta, c.meta) << c.name;
    EXPECT_EQ(back->lines, lines) << c.name;
    std::vector<Mark> marks = c.marks;
    for (auto& m : marks) {
      std::string note;
      for (char ch : m.note) note += ch == '\n' ? ' ' : ch;
      auto b = note.find_first_not_of(' '), e = note.find_last_not_of(' ');
      m.note = b == std::string::npos ? "mark" : note.substr(b, e - b + 1);
    }
    EXPECT_EQ(back->marks, marks) << c.name;
  }
}

TEST(GoldenMeetings, IndexRowsGoNewestFirstAndSurviveHostileTitles) {
  test::TempDir d;
  auto vault = d.path / "Vault";
  std::filesystem::create_directories(vault / "wiki");
  std::filesystem::create_directories(vault / "raw" / "meetings");
  test::write_text(vault / "log.md", "log\n");
  ManualClock clock(std::chrono::system_clock::time_point{std::chrono::seconds{1772452800}});  // 2026-03-02T12:00Z
  auto dest = vault / "raw" / "meetings";
  auto root = find_vault_root(vault.string(), dest);
  ASSERT_EQ(root, vault.string());
  std::vector<IndexRow> expected;
  for (const auto& c : cases()) {
    auto paths = vault_paths(dest, transcript_file_stem(c.meta.started, c.name), root);
    test::write_text(paths.page_path, write_transcript_page(c.meta, lines_of(c), c.marks));
    ASSERT_TRUE(update_meetings_index(paths, c.meta, clock).has_value()) << c.name;
    std::string title;  // line breaks become single spaces in a cell
    for (std::size_t i = 0; i < c.meta.title.size(); ++i) {
      if (c.meta.title[i] == '\r' && i + 1 < c.meta.title.size() && c.meta.title[i + 1] == '\n') continue;
      title += c.meta.title[i] == '\n' || c.meta.title[i] == '\r' ? ' ' : c.meta.title[i];
    }
    std::string link = wiki_link(paths);
    expected.insert(expected.begin(), IndexRow{rfc3339_local(c.meta.started).substr(0, 10) + " " +
                                                   rfc3339_local(c.meta.started).substr(11, 5),
                                               title, fmt::format("{}", c.meta.duration_min), link, link, "needs-notes"});
  }
  std::string index = test::read_text(vault / "wiki" / "meetings.md");
  check_golden("meetings.md", index);
  EXPECT_EQ(read_meetings_index(index), expected);
}

}  // namespace
}  // namespace bf::scribe
