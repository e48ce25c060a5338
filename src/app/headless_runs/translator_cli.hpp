// The translator command line, `--translator install|status|remove|test|launch-test`: one
// command of the local translation engine without the windowed app. The exit status is 0
// for success, 1 for a failed command, 2 for an unknown one.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "llm/translator/translator.hpp"

namespace bf::headless {

inline constexpr std::string_view kSampleSentence = "Good morning, I will be five minutes late to the meeting.";

struct TranslatorCliEnv {
  translator::Translator* translator = nullptr;
  translator::ListeningSink* events = nullptr;  // the translator's event sink, for the progress line
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // launch-test's observation period and sampling step.
  translator::Duration observe = std::chrono::seconds(80);
  translator::Duration sample = std::chrono::milliseconds(250);
};

int run_translator_cli(TranslatorCliEnv& env, const std::string& command, const std::optional<std::string>& text,
                       const std::optional<std::string>& to);

}  // namespace bf::headless
