// Every event the core sends to the pages, declared once with the shape of its payload. The
// pages' bindings carry the same table, so a page that listens for a name the core never sends,
// or reads a payload the core does not send, no longer compiles; the core checks what it emits
// against the table (check_event) so a drift on this side shows up in the log and the tests.
#pragma once

#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "types/describe.hpp"

namespace bf::commands {

struct EventSpec {
  std::string_view name;     // kebab-case
  std::string_view payload;  // a shape in the signature syntax (types::parse_shape)
  std::string_view doc;
  bool typed = false;        // the payload is a described type named after the event
};

// Every event, the typed ones first in their registration order.
std::span<const EventSpec> event_table();
// Exact lookup; nullptr for a name the core does not send.
const EventSpec* find_event(std::string_view name);
// The payload's shape, parsed once against the type registry.
const types::Shape& event_payload(const EventSpec& spec);
// Whether `payload` is what the table declares for `name`: a record payload must carry exactly
// its keys. The failure names the event.
Result<void> check_event(std::string_view name, const nlohmann::ordered_json& payload);

}  // namespace bf::commands
