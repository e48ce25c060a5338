// The history and usage commands. The history and usage stores are not part of this build
// yet, so these commands answer that their feature is not available; the stores' commands
// are added here once they exist.
#include "commands/dispatcher.hpp"

namespace bf::commands {

void add_history_arms(Arms&) {}

}  // namespace bf::commands
