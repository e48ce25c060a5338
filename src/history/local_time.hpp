// Local time for the history titles and the usage overview: the zone is injected (tests
// pass "Europe/Berlin" and the like); without one the system's zone is used, and UTC when
// the system names none.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <date/date.h>

namespace date {
class time_zone;
}

namespace bf::history {

// The zone itself, or the system's zone, or null for UTC. Never throws.
const date::time_zone* resolve_zone(const date::time_zone* zone) noexcept;
// The zone of that name from the system's tz database, or null.
const date::time_zone* find_zone(std::string_view name) noexcept;

// The local wall time of a Unix time; nothing when no calendar date can be made of it.
std::optional<date::local_seconds> to_local(std::int64_t unix_seconds, const date::time_zone* zone) noexcept;

// The instant of a local wall time: the earlier one when it is ambiguous, nothing when it
// does not exist (clocks turned forward).
std::optional<std::int64_t> from_local(date::local_seconds local, const date::time_zone* zone) noexcept;

}  // namespace bf::history
