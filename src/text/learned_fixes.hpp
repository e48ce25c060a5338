// Learned fixes: substitutions the user taught ("clot code" -> "Claude Code"), kept in
// "learned_fixes.json" in the application data directory and applied to every transcript.
// One VocabState per process holds them behind a reader-writer lock; every change is saved
// while the change is still locked, so saves follow the order of the changes. The compiled
// matcher is swapped whole, so applying never waits for a change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/events.hpp"

namespace re2 {
class RE2;
}

namespace bf::text::vocab {

namespace fs = std::filesystem;

inline constexpr std::string_view kLogTarget = "brook_fen_lib::vocab";
inline constexpr std::uint32_t kFileVersion = 1;
inline constexpr std::string_view kFileName = "learned_fixes.json";
inline constexpr std::string_view kLockPoisoned = "learned fixes are unavailable (lock poisoned)";

enum class FixSource : std::uint8_t { fix_key = 0, edit = 1, manual = 2 };
std::string_view wire_name(FixSource s);  // "fix_key", "edit", "manual"
std::string_view log_name(FixSource s);   // "FixKey", "Edit", "Manual"
std::optional<FixSource> parse_source(std::string_view wire);

struct LearnedFix {
  std::string heard;
  std::string meant;
  FixSource source = FixSource::manual;
  std::int64_t learned_at = 0;  // Unix seconds
  bool auto_ = false;           // learned from auto-fix rather than from the person
  bool operator==(const LearnedFix&) const = default;
};

struct RetiredFix {
  std::string heard;
  std::string meant;
  bool operator==(const RetiredFix&) const = default;
};

// Both non-empty, different, no line feed, `heard` at most 6 words and 60 characters,
// `meant` at most 120 characters; checked on the texts as given.
bool is_valid_fix(std::string_view heard, std::string_view meant);

// Parses JSON strictly: a key twice in one object or anything but white space after the
// value is an error, as the learned-fix files require.
Result<nlohmann::json> parse_json_strict(const std::string& text);

// JSON of one fix (keys heard, meant, source, learned_at, auto) and its strict reading.
nlohmann::ordered_json fix_to_json(const LearnedFix& fix);
Result<LearnedFix> fix_from_json(const nlohmann::json& value);

struct LoadedFixes {
  std::vector<LearnedFix> fixes;
  std::vector<RetiredFix> retired;
  bool writable = true;       // whether this run may write the file
  std::string read_only_why;  // when not writable: why, for the message of a refused save
};

// Reads one "learned_fixes.json". Never fails: a missing file is empty and writable; an
// unreadable one is read-only; a damaged one is moved aside ("<name>.unreadable-<secs>")
// and starts empty; a newer version is used but read-only; invalid fixes are dropped.
LoadedFixes load_file(const fs::path& path, const Clock& clock);

// The file's bytes: version 1, fixes, and retired unless empty; two-space indentation.
std::string serialize_file(std::span<const LearnedFix> fixes, std::span<const RetiredFix> retired);
// Writes the file through "<name>.tmp" and reads it back.
Result<void> save_file(const fs::path& path, std::span<const LearnedFix> fixes,
                       std::span<const RetiredFix> retired);

// The compiled fixes: one case-insensitive pattern for all `heard` phrases (longest key
// first, whole words) and the map from a phrase's comparison key to its `meant`.
struct FixMatcher {
  std::shared_ptr<const re2::RE2> regex;
  std::unordered_map<std::string, std::string> meant_by_key;
};
std::optional<FixMatcher> build_matcher(std::span<const LearnedFix> fixes);
// `text` rewritten by the matcher (a copy when nothing matches).
std::string apply_matcher(const FixMatcher& matcher, std::string_view text);

// Saves the lists of a change. The default writes the application's own file; the keep
// folder's sync, which also writes the kept copy, takes its place when the app has one.
using SyncFn = std::function<Result<void>(const fs::path& path, const std::optional<fs::path>& keep_dir,
                                          std::span<const LearnedFix> fixes,
                                          std::span<const RetiredFix> retired)>;

class VocabState {
 public:
  struct Lists {
    std::vector<LearnedFix> fixes;
    std::vector<RetiredFix> retired;
  };

