// "segments.json": the machine-readable record of a finished transcript (metadata, marks,
// the page it lives in and the link to it, substitutions, and the timed lines of both
// streams). Written pretty-printed in member order through write_atomic; the reader skips
// unknown members and names the first missing or repeated one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "scribe/capture/session_state.hpp"

namespace bf::scribe {

struct SegmentsFile {
  std::uint32_t version = 1;
  Meta meta;
  std::vector<Mark> marks;
  fs::path transcript;
  fs::path notes;
  std::string transcript_link;
  std::vector<std::pair<std::string, std::string>> substitutions;  // [heard, written]
  std::vector<Segment> mic;
  std::vector<Segment> loopback;
  bool operator==(const SegmentsFile&) const = default;

  // "segments.json" in the folder. Errors: "{path}: {system text}" or "{path}: {parser
  // message} at line {} column {}".
  static Result<SegmentsFile> load(const fs::path& folder);
  static Result<void> save(const SegmentsFile& file, const fs::path& folder);
  static Result<SegmentsFile> parse(std::string_view text);  // message without the path
  Result<std::string> to_text() const;
};

// Whether the meeting's transcript page exists: "session.json"'s "transcript", else
// "segments.json"'s, names an existing regular file.
bool has_saved_transcript(const fs::path& folder);


// The meeting folder's name "{date}_{time}_{slug}" for a local start time ("%Y-%m-%d",
// "%H%M"; an empty slug becomes "meeting").
std::string meeting_folder_name(const LocalDateTime& time, const std::string& slug);

}  // namespace bf::scribe
