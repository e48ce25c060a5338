// Transcript guards: drop lines a speech model invented from near-silence (stock endings,
// credits, a lone "you", a foreign script), cut word loops, and drop repeated lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bf::scribe {

struct Word {
  std::string text;
  double t0 = 0, t1 = 0;
  float p = 0;
};

struct TranscriptLine {
  std::string text;
  std::vector<Word> words;
  double t0 = 0, t1 = 0;
  bool weak = false;
  bool faint = false;
};

struct ShortLine {
  std::string text;
  double t0 = 0;
  std::uint64_t words = 0;
  bool faint = false;
  bool dropped = false;
};

struct GuardReport {
  std::vector<ShortLine> short_lines;
  std::uint64_t fabricated = 0;
  std::uint64_t repeated_words = 0;
  std::uint64_t duplicate_lines = 0;
  std::uint64_t bleed_words = 0;
};

std::vector<TranscriptLine> guard_stream(std::vector<TranscriptLine> lines, const std::optional<std::string>& language,
                                         GuardReport& report);
double line_similarity(const std::string& a, const std::string& b);
std::string normalize_words(const std::vector<Word>& words);
std::vector<bool> find_repeats(const std::vector<std::string>& forms);
// The comparison form (lower-case words, single spaces; apostrophes removed).
std::string normalize_for_match(const std::string& text);

}  // namespace bf::scribe
