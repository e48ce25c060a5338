#include <gtest/gtest.h>

#include "text/spoken_punct.hpp"

using namespace bf::text::spoken_punct;

namespace {
std::string run(std::string_view text) { return apply(text, {"en", "he"}); }
}  // namespace

TEST(SpokenPunct, TableShape) {
  std::size_t hebrew = 0;
  for (std::size_t i = 0; i < PUNCT_PHRASES.size(); ++i) {
    EXPECT_EQ(PUNCT_PHRASES[i].hebrew, i >= 64) << i;
    hebrew += PUNCT_PHRASES[i].hebrew;
  }
  EXPECT_EQ(hebrew, 22u);
  EXPECT_EQ(PUNCT_PHRASES[0].phrase, "period");
  EXPECT_TRUE(PUNCT_PHRASES[6].english_context);
  EXPECT_TRUE(PUNCT_PHRASES[69].hebrew_context);
  EXPECT_EQ(PUNCT_PHRASES[63].mark, "\n\n");
}

TEST(SpokenPunct, Words) {
  auto w = words("  Semi-colon,  «hi»!  ...  ");
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].core, "Semi-colon");
  EXPECT_EQ(w[0].trailing, ",");
  EXPECT_EQ(w[0].normalized, "semi colon");
  EXPECT_EQ(w[1].core, "hi");
  EXPECT_EQ(w[1].trailing, "»!");
  EXPECT_EQ(w[2].core, "");
  EXPECT_EQ(w[2].trailing, "");
  EXPECT_EQ(w[2].normalized, "");
}

TEST(SpokenPunct, MatchPhraseLongestAndHebrewSwitch) {
  auto t = words("question, mark now");
  auto m = match_phrase(t, 0, false);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->phrase->mark, "?");
  EXPECT_EQ(m->words, 2u);
  // "new paragraph" wins over a shorter phrase; "full. stop" does not match (a stop
  // inside the window).
  EXPECT_EQ(match_phrase(words("new paragraph"), 0, false)->words, 2u);
  EXPECT_FALSE(match_phrase(words("full. stop"), 0, false));
  EXPECT_EQ(match_phrase(words("full. stop"), 1, false), std::nullopt);
  EXPECT_FALSE(match_phrase(words("פסיק"), 0, false));
  EXPECT_EQ(match_phrase(words("פסיק"), 0, true)->phrase->mark, ",");
}

TEST(SpokenPunct, RecaseFirstLetter) {
  EXPECT_EQ(recase_first_letter("(hello", true), "(Hello");
  EXPECT_EQ(recase_first_letter("ßig", true), "SSig");
  EXPECT_EQ(recase_first_letter("Éclair", false), "éclair");
  EXPECT_EQ(recase_first_letter("123", true), "123");
}

TEST(SpokenPunct, Apply) {
  struct Case { const char* in; const char* out; };
  const std::vector<Case> cases = {
      {"hello comma world period", "hello, world."},
      {"Hello world, period.", "Hello world."},
      // Period as a word.
      {"I waited for a long period", "I waited for a long period"},
      {"it was a busy period of the year", "it was a busy period of the year"},
      {"We are done period", "We are done."},
      {"We are done Period", "We are done Period"},
      {"It ended. Period.", "It ended."},
      {"the colon is an organ", "the colon is an organ"},
      {"note colon buy milk", "note: buy milk"},
      // Repeats.
      {"stop exclamation mark period", "stop!"},
      {"Stop! period", "Stop."},
      {"really comma question mark", "really?"},
      {"what do you think question mark", "what do you think?"},
      {"Really, question mark", "Really?"},
      {"question, mark", "?"},
      // Quotes.
      {"She said open quote hi close quote", "She said \"hi\""},
      {"quote hi quote ok", "\"hi\" ok"},
      {"a quote by him", "a quote by him"},
      // Escape word.
      {"literal comma", "comma"},
      {"literal", "literal"},
      {"literal, comma", "literal,"},
      {"semi-colon", ";"},
      // Joining kinds.
      {"a slash b", "a/b"},
      {"well dash maybe", "well \u2013 maybe"},
      {"open paren aside close paren done", "(aside) done"},
      {"hashtag blessed", "#blessed"},
      {"dollar sign five", "$five"},
      {"fifty percent sign off", "fifty% off"},
      {"tom ampersand jerry", "tom & jerry"},
      {"so em dash no", "so\u2014no"},
      {"smiley face thanks", ":-) thanks"},
      // Line breaks and the case after them.
      {"first line new line second line", "first line\nsecond line"},
      {"done. new line next", "done.\nNext"},
      {"first new paragraph second", "first\n\nSecond"},
      {"new line start", "\nStart"},
      // Case after a mark.
      {"hello period world", "hello. World"},
      {"Hello. comma World", "Hello, world"},
      {"Hello. comma I think", "Hello, I think"},
      {"Hello. comma I'm here", "Hello, I'm here"},
      {"Hello. comma NASA said", "Hello, NASA said"},
      {"wait dot dot dot Then", "wait\u2026 Then"},
      // A bare mark the recogniser wrote before a spoken one leaves no gap.
      {"hello , comma world", "hello, world"},
      // White space.
      {"  hello comma   world\n", "  hello, world\n"},
      {"no  marks   here", "no  marks   here"},
      {"   ", "   "},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.in), c.out) << c.in;
}

