// What the post-processing pipeline needs of the local language engine (the translation
// server run as our child). The app fills it from the engine's own functions; tests use a
// fake. A null port means the engine is not part of this build: nothing is installed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "settings/app_settings.hpp"

namespace bf::dictation {

// Where the running local engine listens and the per-launch key it was started with.
struct LocalEndpoint {
  std::string base_url;  // "http://127.0.0.1:<port>/v1"
  std::string api_key;   // sent as a bearer token, to this address only
};

class TranslatorPort {
 public:
  virtual ~TranslatorPort() = default;
  // A translation pack is installed and usable.
  virtual bool is_installed() = 0;
  // The server answers its health check and no warm-up is in flight.
  virtual bool is_warm() = 0;
  // Starts the engine in the background and returns at once.
  virtual void prewarm(std::string_view reason) = 0;
  // Blocks until the engine has been started or found running (outcome not examined).
  virtual void wait_ready() = 0;
  // One chat completion against the local server: the answer trimmed, or the error
  // ("empty response", "empty answer", the request's error).
  virtual Result<std::string> chat(const std::string& prompt, std::uint32_t max_tokens,
                                   std::chrono::milliseconds limit) = 0;
  // Starts the server when it is not running. Fails also when the peer on the engine's
  // address cannot prove it is our own child: no text may then be sent to it.
  virtual Result<LocalEndpoint> ensure_started(std::chrono::seconds budget, std::string_view reason) = 0;
  // Translation by the local engine within its own 25-second limit.
  virtual Result<std::string> translate_with_timeout(const std::string& text, const std::string& language_name) = 0;
  // The translation instructions for the language; with an empty text, the instructions alone.
  virtual std::string build_translation_prompt(std::string_view language_name, std::string_view text,
                                               settings::SpeakerGender speaker) = 0;
  // The English name of a language code ("fr" -> "French"); the code itself when unknown.
  virtual std::string language_name(std::string_view code) = 0;
};

}  // namespace bf::dictation
