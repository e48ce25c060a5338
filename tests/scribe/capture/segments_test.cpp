#include "scribe/capture/segments.hpp"

#include <gtest/gtest.h>

#include "capture_fixture.hpp"

namespace bf::scribe {
namespace {

using testing::slurp;
using testing::spit;
using testing::TempDir;

SegmentsFile sample() {
  SegmentsFile f;
  f.meta.title = "Weekly sync";
  f.meta.started = local_time(std::chrono::system_clock::time_point(std::chrono::seconds(1772712429)));
  f.meta.duration_min = 12.0;
  f.meta.machine = "box";
  f.meta.engine = "on-device";
  f.meta.language = "auto";
  f.meta.streams = {"loopback", "mic"};
  f.meta.labels = {{"mic", "Me"}, {"loopback", "Them"}};
  f.meta.notes_link = "[[Meetings/Sync]]";
  f.meta.status = "needs-notes";
  f.meta.marks = 1;
  f.meta.tool = "Brook Fen 1.9.2 (scribe 0.1.0)";
  f.marks = {{3.5, "start"}};
  f.transcript = "/v/Meetings/Sync.md";
  f.notes = "/v/Meetings/Sync.md";
  f.transcript_link = "[[Meetings/Sync]]";
  f.mic = {{0, 1.5, "hello"}};
  f.loopback = {{2, 3, "hi \"there\""}};
  return f;
}

TEST(SegmentsFileFormat, RoundTripsWithEveryMemberInOrder) {
  TempDir d;
  SegmentsFile f = sample();
  f.meta.speakers = {{"Ann", "loopback", 12.5, "named"}};
  f.meta.interrupted = Interruption{f.meta.started, "crash", 61.0};
  f.substitutions = {{"brook fen", "Brook Fen"}};
  ASSERT_TRUE(SegmentsFile::save(f, d.path()));
  auto back = SegmentsFile::load(d.path());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, f);
  const std::string text = slurp(d.path() / "segments.json");
  EXPECT_EQ(text.substr(0, 30), "{\n  \"version\": 1,\n  \"meta\": {\n");
  EXPECT_NE(text.find("  \"substitutions\": [\n    [\n      \"brook fen\",\n      \"Brook Fen\"\n    ]\n  ],"), std::string::npos);
  EXPECT_NE(text.find("\"duration_min\": 12.0,"), std::string::npos);
  EXPECT_NE(text.find("\"ended\": null,"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
}

// A file with the members of sample(), edited.
std::string file_with(const std::string& from, const std::string& to) {
  std::string t = *sample().to_text();
  auto at = t.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) t.replace(at, from.size(), to);
  return t;
}

TEST(SegmentsFileFormat, ReaderCases) {
  struct Case {
    std::string name, text, error;  // empty error: loads
  } cases[] = {
      {"extra members", file_with("\"mic\": [", "\"future\": {\"x\": [1, 2]},\n  \"mic\": [") , ""},
      {"extra in segment", file_with("\"text\": \"hello\"", "\"text\": \"hello\", \"p\": 0.5"), ""},
      {"version 2", file_with("\"version\": 1", "\"version\": 2"), ""},
      {"negative version", file_with("\"version\": 1", "\"version\": -1"), "invalid value: integer `-1`, expected u32"},
      {"version too large", file_with("\"version\": 1", "\"version\": 4294967296"), "expected u32"},
      {"marks fraction", file_with("\"marks\": 1,", "\"marks\": 2.0,"), "invalid type: floating point `2.0`, expected u64"},
      {"no speakers", file_with("\"speakers\": [],", ""), "missing field `speakers`"},
      {"no title nor started",
       file_with("\"title\": \"Weekly sync\",\n    \"started\": \"" + format_rfc3339(sample().meta.started) + "\",", ""),
       "missing field `title`"},
      {"null t0", file_with("\"t0\": 0.0", "\"t0\": null"), "invalid type: null, expected f64"},
      {"integer t0", file_with("\"t0\": 0.0", "\"t0\": 3"), ""},
      {"two mic", file_with("\"mic\": [", "\"mic\": [],\n  \"mic\": ["), "duplicate field `mic`"},
      {"trailing", *sample().to_text() + " x", "trailing characters"},
      {"final newline", *sample().to_text() + "\n", ""},
      {"interrupted without saved_secs",
       file_with("\"interrupted\": null", "\"interrupted\": {\"stopped_at\": \"2026-03-05T13:07:09Z\", \"reason\": \"quit\"}"),
       "missing field `saved_secs`"},
      {"empty", "", "EOF while parsing a value at line 1 column 1"},
      {"meta not an object", file_with("\"meta\": {", "\"meta\": 5, \"x\": {"), "invalid type: number `5`, expected struct Meta"},
  };
  TempDir d;
  for (const auto& c : cases) {
    spit(d.path() / "segments.json", c.text);
    auto r = SegmentsFile::load(d.path());
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().message());
    } else {
      ASSERT_FALSE(r) << c.name;
      const std::string& m = r.error().message();
      EXPECT_EQ(m.rfind((d.path() / "segments.json").string() + ": ", 0), 0u) << m;
      EXPECT_NE(m.find(c.error), std::string::npos) << c.name << ": " << m;
      EXPECT_NE(m.find(" at line "), std::string::npos) << m;
    }
  }
  // Missing members that take defaults are written back in full.
  spit(d.path() / "segments.json", file_with(",\n  \"substitutions\": []", ""));
  auto r = SegmentsFile::load(d.path());
  ASSERT_TRUE(r);
  ASSERT_TRUE(SegmentsFile::save(*r, d.path()));
  EXPECT_NE(slurp(d.path() / "segments.json").find("\"substitutions\": [],"), std::string::npos);
  auto missing = SegmentsFile::load(d.path() / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos);
}

