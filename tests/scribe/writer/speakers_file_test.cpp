#include <gtest/gtest.h>

#include "scribe/writer/speakers_file.hpp"
#include "scribe/writer/temp_dir.hpp"

namespace bf::scribe {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

SpeakersFile sample() {
  SpeakersFile f;
  f.written = {"aa", "bb"};
  f.run = RunInfo{"done", "segment@12345678+voice@9abcdef0", std::nullopt, false, 0.7, 12.3, "1.0", std::nullopt};
  f.turns = {{"loopback", 1.5, 7.25, 1}, {"loopback", 8, 12, 10}};
  f.people[1] = PersonRec{std::nullopt, "unnamed", 5.75};
  f.people[2] = PersonRec{"Dana \"D\"", "typed", 3};
  f.people[10] = PersonRec{std::nullopt, "unnamed", 4};
  f.merged = {{10, 2}};
  f.line_overrides = {{"loopback", 3, 2}, {"mic", 0, 1}};
  return f;
}

TEST(SpeakersFile, PrettyLayoutInTextOrderAndRoundTrip) {
  TempDir d;
  SpeakersFile f = sample();
  ASSERT_TRUE(SpeakersFile::save(d.path, f).has_value());
  std::string text = read_text(d.path / "speakers.json");
  EXPECT_EQ(text,
            "{\n  \"version\": 1,\n  \"written\": {\n    \"transcript_sha256\": \"aa\",\n    \"notes_sha256\": \"bb\"\n  },\n"
            "  \"run\": {\n    \"status\": \"done\",\n    \"model\": \"segment@12345678+voice@9abcdef0\",\n"
            "    \"count_hint\": null,\n    \"in_room\": false,\n    \"threshold\": 0.7,\n    \"secs\": 12.3,\n"
            "    \"app\": \"1.0\",\n    \"error\": null\n  },\n  \"turns\": [\n"
            "    {\n      \"stream\": \"loopback\",\n      \"t0\": 1.5,\n      \"t1\": 7.25,\n      \"person\": 1\n    },\n"
            "    {\n      \"stream\": \"loopback\",\n      \"t0\": 8.0,\n      \"t1\": 12.0,\n      \"person\": 10\n    }\n  ],\n"
            "  \"people\": {\n    \"1\": {\n      \"name\": null,\n      \"source\": \"unnamed\",\n      \"seconds\": 5.75\n    },\n"
            "    \"10\": {\n      \"name\": null,\n      \"source\": \"unnamed\",\n      \"seconds\": 4.0\n    },\n"
            "    \"2\": {\n      \"name\": \"Dana \\\"D\\\"\",\n      \"source\": \"typed\",\n      \"seconds\": 3.0\n    }\n  },\n"
            "  \"merged\": {\n    \"10\": 2\n  },\n  \"line_overrides\": [\n"
            "    {\n      \"stream\": \"loopback\",\n      \"seg\": 3,\n      \"person\": 2\n    },\n"
            "    {\n      \"stream\": \"mic\",\n      \"seg\": 0,\n      \"person\": 1\n    }\n  ]\n}");
  auto back = SpeakersFile::load(d.path);
  ASSERT_TRUE(back.has_value()) << back.error().full();
  EXPECT_EQ(*back, f);
}

TEST(SpeakersFile, OptionalPartsUnknownKeysAndErrors) {
  TempDir d;
  const std::string run = R"("run": {"status": "running", "model": "m", "threshold": 0.7, "secs": 0, "app": "1"})";
  write_text(d.path / "speakers.json",
             R"( {"version": 3, "extra": [1, {"x": null}], "written": {"transcript_sha256": "a", "notes_sha256": "b"}, )" + run +
                 "} \n");
  auto f = SpeakersFile::load(d.path);
  ASSERT_TRUE(f.has_value()) << f.error().full();
  EXPECT_EQ(f->version, 3u);
  EXPECT_TRUE(f->turns.empty() && f->people.empty() && f->merged.empty() && f->line_overrides.empty());
  EXPECT_FALSE(f->run.count_hint.has_value());
  ASSERT_TRUE(SpeakersFile::save(d.path, *f).has_value());
  EXPECT_EQ(read_text(d.path / "speakers.json").find("extra"), std::string::npos);

  fs::path file = d.path / "speakers.json";
  struct {
    std::string text;
    std::string reason;
  } bad[] = {
      {R"({"version": 1, "written": {"transcript_sha256": "a", "notes_sha256": "b"}})", "missing field `run`"},
      {R"({"version": 1, "version": 1, "written": {"transcript_sha256": "a", "notes_sha256": "b"}, )" + run + "}",
       "duplicate field `version`"},
      {R"({"version": 1.5, "written": {"transcript_sha256": "a", "notes_sha256": "b"}, )" + run + "}", "expected an integer"},
      {R"({"version": -1, "written": {"transcript_sha256": "a", "notes_sha256": "b"}, )" + run + "}", "out of range"},
      {R"({"version": 1} trailing)", ""},
  };
  for (const auto& b : bad) {
    write_text(file, b.text);
    auto r = SpeakersFile::load(d.path);
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_TRUE(r.error().message().starts_with(file.string() + ": ")) << r.error().message();
    EXPECT_NE(r.error().message().find(b.reason), std::string::npos) << r.error().message();
  }
  fs::remove(file);
  auto missing = SpeakersFile::load(d.path);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with(file.string() + ": "));
}

