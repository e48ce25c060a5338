// The two threads of a recording: levels every 60 ms ("scribe-levels") and the monitor every
// 250 ms (stream supervision, the health code, check-ins, the state event). Both end when the
// controller's generation moves on or the session is gone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "scribe/meeting/controller.hpp"

namespace bf::scribe {

inline constexpr std::string_view kCheckInTarget = "brook_fen_lib::scribe::checkin";

// The pill's health code for a snapshot (first rule that applies), or none.
std::optional<std::string> health_code(const StreamHealth& h);

enum class CheckInAction { none, call_ended, still_recording, auto_stop };
// One check-in pass on the monitor clock `now` with the two latest levels.
CheckInAction check_in_step(CheckInState& s, double now, std::uint64_t mic_level, std::uint64_t loopback_level,
                            double recorded_secs);

// One monitor tick; false when the thread is to end.
bool monitor_tick(const ControllerPtr& c, std::uint64_t generation, double monitor_secs);
// One levels pass; false when the thread is to end.
bool levels_tick(const ControllerPtr& c, std::uint64_t generation);

void start_recording_threads(const ControllerPtr& c, std::uint64_t generation);

}  // namespace bf::scribe
