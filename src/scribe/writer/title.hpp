// The meeting title from the transcript: three to five key words of an English transcript,
// scored as phrases between stop words with word frequencies, phrase length and a bonus for
// the opening sentences; "meeting" when the transcript is not English enough or too thin.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "scribe/writer/records.hpp"

namespace bf::scribe {

std::string derive_meeting_title(const std::vector<TranscriptLine>& lines);
bool is_title_stop_word(std::string_view ascii_form);
// Each piece between single spaces with its first character upper-cased.
std::string title_case(std::string_view text);

}  // namespace bf::scribe
