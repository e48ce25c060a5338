// The local engine (llama-server as our child) as the dictation's text pass sees it.
#pragma once

#include <memory>

#include "dictation/translator_port.hpp"
#include "llm/translator/translator.hpp"

namespace bf::app {

// Null when there is no engine.
std::shared_ptr<dictation::TranslatorPort> dictation_translator(std::shared_ptr<translator::Translator> engine);

}  // namespace bf::app