  // `path` absent: nothing may be written this run, for the reason in `read_only_why`.
  VocabState(std::optional<fs::path> path, std::optional<fs::path> keep_dir, Lists lists,
             std::shared_ptr<Clock> clock, SyncFn sync = {}, std::string read_only_why = {});

  const std::optional<fs::path>& path() const { return path_; }
  const std::optional<fs::path>& keep_dir() const { return keep_dir_; }
  const Clock& clock() const { return *clock_; }

  // Copies of the lists (empty when the lock is poisoned).
  Lists lists() const;
  // `text` rewritten by the learned fixes; unchanged when there are none or the lock is
  // poisoned.
  std::string apply(std::string_view text) const;

  // Runs `change` on the lists under the write lock. When it reports a change the matcher
  // is rebuilt and the lists are saved before the lock is released. Gives whether anything
  // changed, or the lock or save error (the change then stays in memory).
  Result<bool> update(const std::function<bool(Lists&)>& change);

  // Saves `lists` without the lock (copies taken under it). A run that may not write the
  // file refuses with code "read_only".
  Result<void> save(const Lists& lists) const;

  // Marks the lock as left behind by a failed holder; for tests of that state.
  void poison_for_test() { poisoned_ = true; }

 private:
  friend Result<std::optional<LearnedFix>> learn_fix(VocabState&, std::string_view, std::string_view,
                                                     FixSource, bool);
  Error refused() const;
  // Callers hold mu_ for writing.
  void set_matcher(std::optional<FixMatcher> matcher);
  std::optional<fs::path> path_;
  std::optional<fs::path> keep_dir_;
  std::shared_ptr<Clock> clock_;
  SyncFn sync_;
  std::string read_only_why_;
  mutable std::shared_mutex mu_;
  std::atomic<bool> poisoned_{false};
  Lists lists_;
  // Not under mu_: glibc's reader-writer lock lets readers that keep arriving hold a writer
  // off without end, so apply() only copies the pointer under this short lock.
  mutable std::mutex matcher_mu_;
  std::shared_ptr<const FixMatcher> matcher_;
};

// Builds the shared state at start-up from the data directory (or the reason there is
// none): loads "learned_fixes.json" there, keeps its path only when it may be written.
std::shared_ptr<VocabState> init(const Result<fs::path>& data_dir, std::optional<fs::path> keep_dir,
                                 std::shared_ptr<Clock> clock, SyncFn sync = {});

// The transcript rewritten by the learned fixes; unchanged without a state.
std::string apply_learned_fixes(const VocabState* state, std::string_view text);

// Learns heard -> meant. Gives the stored fix; nothing when the pair is no valid fix or
// when it turned an automatic fix back (which retires it); or the lock or save error, after
// which the change stays in memory. A run that may not write the file gives the error with
// code "read_only": the change is made but is not saved.
Result<std::optional<LearnedFix>> learn_fix(VocabState& state, std::string_view heard,
                                            std::string_view meant, FixSource source, bool auto_fix);

// Emits "learned-fixes-changed" (payload null).
void emit_changed(EventSink& sink);

// The stretches of words that changed from `old_text` to `new_text`, as (heard, meant)
// pairs in text order; insertions, deletions, a case change of a sentence's first word and
// pairs that are no valid fix give nothing.
std::vector<std::pair<std::string, std::string>> changed_pairs(std::string_view old_text,
                                                               std::string_view new_text);

}  // namespace bf::text::vocab

namespace bf::text::keep {

// The keep folder: "Keep" in the portable data directory when there is one, otherwise
// "$XDG_DATA_HOME/Brook Fen/Keep" ($XDG_DATA_HOME defaults to HOME/.local/share, HOME to the
// user database); nothing without a home directory.
std::optional<std::filesystem::path> keep_dir(const std::optional<std::filesystem::path>& portable_data_dir);

}  // namespace bf::text::keep
