// How long meeting audio stays: for ever (0), N days for the whole folder once its transcript
// is saved, or only until the transcript is written (negative). Audio without a saved
// transcript and the folder in use are never touched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "scribe/meeting/controller.hpp"

namespace bf::scribe {

inline constexpr std::string_view kRetentionTarget = "brook_fen_lib::scribe::retention";
inline constexpr std::int32_t SCRIBE_KEEP_AFTER_TRANSCRIPT = -1;
// The most days the setting command takes: a hundred years. A longer span, set by hand in
// the file, is kept for ever (the clocks cannot count that far in nanoseconds).
inline constexpr std::int32_t SCRIBE_KEEP_DAYS_MOST = 36'500;

// The local start time in the first 15 characters of a folder's name ("%Y-%m-%d_%H%M").
std::optional<WallTime> folder_name_time(const fs::path& path);
bool is_meeting_audio_folder(const fs::path& path);
bool delete_audio_after_transcript(const fs::path& folder);

struct RetentionReport {
  std::size_t removed = 0;
  std::size_t trimmed = 0;
};
// One pass over `root` with `keep` days, measured at `now`, passing over `active`.
RetentionReport retention_over(const fs::path& root, std::int32_t keep, WallTime now,
                               const std::optional<std::string>& active);
// The pass the recovery thread and the settings command run.
void enforce_retention(const ControllerPtr& c);

// The reminder card's Delete: the meeting its Stop ended, with its page. Items removed.
std::expected<std::uint32_t, std::string> delete_stopped_meeting(const ControllerPtr& c);

}  // namespace bf::scribe
