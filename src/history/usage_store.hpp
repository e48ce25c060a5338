// The usage statistics: one row per finished dictation in "usage.db", apart from the
// history (clearing the history leaves it alone). The store is optional: when the file
// cannot be opened or migrated at start-up there is no UsageStore and recording does
// nothing. Like the history each operation opens its own connection, but for the
// dictation's row and its paste verdict, which go through one connection the copies share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "history/salvage.hpp"

namespace bf::history {

namespace sql {
class KeptDb;
}

inline constexpr std::string_view kUsageTarget = "brook_fen_lib::usage";
inline constexpr std::string_view kAppTarget = "brook_fen_lib";

struct UsageEvent {
  std::int64_t ts = 0;
  std::int64_t audio_ms = 0;
  std::int64_t transcribe_ms = 0;
  std::int64_t words = 0;
  std::int64_t chars = 0;
  std::optional<std::string> model = std::nullopt;
  std::optional<std::string> language = std::nullopt;
  bool translated = false;
  bool post_processed = false;
};

class UsageStore {
 public:
  // Opens (creating) "usage.db" in the data folder and brings it up to date; a failed
  // migration is "usage db migration failed: {}".
  static Result<UsageStore> open(const Result<std::filesystem::path>& data_dir);
  // The start-up form: a damaged file (not a newer one) is kept aside as
  // "usage.db.unreadable-<secs>" and replaced by a fresh file with the rows that can still be
  // read; otherwise logs "usage store unavailable, insights will be empty: {}" and gives
  // nothing when the store cannot be opened.
  // `recovered`, when given, is set when the file was kept aside, for the notice at start.
  static std::optional<UsageStore> open_at_startup(const Result<std::filesystem::path>& data_dir,
                                                   const Clock& clock = *Clock::system(),
                                                   std::optional<Recovery>* recovered = nullptr);

  const std::filesystem::path& path() const { return path_; }

  // Inserts one row; a failure is logged ("usage: failed to record event: {}") and dropped.
  void record(const UsageEvent& event) const;
  Result<void> record_checked(const UsageEvent& event) const;
  // Stores the paste verdict on the newest row; a failure is logged and dropped.
  void note_focus_verdict(bool changed) const;
  Result<void> clear() const;
  // Folds the log the rows left back into usage.db (a passive checkpoint, with its syncs),
  // once the dictation's text is on its way.
  Result<void> checkpoint_log() const;

 private:
  explicit UsageStore(std::filesystem::path path);
  std::filesystem::path path_;
  std::shared_ptr<sql::KeptDb> kept_;  // null: each write opens its own connection
};

// The error a failed migration is wrapped in.
Error usage_db_migration_error(const Error& migration_error);

// Words of a final text: white-space tokens; a token with ideographs counts each ideograph
// and each run of letters or digits, any other token counts 1.
std::int64_t count_words(std::string_view text);
// Unicode scalar values of the text.
std::int64_t count_chars(std::string_view text);
// 16 kHz samples as milliseconds (integer division).
inline std::int64_t samples_to_ms(std::uint64_t samples) { return static_cast<std::int64_t>(samples * 1000 / 16000); }

// The functions the dictation flow calls, doing nothing without a store.
inline void record_usage_event(const UsageStore* store, const UsageEvent& event) {
  if (store) store->record(event);
}
inline void note_focus_verdict(const UsageStore* store, bool changed) {
  if (store) store->note_focus_verdict(changed);
}

}  // namespace bf::history
