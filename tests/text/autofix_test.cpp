// Auto-fix: the word tests, the change ratio, the merge of an engine answer and the learning
// of substitutions through the pending file.
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/recording_event_sink.hpp"
#include "text/autofix.hpp"
#include "text/words.hpp"

namespace fs = std::filesystem;
using namespace bf::text;
using namespace bf::text::autofix;

namespace {

TEST(AutofixWords, CommonWordsDistanceAndApostrophes) {
  EXPECT_TRUE(all_common_words("The,"));
  EXPECT_FALSE(all_common_words("the cat"));
  EXPECT_TRUE(all_common_words(""));
  EXPECT_TRUE(all_common_words("\u05E9\u05DC \u05D0\u05EA"));

  EXPECT_DOUBLE_EQ(letter_distance("colour", "color"), 1.0 / 6.0);
  EXPECT_DOUBLE_EQ(letter_distance("Hi!", "hi"), 0.0);
  EXPECT_DOUBLE_EQ(letter_distance("", ""), 0.0);
  EXPECT_EQ(letters("Don't!"), letters("dont"));

  EXPECT_FALSE(apostrophe_rewrite("its", "it's"));
  EXPECT_TRUE(apostrophe_rewrite("it's", "it is"));
  EXPECT_FALSE(apostrophe_rewrite("it's", "it\u2019s"));
}

TEST(AutofixWords, KnownWordsScriptsCapitalsAndPairs) {
  const std::vector<std::string> beit = {"\u05D1\u05D9\u05EA"};
  EXPECT_TRUE(is_known_word(beit, "\u05D1\u05D9\u05EA"));
  EXPECT_TRUE(is_known_word(beit, "\u05D4\u05D1\u05D9\u05EA"));
  EXPECT_TRUE(is_known_word(beit, "\u05D5\u05D1\u05D1\u05D9\u05EA"));       // two prefixes
  EXPECT_FALSE(is_known_word(beit, "\u05D5\u05DB\u05D4\u05D1\u05D9\u05EA"));  // three
  EXPECT_TRUE(is_known_word({"cat"}, "Cat,"));
  EXPECT_FALSE(is_known_word({}, "cat"));

  EXPECT_TRUE(script_mismatch("hello", "\u05E9\u05DC\u05D5\u05DD"));
  EXPECT_TRUE(script_mismatch("hello", "hello \u05E9\u05DC\u05D5\u05DD"));
  EXPECT_FALSE(script_mismatch("123", "\u05E9\u05DC\u05D5\u05DD"));
  EXPECT_FALSE(script_mismatch("caf\u00E9", "cafe"));

  auto w = [](std::string_view t) { return split_words(t); };
  EXPECT_TRUE(capitalized_mid_sentence(w("we saw Paris"), 2));
  EXPECT_FALSE(capitalized_mid_sentence(w("we left. Paris was"), 2));
  EXPECT_FALSE(capitalized_mid_sentence(w("he said \"done.\" Then"), 3));
  EXPECT_FALSE(capitalized_mid_sentence(w("then I'm"), 1));
  EXPECT_FALSE(capitalized_mid_sentence(w("Paris"), 0));

  EXPECT_FALSE(not_among({{"their", "there"}}, {"Their", "there"}));
  EXPECT_TRUE(not_among({{"their", "there"}}, {"their", "There"}));
  EXPECT_TRUE(not_among({}, {"a", "b"}));
}

TEST(AutofixMerge, ChangeRatioBoundaries) {
  EXPECT_DOUBLE_EQ(change_ratio("abcd", "abce"), 0.25);
  EXPECT_DOUBLE_EQ(change_ratio("  ", "x"), 1.0);
  EXPECT_DOUBLE_EQ(change_ratio("", " "), 0.0);
  EXPECT_GT(change_ratio("ab", "abcdef"), 1.0);  // may exceed one
}

TEST(AutofixMerge, TakesOnlySafeSubstitutions) {
  struct Case {
    std::string input, answer, expected;
    std::vector<std::string> known;
  };
  const std::vector<Case> cases = {
      {"i like the colur red", "i like the colour red", "i like the colour red", {}},
      // Insertions and deletions are never taken; a substitution elsewhere still is.
      {"the colur is red", "the colour is very red", "the colour is red", {}},
      {"my hous is very big", "my house is big", "my house is very big", {}},
      // A change of case only, even over more than three words.
      {"my iphone and ipad and imac", "my iPhone and iPad and iMac", "my iPhone and iPad and iMac", {}},
      // Custom words, numbers and mid-sentence capitals stay.
      {"meet at kubernetz now", "meet at kubernetes now", "meet at kubernetz now", {"kubernetz"}},
      {"call me at 5pm", "call me at 6pm", "call me at 5pm", {}},
      {"we saw Pariss today", "we saw Paris today", "we saw Pariss today", {}},
      // Too far apart, or common words only.
      {"send the elephant now", "send the invoice now", "send the elephant now", {}},
      {"put it in the box", "put it on the box", "put it in the box", {}},
      // Punctuation of the answer's matched words is kept.
      {"hello world", "hello, world.", "hello, world.", {}},
      {"", "anything", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_answer(c.input, c.answer, c.known), c.expected) << c.input;
}

TEST(AutofixMerge, KnownWordsComeFromCustomWordsAndMeantTexts) {
  std::vector<vocab::LearnedFix> fixes = {{"jay son", "JSON Schema", vocab::FixSource::manual, 1, false}};
  EXPECT_EQ(known_words({"Kubernetes", "  ", "the Kubernetes!"}, fixes),
            (std::vector<std::string>{"json", "kubernetes", "schema", "the"}));
}

class AutofixLearning : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("bf-autofix-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    vocab_state = vocab::init(dir, std::nullopt, clock);
    pending = init_pending(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::size_t see(std::string_view in, std::string_view out) {
    return record_sightings(&events, *vocab_state, *pending, {}, in, out);
  }
  void next_day() { clock->set_wall(clock->wall_now() + std::chrono::hours(24)); }

  fs::path dir;
  std::shared_ptr<bf::ManualClock> clock = std::make_shared<bf::ManualClock>();
  std::shared_ptr<vocab::VocabState> vocab_state;
  std::shared_ptr<PendingState> pending;
  bf::RecordingEventSink events;
};

TEST_F(AutofixLearning, ThreeSightingsOnTwoDaysBecomeAnAutomaticFix) {
  for (int k = 0; k < 3; ++k) EXPECT_EQ(see("send the recieve form", "send the receive form"), 0u);
  ASSERT_EQ(pending->seen().size(), 1u);
  EXPECT_EQ(pending->seen()[0].count, 3u);
  EXPECT_EQ(pending->seen()[0].days.size(), 1u);  // all on one day: still pending
  EXPECT_TRUE(vocab_state->lists().fixes.empty());

  next_day();
  EXPECT_EQ(see("a recieve b", "a receive b"), 1u);
  auto fixes = vocab_state->lists().fixes;
  ASSERT_EQ(fixes.size(), 1u);
  EXPECT_EQ(fixes[0].heard, "recieve");
  EXPECT_EQ(fixes[0].meant, "receive");
  EXPECT_EQ(fixes[0].source, vocab::FixSource::edit);
  EXPECT_TRUE(fixes[0].auto_);
  EXPECT_TRUE(pending->seen().empty());
  EXPECT_EQ(events.named("learned-fixes-changed").size(), 1u);

  auto reread = parse_pending(*bf::read_file(dir / kPendingFileName));
  ASSERT_TRUE(reread);
  EXPECT_TRUE(reread->empty());
}

TEST_F(AutofixLearning, HeardComparesLowerCasedMeantExactly) {
  see("Definately so", "definitely so");
  see("definately so", "definitely so");
  see("definately so", "Definitely so");
  auto seen = pending->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].heard, "Definately");
  EXPECT_EQ(seen[0].count, 2u);
  EXPECT_EQ(seen[1].meant, "Definitely");
  EXPECT_EQ(seen[1].count, 1u);
  // Common words, numbers and other scripts are never recorded.
  see("their cat", "there cat");
  see("room 12", "room 13");
  see("shalom", "שלום");
  EXPECT_EQ(pending->seen().size(), 2u);
}

TEST_F(AutofixLearning, RetiredPairsManualFixesAndTheCapBlockPromotion) {
  ASSERT_TRUE(vocab::learn_fix(*vocab_state, "recieve", "receipt", vocab::FixSource::manual, false));
  for (int k = 0; k < 2; ++k) see("recieve", "receive");
  next_day();
  EXPECT_EQ(see("recieve", "receive"), 0u);  // the user's own fix wins
  EXPECT_TRUE(pending->seen().empty());       // but the pair left the pending list

  for (int k = 0; k < 20; ++k)
    ASSERT_TRUE(vocab::learn_fix(*vocab_state, "wrd" + std::to_string(k), "word" + std::to_string(k),
                                 vocab::FixSource::edit, true));
  bf::log::ScopedCapture logs;
  for (int k = 0; k < 2; ++k) see("the definately end", "the definitely end");
  next_day();
  EXPECT_EQ(see("the definately end", "the definitely end"), 0u);
  EXPECT_TRUE(logs.contains("learned fixes: 20 auto fixes are active; not adding another"));
}

TEST_F(AutofixLearning, PendingListIsCappedAndBadFilesStartEmpty) {
  std::vector<Sighting> many;
  for (int k = 0; k < 201; ++k) many.push_back({"w" + std::to_string(k), "x", 1, k, {1}});
  ASSERT_TRUE(bf::write_file_atomic(dir / kPendingFileName, serialize_pending(many)));
  pending = init_pending(dir);
  EXPECT_EQ(pending->seen().size(), 201u);  // read in full
  see("the recieve end", "the receive end");
  auto seen = pending->seen();
  ASSERT_EQ(seen.size(), 200u);
  EXPECT_EQ(seen[0].heard, "recieve");  // newest first
  EXPECT_EQ(seen.back().heard, "w2");   // the two oldest went

  ASSERT_TRUE(bf::write_file_atomic(dir / kPendingFileName, R"({"version": 2, "seen": [{"heard": 1}]})"));
  EXPECT_TRUE(init_pending(dir)->seen().empty());
  EXPECT_FALSE(parse_pending(R"({"version": 2, "version": 2, "seen": []})"));
  auto arr = parse_pending(R"([2, [["a", "b", 4, 9]]])");
  ASSERT_TRUE(arr);
  EXPECT_EQ((*arr)[0], (Sighting{"a", "b", 4, 9, {}}));
}

TEST_F(AutofixLearning, DaysHoldAtMostEightWithoutRepeats) {
  Sighting s{"recieve", "receive", 1, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};
  ASSERT_TRUE(bf::write_file_atomic(dir / kPendingFileName, serialize_pending({s})));
  pending = init_pending(dir);
  see("recieve", "receive");
  auto days = pending->seen()[0].days;
  EXPECT_EQ(days.size(), 10u);  // a longer list loses only its oldest when a day is added
  EXPECT_EQ(days.front(), 2);
  EXPECT_EQ(days.back(), local_day_number(clock->wall_now()));
}

TEST(AutofixDays, EpochIsDay719163) {
  // Midday UTC keeps the local date on 1970-01-01 in any zone within twelve hours.
  EXPECT_EQ(local_day_number(std::chrono::system_clock::time_point{std::chrono::hours(12)}), 719163);
}

}  // namespace
