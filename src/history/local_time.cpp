#include "history/local_time.hpp"

#include <date/tz.h>

namespace bf::history {

namespace {
// Far enough for any real clock, near enough that every value has a calendar date.
constexpr std::int64_t kMaxAbsSeconds = 9999LL * 366 * 86400;
}

const date::time_zone* resolve_zone(const date::time_zone* zone) noexcept {
  if (zone) return zone;
  try {
    return date::current_zone();
  } catch (...) {
    return nullptr;
  }
}

const date::time_zone* find_zone(std::string_view name) noexcept {
  try {
    return date::locate_zone(name);
  } catch (...) {
    return nullptr;
  }
}

std::optional<date::local_seconds> to_local(std::int64_t unix_seconds, const date::time_zone* zone) noexcept {
  if (unix_seconds > kMaxAbsSeconds || unix_seconds < -kMaxAbsSeconds) return std::nullopt;
  date::sys_seconds sys{std::chrono::seconds{unix_seconds}};
  const date::time_zone* z = resolve_zone(zone);
  if (!z) return date::local_seconds{sys.time_since_epoch()};
  try {
    return z->to_local(sys);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::int64_t> from_local(date::local_seconds local, const date::time_zone* zone) noexcept {
  const date::time_zone* z = resolve_zone(zone);
  if (!z) return local.time_since_epoch().count();
  try {
    auto info = z->get_info(local);
    switch (info.result) {
      case date::local_info::unique:
        return (local - info.first.offset).time_since_epoch().count();
      case date::local_info::ambiguous:
        // The earlier instant is the one still on the first (pre-change) offset.
        return (local - info.first.offset).time_since_epoch().count();
      case date::local_info::nonexistent:
        return std::nullopt;
    }
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace bf::history
