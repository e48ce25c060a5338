// The command layer on the windowed start: the parts the dispatcher's arms work with, taken
// from the core once every part exists, and the shell's page bridge handed to the dispatcher.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/core/core_state.hpp"

namespace bf::history {
class RetryPorts;
class AppFolders;
class LearnedWords;
}

namespace bf::app {

// After the core initialisation: the command layer over the parts the core holds (it makes
// none of its own). Until it runs the pages' commands are refused.
void attach_commands(CoreState& state);

// A history entry's retry over the core's transcription manager and the dictation's
// post-processing; null without a transcription manager.
std::shared_ptr<history::RetryPorts> history_retry(const CoreState& state);

// The app's folders with the desktop's opener, and the learned words in memory (null
// without learned fixes), for the storage report and removal.
std::shared_ptr<history::AppFolders> history_folders(const CoreState& state,
                                                    std::function<Result<void>(const std::string&)> open);
std::shared_ptr<history::LearnedWords> history_words(const CoreState& state);

// The names of the collaborators and seams of the app's roads (dictation, delivery, fix box, read
// aloud, meetings, exit, storage removal) that the wiring left unset; empty when whole.
std::vector<std::string> unset_required_wiring(const CoreState& state);
// The same for the parts the command layer was given.
std::vector<std::string> unset_command_parts(const commands::CommandParts& parts);

// The windowed start once the event loop is ready: the setup hook, the command layer, and
// the wiring check. An error ends the start.
Result<void> start_windowed(CoreState& state);

}  // namespace bf::app
