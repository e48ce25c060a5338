#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/native/tokenizer/unicode.hpp"

namespace {

namespace u = transcribe::unicode;
using Words = std::vector<std::string>;

TEST(Unicode, CategoryFlags) {
  const struct {
    uint32_t cpt;
    uint16_t flags;
  } cases[] = {
      {'A', 0x0004},    {'0', 0x0002},     {' ', 0x0108},     {'\t', 0x0180},
      {0x0301, 0x0010}, {0x1CC00, 0x0001}, {0x110000, 0},     {0x3000, 0x0108},
      {'!', 0x0020},    {'+', 0x0040},     {0x00A0, 0x0108},  {0x2EBF0, 0x0004},  // CJK Ext. I (15.1)
      {0x31EF, 0x0040}, {0x1F389, 0x0040}, {0xE000, 0x0080},  {0x2028, 0x0108},
  };
  for (const auto& c : cases) EXPECT_EQ(u::cpt_flags(c.cpt), c.flags) << std::hex << c.cpt;
}

TEST(Unicode, CodecDecodesAndRejectsMalformedInput) {
  EXPECT_EQ(u::utf8_to_cpts("a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x8E\x89"),
            (std::vector<uint32_t>{'a', 0xE9, 0x65E5, 0x1F389}));
  std::size_t pos = 0;
  EXPECT_EQ(u::utf8_next_cpt("\xC0\x80", pos), 0u);  // overlong forms are accepted
  EXPECT_EQ(pos, 2u);
  const struct {
    std::string text;
    const char* message;
  } bad[] = {
      {"\xC3", "transcribe::unicode: malformed UTF-8 (2-byte)"},
      {"\xE6\x97", "transcribe::unicode: malformed UTF-8 (3-byte)"},
      {"\xF0\x9F\x8E" "a", "transcribe::unicode: malformed UTF-8 (4-byte)"},
      {"\x80", "transcribe::unicode: malformed UTF-8 lead byte"},
      {"\xF8\x80\x80\x80", "transcribe::unicode: malformed UTF-8 lead byte"},
  };
  for (const auto& b : bad) {
    try {
      u::utf8_to_cpts(b.text);
      ADD_FAILURE() << "no error for " << b.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), b.message);
    }
  }
  EXPECT_THROW(u::cpt_to_utf8(0x110000), std::invalid_argument);
  for (uint32_t c : {0x24u, 0xA2u, 0x20ACu, 0x10348u, 0x10FFFFu}) {
    const std::string s = u::cpt_to_utf8(c);
    EXPECT_EQ(u::utf8_to_cpts(s), std::vector<uint32_t>{c});
    EXPECT_EQ(u::utf8_len(static_cast<uint8_t>(s[0])), static_cast<int>(s.size()));
  }
}

TEST(Unicode, ByteLevelAlphabetIsABijection) {
  EXPECT_EQ(u::byte_to_text(' '), "\xC4\xA0");   // U+0120
  EXPECT_EQ(u::byte_to_text(0xAD), "\xC5\x83");  // U+0143
  EXPECT_EQ(u::byte_to_text('A'), "A");
  for (int b = 0; b < 256; ++b) EXPECT_EQ(u::byte_decode(u::byte_to_text(static_cast<uint8_t>(b))), b);
  EXPECT_EQ(u::byte_decode(""), -1);
  EXPECT_EQ(u::byte_decode("AB"), -1);
  EXPECT_EQ(u::byte_decode("\xC3"), -1);
  EXPECT_EQ(u::byte_decode("\xE6\x97\xA5"), -1);  // not in the alphabet
}

TEST(Unicode, PretokenizersCutWordsByTheirRules) {
  const struct {
    Words (*split)(std::string_view);
    const char* name;
    std::string text;
    Words words;
  } cases[] = {
      {u::split_qwen2, "qwen2", "Hello world", {"Hello", "\xC4\xA0world"}},
      {u::split_qwen2, "qwen2", "abc123", {"abc", "1", "2", "3"}},
      {u::split_qwen2, "qwen2", "I'M", {"I", "'M"}},
      {u::split_qwen2, "qwen2", "we're", {"we", "'re"}},
      {u::split_qwen2, "qwen2", "a  b", {"a", "\xC4\xA0", "\xC4\xA0" "b"}},
      {u::split_qwen2, "qwen2", "x\n\ny", {"x", "\xC4\x8A\xC4\x8A", "y"}},
      {u::split_qwen2, "qwen2", "ok!!\n\nx", {"ok", "!!\xC4\x8A\xC4\x8A", "x"}},
      {u::split_qwen2, "qwen2", "a ...", {"a", "\xC4\xA0..."}},
      {u::split_qwen2, "qwen2", "end  ", {"end", "\xC4\xA0\xC4\xA0"}},
      {u::split_granite, "granite", "12345", {"123", "45"}},
      {u::split_granite, "granite", "ok!!\n\nx", {"ok", "!!", "\xC4\x8A\xC4\x8A", "x"}},
      {u::split_gpt2, "gpt2", "I'M", {"I", "'", "M"}},
      {u::split_gpt2, "gpt2", "it's", {"it", "'s"}},
      {u::split_gpt2, "gpt2", "a   b", {"a", "\xC4\xA0\xC4\xA0", "\xC4\xA0" "b"}},
      {u::split_gpt2, "gpt2", "hi 42 ?!", {"hi", "\xC4\xA0" "42", "\xC4\xA0?!"}},
      {u::split_gpt2, "gpt2", "trail  ", {"trail", "\xC4\xA0\xC4\xA0"}},
      {u::split_gpt2_raw, "gpt2 raw", "a   b", {"a", "  ", " b"}},
      {u::split_gpt2_raw, "gpt2 raw", "\xC3\xA9t\xC3\xA9 !", {"\xC3\xA9t\xC3\xA9", " !"}},
      {u::split_qwen2, "qwen2", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.split(c.text), c.words) << c.name << ": " << c.text;
}

TEST(Unicode, SplitsCoverTheWholeText) {
  const std::string text = "Grüße, 世界! It's 2024\r\n\ttabs  and   spaces 🎉🎉 done.";
  for (auto split : {u::split_qwen2, u::split_granite, u::split_gpt2}) {
    std::string joined;
    for (const auto& w : split(text)) {
      std::size_t pos = 0;
      while (pos < w.size()) {
        const int len = u::utf8_len(static_cast<uint8_t>(w[pos]));
        const int b = u::byte_decode(std::string_view(w).substr(pos, len));
        ASSERT_GE(b, 0);
        joined += static_cast<char>(b);
        pos += len;
      }
    }
    EXPECT_EQ(joined, text);
  }
  std::string raw;
  for (const auto& w : u::split_gpt2_raw(text)) raw += w;
  EXPECT_EQ(raw, text);
}

}  // namespace
