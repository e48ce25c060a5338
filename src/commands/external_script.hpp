// The user's paste script: which files may be chosen as one, and running one. A page can set
// the path, so only a file the user owns and nobody else can change is accepted; the script
// is started directly (no shell) with the text as its one argument and on its standard input,
// and is stopped when it outlives its deadline.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace bf::commands {

// The canonical path of an acceptable script: an existing regular file (after following
// links), owned by the current user, executable by them, and writable by no one else.
Result<std::filesystem::path> check_external_script_path(const std::filesystem::path& path);

// Runs the script and waits for it; the caller runs this off the UI thread. Errors:
// "Failed to execute external script '{}': {}", "External script '{}' failed with exit code {}",
// "External script '{}' did not finish within {} ms" (the script is killed).
Result<void> run_external_script(const std::filesystem::path& path, const std::string& text,
                                 std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace bf::commands
