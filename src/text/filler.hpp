// The filler filter: removes hesitation sounds ("uh", "hmm"), collapses stuttered
// repetitions and tidies white space.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bf::text {

// One filler word as a pattern: the word, case-insensitively (full case folding), as a
// whole word at Unicode word boundaries, with at most one "," or "." directly after it.
// The word boundaries are those of Unicode regular expressions, which RE2 (ASCII \b) does
// not offer, so the matching is done here.
class FillerPattern {
 public:
  explicit FillerPattern(std::u32string folded) : folded_(std::move(folded)) {}
  // The text with every match removed.
  std::string remove_all(std::string_view text) const;

 private:
  std::u32string folded_;  // the word, case-folded
};

// The pattern of one filler word, or nothing when it cannot be built (text that is not
// UTF-8).
std::optional<FillerPattern> filler_word_pattern(std::string_view word);

// The built-in filler list for a language tag: the 13 base words, then the extra words of
// "en", "de" or "fr" chosen by the tag's primary subtag.
std::vector<std::string> builtin_filler_words(const std::optional<std::string>& language);

// The filter: filler removal when `remove_fillers` (the user's list, when set, replaces the
// built-in words), then stutter collapse and white-space clean-up, always. Trimmed.
std::string filter_transcript_text(std::string_view text, bool remove_fillers,
                                   const std::optional<std::string>& language,
                                   const std::optional<std::vector<std::string>>& custom_filler_words);

}  // namespace bf::text
