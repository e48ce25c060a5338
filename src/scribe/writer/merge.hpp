// Joining the two streams of a meeting into one transcript: the cross-stream guard that takes
// the far end's speech picked up by the microphone out of the microphone's segments, the merge
// into labelled time-ordered lines (dropping empty lines, microphone repeats of the far end and
// runs of identical lines, joining a speaker's consecutive lines), the user's fixed
// substitutions, and the comparison form of a text that both meeting guards use.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "scribe/writer/records.hpp"

namespace bf::scribe {

// The working record of the merge.
struct LabelledSegment {
  std::string stream;  // "mic" or "loopback"
  std::string label;
  std::string text;
  double t0 = 0.0;
  double t1 = 0.0;
};

// The microphone segments with bleed removed; adds the removed words to report.bleed_words.
std::vector<MeetingSegment> guard_cross_stream(std::vector<MeetingSegment> mic,
                                               const std::vector<MeetingSegment>& far,
                                               GuardReport& report);
// A stream without an entry in `labels` is labelled with its own name.
std::vector<TranscriptLine> merge_streams(const std::map<std::string, std::vector<Segment>>& streams,
                                          const std::map<std::string, std::string>& labels);
std::vector<TranscriptLine> assemble_lines(std::vector<LabelledSegment> records);
std::vector<TranscriptLine> apply_substitutions(std::vector<TranscriptLine> lines,
                                                const std::vector<SubstitutionPair>& pairs);

// Lower-cased matches of [\w']+ in order.
std::vector<std::string> word_tokens(std::string_view text);
// Letters and digits lower-cased, every other run of characters one space, apostrophes dropped.
std::string normalize_for_match(std::string_view text);
// 1 - edit distance / longer length over the characters of the two comparison forms.
double line_similarity(std::string_view a, std::string_view b);
// The word texts concatenated without separator, trimmed.
std::string join_words(const std::vector<Word>& words);

}  // namespace bf::scribe
