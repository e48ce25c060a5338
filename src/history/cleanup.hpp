// The file work of the storage page: remove one path whatever it is, remove the dictation
// recordings, empty the log files in place, empty the cache folders and the application's
// own temporary entries. Nothing stops at the first failure: each failure becomes one line
// "{path}: {error}" and the caller gets the lines joined with "; ".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bf::history {

namespace fs = std::filesystem;

using ErrorList = std::vector<std::string>;
// The lines joined with "; ", or nothing when there are none.
std::optional<std::string> joined(const ErrorList& errors);
// The present texts joined with "; ", or nothing.
std::optional<std::string> join_present(std::initializer_list<std::optional<std::string>> parts);

// Removes a file, a symbolic link (never its target) or a whole folder tree; a missing path
// is no failure.
void remove_path(const fs::path& path, ErrorList& errors);
// Removes the regular files directly inside data_dir/"recordings" (sub-folders and links stay).
std::optional<std::string> remove_recording_files(const fs::path& data_dir);
// Truncates every regular file below `dir` to length 0; files and folders stay.
void empty_files_in_tree(const fs::path& dir, ErrorList& errors);
// Empties each cache folder (the folders stay) and removes the application's temporary entries.
std::optional<std::string> clear_cache_folders(const std::vector<fs::path>& cache_dirs,
                                               const std::optional<fs::path>& temp_dir);
// Entries of the temporary folder named "brook-fen-…" or "bf-bookmark-…" that belong to
// this user (a shared temporary folder may hold other users' entries of the same names).
std::vector<fs::path> list_app_prefixed_entries(const std::optional<fs::path>& temp_dir);

}  // namespace bf::history
