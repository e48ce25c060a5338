// The application's side of reading aloud: speaking a text or the selection, the read
// shortcut actions, the start-up voice load, region read's answer on this platform, and the
// engine listener that turns every state change into "read-state-event", shows or hides the
// player and logs each engine error once.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "types/records.hpp"
#include "read/engine/read_engine.hpp"
#include "read/flow/read_state.hpp"

namespace bf::read {

enum class ReadAction : std::uint8_t { Speak = 0, Region = 1, Toggle = 2, Next = 3, Prev = 4, Stop = 5 };

// "speaking", "at 3", ... (the answer texts of the control commands).
std::string outcome_text(const ReadOutcome& o);

commands::types::ReadStateEvent state_event_from_snapshot(const ReadSnapshot& s);

// Installs the listener and, when `start_thread`, starts the start-up voice thread, which runs
// `first` (connecting the desktop's speech service, say) before loading the saved voice.
void start_read_aloud(const ReadStatePtr& st, bool start_thread = true, std::function<void()> first = {});

// Null state: "read-aloud is not initialised".
std::expected<ReadOutcome, std::string> speak_text(const ReadStatePtr& st, std::string_view text);
std::expected<ReadOutcome, std::string> speak_selection(const ReadStatePtr& st);

// A read shortcut's action (on its own thread); a null state is read aloud not set up yet.
void run_read_action(const ReadStatePtr& st, ReadAction action);

// The body of the start-up voice thread.
void read_startup(const ReadStatePtr& st);

// The engine's listener.
void on_read_state(ReadAloudState& st, const ReadSnapshot& snap);

// Region read is not available on this platform: a notice and a flash of the player.
void begin_region_read(const ReadStatePtr& st);
void region_selected(const ReadStatePtr& st, double x, double y, double w, double h);
void hide_region_window(const ReadStatePtr& st);

}  // namespace bf::read
