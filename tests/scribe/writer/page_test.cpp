#include <gtest/gtest.h>

#include <cmath>

#include "scribe/writer/page.hpp"
#include "scribe/writer/temp_dir.hpp"

namespace bf::scribe {
namespace {

using test::at;

TEST(YamlValue, StringsAreQuotedWhereYamlWouldMisreadThem) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Weekly sync", "Weekly sync"},
      {"Q3: plan", "\"Q3: plan\""},
      {"Yes", "\"Yes\""},
      {"NULL", "\"NULL\""},
      {" lead", "\" lead\""},
      {"trail\u00a0", "\"trail\u00a0\""},  // Unicode white space at the end
      {"", "\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"50% done", "\"50% done\""},
      {"a, b", "\"a, b\""},
      // A line break can never end the line: it is escaped inside quotes.
      {"Plan\nkind: evil", "\"Plan\\nkind: evil\""},
      {"one\r\ntwo", "\"one\\r\\ntwo\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_yaml_value(YamlValue(c.in)), c.out) << c.in;
    auto back = read_yaml_value(c.out);
    ASSERT_TRUE(back.has_value()) << c.out;
    ASSERT_NE(back->str(), nullptr) << c.out;
    EXPECT_EQ(*back->str(), c.in) << c.out;
  }
}

TEST(YamlValue, NumbersListsAndMaps) {
  EXPECT_EQ(write_yaml_value(YamlValue(42.0)), "42.0");
  EXPECT_EQ(write_yaml_value(YamlValue(42.5)), "42.5");
  EXPECT_EQ(write_yaml_value(YamlValue(0.1)), "0.1");
  EXPECT_EQ(write_yaml_value(YamlValue(std::int64_t{-7})), "-7");
  EXPECT_EQ(write_yaml_value(YamlValue()), "null");
  EXPECT_EQ(write_yaml_value(YamlValue(YamlList{})), "[]");
  YamlValue nested(YamlList{YamlValue(YamlMap{{"label", "Person 1"}, {"seconds", 61.5}}), YamlValue("x, y")});
  EXPECT_EQ(write_yaml_value(nested), "[{label: Person 1, seconds: 61.5}, \"x, y\"]");
  auto back = read_yaml_value(write_yaml_value(nested));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, nested);
  // Bare scalars that only look like numbers stay text.
  auto odd = read_yaml_value("007");
  ASSERT_TRUE(odd.has_value());
  ASSERT_NE(odd->str(), nullptr);
  EXPECT_EQ(*odd->str(), "007");
  EXPECT_FALSE(read_yaml_value("\"open").has_value());
  EXPECT_FALSE(read_yaml_value("[a, b").has_value());
}

TEST(TranscriptPage, TimeStampsAndFileStem) {
  EXPECT_EQ(page_time_stamp(3725.6), "01:02:06");
  EXPECT_EQ(page_time_stamp(-4), "00:00:00");
  EXPECT_EQ(page_time_stamp(std::nan("")), "00:00:00");
  EXPECT_EQ(page_time_stamp(0.5), "00:00:01");
  EXPECT_EQ(page_time_stamp(360000), "100:00:00");
  EXPECT_EQ(transcript_file_stem(at("2026-03-02T14:05:33+02:00"), "budget review"), "2026-03-02 1405 budget review");
  // The stem uses the start's own offset, not the computer's.
  EXPECT_EQ(transcript_file_stem(at("2026-03-02T23:30:00-05:00"), "late"), "2026-03-02 2330 late");
}

Meta base_meta() {
  Meta m;
  m.title = "Weekly sync";
  m.started = at("2026-03-02T14:05:33+02:00");
  m.duration_min = 42.0;
  m.machine = "desk";
  m.engine = "whisper";
  m.language = "en";
  m.streams = {"mic"};
  m.labels = {{"mic", "Me"}};
  m.status = "done";
  m.tool = "brook-fen 1.0";
  return m;
}

TEST(TranscriptPage, FixedKeysAreNeverLeftOut) {
  std::string page = write_transcript_page(base_meta(), {}, {});
  for (const char* line : {"\nended: null\n", "\nannounced: null\n", "\naudio: null\n", "\naudio_expires: null\n",
                           "\nduration_min: 42.0\n", "\nstarted: \"2026-03-02T14:05:33+02:00\"\n"})
    EXPECT_NE(page.find(line), std::string::npos) << line;
  EXPECT_NE(page.find("\n_2026-03-02 14:05 · 42 min_\n"), std::string::npos);
  EXPECT_EQ(page.find("speakers"), std::string::npos);
  EXPECT_EQ(page.find("## Marks"), std::string::npos);
  EXPECT_NE(page.find("## Participants\n\n- Me\n"), std::string::npos);
  EXPECT_NE(page.find("## Action items\n\nNone noted.\n"), std::string::npos);
  EXPECT_NE(page.find("_(too little speech to summarize)_"), std::string::npos);
}

