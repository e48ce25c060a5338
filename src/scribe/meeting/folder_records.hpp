// Small readers of a meeting folder's JSON records that retention, the list and the
// destination move need: where its transcript page is, and pointing that page elsewhere.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace bf::scribe {

namespace fs = std::filesystem;

// The `transcript` of "session.json", else of "segments.json", when it names a regular file.
bool saved_transcript_exists(const fs::path& folder);

// `transcript` and `notes` of "segments.json", when it reads.
struct SegmentsPaths {
  std::optional<std::string> transcript;
  std::optional<std::string> notes;
};
std::optional<SegmentsPaths> read_segments_paths(const fs::path& folder);

// Rewrites `transcript` and `notes` of "segments.json" through `map` (none keeps a value);
// true when something changed and the file was saved.
bool repoint_segments(const fs::path& folder,
                      const std::function<std::optional<std::string>(const std::string&)>& map);

}  // namespace bf::scribe
