// The pipeline itself: one settings snapshot, the effective language, then the steps in
// their fixed order. Each step replaces the working text only with a result of its own.
#include "dictation/post_process.hpp"

#include "base/log.hpp"
#include "dictation/post_process_stages.hpp"
#include "managers/transcription/dictation_text.hpp"
#include "text/spoken_punct.hpp"

namespace bf::dictation {

namespace {

std::string effective_language_of(const PostProcessContext& app, const settings::AppSettings& s,
                                  const std::string& in_force) {
  if (!app.speech_models) return in_force;
  std::optional<std::string> model = app.speech_models->current_model();
  if (!model) model = s.selected_model;
  auto info = app.speech_models->model_languages(*model);
  if (!info) return in_force;
  return transcription::resolve_language_intent(in_force, info->languages, info->detects);
}

void convert_variant(const std::string& language, std::string& text) {
  if (language != "zh-Hans" && language != "zh-Hant") {
    log::debug(kActionsTarget, "effective language is not Simplified or Traditional Chinese; skipping conversion");
    return;
  }
  std::string_view config = language == "zh-Hans" ? "tw2sp" : "s2tw";
  log::debug(kActionsTarget, "effective language {}: converting the transcription with OpenCC {}", language, config);
  auto converted = convert_chinese(config, text);
  if (!converted) {
    log::error(kActionsTarget, "Chinese conversion unavailable ({}); the transcription goes on unconverted",
               converted.error().full());
    return;
  }
  log::debug(kActionsTarget, "Chinese conversion: {} bytes in, {} bytes out", text.size(), converted->size());
  text = std::move(*converted);
}

}  // namespace

PostProcessResult post_process_transcription(const PostProcessContext& app, std::string_view transcription,
                                             bool post_process, bool alt, bool interactive) {
  // Step 0: one snapshot, the language in force and the effective language.
  settings::AppSettings s = app.settings ? app.settings->settings_from_store() : settings::AppSettings{};
  std::string in_force = alt ? s.alt_input_language : s.selected_language;
  PostProcessResult r;
  r.language = effective_language_of(app, s, in_force);
  std::string text(transcription);

  // Step 1: Simplified/Traditional Chinese.
  convert_variant(r.language, text);

  // Step 2: auto-fix by the local engine.
  if (s.auto_fix_transcripts && detect_script(text) != std::optional<std::string>("hebrew")) {
    std::string fixed = stages::auto_fix(app, s, text, interactive);
    if (fixed != text) text = std::move(fixed);
  }

  // Step 3: spoken punctuation, English and Hebrew phrases whatever the dictation language.
  if (s.spoken_punctuation_enabled) {
    std::string punctuated = text::spoken_punct::apply(text, {"en", "he"});
    if (punctuated != text) text = std::move(punctuated);
  }

  // Step 4: clean-up by a language model.
  if (post_process) {
    if (auto cleaned = stages::clean_up(app, s, text)) {
      r.post_processed_text = cleaned->text;
      r.post_process_prompt = cleaned->prompt;
      text = std::move(cleaned->text);
    }
  } else if (text != transcription) {
    r.post_processed_text = text;
  }

  // Step 5: translation into the output language.
  if (auto translated = stages::translate_output(app, s, text, r.language, in_force, alt, interactive)) {
    r.post_processed_text = *translated;
    text = std::move(*translated);
    r.translated = true;
  }

  r.text = std::move(text);
  return r;
}

}  // namespace bf::dictation
