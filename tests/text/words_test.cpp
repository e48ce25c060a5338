#include <gtest/gtest.h>

#include "text/words.hpp"

using namespace bf::text;

TEST(Words, SplitAtUnicodeWhiteSpace) {
  // U+3000 ideographic space and U+00A0 no-break space are white space too.
  EXPECT_EQ(split_words("  a\u3000b\u00A0\u00A0c\n\td  "), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(split_words(" \n ").empty());
  EXPECT_TRUE(split_words("").empty());
}

TEST(Words, NormalizeKeyJoinsAndLowerCases) {
  struct Case { const char* in; const char* key; };
  for (auto c : std::initializer_list<Case>{
           {"  Jay   Son ", "jay son"}, {"jay son", "jay son"}, {"ÄRGER\nÜber", "ärger über"}, {"", ""}}) {
    EXPECT_EQ(vocab::normalize_key(c.in), c.key) << c.in;
  }
}

TEST(Words, TrimWordRemovesOnlyOuterMarks) {
  struct Case { const char* in; const char* out; };
  for (auto c : std::initializer_list<Case>{
           {" Paris, ", "Paris"},
           {"«Paris»", "Paris"},
           {"“it’s”", "it’s"},
           {"(a.b)…", "a.b"},
           {"\u05F4שלום\u05F3", "שלום"},
           {"-dash-", "-dash-"},
           {".,!?", ""}}) {
    EXPECT_EQ(vocab::trim_word(c.in), c.out) << c.in;
  }
}
