// Reading what can be kept of a JSON object file that does not parse as a whole: members
// are taken one by one, and a member whose value cannot be held (a number out of range, a
// broken escape, text too large, nesting too deep) is left out alone.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace bf {

// A single member's text above this is left out: no store keeps that much in one value.
inline constexpr std::size_t kJsonMemberLimit = std::size_t{4} << 20;

// The members of the object `text` that parse, each checked for size and nesting on its
// own; an object value that fails is salvaged the same way, `depth` levels down. Nothing when
// `text` does not start as an object.
std::optional<nlohmann::json> salvage_json_object(std::string_view text, int depth = 4);

}  // namespace bf
