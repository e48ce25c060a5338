// The nesting bound of every JSON store the app reads. The parser itself does not recurse,
// but copying, comparing and writing a document do, so a file nested a hundred thousand
// levels would overflow the stack on every start. A store checks the text before parsing
// and treats a file beyond the bound as damaged, the way it treats text that does not parse.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.hpp"

namespace bf {

// Far above any store's own shape (the settings nest five levels).
inline constexpr std::size_t kJsonNestingLimit = 64;

// True when no array or object in `text` opens deeper than `limit` levels. Brackets inside
// strings do not count; whether the text is valid JSON is left to the parser.
bool json_nesting_within(std::string_view text, std::size_t limit = kJsonNestingLimit);

// The same as an error (code "unreadable") naming the bound.
Result<void> check_json_nesting(std::string_view text, std::size_t limit = kJsonNestingLimit);

}  // namespace bf
