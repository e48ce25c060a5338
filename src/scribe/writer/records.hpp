// The records a meeting's writers share: times with their UTC offset, recognised words, the
// segments of one stream, the page record `Meta` that "segments.json" keeps under "meta",
// marks, the interruption record and the labelled transcript lines. Capture and the meeting
// controller build on these; nothing here touches a file.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bf::scribe {

// A local date and time: the instant and the UTC offset (seconds east) it is shown in
// ("2026-03-02T14:05:33+02:00").
struct LocalDateTime {
  std::chrono::sys_time<std::chrono::nanoseconds> instant{};
  std::int32_t offset_secs = 0;
  bool operator==(const LocalDateTime&) const = default;
};

// "%Y-%m-%dT%H:%M:%S%:z" in the time's own offset; no fraction of a second.
std::string rfc3339_local(const LocalDateTime& t);
// strftime-like formatting of the wall-clock time in the time's own offset ("%Y-%m-%d",
// "%H%M", "%H:%M"); only %Y %m %d %H %M %S and %% are known.
std::string format_local(const LocalDateTime& t, std::string_view pattern);
// Reads RFC 3339 ("T" or space, fraction optional, "Z" or "+hh:mm") keeping the offset as
// written; none when malformed.
std::optional<LocalDateTime> read_rfc3339(std::string_view text);
// The current time in the computer's current offset.
LocalDateTime now_local_time();
// An instant seen in the computer's offset at that moment.
LocalDateTime local_time_of(std::chrono::system_clock::time_point t);

// One recognised word; its text carries its own leading space as the engine gave it.
struct Word {
  std::string text;
  double t0 = 0.0;
  double t1 = 0.0;
  std::optional<float> p;
  bool operator==(const Word&) const = default;
};

// One transcribed line of a stream as "segments.json" keeps it.
struct Segment {
  double t0 = 0.0;
  double t1 = 0.0;
  std::string text;
  bool operator==(const Segment&) const = default;
};

// One transcribed line of a stream as the pipeline holds it, times on the stream's time line.
struct MeetingSegment {
  std::string text;
  std::vector<Word> words;
  double t0 = 0.0;
  double t1 = 0.0;
  bool weak = false;
  bool faint = false;
  bool operator==(const MeetingSegment&) const = default;
};

struct Mark {
  double t = 0.0;  // seconds from the start of the recording
  std::string note;
  bool operator==(const Mark&) const = default;
};

// How an interrupted recording ended.
struct Interruption {
  LocalDateTime stopped_at;  // when the last audio reached the disk
  std::string reason;     // "quit" or "crash"
  double saved_secs = 0.0;
  bool operator==(const Interruption&) const = default;
};

// One person of the far end in the page record.
struct SpeakerEntry {
  std::string label;
  std::string stream;
  double seconds = 0.0;
  std::string source;
  bool operator==(const SpeakerEntry&) const = default;
};

// The meeting's page record.
struct Meta {
  std::string title;
  LocalDateTime started;
  std::optional<LocalDateTime> ended;
  double duration_min = 0.0;
  std::string machine;
  std::string engine;
  std::string language;
  std::vector<std::string> streams;
  std::vector<std::pair<std::string, std::string>> labels;  // stream name -> label, in order
  std::optional<bool> announced;
  std::optional<std::string> audio;
  std::optional<std::string> audio_expires;
  std::string notes_link;  // kept in "segments.json"; never on the page
  std::string status;
  std::uint64_t marks = 0;
  std::string tool;
  std::vector<SpeakerEntry> speakers;
  std::optional<std::string> speakers_status;
  std::vector<std::string> attendees;
  std::optional<std::string> announcement;
  std::optional<Interruption> interrupted;
  bool operator==(const Meta&) const = default;
};

// One labelled paragraph of the transcript.
struct TranscriptLine {
  std::string label;
  std::string text;
  double t = 0.0;  // start, seconds from the start of the recording
  bool operator==(const TranscriptLine&) const = default;
};

// The counters the meeting guards share during one pipeline run: the per-stream guard fills
// all but bleed_words, which guard_cross_stream adds to.
struct ShortLine {
  std::string text;
  double t0 = 0;
  std::uint64_t words = 0;
  bool faint = false;
  bool dropped = false;
  bool operator==(const ShortLine&) const = default;
};
struct GuardReport {
  std::vector<ShortLine> short_lines;
  std::uint64_t fabricated = 0;
  std::uint64_t repeated_words = 0;
  std::uint64_t duplicate_lines = 0;
  std::uint64_t bleed_words = 0;
  bool operator==(const GuardReport&) const = default;
};

// A fixed substitution of the settings: what the engine heard and what is written instead.
struct SubstitutionPair {
  std::string heard;
  std::string written;
};

}  // namespace bf::scribe
