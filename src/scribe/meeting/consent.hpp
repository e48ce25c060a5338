// The recording announcement: per-language word rules that find the moment in the user's own
// first three minutes where they told the others the meeting is recorded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bf::scribe {

struct AnnounceMatch {
  bool matched = false;
  double position = 0.0;  // 0..1: how far into the line's words the cue begins
};

struct Announcement {
  double time = 0.0;  // seconds on the microphone stream
  std::string text;
};

struct AnnounceSegment {
  double t0 = 0.0, t1 = 0.0;
  std::string text;
};

std::vector<std::string> normalize_for_announce(std::string_view text, bool keep_apostrophes);

AnnounceMatch announce_en(std::string_view text);
AnnounceMatch announce_he(std::string_view text);
AnnounceMatch announce_es(std::string_view text);
AnnounceMatch announce_fr(std::string_view text);
AnnounceMatch announce_zh(std::string_view text);
AnnounceMatch announce_ar(std::string_view text);

// The first cue within 180 s among the microphone lines that start before 180 s.
std::optional<Announcement> find_announcement(std::vector<AnnounceSegment> mic, std::string_view language);

}  // namespace bf::scribe
