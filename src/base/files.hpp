// File helpers shared by every store: reads, owner-only atomic writes through "<name>.tmp"
// and rename (read back where the caller keeps the file), and moving an unreadable file
// aside as "<name>.unreadable-<unix seconds>" so that nothing the user had is destroyed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace bf {

namespace fs = std::filesystem;

// The whole file. A missing file gives an Error with code "not_found".
Result<std::string> read_file(const fs::path& path);

struct WriteOptions {
  bool read_back = false;        // re-read the target after the rename and compare
  fs::perms mode = fs::perms::owner_read | fs::perms::owner_write;
  // Also sync the folder before and after the rename, so that after a power loss the
  // target is the old file or the new one, never an empty or missing name.
  bool sync_folder = false;
  // Create a missing parent folder owner-only (0700) rather than by the process mask.
  bool private_parent = false;
  // Waits between further tries of a failed rename, read on `clock` (the system clock when
  // null). After the last try fails the .tmp file is kept: it holds the only copy of the
  // new bytes.
  std::vector<std::chrono::milliseconds> rename_retry_waits{};
  Clock* clock = nullptr;
};
// Writes `bytes` to "<path>.tmp", flushes it to disk, renames it over `path`. The parent
// folder is created. On failure the target is untouched and the .tmp file is removed (unless
// renames are retried, see above).
Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, WriteOptions opts = {});

// Removes "<path>.tmp" left by a write that was cut off (the process killed between the
// write and the rename). Only a regular file of that name goes; a link is not followed.
// True when one was removed.
bool remove_stale_temporary(const fs::path& path);

// The name an unreadable file is moved to: "<path>.unreadable-<unix seconds>".
fs::path unreadable_name(const fs::path& path, const Clock& clock);
// Renames `path` aside (see unreadable_name; "-2", "-3", ... after it when that name is
// taken) and returns where it went.
Result<fs::path> move_aside_unreadable(const fs::path& path, const Clock& clock);

// JSON read: parse error gives code "unreadable"; missing file "not_found".
Result<nlohmann::json> read_json_file(const fs::path& path);
Result<nlohmann::ordered_json> read_ordered_json_file(const fs::path& path);

// Marks a folder owner-only (0700); creates it when missing.
Result<void> ensure_private_dir(const fs::path& dir);

}  // namespace bf
