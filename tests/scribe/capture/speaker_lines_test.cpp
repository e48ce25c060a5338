#include "scribe/capture/speaker_lines.hpp"

#include <gtest/gtest.h>

namespace bf::scribe {
namespace {

SpeakersFile turns(std::vector<TurnRec> t) {
  SpeakersFile s;
  s.turns = std::move(t);
  return s;
}

std::vector<std::optional<std::uint32_t>> people(std::initializer_list<std::optional<std::uint32_t>> l) { return l; }

TEST(FarEndSpeakers, OverlapNearestOverridesAndMerges) {
  // Equal overlaps: the smaller number; more overlap wins.
  EXPECT_EQ(assign_far_end_speakers({{0, 3, "a"}}, turns({{"loopback", 0, 1.5, 2}, {"loopback", 1.5, 3, 1}})), people({1}));
  EXPECT_EQ(assign_far_end_speakers({{0, 3.1, "a"}}, turns({{"loopback", 0, 1.5, 1}, {"loopback", 1.5, 3.1, 2}})), people({2}));
  // 0.8 s after the nearest turn: that turn's person; 3 s from every turn: the line before's;
  // the first line 3 s away: the nearest turn's.
  auto sp = turns({{"loopback", 10, 12, 4}, {"loopback", 30, 31, 5}});
  EXPECT_EQ(assign_far_end_speakers({{12.8, 13, "a"}, {16, 17, "b"}}, sp), people({4, 4}));
  EXPECT_EQ(assign_far_end_speakers({{5, 7, "a"}}, sp), people({4}));
  // A microphone turn never labels a far-end line; without far-end turns no line has a person.
  EXPECT_EQ(assign_far_end_speakers({{0, 1, "a"}}, turns({{"mic", 0, 1, 3}})), people({std::nullopt}));
  // Overrides (far end only, in range, the last one wins), then merges 3 -> 2 -> 1.
  sp = turns({{"loopback", 0, 10, 3}});
  sp.line_overrides = {{"loopback", 1, 7}, {"mic", 0, 9}, {"loopback", 9, 8}, {"loopback", 1, 6}};
  sp.merged = {{3, 2}, {2, 1}};
  EXPECT_EQ(assign_far_end_speakers({{0, 1, "a"}, {2, 3, "b"}}, sp), people({1, 6}));
  // A merge cycle ends.
  sp.merged = {{3, 4}, {4, 3}};
  auto r = assign_far_end_speakers({{0, 1, "a"}}, sp);
  ASSERT_TRUE(r[0]);
  EXPECT_TRUE(*r[0] == 3 || *r[0] == 4);
}

SegmentsFile meeting() {
  SegmentsFile f;
  f.meta.title = "Sync";
  f.meta.labels = {{"mic", "Me"}, {"loopback", "Them"}};
  f.meta.speakers = {{"Old", "loopback", 1, "named"}};
  f.meta.attendees = {"Old"};
  f.mic = {{0, 1, "hello there"}};
  f.loopback = {{2, 3, "hi from afar"}, {5, 6, "second person speaking"}, {8, 9, "third line"}};
  return f;
}

TEST(Relabelling, WithoutSeparationTheFarEndKeepsItsLabel) {
  SpeakersFile sp = turns({{"loopback", 2, 3, 1}});
  for (std::optional<std::string> status : {std::optional<std::string>(), std::optional<std::string>("failed")}) {
    auto r = relabel_transcript_lines(meeting(), &sp, status, "Person {n}");
    EXPECT_TRUE(r.meta.speakers.empty());
    EXPECT_TRUE(r.meta.attendees.empty());
    EXPECT_EQ(r.meta.speakers_status, status);
    for (const auto& l : r.lines) EXPECT_TRUE(l.label == "Me" || l.label == "Them") << l.label;
  }
  auto none = relabel_transcript_lines(meeting(), nullptr, std::string("done"), "Person {n}");
  EXPECT_TRUE(none.meta.speakers.empty());
  EXPECT_FALSE(none.page.empty());
}

TEST(Relabelling, PeopleBecomeLabelsSpeakersAndAttendees) {
  SpeakersFile sp = turns({{"loopback", 2, 3, 1}, {"loopback", 5, 6, 2}, {"loopback", 8, 9, 3}, {"mic", 0, 1, 9}});
  sp.people[1] = PersonRec{std::string("Ann"), "named", 4.04};
  sp.people[2] = PersonRec{std::string("   "), "voice-match", 2.26};
  sp.people[4] = PersonRec{std::nullopt, "unnamed", 1.0};   // none of its lines survive
  sp.people[5] = PersonRec{std::nullopt, "unnamed", 0.5};   // merged into 2
  sp.merged = {{5, 2}};
  SegmentsFile seg = meeting();
  seg.substitutions = {{"afar", "far away"}};
  auto r = relabel_transcript_lines(seg, &sp, std::string("done"), "Speaker {n}");
  std::vector<std::string> labels;
  for (const auto& l : r.lines) labels.push_back(l.label);
  EXPECT_NE(std::find(labels.begin(), labels.end(), "Me"), labels.end());
  EXPECT_NE(std::find(labels.begin(), labels.end(), "Ann"), labels.end());
  EXPECT_NE(std::find(labels.begin(), labels.end(), "Speaker 2"), labels.end());  // a blank name takes the pattern
  EXPECT_NE(std::find(labels.begin(), labels.end(), "Speaker 3"), labels.end());  // no "people" entry
  bool substituted = false;
  for (const auto& l : r.lines) substituted = substituted || l.text.find("far away") != std::string::npos;
  EXPECT_TRUE(substituted);
  // Speakers come from "people" only, in person order, seconds to one decimal, merged ones added.
  ASSERT_EQ(r.meta.speakers.size(), 2u);
  EXPECT_EQ(r.meta.speakers[0], (SpeakerEntry{"Ann", "loopback", 4.0, "named"}));
  EXPECT_EQ(r.meta.speakers[1], (SpeakerEntry{"Speaker 2", "loopback", 2.8, "voice-match"}));
  EXPECT_EQ(r.meta.attendees, (std::vector<std::string>{"Ann", "Speaker 2"}));
  EXPECT_EQ(r.meta.speakers_status, "done");
  EXPECT_NE(r.page.find("Ann"), std::string::npos);
}

}  // namespace
}  // namespace bf::scribe
