// Paths that pages pass to commands. A page may show text from meetings and transcripts, so a
// path it sends is trusted only when it lies inside a folder the feature owns, or when the
// user picked it in the shell's file dialog for that purpose.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <span>
#include <string>

#include "base/error.hpp"

namespace bf::commands {

// The resolved form of `candidate` (links followed as far as it exists) when it lies inside
// one of `roots` (also resolved); otherwise the error "{} is outside the folders this command
// may use". A root itself counts as inside.
Result<std::filesystem::path> path_inside(const std::filesystem::path& candidate,
                                          std::span<const std::filesystem::path> roots);

// The files and folders the user picked in the shell's dialogs, for the commands that act on
// a picked path (exports, a moved meetings folder). The shell notes each pick; a command
// accepts a path only once per pick.
class DialogChoices {
 public:
  void note(const std::filesystem::path& picked);
  // True (and forgotten) when `path` was picked and not used yet.
  bool take(const std::filesystem::path& path);

 private:
  std::mutex mu_;
  std::set<std::filesystem::path> picked_;
};

}  // namespace bf::commands
