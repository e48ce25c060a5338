// The stages of the pipeline past the Chinese conversion, each with the settings snapshot it
// was given. Private to the dictation library.
#pragma once

#include <optional>
#include <string>

#include "dictation/post_process_context.hpp"

namespace bf::dictation::stages {

// Auto-fix by the local engine: the corrected text, or the input unchanged.
std::string auto_fix(const PostProcessContext& app, const settings::AppSettings& snapshot, const std::string& text,
                     bool interactive);

struct CleanUp {
  std::string text;
  std::string prompt;
};
// The language-model clean-up: the cleaned text and the prompt used, or nothing.
std::optional<CleanUp> clean_up(const PostProcessContext& app, const settings::AppSettings& snapshot,
                                const std::string& text);

// The output-language translation, or nothing.
std::optional<std::string> translate_output(const PostProcessContext& app, const settings::AppSettings& snapshot,
                                            const std::string& text, const std::string& effective_language,
                                            const std::string& language_in_force, bool alt, bool interactive);

}  // namespace bf::dictation::stages
