// The local engine (llama-server as our child) as the command layer sees it.
#pragma once

#include <memory>

#include "commands/command_parts.hpp"
#include "llm/translator/translator.hpp"

namespace bf::app {

// Gives the command layer its port of the engine (status, install on a worker of its own,
// cancel, removal, pre-warm) and the launch key for the model list in `parts`, whose
// language-model ports are already there. The result runs the installs: keep it as long as
// the ports are in use.
std::shared_ptr<void> add_translator_ports(commands::CommandParts& parts, std::shared_ptr<translator::Translator> engine);

}  // namespace bf::app
