// The Hindi front end: Devanagari words letter by letter into tokens, cluster rules, syllable
// weights and stress, inherent-vowel deletion; digits as Hindi number words; Latin runs through
// the English front end. Never fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bf::read {

class EnglishG2p;

std::string hindi_front_end(std::string_view sentence, const EnglishG2p* english);
std::string hindi_phonemize(std::string_view word);
std::vector<std::string> hindi_number_words(std::uint64_t n);

}  // namespace bf::read
