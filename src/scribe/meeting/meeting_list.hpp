// The saved meetings, read on demand from the transcript pages in the transcript folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scribe/meeting/controller.hpp"

namespace bf::scribe {

struct MeetingRow {
  std::string id;  // the page's path
  std::string title;
  std::int64_t timestamp = 0;
  double duration_min = 0.0;
  // The meeting's own folder (frontmatter `audio`) while it is kept in the meeting-audio folder
  // with its records, so the Speakers window can show it; none once the audio is gone.
  std::optional<std::string> audio_dir;
};

// The value of `key` in the page's frontmatter (a quoted value unescaped as the writer
// escapes it); none when absent or "null".
std::optional<std::string> list_frontmatter_value(std::string_view page, std::string_view key);
// RFC 3339 with an offset (space or "t" allowed between date and time), as Unix seconds.
std::optional<std::int64_t> rfc3339_unix_secs(std::string_view text);

std::vector<MeetingRow> list_meetings_in(const fs::path& folder, std::optional<std::uint32_t> limit);
std::vector<MeetingRow> list_meetings(const ControllerPtr& c, std::optional<std::uint32_t> limit);
// Opens (or reveals) a listed page; only meeting pages inside the transcript folder.
std::expected<void, std::string> open_meeting(const ControllerPtr& c, const std::string& id, bool reveal);

}  // namespace bf::scribe