TEST(TranscriptPage, SpeakersNeedTheirStatusAndParticipantsFollowThem) {
  Meta m = base_meta();
  m.speakers = {{"Person 1", "loopback", 750, "unnamed"}, {"Person 2", "loopback", 180, "unnamed"}};
  std::string without = write_transcript_page(m, {{"Me", "hello there", 1}}, {});
  EXPECT_EQ(without.find("speakers:"), std::string::npos);
  m.speakers_status = "done";
  std::string with = write_transcript_page(m, {{"Me", "hello there", 1}}, {});
  EXPECT_NE(with.find("\nspeakers: [{label: Person 1, stream: loopback, seconds: 750.0, source: unnamed}, "
                      "{label: Person 2, stream: loopback, seconds: 180.0, source: unnamed}]\nspeakers_status: done\n"),
            std::string::npos);
  EXPECT_NE(with.find("## Participants\n\n- Me\n- Person 1 — 12.5 min\n- Person 2 — 3 min\n"), std::string::npos);
  // The own label comes first only when the user spoke.
  std::string silent_me = write_transcript_page(m, {{"Person 1", "hello there", 1}}, {});
  EXPECT_NE(silent_me.find("## Participants\n\n- Person 1 — 12.5 min\n"), std::string::npos);
  m.speakers.clear();
  EXPECT_NE(write_transcript_page(m, {}, {}).find("\nspeakers: []\n"), std::string::npos);
}

TEST(TranscriptPage, AnnouncementsThatSayNothingAreLeftOut) {
  for (const char* a : {"   ", "No announcement was found in the first minutes.", "לא נמצאה הודעה"}) {
    Meta m = base_meta();
    m.announcement = a;
    std::string page = write_transcript_page(m, {}, {});
    EXPECT_NE(page.find("\n# Weekly sync\n\n_2026"), std::string::npos) << a;
  }
  Meta m = base_meta();
  m.announcement = "  Recording announced at 00:00:05.  ";
  EXPECT_NE(write_transcript_page(m, {}, {}).find("\n# Weekly sync\n\nRecording announced at 00:00:05.\n\n_2026"),
            std::string::npos);
}

TEST(TranscriptPage, MarksAndLines) {
  std::string page = write_transcript_page(base_meta(), {{"Me", "  first words  ", 3725.6}, {"Them", "reply", 3730}},
                                           {{12, "  "}, {65, " decision "}});
  EXPECT_NE(page.find("## Marks\n\n- **00:00:12** — mark\n- **00:01:05** — decision\n"), std::string::npos);
  EXPECT_NE(page.find("## Transcript\n\n**[01:02:06] Me:** first words\n\n**[01:02:10] Them:** reply\n\n"),
            std::string::npos);
  EXPECT_TRUE(page.ends_with("reply\n\n"));
}

TEST(TranscriptPage, FrontmatterValueUndoesTheEscapes) {
  Meta m = base_meta();
  m.title = "Q3 \"plan\" \\ next\nkind: evil";
  std::string page = write_transcript_page(m, {}, {});
  EXPECT_EQ(frontmatter_value(page, "title"), m.title);
  EXPECT_EQ(frontmatter_value(page, "kind"), "meeting-transcript");
  EXPECT_EQ(frontmatter_value(page, "marks"), "0");
  EXPECT_EQ(frontmatter_value(page, "missing"), std::nullopt);
  // The heading carries the title on one line, and the frontmatter has exactly one kind.
  EXPECT_NE(page.find("\n# Q3 \"plan\" \\ next kind: evil\n"), std::string::npos);
  auto fm = read_frontmatter(page);
  ASSERT_TRUE(fm.has_value());
  int kinds = 0;
  for (const auto& [k, v] : *fm) kinds += k == "kind";
  EXPECT_EQ(kinds, 1);
  EXPECT_FALSE(read_frontmatter("no frontmatter").has_value());
  EXPECT_FALSE(read_frontmatter("---\ntitle: x\n").has_value());
}

}  // namespace
}  // namespace bf::scribe

namespace bf::scribe {
namespace {

TEST(TranscriptPage, DamagedPagesReadOrFailCleanly) {
  Meta m = base_meta();
  m.speakers_status = "done";
  m.speakers = {{"Person 1", "loopback", 61.5, "unnamed"}};
  m.interrupted = Interruption{at("2026-03-02T14:50:00+02:00"), "quit", 125};
  std::string page = write_transcript_page(m, {{"Me", "we ship on Friday", 4}}, {{2, "go"}});
  std::size_t read = 0;
  for (std::size_t i = 0; i < page.size(); i += 3) {
    std::string t = page;
    t[i] = '"';
    read += read_transcript_page(t).has_value();
    t[i] = '\n';
    read += read_transcript_page(t).has_value();
  }
  EXPECT_GT(read, 0u);
  EXPECT_FALSE(read_transcript_page("").has_value());
  EXPECT_FALSE(read_transcript_page("---\nstarted: nonsense\n---\n").has_value());
}

}  // namespace
}  // namespace bf::scribe
