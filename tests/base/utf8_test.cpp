#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8, AcceptsWellFormedAndRejectsTheRest) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {std::string("a\0b", 3), true},
      {"caf\xC3\xA9", true},
      {"\xE2\x82\xAC", true},                // U+20AC
      {"\xED\x9F\xBF", true},                // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", true},                // U+E000, just above them
      {"\xEF\xBF\xBF", true},                // U+FFFF
      {"\xF0\x9F\x98\x80", true},            // U+1F600
      {"\xF4\x8F\xBF\xBF", true},            // U+10FFFF
      {"\x80", false},                       // lone continuation byte
      {"\xC3", false},                       // truncated
      {"\xE2\x82", false},                   // truncated
      {"\xC3\x41", false},                   // bad continuation
      {"\xC0\x80", false},                   // overlong NUL
      {"\xC1\xBF", false},                   // overlong
      {"\xE0\x9F\xBF", false},               // overlong three bytes
      {"\xF0\x8F\xBF\xBF", false},           // overlong four bytes
      {"\xED\xA0\x80", false},               // U+D800
      {"\xED\xBF\xBF", false},               // U+DFFF
      {"\xF4\x90\x80\x80", false},           // U+110000
      {"\xF5\x80\x80\x80", false},
      {"\xF8\x88\x80\x80\x80", false},       // five-byte form
      {"\xFF", false},
      {"ok\xE2\x82\xAC then \xC3", false},   // bad byte after good text
  };
  for (const Case& c : cases) EXPECT_EQ(bf::is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSequenceOnce) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"\xE2\x82", r},                      // truncated at the end: one replacement
      {"\xE2\x82" "A", r + "A"},            // cut short by a new character
      {"\xF0\x9F\x98" "\xC3\xA9", r + "\xC3\xA9"},
      {"\x80\x80", r + r},                  // stray continuation bytes each
      {"\xC0\x80", r + r},                  // overlong lead is never a prefix
      {"\xE0\x9F\xBF", r + r + r},         // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},         // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xFF" "x", r + "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(bf::lossy_utf8(c.in), c.out) << testing::PrintToString(c.in);
}

}  // namespace
