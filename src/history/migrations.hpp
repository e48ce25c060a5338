// Schemas of "history.db" and "usage.db" as ordered migration lists. The number of applied
// migrations is the file's PRAGMA user_version; pending ones run in order inside one
// transaction. The lists only ever grow at the end: stored files depend on their order.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "history/sqlite.hpp"

namespace bf::history {

inline constexpr std::array<std::string_view, 4> kHistoryMigrations = {
    "CREATE TABLE IF NOT EXISTS transcription_history (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    file_name TEXT NOT NULL,\n"
    "    timestamp INTEGER NOT NULL,\n"
    "    saved BOOLEAN NOT NULL DEFAULT 0,\n"
    "    title TEXT NOT NULL,\n"
    "    transcription_text TEXT NOT NULL\n"
    ");",
    "ALTER TABLE transcription_history ADD COLUMN post_processed_text TEXT;",
    "ALTER TABLE transcription_history ADD COLUMN post_process_prompt TEXT;",
    "ALTER TABLE transcription_history ADD COLUMN post_process_requested BOOLEAN NOT NULL DEFAULT 0;",
};

inline constexpr std::array<std::string_view, 2> kUsageMigrations = {
    "CREATE TABLE IF NOT EXISTS usage_events (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    ts INTEGER NOT NULL,\n"
    "    audio_ms INTEGER NOT NULL,\n"
    "    transcribe_ms INTEGER NOT NULL,\n"
    "    words INTEGER NOT NULL,\n"
    "    chars INTEGER NOT NULL,\n"
    "    model TEXT,\n"
    "    language TEXT,\n"
    "    translated INTEGER NOT NULL DEFAULT 0,\n"
    "    post_processed INTEGER NOT NULL DEFAULT 0\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_usage_events_ts ON usage_events(ts);",
    "ALTER TABLE usage_events ADD COLUMN focus_changed INTEGER;",
};

// Error code of a file whose user_version is above the list's length.
inline constexpr std::string_view kNewerSchema = "newer_schema";

struct MigrationOutcome {
  std::int32_t before = 0;
  std::int32_t after = 0;
};

// Reads the version and, when it is below the list's length, runs the pending migrations
// and sets the version in one transaction (a failure leaves the file at its old version).
// A version above the list's length fails with code kNewerSchema and changes nothing.
Result<MigrationOutcome> migrate(sql::Db& db, std::span<const std::string_view> migrations);

}  // namespace bf::history
