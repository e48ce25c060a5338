// The history, usage and storage-report commands: their bodies are the history library's
// plain functions, which take the arguments object as the page sent it and the library's
// command context (the history store, the usage store, the storage report's folders and the
// re-transcription ports), one of the command parts.
#include <nlohmann/json.hpp>

#include "commands/arm_support.hpp"
#include "history/commands.hpp"

namespace bf::commands {

void add_history_arms(Arms& arms) {
  for (std::string_view name : history::kHistoryCommands) {
    (void)arms.add(name, [name](Call& c) -> Answer {
      auto ctx = c.need(c.parts().history, "historyManager");
      if (!ctx) return err(ctx.error());
      auto args = nlohmann::json::parse(c.args().json().dump());
      auto r = history::invoke_history_command(name, args, **ctx);
      if (!r) return err(not_available_message(*find_command(name)));
      return std::move(*r);
    });
  }
}

}  // namespace bf::commands
