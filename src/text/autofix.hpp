// Auto-fix: the local engine's correction of a finished transcript is never taken whole.
// It is rejected when it changes more than a quarter of the text and otherwise merged word
// by word, so that only small, safe substitutions survive. A substitution that keeps coming
// back (three times on two days) becomes an automatic learned fix; until then it waits in
// "auto_fix_pending.json". The word tests below decide which stretches count.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/events.hpp"
#include "text/learned_fixes.hpp"

namespace bf::text::autofix {

inline constexpr std::string_view kLogTarget = "brook_fen_lib::autofix";
inline constexpr std::string_view kPendingFileName = "auto_fix_pending.json";
inline constexpr std::uint32_t kPendingVersion = 2;
inline constexpr std::string_view kPrompt =
    "You correct speech-to-text output. Fix only transcription errors: misheard words, punctuation and casing. "
    "Keep the wording, the language and the meaning. Do not add, remove, translate or explain anything. "
    "Return only the corrected text.\n\nText:\n";
inline constexpr double kMaxChangeRatio = 0.25;
inline constexpr std::uint64_t kMaxAlignCells = 4'000'000;
inline constexpr std::size_t kMaxPending = 200;
inline constexpr std::size_t kMaxDays = 8;
inline constexpr std::size_t kMaxAutoFixes = 20;

// ---- Word tests ----

// Lower-cased letters and digits of a text, in order: the comparison form.
std::u32string letters(std::string_view text);
// Every word (trimmed, lower-cased) is a common word; true for a phrase without words.
bool all_common_words(std::string_view phrase);
// Levenshtein distance of the two texts' letters over the longer length; 0 when both empty.
double letter_distance(std::string_view a, std::string_view b);
// One text has an apostrophe, the other none, and their letters differ.
bool apostrophe_rewrite(std::string_view a, std::string_view b);
// `word` (trimmed, lower-cased) is in the byte-sorted list, also after one or two Hebrew
// one-letter prefixes.
bool is_known_word(const std::vector<std::string>& sorted, std::string_view word);
// Both texts have letters and their script sets (Latin, Hebrew, other) differ.
bool script_mismatch(std::string_view a, std::string_view b);
// The word at `index` starts with a capital and does not start a sentence.
bool capitalized_mid_sentence(const std::vector<std::string>& words, std::size_t index);
// No pair has the candidate's `heard` (lower-cased) and its exact `meant`.
bool not_among(const std::vector<std::pair<std::string, std::string>>& pairs,
               const std::pair<std::string, std::string>& candidate);

// ---- The merge ----

// Levenshtein distance of two code-point sequences.
std::size_t edit_distance(std::u32string_view a, std::u32string_view b);
// Edit distance of the trimmed texts over the trimmed input's length (1.0 for an empty input
// and a non-empty candidate, 0.0 when both are empty).
double change_ratio(std::string_view input, std::string_view candidate);
// The answer merged into the input stretch by stretch; the input unchanged when either has
// no words or the alignment would be too large.
std::string merge_answer(std::string_view input, std::string_view answer, const std::vector<std::string>& known_words);

// The words auto-fix must not change: the custom words and the meant text of every learned
// fix, split, trimmed, lower-cased, sorted in byte order, without repeats.
std::vector<std::string> known_words(const std::vector<std::string>& custom_words,
                                     const std::vector<vocab::LearnedFix>& fixes);

// ---- Pending sightings ----

struct Sighting {
  std::string heard;
  std::string meant;
  std::uint32_t count = 0;
  std::int64_t last_seen = 0;
  std::vector<std::int32_t> days;  // local day numbers, 0001-01-01 is day 1
  bool operator==(const Sighting&) const = default;
};

class PendingState {
 public:
  PendingState(std::optional<std::filesystem::path> path, std::vector<Sighting> seen)
      : path_(std::move(path)), seen_(std::move(seen)) {}
  const std::optional<std::filesystem::path>& path() const { return path_; }
  std::vector<Sighting> seen() const {
    std::lock_guard g(mu_);
    return seen_;
  }

 private:
  friend std::size_t record_sightings(EventSink*, vocab::VocabState&, PendingState&, const std::vector<std::string>&,
                                      std::string_view, std::string_view);
  std::optional<std::filesystem::path> path_;
  mutable std::mutex mu_;
  std::vector<Sighting> seen_;
};

// The file's bytes (version 2, pretty, two-space indentation).
std::string serialize_pending(const std::vector<Sighting>& seen);
// Reads the object or the array form; the error of an unreadable file.
Result<std::vector<Sighting>> parse_pending(const std::string& text);
// Loads "auto_fix_pending.json" of the data directory; a missing or unreadable file is an
// empty list, silently. Without a data directory nothing is ever written.
std::shared_ptr<PendingState> init_pending(const Result<std::filesystem::path>& data_dir);

// Local calendar day number of a time (1970-01-01 is day 719163).
std::int32_t local_day_number(std::chrono::system_clock::time_point t);

// Learns from an accepted auto-fix: records the safe substitutions, promotes those seen
// three times on two days into automatic learned fixes and emits "learned-fixes-changed"
// when one was learned. Gives the number of fixes learned.
std::size_t record_sightings(EventSink* events, vocab::VocabState& fixes, PendingState& pending,
                             const std::vector<std::string>& known_words, std::string_view input,
                             std::string_view corrected);

}  // namespace bf::text::autofix
