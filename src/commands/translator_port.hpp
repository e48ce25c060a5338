// The local translation engine as the setting commands reach it. The app gives one with the
// command parts; a build without the engine gives none, and its commands answer so.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace bf::commands {

class TranslatorPort {
 public:
  virtual ~TranslatorPort() = default;
  // Starts the engine in the background; returns at once and reports nothing.
  virtual void prewarm(std::string_view reason) = 0;
  // The engine's TranslatorStatus as its JSON, or its error text.
  virtual std::expected<nlohmann::ordered_json, std::string> status() = 0;
  // Starts the install of the engine and the selected pack; progress and the outcome come as
  // the engine's events.
  virtual std::expected<void, std::string> install() = 0;
  // Triggers the cancellation of a running install; nothing when none runs.
  virtual void cancel_install() = 0;
  virtual std::expected<void, std::string> remove_pack() = 0;
};

// Whether the local engine will translate dictations of `input` for the output setting
// `output` ("spoken", "follow" or a language).
bool needs_translation(std::string_view input, std::string_view output, bool translate_to_english);

}  // namespace bf::commands