// What happens to the punctuation the recogniser wrote on the word before a spoken mark,
// by the class of the mark: a punctuation mark takes its place, every other mark leaves it.
TEST(SpokenPunct, RecognizerMarksBeforeEachMarkClass) {
  struct Case { const char* in; const char* out; };
  const std::vector<Case> cases = {
      // Single punctuation marks replace the run; a removed sentence end lower-cases the next word.
      {"hello, comma world", "hello, world"},
      {"hello; question mark", "hello?"},
      {"hello: dot dot dot", "hello\u2026"},
      {"Fine. semicolon Then", "Fine; then"},
      // Marks that start with punctuation but are longer also take the run's place.
      {"thanks, smiley face", "thanks :-)"},
      {"Thanks. winky face", "Thanks ;-)"},
      // Attached on the left but not punctuation: the recogniser's mark stays.
      {"open paren aside, close paren", "(aside,)"},
      {"open paren aside close paren.", "(aside)."},
      {"fifty, percent sign", "fifty,%"},
      // Opening marks.
      {"hello, open paren aside close paren", "hello, (aside)"},
      {"he said: open quote hi close quote", "he said: \"hi\""},
      {"see, open bracket one close bracket", "see, [one]"},
      // Joining marks.
      {"yes, slash no", "yes,/no"},
      // Standalone marks.
      {"salt, ampersand pepper", "salt, & pepper"},
      {"Done. dash next", "Done. \u2013 next"},
      // Prefix marks.
      {"tags: hashtag blessed", "tags: #blessed"},
      {"costs, dollar sign five", "costs, $five"},
      // Line breaks keep the mark before them and drop their own.
      {"hello, new line world", "hello,\nworld"},
      {"Dear Sam, new paragraph thanks", "Dear Sam,\n\nThanks"},
      {"done. new line, next", "done.\nNext"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.in), c.out) << c.in;
}

TEST(SpokenPunct, Hebrew) {
  struct Case { const char* in; const char* out; };
  const std::vector<Case> cases = {
      {"שלום פסיק מה נשמע סימן שאלה", "שלום, מה נשמע?"},
      // The Hebrew period is a mark at the end of the text, or before a capital.
      {"זה הכל נקודה", "זה הכל."},
      {"זה נקודה חשובה", "זה נקודה חשובה"},
      {"זה הכל נקודה The end", "זה הכל. The end"},
      {"שורה אחת שורה חדשה שתיים", "שורה אחת\nשתיים"},
      {"מילולית פסיק", "פסיק"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.in), c.out) << c.in;
  // Without "he" among the languages the Hebrew rows stay off.
  EXPECT_EQ(apply("שלום פסיק", {"en"}), "שלום פסיק");
  // A text without Hebrew letters never matches them, even with "he".
  EXPECT_EQ(run("hello comma"), "hello,");
}
