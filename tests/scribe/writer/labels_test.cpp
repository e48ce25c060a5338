#include <gtest/gtest.h>

#include "scribe/writer/labels.hpp"
#include "scribe/writer/temp_dir.hpp"

namespace bf::scribe {
namespace {

using test::at;

TEST(PersonLabels, MergesNamesAndPatterns) {
  SpeakersFile f;
  f.merged = {{3, 2}, {2, 5}, {7, 8}, {8, 7}, {4, 4}};
  EXPECT_EQ(resolve_merged_person(f.merged, 3), 5u);
  EXPECT_EQ(resolve_merged_person(f.merged, 7), 7u);  // 16 moves around the cycle end where they began
  EXPECT_EQ(resolve_merged_person(f.merged, 4), 4u);
  EXPECT_EQ(resolve_merged_person(f.merged, 9), 9u);
  f.people[5] = PersonRec{"  Guest  ", "typed", 10};
  f.people[6] = PersonRec{"   ", "typed", 10};
  EXPECT_EQ(person_display_label(f, 3, "Person {n}"), "  Guest  ");
  EXPECT_EQ(person_display_label(f, 6, "Speaker {n}"), "Speaker 6");
  EXPECT_EQ(person_display_label(f, 9, ""), "Person 9");
  EXPECT_EQ(person_label("Speaker", 7), "Person 7");
  EXPECT_EQ(person_label("{n}", 7), "7");
  EXPECT_EQ(person_label("{n}/{n}", 4), "4/4");
  EXPECT_EQ(person_label("{{n}}", 4), "{4}");
}

TEST(InterruptionNote, LengthReasonAndOwnOffset) {
  struct {
    double secs;
    const char* reason;
    const char* text;
  } cases[] = {
      {0.4, "crash", "Recording interrupted: the app stopped unexpectedly at 14:05 on 2026-03-02. This transcript covers the 0 seconds of audio saved until then."},
      {-3, "", "Recording interrupted: the app stopped unexpectedly at 14:05 on 2026-03-02. This transcript covers the 0 seconds of audio saved until then."},
      {29.5, "quit", "Recording stopped when the app closed at 14:05 on 2026-03-02. This transcript covers the 30 seconds of audio saved until then."},
      {59.4, "quit", "Recording stopped when the app closed at 14:05 on 2026-03-02. This transcript covers the 59 seconds of audio saved until then."},
      {89, "quit", "Recording stopped when the app closed at 14:05 on 2026-03-02. This transcript covers the 1 minute of audio saved until then."},
      {149, "other", "Recording interrupted: the app stopped unexpectedly at 14:05 on 2026-03-02. This transcript covers the 2 minutes of audio saved until then."},
      {150, "quit", "Recording stopped when the app closed at 14:05 on 2026-03-02. This transcript covers the 3 minutes of audio saved until then."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(interruption_note({at("2026-03-02T14:05:10+02:00"), c.reason, c.secs}), c.text) << c.secs;
}

}  // namespace
}  // namespace bf::scribe
