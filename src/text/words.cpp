#include "text/words.hpp"

#include "text/unicode.hpp"

namespace bf::text {

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t p = 0; p < text.size();) {
    auto ch = uni::decode_at(text, p);
    if (uni::is_white_space(ch.cp)) {
      if (start != std::string_view::npos) out.emplace_back(text.substr(start, p - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = p;
    }
    p = ch.end;
  }
  if (start != std::string_view::npos) out.emplace_back(text.substr(start));
  return out;
}

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

namespace vocab {

std::string normalize_key(std::string_view text) { return uni::to_lower(join_words(split_words(text))); }

namespace {
bool is_trim_char(char32_t c) {
  switch (c) {
    case U'.': case U',': case U'!': case U'?': case U':': case U';': case U'"': case U'\'':
    case U'(': case U')': case U'[': case U']': case U'{': case U'}': case U'\u00AB':
    case U'\u00BB': case U'\u2018': case U'\u2019': case U'\u201C': case U'\u201D':
    case U'\u2026': case U'\u05F3': case U'\u05F4':
      return true;
    default:
      return uni::is_white_space(c);
  }
}
}  // namespace

std::string trim_word(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e) {
    auto ch = uni::decode_at(text, b);
    if (!is_trim_char(ch.cp)) break;
    b = ch.end;
  }
  while (e > b) {
    auto ch = uni::decode_before(text, e);
    if (!is_trim_char(ch.cp)) break;
    e = ch.begin;
  }
  return std::string(text.substr(b, e - b));
}

}  // namespace vocab
}  // namespace bf::text
