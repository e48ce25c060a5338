// The far end's transcript lines by person: which person said each far-end line (speaker
// turns by overlap, else the nearest turn, then the user's line moves and merges), and the
// meeting's transcript rebuilt from "segments.json" with those people as labels. Pure: the
// caller saves what it wants.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scribe/capture/segments.hpp"
#include "scribe/writer/records.hpp"
#include "scribe/writer/speakers_file.hpp"

namespace bf::scribe {

struct RelabelledTranscript {
  std::string page;
  Meta meta;
  std::vector<TranscriptLine> lines;
};

std::vector<std::optional<std::uint32_t>> assign_far_end_speakers(const std::vector<Segment>& far_end,
                                                                 const SpeakersFile& speakers);

RelabelledTranscript relabel_transcript_lines(const SegmentsFile& segments, const SpeakersFile* speakers,
                                              const std::optional<std::string>& status, const std::string& label_pattern);

}  // namespace bf::scribe
