// What the post-processing pipeline reaches of the application, what it returns, and the
// helpers its stages share. The stages see only this; the pipeline itself is post_process.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/events.hpp"
#include "dictation/translator_port.hpp"
#include "settings/store.hpp"
#include "text/autofix.hpp"
#include "text/learned_fixes.hpp"

namespace bf::dictation {

inline constexpr std::string_view kActionsTarget = "brook_fen_lib::actions";
inline constexpr std::string_view kAutofixTarget = "brook_fen_lib::autofix";

struct PostProcessResult {
  std::string text;                                // the text to deliver
  std::string language;                            // the dictation's effective language; may be empty
  std::optional<std::string> post_processed_text;  // for the history entry
  std::optional<std::string> post_process_prompt;  // the clean-up prompt when it made the text
  bool translated = false;
  bool operator==(const PostProcessResult&) const = default;
};

// The languages a speech model offers and whether it detects the spoken language.
struct ModelLanguages {
  std::vector<std::string> languages;
  bool detects = false;
};

// The speech models as the pipeline reads them.
class SpeechModelPort {
 public:
  virtual ~SpeechModelPort() = default;
  // The transcription manager's loaded model id, when one is loaded.
  virtual std::optional<std::string> current_model() = 0;
  // The catalog's languages of a model id, when the model is known.
  virtual std::optional<ModelLanguages> model_languages(std::string_view model_id) = 0;
};

// The on-device model bridge as the pipeline reaches it.
class OnDevicePort {
 public:
  virtual ~OnDevicePort() = default;
  virtual bool available() = 0;
  // The answer to the instructions for the text within the word limit, or the error.
  virtual Result<std::string> process_text(const std::string& instructions, const std::string& text,
                                           std::int32_t word_limit) = 0;
};

// What the pipeline reaches of the application. Every member may be null: the step that
// needs it is then skipped as "not available".
struct PostProcessContext {
  std::shared_ptr<const settings::SettingsStore> settings;
  std::shared_ptr<SpeechModelPort> speech_models;
  std::shared_ptr<EventSink> events;  // phase events to every window
  std::shared_ptr<text::vocab::VocabState> learned_fixes;
  std::shared_ptr<text::autofix::PendingState> pending;
  std::shared_ptr<TranslatorPort> translator;
  std::shared_ptr<OnDevicePort> on_device;
  std::shared_ptr<Clock> clock;  // the auto-fix wait; the system clock when empty
};

// ---- Helpers the stages share ----

// The dominant writing system: "latin", "greek", "cyrillic", "hebrew", "arabic",
// "devanagari", "cjk" or "hangul", when its letters are more than half of those counted.
std::optional<std::string> detect_script(std::string_view text);
// The writing system of a language code, by its primary subtag.
std::optional<std::string> expected_script(std::string_view language);
// The text without U+200B, U+200C, U+200D and U+FEFF; nothing else changes.
std::string strip_zero_width(std::string_view text);
// Emits "stream-phase-event" {phase: "working", kind}.
void emit_stream_phase(const PostProcessContext& app, std::string_view kind);

// The prompt with every "${output}" removed, trimmed: the system prompt of a structured request.
std::string structured_system_prompt(std::string_view prompt);
// The answer after a leading "<think>…</think>" block and the white space after it.
std::string strip_think_tags(std::string_view answer);
// The dictated text made safe to stand between the prompt's own markers.
std::string escape_for_prompt(std::string_view prompt, std::string_view text);
// The target language of an output-language setting and whether it was chosen explicitly.
std::optional<std::pair<std::string, bool>> resolve_output_language(std::string_view setting,
                                                                     std::string_view effective_language);
// A translation without the quotation marks the model wrapped around it.
std::string unwrap_translation_quotes(std::string_view source, std::string_view answer);
// Whether a translation is in the target's script and not commentary.
bool check_translation_answer(std::string_view source, std::string_view answer, std::string_view target);

// Simplified/Traditional conversion through OpenCC: "s2tw" or "tw2sp".
Result<std::string> convert_chinese(std::string_view config, std::string_view text);

}  // namespace bf::dictation
