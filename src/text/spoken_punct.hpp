// Spoken punctuation: dictated punctuation words ("comma", "question mark", "new line")
// become the marks they name. English phrases always apply, Hebrew ones only to a text that
// holds Hebrew letters. Words that are also ordinary words ("period", "colon") are judged
// by their neighbours; punctuation the recogniser already wrote next to a spoken mark is
// replaced; the letter after a mark is re-cased; marks get their spacing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bf::text::spoken_punct {

enum class MarkSpacing : std::uint8_t {
  attach_left = 0,  // no space before, a space after
  open = 1,         // a space before, none after
  join = 2,         // no space on either side
  standalone = 3,   // a space on both sides
  prefix = 4,       // a space before, none after (symbols written in front of a word)
  line_break = 5,   // no space on either side
};

enum class QuoteRole : std::uint8_t { none = 0, opening = 1, closing = 2, either = 3 };

struct PunctPhrase {
  std::string_view phrase;  // spoken words, lower case, single spaces
  std::string_view mark;
  MarkSpacing spacing;
  std::uint8_t breaks;      // 1 for a new line, 2 for a new paragraph
  QuoteRole quote;
  bool hebrew;
  bool english_context;     // "period", "full stop", "colon": a mark only in context
  bool hebrew_context;      // the Hebrew word for period: likewise
};

// English rows 0 to 63, Hebrew rows 64 to 85.
extern const std::array<PunctPhrase, 86> PUNCT_PHRASES;

struct SpokenWord {
  std::string token;       // a run of non-white-space characters, as written
  std::string core;        // first to last letter or digit; empty when there is none
  std::string trailing;    // what follows the core
  std::string normalized;  // core lower-cased, "-" replaced by a space
};

std::vector<SpokenWord> words(std::string_view text);

struct PhraseMatch {
  const PunctPhrase* phrase;
  std::size_t words;  // 1 to 4
};

// The longest phrase of 4 down to 1 tokens starting at `position`.
std::optional<PhraseMatch> match_phrase(const std::vector<SpokenWord>& tokens, std::size_t position,
                                        bool hebrew_active);

enum class CaseAction : std::uint8_t { capitalize = 0, lower_first = 1, leave = 2 };

struct PunctPiece {
  std::string text;
  std::optional<char32_t> mark_char;     // a single punctuation mark with nothing kept after it
  std::optional<MarkSpacing> spacing;    // absent for a word
  std::uint8_t breaks = 0;
  std::optional<std::size_t> token;      // the token a word piece came from
};

// Appends the word's piece, re-cased by `action`, and sets `action` to leave.
void fix_case_after_mark(std::vector<PunctPiece>& pieces, CaseAction& action, const SpokenWord& word);

// The text with its first letter replaced by its full upper- or lower-case mapping.
std::string recase_first_letter(std::string_view text, bool upper);

// The whole pass. `languages` holds language codes; "he" allows the Hebrew rows. The input
// comes back byte for byte when no mark and no escape word was found.
std::string apply(std::string_view text, const std::vector<std::string>& languages);

}  // namespace bf::text::spoken_punct
