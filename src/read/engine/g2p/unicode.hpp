// Code points and the few Unicode properties and case mappings the pronunciation front ends
// and the text preparation use (ICU behind them).
#pragma once

#include <string>
#include <string_view>

namespace bf::read::uni {

// Invalid UTF-8 bytes become U+FFFD.
std::u32string decode(std::string_view text);
std::string encode(std::u32string_view text);
void append(std::string& out, char32_t c);
std::string encode(char32_t c);

bool is_white_space(char32_t c);  // the White_Space property
bool is_alphabetic(char32_t c);
bool is_uppercase(char32_t c);
bool is_lowercase(char32_t c);
bool is_numeric(char32_t c);      // any Numeric_Type

// Full case mappings of a whole string.
std::string lower(std::string_view s);
std::string upper(std::string_view s);
std::u32string lower(std::u32string_view s);
std::u32string upper(std::u32string_view s);

std::string trim(std::string_view s);
std::u32string trim(std::u32string_view s);

}  // namespace bf::read::uni
