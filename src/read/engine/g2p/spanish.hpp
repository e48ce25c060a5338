// The Spanish front end: numbers and signs spelled out, letter-to-sound rules, syllables and
// stress per word, then a sentence pass for b/d/g and nasal assimilation. Never fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bf::read {

std::string spanish_front_end(std::string_view sentence);
// One lower-case word; B, D and G still unresolved.
std::string spanish_phonemize(std::string_view word);
std::vector<std::string> spanish_number_words(std::uint64_t n);

}  // namespace bf::read
