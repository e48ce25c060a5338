// The stress rule the word list and the pipeline apply, and the context of the following word
// that the pipeline passes from right to left through a sentence.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bf::read {

struct WordContext {
  bool next_is_to = false;
  std::optional<bool> next_vowel;
};

// "AIOQWYaiuæɑɒɔəɛɜɪʊʌᵻ"
bool is_vowel_symbol(char32_t c);
std::optional<std::string> adjust_stress(const std::optional<std::string>& ps, std::optional<double> level);
std::string place_stress_marks(std::string_view s);

}  // namespace bf::read
