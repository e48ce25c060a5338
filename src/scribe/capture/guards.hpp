// Transcript guards: drop lines a speech model invented from near-silence (stock endings,
// credits, a lone "you", a foreign script), cut word loops, and drop repeated lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scribe/writer/merge.hpp"
#include "scribe/writer/records.hpp"

namespace bf::scribe {

std::vector<MeetingSegment> guard_stream(std::vector<MeetingSegment> lines, const std::optional<std::string>& language,
                                         GuardReport& report);
// The line text a list of words forms (their texts joined, trimmed).
std::string normalize_words(const std::vector<Word>& words);
std::vector<bool> find_repeats(const std::vector<std::string>& forms);
// The comparison form and line_similarity are the writer's (scribe/writer/merge.hpp).

}  // namespace bf::scribe