// People keys are read as numbers: "2", "+2" and "02" are one person whose seconds add up,
// and a key that is no number (or beyond 32 bits) is passed over instead of failing the file.
TEST(SpeakersFile, PeopleKeysWithASignAddUpAndOtherKeysAreSkipped) {
  TempDir d;
  write_text(d.path / "speakers.json",
             R"({"version": 1, "written": {"transcript_sha256": "a", "notes_sha256": "b"},
                 "run": {"status": "done", "model": "m", "threshold": 0.7, "secs": 0, "app": "1"},
                 "people": {"2": {"name": null, "source": "unnamed", "seconds": 1.5},
                            "+2": {"name": "Ann", "source": "typed", "seconds": 2},
                            "02": {"name": null, "source": "unnamed", "seconds": 0.25},
                            "3": {"name": null, "source": "unnamed", "seconds": 4},
                            "x": {"name": null, "source": "unnamed", "seconds": 9},
                            "-1": {"name": null, "source": "unnamed", "seconds": 9},
                            "": {"name": null, "source": "unnamed", "seconds": 9},
                            "4294967296": {"name": null, "source": "unnamed", "seconds": 9}}})");
  auto f = SpeakersFile::load(d.path);
  ASSERT_TRUE(f.has_value()) << f.error().full();
  ASSERT_EQ(f->people.size(), 2u);
  EXPECT_DOUBLE_EQ(f->people.at(2).seconds, 3.75);
  EXPECT_EQ(f->people.at(2).name, std::optional<std::string>("Ann"));
  EXPECT_EQ(f->people.at(2).source, "typed");
  EXPECT_DOUBLE_EQ(f->people.at(3).seconds, 4);
}

TEST(WordsFile, CompactWithOptionalProbabilities) {
  TempDir d;
  WordsFile w;
  w.mic = {{{" Hello", 0.5, 0.9, 0.9f}, {" there", 0.9, 1.2, std::nullopt}}, {}};
  ASSERT_TRUE(WordsFile::save(d.path, w).has_value());
  EXPECT_EQ(read_text(d.path / "words.json"),
            R"({"version":1,"mic":[[{"t0":0.5,"t1":0.9,"text":" Hello","p":0.9},{"t0":0.9,"t1":1.2,"text":" there"}],[]],"loopback":[]})");
  auto back = WordsFile::load(d.path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, w);
  write_text(d.path / "words.json", R"({"version":1,"mic":[[{"t0":0,"t1":1,"text":"a","p":null}]],"loopback":[]})");
  back = WordsFile::load(d.path);
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->mic[0][0].p.has_value());
  EXPECT_EQ(back->encode().find("\"p\""), std::string::npos);
  write_text(d.path / "words.json", R"({"version":1,"mic":[[{"t0":0,"text":"a"}]],"loopback":[]})");
  back = WordsFile::load(d.path);
  ASSERT_FALSE(back.has_value());
  EXPECT_NE(back.error().message().find("missing field `t1`"), std::string::npos);
}

}  // namespace
}  // namespace bf::scribe

namespace bf::scribe {
namespace {

// Every byte of a valid record replaced in turn: the decoder gives a record or an error,
// never a crash (run under the sanitizers too).
TEST(RecordsDamaged, EveryByteReplacedDecodesOrFails) {
  std::string speakers = sample().encode();
  WordsFile w;
  w.mic = {{{" a", 0, 1, 0.5f}}};
  w.loopback = {{}, {{" b", 2, 3, std::nullopt}}};
  std::string words = w.encode();
  std::size_t failed = 0;
  for (char with : {'#', '"', '9', '\0'}) {
    for (std::size_t i = 0; i < speakers.size(); ++i) {
      std::string t = speakers;
      t[i] = with;
      auto r = SpeakersFile::decode(t);
      if (!r) failed += !r.error().message().empty();
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
      std::string t = words;
      t[i] = with;
      auto r = WordsFile::decode(t);
      if (!r) failed += !r.error().message().empty();
    }
  }
  EXPECT_GT(failed, 0u);
}

}  // namespace
}  // namespace bf::scribe