TEST(SegmentsFileFormat, ArrayFormsAndBadPaths) {
  // Meta as 19 values loads; 18 do not.
  std::vector<std::string> meta = {
      "\"T\"", "\"2026-03-05T13:07:09Z\"", "null", "1.0", "\"m\"", "\"e\"", "\"en\"", "[\"mic\"]", "[[\"mic\",\"Me\"]]",
      "null", "null", "null", "\"l\"", "\"s\"", "0", "\"tool\"", "[]", "null", "[]"};
  auto doc = [&](std::size_t n) {
    std::string m = "[";
    for (std::size_t i = 0; i < n; ++i) m += (i ? "," : "") + meta[i];
    m += "]";
    return "[1," + m + ",[],\"/t.md\",\"/t.md\",\"t\",[],[]]";
  };
  auto ok = SegmentsFile::parse(doc(19));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_FALSE(ok->meta.announcement);
  auto short_meta = SegmentsFile::parse(doc(18));
  ASSERT_FALSE(short_meta);
  EXPECT_NE(short_meta.error().message().find("invalid length 18, expected struct Meta with 21 elements"), std::string::npos);

  SegmentsFile f = sample();
  f.transcript = fs::path(std::string("/v/\xFF.md"));
  TempDir d;
  auto r = SegmentsFile::save(f, d.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_FALSE(fs::exists(d.path() / "segments.json"));
  f.transcript = "/v/x.md";
  f.meta.duration_min = std::numeric_limits<double>::infinity();
  ASSERT_TRUE(SegmentsFile::save(f, d.path()));
  EXPECT_FALSE(SegmentsFile::load(d.path()));  // null where a number must be
}

TEST(SegmentsFileFormat, SavedTranscriptTest) {
  TempDir d;
  const fs::path page = d.path() / "page.md";
  SessionState st;
  st.transcript = (d.path() / "deleted.md").string();
  ASSERT_TRUE(SessionState::save(d.path(), st));
  EXPECT_FALSE(has_saved_transcript(d.path()));
  SegmentsFile f = sample();
  f.transcript = page;
  ASSERT_TRUE(SegmentsFile::save(f, d.path()));
  EXPECT_FALSE(has_saved_transcript(d.path()));  // the page does not exist yet
  spit(page, "# page");
  EXPECT_TRUE(has_saved_transcript(d.path()));
}

TEST(FolderName, FromLocalTimeAndSlug) {
  using namespace std::chrono;
  // 2025-03-07 14:05:59 at +01:00.
  LocalDateTime t{sys_seconds(seconds(1741352759)), 3600};
  EXPECT_EQ(meeting_folder_name(t, "weekly-sync"), "2025-03-07_1405_weekly-sync");
  EXPECT_EQ(meeting_folder_name(t, ""), "2025-03-07_1405_meeting");
  EXPECT_NE(meeting_folder_name(t, "a"), meeting_folder_name(LocalDateTime{t.instant + minutes(1), 3600}, "a"));
  EXPECT_EQ(meeting_folder_name(LocalDateTime{sys_seconds(seconds(1741334580)), 3600}, "x"), "2025-03-07_0903_x");
  // The slug is used as given, even when it holds a placeholder.
  EXPECT_EQ(meeting_folder_name(t, "{date}"), "2025-03-07_1405_{date}");
}

}  // namespace
}  // namespace bf::scribe
