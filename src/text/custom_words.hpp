// Correction of misheard words towards the user's custom words (names, brands, jargon):
// windows of one to three transcript words are compared with each custom word by edit
// distance over their letters and digits, helped by a phonetic code.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace bf::text {

// The text with words corrected towards `custom_words`; `threshold` is the setting
// word_correction_threshold (default 0.18): a score must be strictly below it. Whenever it
// runs, white-space runs become single spaces.
std::string apply_custom_words(std::string_view text, const std::vector<std::string>& custom_words,
                               double threshold);

// Levenshtein distance over characters (unit costs).
std::size_t edit_distance(std::u32string_view a, std::u32string_view b);

// Four-character phonetic code of a key of lower-case ASCII letters ("smith" -> "s530").
std::string phonetic_code(std::string_view key);

}  // namespace bf::text
