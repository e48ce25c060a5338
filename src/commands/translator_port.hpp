// The local translation engine as the setting commands reach it. The engine fills one at
// start-up and gives it with the command parts; an unset member is a part that is not built,
// and its command answers so.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace bf::commands {

struct TranslatorPort {
  // Starts the engine in the background; returns at once and reports nothing.
  std::function<void(std::string_view reason)> prewarm;
  // The engine's TranslatorStatus as its JSON, or its error text.
  std::function<std::expected<nlohmann::ordered_json, std::string>()> status;
  // Installs the engine and the selected pack (with its progress events); blocks.
  std::function<std::expected<void, std::string>()> install;
  // Triggers the cancellation of a running install; nothing when none runs.
  std::function<void()> cancel_install;
  std::function<std::expected<void, std::string>()> remove_pack;
};

// Whether the local engine will translate dictations of `input` for the output setting
// `output` ("spoken", "follow" or a language).
bool needs_translation(std::string_view input, std::string_view output, bool translate_to_english);

}  // namespace bf::commands
