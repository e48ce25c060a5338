// Keys given twice in one JSON object. The JSON reader keeps the last of them and says
// nothing, so a caller that must refuse a repeated key asks the text itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bf {

// The JSON pointer (RFC 6901) of every repeated key of `text`, in the order the repeats
// appear: {"a":{"b":1,"b":2}} gives "/a/b"; array elements count by index ("/list/0/k").
// Text that does not parse gives the repeats found before the fault.
std::vector<std::string> json_duplicate_keys(std::string_view text);

}  // namespace bf
