// The local engine (llama-server as our child) as the command layer sees it.
#pragma once

#include <memory>

#include "base/managed_state.hpp"
#include "llm/translator/translator.hpp"

namespace bf::app {

// Registers the command layer's ports of the engine (status, install on a worker of its own,
// cancel, removal, pre-warm, the launch key for the model list) in `managed`.
void manage_translator_ports(ManagedState& managed, std::shared_ptr<translator::Translator> engine);

}  // namespace bf::app
