// The word functions every text pass shares: splitting at Unicode white space, the
// comparison key of a phrase and the trimming of a word's surrounding punctuation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bf::text {

// The words of `text`: split at runs of Unicode white space, no empty words.
std::vector<std::string> split_words(std::string_view text);

// Words joined by one space.
std::string join_words(const std::vector<std::string>& words);

namespace vocab {

// Comparison key of a phrase: its words joined by one space, fully lower-cased.
std::string normalize_key(std::string_view text);

// Removes white space and . , ! ? : ; " ' ( ) [ ] { } « » ‘ ’ “ ” … ׳ ״ from both ends.
std::string trim_word(std::string_view text);

}  // namespace vocab
}  // namespace bf::text
