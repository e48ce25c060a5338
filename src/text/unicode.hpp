// Code-point helpers over UTF-8 text, on ICU's character properties. The text passes work
// on byte ranges of the caller's string, so invalid bytes are carried through untouched
// (they decode as U+FFFD for classification only).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bf::text::uni {

// One decoded character: its code point and its byte range in the text.
struct Char {
  char32_t cp;
  std::size_t begin;
  std::size_t end;
};

// Decodes the character starting at byte `pos` (pos < text.size()).
Char decode_at(std::string_view text, std::size_t pos);
// Decodes the character that ends at byte `pos` (pos > 0).
Char decode_before(std::string_view text, std::size_t pos);
std::u32string to_u32(std::string_view text);
void append_utf8(std::string& out, char32_t cp);
std::string to_utf8(std::u32string_view text);

bool is_white_space(char32_t c);   // White_Space property
bool is_alphabetic(char32_t c);    // Alphabetic property
bool is_numeric(char32_t c);       // general category Nd, Nl or No
inline bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }
bool is_uppercase(char32_t c);     // Uppercase property
bool is_word_char(char32_t c);     // the \w of Unicode regular expressions

// Full case mappings (root locale), which may change the length.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
std::u32string lower_char(char32_t c);
std::u32string upper_char(char32_t c);
std::u32string fold_char(char32_t c);  // full case folding

// The text without leading and trailing White_Space.
std::string_view trim(std::string_view text);

// A regular-expression character class (RE2 syntax) holding exactly the characters of the
// ICU set pattern, e.g. "[[:White_Space:]]"; `negate` gives its complement.
std::string re2_class(const char* icu_set_pattern, bool negate);

}  // namespace bf::text::uni
