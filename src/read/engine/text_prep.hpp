// Text preparation for speech: Markdown that would be read out is removed, the text is
// capped, and it is split into the short pieces the engine renders one at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bf::read {

// The cleaned, trimmed text, at most 20,000 characters (code points); possibly empty.
std::string prepare_text(std::string_view text);

// Trimmed, non-empty sentences of at most 301 characters each; empty for blank text.
std::vector<std::string> split_sentences(std::string_view prepared);

}  // namespace bf::read
