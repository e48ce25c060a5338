// The keep folder: a second copy of the learned fixes and the custom words outside the
// application's data folder ("$XDG_DATA_HOME/Brook Fen/Keep"), so that both survive a
// reinstall. Every kept file is written through "<name>.json.tmp", flushed to the disk,
// renamed over the target and read back; files a newer version wrote are never replaced; a
// failed keep write is recorded in "keep-write-failed.json" of the data folder so the kept
// copy is known to be stale. All writes and removals run one at a time under one lock.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/version.hpp"
#include "text/learned_fixes.hpp"

namespace bf::text::keep {

namespace fs = std::filesystem;

inline constexpr std::string_view kLogTarget = "brook_fen_lib::keep";
inline constexpr std::string_view kFixesFile = "learned_fixes.json";
inline constexpr std::string_view kWordsFile = "custom_words.json";
inline constexpr std::string_view kMetaFile = "meta.json";
inline constexpr std::string_view kFailureFile = "keep-write-failed.json";
using bf::kAppVersion;

// The one lock of every keep write and removal; the outermost keep operation holds it.
std::mutex& keep_lock();

// The folder an earlier build kept its copy in ("$HOME/Library/Application Support/Brook
// Fen/Keep"), read once at start-up so that nothing kept there is lost.
std::optional<fs::path> legacy_keep_dir();

template <class T>
struct KeptRead {
  std::optional<std::vector<T>> list;  // nothing: missing, unreadable or unparsable
  bool writable = true;
};

struct Stale {
  std::optional<std::string> fixes;
  std::optional<std::string> words;
  bool operator==(const Stale&) const = default;
};
enum class Part { fixes, words };

Result<void> write_atomic(const fs::path& path, std::string_view bytes);
Result<void> write_verified(const fs::path& path, std::string_view bytes);
Result<void> check_readable(const fs::path& path);
// True when "meta.json" says a newer version wrote the folder.
bool read_meta(const fs::path& keep_dir);
Result<void> write_meta(const fs::path& keep_dir, const Clock& clock);
// Moves an unparsable kept file aside ("….json.unreadable-<secs>", a counter added when that
// name is taken); true when it moved.
bool quarantine_unreadable(const fs::path& path, std::string_view reason, const Clock& clock);
KeptRead<vocab::LearnedFix> read_kept_fixes(const fs::path& path, const Clock& clock);
KeptRead<std::string> read_words(const fs::path& path, const Clock& clock);
// The bytes of the kept lists and of the meta record.
std::string serialize_fixes(std::span<const vocab::LearnedFix> fixes);
std::string serialize_words(std::span<const std::string> words);
Result<void> write_kept_fixes(const fs::path& keep_dir, std::span<const vocab::LearnedFix> fixes, const Clock& clock);
Result<void> keep_words(const fs::path& keep_dir, std::span<const std::string> words, const Clock& clock);
Stale read_write_failure(const fs::path& data_dir);
void record_write_failure(const fs::path& data_dir, Part part, const Result<void>& outcome);

// The save of every learned-fix change: the app's own file, then the kept copy (whose
// failure is only recorded). Holds the keep lock.
Result<void> sync(const std::optional<fs::path>& app_file, const std::optional<fs::path>& keep_dir,
                  std::span<const vocab::LearnedFix> fixes, std::span<const vocab::RetiredFix> retired,
                  const Clock& clock);
// `sync` as the learned-fix state calls it.
vocab::SyncFn make_sync(std::shared_ptr<Clock> clock);

// Writes the kept word list (recording its outcome when the data folder is known); never
// fails. Holds the keep lock.
void keep_custom_words(const std::optional<fs::path>& keep_dir, const Result<fs::path>& data_dir,
                       std::span<const std::string> words, const Clock& clock);

// What the start-up restore decided and did.
struct RestoreOutcome {
  std::size_t restored_fixes = 0;
  std::size_t restored_words = 0;
  std::optional<std::vector<std::string>> words_to_store;  // the settings' new custom words
};
// The start-up check (before the learned fixes are loaded): refills an empty side from the
// keep folder, otherwise copies the app's lists there when they differ. Holds the keep lock.
RestoreOutcome restore(const std::optional<fs::path>& keep_dir, const Result<fs::path>& data_dir,
                       const std::vector<std::string>& custom_words, const Clock& clock);

// Copies the kept files of an earlier build's folder into `keep_dir` when it has none of its
// own, then renames each copied file there to "<name>.moved" so it is read only once.
void adopt_legacy_folder(const std::optional<fs::path>& legacy, const std::optional<fs::path>& keep_dir);

// Removes the three kept files (a missing one counts as removed); the first failure.
Result<void> remove_kept_files(const fs::path& keep_dir);

}  // namespace bf::text::keep
