#include "base/json_nesting.hpp"

#include <fmt/format.h>

namespace bf {

bool json_nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[': case '{':
        if (++depth > limit) return false;
        break;
      case ']': case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return true;
}

Result<void> check_json_nesting(std::string_view text, std::size_t limit) {
  if (json_nesting_within(text, limit)) return {};
  return fail(fmt::format("the JSON text nests deeper than {} levels", limit), "unreadable");
}

}  // namespace bf
