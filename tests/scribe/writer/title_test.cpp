#include <gtest/gtest.h>

#include "scribe/writer/title.hpp"

namespace bf::scribe {
namespace {

std::vector<TranscriptLine> lines(std::initializer_list<const char*> texts) {
  std::vector<TranscriptLine> out;
  for (const char* t : texts) out.push_back({"Me", t, 0});
  return out;
}

TEST(MeetingTitle, NotEnglishEnoughOrTooThinGivesMeeting) {
  EXPECT_EQ(derive_meeting_title({}), "meeting");
  EXPECT_EQ(derive_meeting_title(lines({"שלום לכולם, היום נדבר על התקציב של הרבעון"})), "meeting");
  EXPECT_EQ(derive_meeting_title(lines({"Hello everyone, thanks, okay, good, great, see you"})), "meeting");
  EXPECT_EQ(derive_meeting_title(lines({"XK-200 ZT-310 QV-77 PL-9 MN-4 RS-12 TT-5 AB-1"})), "meeting");
}

TEST(MeetingTitle, PhrasesAreScoredAndStemsNotRepeated) {
  // Budget review is picked first; review process then adds only "process".
  EXPECT_EQ(derive_meeting_title(lines({"Today we kick off the budget review.", "The budget review is late.",
                                        "Then the review process, which is slow."})),
            "budget review process");
  // A first candidate of four words is taken whole and ends the selection; longer runs
  // are scored on their last four words.
  EXPECT_EQ(derive_meeting_title(lines({"We discuss alpha bravo charlie delta echo foxtrot.",
                                        "Then alpha bravo charlie delta echo foxtrot again."})),
            "charlie delta echo foxtrot");
  // Product and engine names never make a title.
  EXPECT_EQ(derive_meeting_title(lines({"The whisper parakeet moonshine meeting recording is here."})), "meeting");
}

TEST(MeetingTitle, StopWordsAndTitleCase) {
  for (const char* w : {"", "ab", "2026", "the", "okay", "gguf", "brookfen", "fen", "transcript"})
    EXPECT_TRUE(is_title_stop_word(w)) << w;
  for (const char* w : {"budget", "q3plan", "roadmap"}) EXPECT_FALSE(is_title_stop_word(w)) << w;
  EXPECT_EQ(title_case("budget review  plan"), "Budget Review  Plan");
  EXPECT_EQ(title_case("élan ßtraße"), "Élan SStraße");
  EXPECT_EQ(title_case(""), "");
}

}  // namespace
}  // namespace bf::scribe
