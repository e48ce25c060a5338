// One dictation run per engine family: what each family is asked (language, prompt, padding,
// windows) and what it tells about the language it heard. The manager picks the function by
// the loaded engine's type; a new family adds its function and its case here.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "managers/models/model_info.hpp"
#include "managers/transcription/engine.hpp"
#include "managers/transcription/progress_reporter.hpp"
#include "settings/app_settings.hpp"

namespace bf::transcription {

struct DictationRun {
  SpeechEngine& engine;
  std::span<const float> samples;
  const settings::AppSettings& settings;
  std::string resolved_language;             // the language intent resolved for the model
  std::vector<std::string> model_languages;  // the catalog's languages of the model
  std::shared_ptr<Reporter> reporter;        // null: no progress
  Clock& clock;
  std::function<bool()> should_abort;        // unset: never
};

struct RunOutcome {
  Result<EngineOutput> output = fail("no run");
  std::optional<std::string> hint;  // the language the engine was told
  bool translated = false;
  std::vector<std::string> model_languages;
  bool whisper = false;
};

// Runs the engine of family `type` over the dictation. May throw what the engine throws.
RunOutcome run_dictation(models::EngineType type, const DictationRun& run);

void run_native(const DictationRun& run, RunOutcome& out);
void run_parakeet(const DictationRun& run, RunOutcome& out);
void run_sense_voice(const DictationRun& run, RunOutcome& out);
void run_canary(const DictationRun& run, RunOutcome& out);
void run_cohere(const DictationRun& run, RunOutcome& out);
// Families that take the samples as they are and no options.
void run_plain(const DictationRun& run, RunOutcome& out);

}  // namespace bf::transcription
