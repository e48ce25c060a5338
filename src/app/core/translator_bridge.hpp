// The local engine (llama-server as our child) as the command layer sees it.
#pragma once

#include <memory>

#include "commands/command_parts.hpp"
#include "llm/translator/translator.hpp"

namespace bf::app {

// The language models beside the providers: the local engine's launch key for the model list
// (with a null engine, none) and the on-device bridge.
std::shared_ptr<commands::LanguageModelPorts> language_model_ports(std::shared_ptr<translator::Translator> engine);

// Gives the command layer its port of the engine (status, install on a worker of its own,
// cancel, removal, pre-warm) in `parts`. The result runs the installs: keep it as long as the
// port is in use.
std::shared_ptr<void> add_translator_ports(commands::CommandParts& parts, std::shared_ptr<translator::Translator> engine);

}  // namespace bf::app
