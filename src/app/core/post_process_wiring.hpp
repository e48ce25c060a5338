// The post-processing pipeline's view of the application: the settings, the loaded model
// and its catalog languages, the events, the learned fixes and the local engine.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/events.hpp"
#include "dictation/post_process.hpp"
#include "managers/models/model_manager.hpp"
#include "managers/transcription/manager.hpp"
#include "settings/store.hpp"
#include "text/learned_fixes.hpp"

namespace bf::app {

struct PostProcessParts {
  std::shared_ptr<const settings::SettingsStore> settings;
  std::optional<models::ModelManager> models;
  std::optional<transcription::TranscriptionManager> transcription;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<text::vocab::VocabState> learned_fixes;
  std::shared_ptr<text::autofix::PendingState> pending;
  std::shared_ptr<dictation::TranslatorPort> translator;
  std::shared_ptr<Clock> clock;
};

// For the headless runs, which hold the parts themselves.
dictation::PostProcessContext post_process_context(PostProcessParts parts);

// The parts the app always gives that the context has not got, as "post_process.<member>".
std::vector<std::string> unset_post_process_parts(const dictation::PostProcessContext& context);

struct CoreState;
// For the windowed run, once the core initialisation has made its managers.
dictation::PostProcessContext post_process_context(const CoreState& state);

}  // namespace bf::app
