// The reliable paste's settle decision, on its own so that every case can be checked
// against a clock that the test sets: when the watched clipboard read has ended, and how.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.hpp"

namespace bf::dictation {

// What the settle loop knows of one published text.
struct PasteTransactionView {
  std::vector<Clock::time_point> reads;  // plain-text reads, in order
  Clock::time_point published_at{};
  std::optional<Clock::time_point> chord_sent_at;
  bool chord_failed = false;
  bool ownership_lost = false;
};

enum class SettleOutcome : std::uint8_t {
  keep_polling,
  ownership_lost,     // another client took the clipboard
  reads_quiet,        // the target read the text and stopped
  chord_failed,       // the chord could not be sent: missed
  no_read,            // nothing read the text after the chord: missed
  timeout,            // the overall limit
};

inline constexpr auto kSettlePoll = std::chrono::milliseconds(15);
inline constexpr auto kSettleQuiet = std::chrono::milliseconds(200);
inline constexpr auto kChordFailedLimit = std::chrono::milliseconds(500);
inline constexpr auto kNoReadLimit = std::chrono::milliseconds(1500);
inline constexpr auto kSettleLimitSeconds = 7;  // stops once more whole seconds have passed

// A read counts once it is at or after the chord.
bool read_after_chord(const PasteTransactionView& tx);
SettleOutcome settle_decision(const PasteTransactionView& tx, Clock::time_point now);
bool settle_missed(SettleOutcome outcome);
// The info line of an outcome ("[reliable-paste] settling: ...").
std::string_view settle_log_line(SettleOutcome outcome);

}  // namespace bf::dictation
