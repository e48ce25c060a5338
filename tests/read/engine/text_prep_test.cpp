#include <gtest/gtest.h>

#include "read/engine/text_prep.hpp"

namespace bf::read {
namespace {

using V = std::vector<std::string>;

TEST(PrepareText, MarkdownIsRemoved) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"```\nint x = 1;\n```", "(code block omitted)"},
      {"**bold** and `code` and [link](http://x.y)", "bold and code and link"},
      {"![alt](pic.png)", ""},
      {"# Title\n- item one\n> quoted", "Title\nitem one\nquoted"},
      {"| a | b |\n---\ntext", "text"},
      {"a  \t b", "a b"},
      {"\u3000 spaced \u00A0", "spaced"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(prepare_text(in), want) << in;
}

TEST(PrepareText, CapCountsCharactersNotBytes) {
  EXPECT_EQ(prepare_text(std::string(25000, 'a')).size(), 20000u);
  std::string two_byte;
  for (int i = 0; i < 20000; ++i) two_byte += "é";
  EXPECT_EQ(prepare_text(two_byte), two_byte);
  EXPECT_EQ(prepare_text(two_byte + "é").size(), two_byte.size());
}

TEST(SplitSentences, MarksLinesAndAbbreviations) {
  const std::pair<std::string, V> cases[] = {
      {"", {}},
      {"   \n\n ", {}},
      {"One.  Two?  Three! ", {"One.", "Two?", "Three!"}},
      {"Pi is 3.14 today... Yes", {"Pi is 3.14 today...", "Yes"}},
      {"Note:\n\nfirst line\nsecond", {"Note:", "first line", "second"}},
      {"At 10:30 we go.", {"At 10:30 we go."}},
      {"Dr. Smith came", {"Dr.", "Smith came"}},
      {"end.", {"end."}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(split_sentences(in), want) << in;
}

TEST(SplitSentences, LongPiecesAreCutAtACommaOrAt301) {
  auto sizes = [](const V& v) {
    std::vector<std::size_t> s;
    for (const auto& x : v) s.push_back(x.size());
    return s;
  };
  const std::string plain(700, 'x');
  EXPECT_EQ(sizes(split_sentences(plain)), (std::vector<std::size_t>{301, 301, 98}));
  std::string early = plain;
  early[50] = ',';
  EXPECT_EQ(sizes(split_sentences(early)), (std::vector<std::size_t>{301, 301, 98}));
  std::string late = plain;
  late[120] = ',';
  auto parts = split_sentences(late);
  ASSERT_FALSE(parts.empty());
  EXPECT_EQ(parts[0].size(), 121u);
  EXPECT_EQ(parts[0].back(), ',');
  EXPECT_EQ(split_sentences(std::string(300, 'y')).size(), 1u);
  EXPECT_EQ(split_sentences(std::string(301, 'y')).size(), 1u);
  EXPECT_EQ(split_sentences(std::string(302, 'y')).size(), 2u);
}

}  // namespace
}  // namespace bf::read
