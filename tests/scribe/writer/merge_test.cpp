#include <gtest/gtest.h>

#include "scribe/writer/merge.hpp"

namespace bf::scribe {
namespace {

// A microphone segment of n words "w0".."wn-1" one second apart, and far words at the times given.
MeetingSegment mic_words(const std::vector<std::string>& words, double t0 = 0) {
  MeetingSegment s;
  for (std::size_t i = 0; i < words.size(); ++i)
    s.words.push_back(Word{" " + words[i], t0 + static_cast<double>(i), t0 + static_cast<double>(i) + 0.8, std::nullopt});
  s.text = join_words(s.words);
  s.t0 = s.words.empty() ? t0 : s.words.front().t0;
  s.t1 = s.words.empty() ? t0 : s.words.back().t1;
  return s;
}

TEST(ComparisonForm, LettersDigitsAndBreaks) {
  EXPECT_EQ(normalize_for_match("Don't STOP—now!"), "dont stop now");
  EXPECT_EQ(normalize_for_match("  ÉCOLE, 42 "), "école 42");
  EXPECT_EQ(normalize_for_match("it’s"), "its");
  EXPECT_EQ(normalize_for_match("?!"), "");
  EXPECT_DOUBLE_EQ(line_similarity("", "!!"), 1.0);
  EXPECT_DOUBLE_EQ(line_similarity("a", ""), 0.0);
  EXPECT_DOUBLE_EQ(line_similarity("Budget", "budgets"), 1.0 - 1.0 / 7.0);
  EXPECT_EQ(word_tokens("Don't STOP—now, Ünïcode_x!"), (std::vector<std::string>{"don't", "stop", "now", "ünïcode_x"}));
}

TEST(CrossStreamGuard, RemovesBleedByHowMuchOfTheSegmentMatches) {
  std::vector<std::string> ten = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet"};
  auto far_of = [&](std::size_t count) {
    MeetingSegment far = mic_words(std::vector<std::string>(ten.begin(), ten.begin() + static_cast<std::ptrdiff_t>(count)));
    return std::vector<MeetingSegment>{far};
  };
  {
    GuardReport r;
    auto out = guard_cross_stream({mic_words(ten)}, far_of(6), r);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(r.bleed_words, 10u);
  }
  {
    GuardReport r;
    auto out = guard_cross_stream({mic_words(ten)}, far_of(5), r);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(r.bleed_words, 5u);
    EXPECT_EQ(out[0].text, "foxtrot golf hotel india juliet");
    EXPECT_DOUBLE_EQ(out[0].t0, 5.0);
    EXPECT_DOUBLE_EQ(out[0].t1, 9.8);
  }
  {
    // A single flagged word between unflagged ones stays.
    GuardReport r;
    MeetingSegment far = mic_words({"xx", "bravo"});
    auto out = guard_cross_stream({mic_words({"alpha", "bravo", "charlie"})}, {far}, r);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].words.size(), 3u);
    EXPECT_EQ(r.bleed_words, 0u);
  }
  {
    // A one-word segment that matches is dropped; far words too far apart in time do not count.
    GuardReport r;
    auto out = guard_cross_stream({mic_words({"hello"}, 10), mic_words({"hello"}, 20)}, {mic_words({"hello"}, 10.2)}, r);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_DOUBLE_EQ(out[0].t0, 20.0);
    EXPECT_EQ(r.bleed_words, 1u);
  }
  {
    // No far words: unchanged, and the counter does not move.
    GuardReport r;
    MeetingSegment silent;
    silent.text = "line without words";
    auto mic = std::vector<MeetingSegment>{mic_words(ten)};
    EXPECT_EQ(guard_cross_stream(mic, {silent}, r), mic);
    EXPECT_EQ(r.bleed_words, 0u);
  }
}

std::vector<TranscriptLine> assemble(std::vector<LabelledSegment> recs) { return assemble_lines(std::move(recs)); }
LabelledSegment mic(std::string text, double t0, double t1) { return {"mic", "Me", std::move(text), t0, t1}; }
LabelledSegment far(std::string text, double t0, double t1) { return {"loopback", "Them", std::move(text), t0, t1}; }

TEST(Merge, MicrophoneRepeatsOfTheFarEnd) {
  // Within 6 s the mic line repeats the far line; two tokens are never judged.
  auto out = assemble({far("the launch slips a week", 0, 4), mic("the launch slips a week", 10, 14)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].label, "Them");
  out = assemble({far("the launch slips a week", 0, 4), mic("the launch slips a week", 10.1, 14)});
  EXPECT_EQ(out.size(), 2u);
  out = assemble({far("launch slips", 0, 4), mic("launch slips", 5, 6)});
  EXPECT_EQ(out.size(), 2u);
  // Most words occur in the far line although the order differs.
  out = assemble({far("week a slips launch the", 0, 4), mic("the launch slips a week okay", 5, 9)});
  EXPECT_EQ(out.size(), 1u);
}

TEST(Merge, RunsOfIdenticalLinesAndJoining) {
  auto out = assemble({mic("okay", 0, 1), mic("okay", 6, 7), mic("okay", 12, 13), mic("okay", 47, 48)});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_DOUBLE_EQ(out[2].t, 47.0);
  out = assemble({mic("first part", 0, 2), mic("second part", 3.5, 5), mic("far later", 6.6, 7)});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].text, "first part second part");
  EXPECT_EQ(out[1].text, "far later");
  // Empty texts disappear; order is by start, then label.
  out = assemble({mic("   ", 0, 1), far("b", 5, 6), mic("a", 5, 6)});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].label, "Me");
  // A stream without a label keeps its own name.
  auto merged = merge_streams({{"mic", {{0, 1, "hi"}}}, {"loopback", {{2, 3, "hello"}}}}, {{"mic", "Me"}});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[1].label, "loopback");
}

TEST(Substitutions, WholeWordsLongestFirst) {
  std::vector<TranscriptLine> lines = {{"Me", "ai and AI said the new york office in york", 0}};
  auto out = apply_substitutions(lines, {{"york", "York"}, {"new york", "New York"}, {"AI", "A.I."}, {"   ", "x"}});
  EXPECT_EQ(out[0].text, "A.I. and A.I. said the New York office in York");
  // The written text is literal; a heard text with pattern characters matches itself.
  out = apply_substitutions({{"Me", "c++ and c and $1", 0}}, {{"c", "$0\\1"}});
  EXPECT_EQ(out[0].text, "$0\\1++ and $0\\1 and $1");
  // Unicode words: a match inside a longer word is not a whole word.
  out = apply_substitutions({{"Me", "שלום ושלום", 0}}, {{"שלום", "hello"}});
  EXPECT_EQ(out[0].text, "hello ושלום");
  EXPECT_EQ(apply_substitutions(lines, {{" ", "x"}}), lines);
}

}  // namespace
}  // namespace bf::scribe
