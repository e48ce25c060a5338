// The insights report: every row of "usage.db" turned, in local time, into the totals of a
// range and of the period before it, zero-filled chart buckets, pace, languages, the
// busiest hour, misdirected pastes and the all-time streaks. Nothing is cached; the clock
// and the zone are injected so that day boundaries and clock changes can be tested.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace date {
class time_zone;
}

namespace bf::history {

enum class UsageRange { today, week, month, all };
std::optional<UsageRange> parse_usage_range(std::string_view wire);
std::string_view wire_name(UsageRange r);

enum class UsageBucketKind { hour, day, week, month };
std::string_view wire_name(UsageBucketKind k);

struct UsageTotals {
  std::uint32_t sessions = 0;
  std::int64_t audio_ms = 0;
  std::int64_t transcribe_ms = 0;
  std::int64_t words = 0;
  std::int64_t chars = 0;
  bool operator==(const UsageTotals&) const = default;
};

struct UsageBucket {
  std::int64_t start_ms = 0;
  std::int64_t words = 0;
  std::uint32_t sessions = 0;
  bool operator==(const UsageBucket&) const = default;
};

struct UsageLanguage {
  std::string code;
  std::int64_t words = 0;
  float share = 0;
};

struct UsageOverview {
  UsageTotals totals;
  std::optional<UsageTotals> previous;
  UsageBucketKind bucket_kind = UsageBucketKind::day;
  std::vector<UsageBucket> buckets;
  std::uint32_t days_used = 0;
  std::uint32_t days_in_range = 0;
  float speaking_wpm = 0;
  std::int64_t avg_session_ms = 0;
  std::int64_t longest_session_ms = 0;
  std::int64_t avg_wait_ms = 0;
  std::optional<std::uint8_t> busiest_hour;
  std::vector<UsageLanguage> languages;
  std::uint32_t misdirected = 0;
  std::uint32_t current_streak = 0;
  std::uint32_t longest_streak = 0;
  std::optional<std::int64_t> first_event;
};

nlohmann::ordered_json to_json(const UsageTotals& t);
nlohmann::ordered_json to_json(const UsageOverview& o);

// Reads every event of the store at `db_path` and computes the report for `range`, with
// "today" taken from `clock`'s wall time in `zone` (null: the system's zone).
Result<UsageOverview> compute_usage_overview(const std::filesystem::path& db_path, UsageRange range,
                                             const Clock& clock, const date::time_zone* zone);

}  // namespace bf::history
