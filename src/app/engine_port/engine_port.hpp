// The local engine (llama-server as our child) with its settings, and the speech models and
// the on-device model as the dictation's text pass sees them.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "dictation/post_process_context.hpp"
#include "dictation/translator_port.hpp"
#include "llm/translator/translator.hpp"
#include "managers/models/model_manager.hpp"
#include "managers/transcription/manager.hpp"
#include "settings/store.hpp"

namespace bf::app {

// The engine's view of the stored settings and of the data folder it was started with.
std::shared_ptr<translator::TranslatorSettings> translator_settings(std::shared_ptr<const settings::SettingsStore> store,
                                                                    std::filesystem::path data_dir);

// Null when there is no engine.
std::shared_ptr<dictation::TranslatorPort> dictation_translator(std::shared_ptr<translator::Translator> engine);

// The loaded model from the transcription manager, its languages from the catalog; a question
// whose manager is missing has no answer.
std::shared_ptr<dictation::SpeechModelPort> dictation_speech_models(std::optional<transcription::TranscriptionManager> tm,
                                                                    std::optional<models::ModelManager> mm);

// The on-device model bridge.
std::shared_ptr<dictation::OnDevicePort> dictation_on_device();

}  // namespace bf::app
