// "session.json": the record of one meeting's recording, what survives a crash. Written
// pretty-printed in a fixed member order through write_atomic; read tolerantly (unknown
// members skipped, a missing required member or a repeated one makes the file unreadable);
// rebuilt from the folder's name when it cannot be read. Also the local date-time type and
// its RFC 3339 text with fractions (the records themselves are the writer's, records.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "scribe/writer/records.hpp"

namespace bf::scribe {

namespace fs = std::filesystem;

// The local date-time of an instant (the system's time zone).
LocalDateTime local_time(std::chrono::system_clock::time_point t);
LocalDateTime local_now();
// "2026-03-05T14:07:09.250+02:00" (fraction only when not zero, 3/6/9 digits; "Z" for 0).
std::string format_rfc3339(const LocalDateTime& t);
// Any RFC 3339 date-time with the offset it was written with; nothing for anything else.
std::optional<LocalDateTime> parse_rfc3339(std::string_view text);

struct Confirmed {
  double at_secs = 0;
  LocalDateTime at_wall;
  bool operator==(const Confirmed&) const = default;
};

struct SessionState {
  std::uint32_t version = 1;
  std::string status = "recording";
  LocalDateTime started_at;
  std::optional<std::string> title;
  std::string mic_device;
  std::optional<std::string> loopback_device;
  std::optional<std::int64_t> mic_first_ms;
  std::optional<std::int64_t> loopback_first_ms;
  double mic_lead = 0;
  double loopback_lead = 0;
  std::optional<bool> announced;
  std::optional<Confirmed> confirmed;
  std::vector<Mark> marks;
  std::vector<std::pair<double, double>> pauses;
  bool paused = false;
  double recorded_secs = 0;
  LocalDateTime heartbeat_at;
  std::optional<LocalDateTime> stopped_at;
  std::optional<std::string> stop_reason;
  std::optional<double> saved_secs;
  std::optional<std::string> transcript;
  bool notice_dismissed = false;
  std::uint32_t attempts = 0;

  bool operator==(const SessionState&) const = default;

  // "session.json" in the folder, or nothing (missing, unreadable, malformed: no message).
  static std::optional<SessionState> load(const fs::path& folder);
  static Result<void> save(const fs::path& folder, const SessionState& state);
  // The state to assume for a folder without a readable file; writes nothing.
  static SessionState reconstruct(const fs::path& folder);
  // The exact text save() writes.
  std::string to_text() const;
  static std::optional<SessionState> parse(std::string_view text);
};

// Replaces the file at `path` so that a reader sees the old file or the new one: the bytes
// go to "<name>.tmp" beside it, which is synced, renamed over the target (never removed
// first), and the folder synced. Missing folders are made owner-only (0700), the file 0600.
// A failed rename is tried again after 250, 500, 750, 1000 and 1250 ms (on `clock`, the
// system clock when null); after the sixth failure the error is returned and the .tmp file
// is left in place.
Result<void> write_atomic(const fs::path& path, std::string_view bytes, Clock* clock = nullptr);

// The member writers shared with "segments.json": the pretty-printed values of "marks" and
// "announced" at the given indentation level.
std::string write_marks_member(const std::vector<Mark>& marks, int level);
std::string write_announced_member(const std::optional<bool>& announced);

// Pretty-printing helpers of the meeting records (two spaces per level, one member per
// line, shortest round-trip floats with a decimal point, null for non-finite numbers).
namespace json_text {
std::string quote(std::string_view s);
std::string number(double v);
}  // namespace json_text

}  // namespace bf::scribe
