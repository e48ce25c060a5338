// Recovery of a damaged database file: the file is kept aside untouched, a fresh file with
// the current schema takes its place, and every row SQLite can still read is copied over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "history/sqlite.hpp"

namespace bf::history {

// Fails with SQLite's words when the open file is not a sound database (PRAGMA quick_check).
Result<void> check_sound(sql::Db& db);

// False for what passes by itself (a busy or read-only file, a full or failing disk, no
// memory): only a file that is damaged or cannot be brought up to date is replaced.
bool worth_salvaging(const Error& e);

struct Recovery {
  std::filesystem::path kept;  // "<name>.unreadable-<secs>", beside the fresh file
  std::uint64_t copied = 0;    // rows carried over
  std::uint64_t lost = 0;      // rows read but refused by the schema
};

// Moves `db` (and its -wal, -shm and -journal) aside as "<name>.unreadable-<now_secs>", makes
// a fresh database at `db` with `migrations`, and copies the rows of `table` that can still
// be read, by rowid, past damaged stretches; only the columns of the current schema are
// carried. The kept file is never opened for writing.
Result<Recovery> replace_damaged(const std::filesystem::path& db, std::span<const std::string_view> migrations,
                                 std::string_view table, std::int64_t now_secs);

}  // namespace bf::history
