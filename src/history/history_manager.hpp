// The dictation history: "history.db" (table transcription_history) and the folder
// "recordings" with one WAV per dictation, both in the application data folder. The manager
// is a cheap handle; every operation opens its own connection, so the command bodies, the
// post-recording task and the storage page may use it at once. Only the dictation's save
// goes through one connection the handles share, so that it neither opens a connection
// nor checkpoints the log on its way to the paste.
// Every change is announced to the pages as "history-update-payload".
//
// A history.db written by a newer build (user_version above ours) is opened read-only: the
// app still starts, the entries can be read, and every change fails with code "read_only".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/events.hpp"
#include "history/salvage.hpp"

namespace date {
class time_zone;
}
namespace bf::settings {
class SettingsStore;
}
namespace bf::history::sql {
class KeptDb;
class Db;
}

namespace bf::history {

namespace fs = std::filesystem;

inline constexpr std::string_view kHistoryTarget = "brook_fen_lib::managers::history";
inline constexpr std::string_view kHistoryEvent = "history-update-payload";
inline constexpr std::string_view kReadOnlyCode = "read_only";

struct HistoryEntry {
  std::int64_t id = 0;
  std::string file_name;
  std::int64_t timestamp = 0;
  bool saved = false;
  std::string title;
  std::string transcription_text;
  std::optional<std::string> post_processed_text;
  std::optional<std::string> post_process_prompt;
  bool post_process_requested = false;
  bool operator==(const HistoryEntry&) const = default;
};

// The nine fields in declaration order; absent texts are JSON null.
nlohmann::ordered_json to_json(const HistoryEntry& entry);

// The payload of "history-update-payload", tagged by "action".
struct HistoryUpdatePayload {
  enum class Action { added, updated, deleted, toggled, cleared };
  Action action = Action::cleared;
  std::optional<HistoryEntry> entry;  // added, updated
  std::int64_t id = 0;                // deleted, toggled
  static HistoryUpdatePayload added(HistoryEntry e) { return {Action::added, std::move(e), 0}; }
  static HistoryUpdatePayload updated(HistoryEntry e) { return {Action::updated, std::move(e), 0}; }
  static HistoryUpdatePayload deleted(std::int64_t id) { return {Action::deleted, std::nullopt, id}; }
  static HistoryUpdatePayload toggled(std::int64_t id) { return {Action::toggled, std::nullopt, id}; }
  static HistoryUpdatePayload cleared() { return {Action::cleared, std::nullopt, 0}; }
};
nlohmann::ordered_json to_json(const HistoryUpdatePayload& payload);

// "%B %e, %Y - %l:%M%p" of the Unix time in `zone` (English month names):
// "March  4, 2026 -  9:05AM". Falls back to "Recording {}" when no date can be made.
std::string entry_title(std::int64_t unix_seconds, const date::time_zone* zone);

// True for one plain file name: not empty, no path separator, not "." or "..".
bool is_plain_file_name(std::string_view name);
// Where the pages ask for a recording to play.
inline constexpr std::string_view kRecordingRequestPrefix = "/recordings/";
// The media type a page is told for a recording file.
std::string_view recording_mime_type(const std::filesystem::path& file);

struct PaginatedHistory {
  std::vector<HistoryEntry> entries;
  bool has_more = false;
};
nlohmann::ordered_json to_json(const PaginatedHistory& page);

inline constexpr std::uint64_t kMaxPageSize = 100;

class HistoryManager {
 public:
  struct Deps {
    std::shared_ptr<EventSink> events = nullptr;                     // null: events are dropped
    std::shared_ptr<const settings::SettingsStore> settings = nullptr;  // null: the default limit (5)
    std::shared_ptr<Clock> clock = Clock::system();
    const date::time_zone* zone = nullptr;                   // null: the system's zone
  };

  // Prepares "recordings" and "history.db" in the data folder (an error there is the
  // manager's error) and brings the schema up to date.
  static Result<HistoryManager> create(const Result<fs::path>& data_dir, Deps deps);

  const fs::path& recordings_dir() const { return inner_->recordings_dir; }
  const fs::path& db_path() const { return inner_->db_path; }
  // True when the file was written by a newer build: reads work, changes fail.
  bool read_only() const { return inner_->read_only; }
  // Set when history.db was damaged at the start: where the old file was kept and how many
  // entries came over; the app tells the person once.
  const std::optional<Recovery>& recovered() const { return inner_->recovered; }

  // Dated now, or at `recorded_at` (unix seconds) for a dictation recovered after its run ended.
  Result<HistoryEntry> save_transcription(std::string file_name, std::string transcription_text,
                                          bool post_process_requested,
                                          std::optional<std::string> post_processed_text,
                                          std::optional<std::string> post_process_prompt,
                                          std::optional<std::int64_t> recorded_at = std::nullopt) const;
  Result<void> cleanup_old_entries() const;
  // Folds the log the saves left back into history.db (a passive checkpoint, with its syncs);
  // the dictation calls it once its text is on its way. Nothing to do when read-only.
  Result<void> checkpoint_log() const;
  Result<std::optional<HistoryEntry>> get_latest_entry() const;
  Result<std::optional<HistoryEntry>> get_entry_by_id(std::int64_t id) const;
  Result<HistoryEntry> update_transcription(std::int64_t id, std::string transcription_text,
                                            std::optional<std::string> post_processed_text,
                                            std::optional<std::string> post_process_prompt) const;
  // Gives an entry kept without audio its recording `file_name` (a plain name in "recordings")
  // and announces "updated". An entry that already names a recording is left as it is: that,
  // like an unknown id, fails with code "not_found".
  Result<HistoryEntry> set_recording(std::int64_t id, std::string file_name) const;
  Result<std::uint64_t> clear_all() const;
  Result<std::uint64_t> forget_recordings() const;
  Result<void> emit_history_update(const HistoryUpdatePayload& payload) const;

  // The operations behind the history commands.
  // One page, newest id first: all rows without a limit, otherwise at most min(limit, 100)
  // rows below `cursor`.
  Result<PaginatedHistory> page(std::optional<std::int64_t> cursor, std::optional<std::uint64_t> limit) const;
  // Flips `saved` in one transaction (no flip is lost) and announces "toggled"; gives the
  // new value. An unknown id fails with "Query returned no rows".
  Result<bool> toggle_saved(std::int64_t id) const;
  // Deletes the recording (a plain name inside "recordings" only) and the row; announces
  // "deleted" also when there was no such row.
  Result<void> delete_entry(std::int64_t id) const;
  // recordings_dir / file_name when the stored name is a plain file name, else nothing.
  std::optional<fs::path> recording_path(std::string_view file_name) const;
  // The recording a page may play, for its request path "/recordings/<name>" (already
  // percent-decoded): the name is plain, and the file, links resolved, is a regular file
  // directly inside the recordings folder. Nothing for any other path.
  std::optional<fs::path> playable_recording(std::string_view request_path) const;

  Result<std::uint64_t> count_entries() const;

 private:
  struct Inner {
    fs::path recordings_dir;
    fs::path db_path;
    bool read_only = false;
    std::optional<Recovery> recovered;
    Deps deps;
    std::shared_ptr<sql::KeptDb> kept;  // null: the save opens its own connection
  };
  explicit HistoryManager(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}
  std::uint64_t history_limit() const;
  Result<void> prune(sql::Db& db) const;
  void emit_logged(const HistoryUpdatePayload& payload) const;
  std::shared_ptr<const Inner> inner_;
};

}  // namespace bf::history
