#include <gtest/gtest.h>

#include "text/filler.hpp"

using namespace bf::text;
using Words = std::optional<std::vector<std::string>>;

TEST(Filler, BuiltInListsByLanguage) {
  EXPECT_EQ(builtin_filler_words(std::nullopt).size(), 13u);
  EXPECT_EQ(builtin_filler_words(std::string("en-US")).back(), "ha");
  EXPECT_EQ(builtin_filler_words(std::string("de_AT")).back(), "ähm");
  EXPECT_EQ(builtin_filler_words(std::string("fr")).back(), "euh");
  // Only an exact two-letter primary subtag counts.
  EXPECT_EQ(builtin_filler_words(std::string("eng")).size(), 13u);
  EXPECT_EQ(builtin_filler_words(std::string("it")).size(), 13u);
}

TEST(Filler, Filter) {
  struct Case {
    const char* in;
    bool remove;
    std::optional<std::string> lang;
    Words custom;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"Um, so, uh, I think.", true, "en-US", {}, "so, I think."},
      {"Um, so I think uh we should go.", true, "en", {}, "so I think we should go."},
      {"Äh, das ist ähm gut", true, "de", {}, "das ist gut"},
      {"euh je pense", true, "fr", {}, "je pense"},
      // Without a language "um" is no filler, "umm" is.
      {"um umm okay", true, std::nullopt, {}, "um okay"},
      {"uhm umbrella", true, std::nullopt, {}, "umbrella"},
      {"Uh. Fine", true, std::nullopt, {}, "Fine"},
      {"ХМ, ладно", true, std::nullopt, {}, "ладно"},
      // The hyphen is a word boundary.
      {"uh-huh", true, std::nullopt, {}, "-huh"},
      // Filler removal off: only stutters and white space.
      {"uh I I I think", false, std::nullopt, {}, "uh I think"},
      // The user's list, even empty, replaces the built-in words.
      {"uh  hello", true, "en", Words{std::vector<std::string>{}}, "uh hello"},
      {"You know, it works", true, std::nullopt, Words{{"you know"}}, "it works"},
      {"You  know, it works", true, std::nullopt, Words{{"you know"}}, "You know, it works"},
      // An empty entry matches at every word boundary: commas and stops after words go.
      {"yes, no. maybe", true, std::nullopt, Words{{""}}, "yes no maybe"},
      // Entries are used as written: regex syntax is literal.
      {"a.b a+b", true, std::nullopt, Words{{"a+b"}}, "a.b"},
      // Full case folding: "STRASSE" matches "straße".
      {"STRASSE frei", true, std::nullopt, Words{{"straße"}}, "frei"},
      {"", true, "en", {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter_transcript_text(c.in, c.remove, c.lang, c.custom), c.out) << c.in;
  }
}

TEST(Filler, Stutters) {
  struct Case { const char* in; const char* out; };
  for (auto c : std::initializer_list<Case>{
           {"the the cat", "the the cat"},
           {"I I I think", "I think"},
           {"the the the cat", "the cat"},
           {"The THE the", "The"},
           {"go go go!", "go go go!"},
           {"no, no, no", "no, no, no"},
           {"1 1 1", "1 1 1"},
           {"  hello   world  ", "hello world"},
           {"a\nb", "a b"}}) {
    EXPECT_EQ(filter_transcript_text(c.in, false, std::nullopt, std::nullopt), c.out) << c.in;
  }
}

TEST(Filler, InvalidUserWordIsSkipped) {
  EXPECT_FALSE(filler_word_pattern("\xFF\xFE").has_value());
  EXPECT_EQ(filter_transcript_text("well hm", true, std::nullopt, Words{{"\xFF", "well"}}), "hm");
}
