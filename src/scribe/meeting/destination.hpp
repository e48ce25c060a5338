// The transcript folder: which one is in effect, its plan and its change (moving the saved
// pages with verified copies), the opening of pages and folders, and the path checks that
// keep what a page or a record hands in inside the meeting folders.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "scribe/meeting/controller.hpp"

namespace bf::scribe {

fs::path default_destination_dir(const MeetingHost& host);
fs::path destination_dir(const settings::AppSettings& s, const MeetingHost& host);

// The comparison form of a folder: absolute with links resolved where possible, "/" only,
// no trailing "/".
std::string folder_key(const fs::path& p);
bool same_folder(const fs::path& a, const fs::path& b);
// `p` resolved (links followed) lies inside `root` resolved, component by component.
bool path_inside(const fs::path& p, const fs::path& root);
// The canonical form of `p` when it exists and lies inside one of `roots`.
std::optional<fs::path> contained_canonical(const fs::path& p, const std::vector<fs::path>& roots);

std::expected<bool, std::string> files_identical(const fs::path& a, const fs::path& b);
bool is_meeting_transcript(const fs::path& p);
fs::path notes_path_of(const fs::path& page);

struct DestinationPlanView {
  std::string old;
  std::uint32_t count = 0;
  std::uint64_t bytes = 0;
};
struct MoveReportView {
  std::uint32_t moved = 0;
  std::uint32_t left = 0;
  std::uint64_t bytes = 0;
  std::vector<std::string> errors;
};

DestinationPlanView destination_plan(const ControllerPtr& c, const std::string& new_dir);
// Moves (or, with `move_existing` false, only switches) the transcript folder. A folder that
// cannot be created leaves the setting unchanged and is the error.
std::expected<MoveReportView, std::string> move_meetings(const ControllerPtr& c, const std::string& new_dir,
                                                         bool move_existing);

std::expected<void, std::string> open_transcript(const ControllerPtr& c);
std::expected<void, std::string> open_destination(const ControllerPtr& c);

}  // namespace bf::scribe
