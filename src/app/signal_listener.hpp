// Signals of a windowed run. The handler only marks the signal pending (one flag per signal
// number) and writes a byte to a private wake-up socket; all work happens on the listener
// thread, which takes the pending signals in ascending number: arrivals of one signal before
// the listener looks count once, and SIGUSR1 comes before SIGUSR2. SIGINT and SIGTERM stop
// the run; SIGUSR1 toggles a dictation with post-processing, SIGUSR2 a plain one.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "base/error.hpp"

namespace bf::app {

// What the listener does with a signal.
struct SignalHandlers {
  std::function<void(int signal)> stop;  // SIGINT, SIGTERM
  // The coordinator's toggle input (binding, shortcut text); empty: no coordinator.
  std::function<void(std::string_view binding, std::string_view shortcut)> send_input;
};

// The wake-up socket pair (both ends close on exec); made once, later calls do nothing.
Result<void> open_signal_channel();
// Routes the signals to the pending flags (the channel must be open).
Result<void> catch_signals(std::initializer_list<int> signals);

// Handles every pending signal once, in ascending signal number; the number handled. False
// in `*stopped` when SIGINT or SIGTERM was among them.
int process_pending_signals(const SignalHandlers& handlers, bool* stopped = nullptr);

// The listener thread's body: drains the wake-up socket, handles the pending signals, waits
// for the next byte. `handlers` is asked on every pass; nothing (the app is gone) or a stop
// signal ends the loop.
void run_signal_listener(const std::function<std::optional<SignalHandlers>()>& handlers);

}  // namespace bf::app
