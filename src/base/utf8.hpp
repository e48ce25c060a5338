#pragma once

#include <string>
#include <string_view>

namespace bf {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Each maximal invalid sequence becomes one U+FFFD: a lead byte and the continuation
// bytes that could still have completed it are replaced together.
std::string lossy_utf8(std::string_view text);

}  // namespace bf
