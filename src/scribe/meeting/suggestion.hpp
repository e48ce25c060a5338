// The meeting suggestion: when another application has held the microphone for 45 s and
// nothing records, the pill offers to record; unanswered for 60 s or dismissed, it stays
// away for 15 minutes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scribe/meeting/controller.hpp"

namespace bf::scribe {

// The names shown for the processes that hold the microphone, in order, without repeats.
std::vector<std::string> holder_names(const std::vector<MicHolder>& holders, std::int32_t own_pid,
                                      std::string_view own_bundle_prefix);
// The first path component ending in ".app", without it.
std::optional<std::string> app_name_of_path(std::string_view path);

// Clears the suggestion and snoozes new ones for 900 s; whether one was showing.
bool dismiss_suggestion(ScribeController& c, Clock::time_point now);

// The watcher's own memory between ticks.
struct SuggestionEpisode {
  std::optional<Clock::time_point> first_seen;
  bool handled = false;
  std::optional<Clock::time_point> shown_at;
};
// One tick with the holders' names (empty: none); emits the state when the pill must change.
void suggestion_tick(const ControllerPtr& c, SuggestionEpisode& ep, Clock::time_point now,
                     const std::vector<std::string>& names);

// Starts the watcher thread unless one runs.
void spawn_meeting_suggestion_watcher(const ControllerPtr& c);

}  // namespace bf::scribe
