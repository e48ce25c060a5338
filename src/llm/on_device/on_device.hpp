// The bridge to the operating system's own on-device language model (the provider
// "apple_intelligence"). Three C-callable functions and one C record are all the rest of the
// application uses. This desktop has no such model: unless a model is installed with
// set_system_model (tests do), the probe says 0 and every generation fails with the "not
// currently available" message, which every caller handles.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"

extern "C" {

// Owned by the caller until free_apple_llm_response; exactly one string is set.
struct AppleLLMResponse {
  char* response;   // the answer, on success
  std::int32_t success;  // 1 or 0
  char* error;      // the failure's message, on failure
};

std::int32_t is_apple_intelligence_available();
// Blocks until the answer is complete or the answer deadline passes (then it fails with
// "Apple Intelligence did not answer within …"); never returns null. `max_tokens` limits the answer's
// length in words (0 or less: no limit).
AppleLLMResponse* process_text_with_system_prompt_apple(const char* system_prompt, const char* text,
                                                        std::int32_t max_tokens);
void free_apple_llm_response(AppleLLMResponse* response);
}

namespace bf::on_device {

// One session of the system model: its instructions are fixed when it is opened.
class ModelSession {
 public:
  virtual ~ModelSession() = default;
  // Guided generation of the one-field answer {"cleanedText": ...}: that field.
  virtual Result<std::string> respond_structured(const std::string& prompt) = 0;
  virtual Result<std::string> respond_plain(const std::string& prompt) = 0;
};

class SystemLanguageModel {
 public:
  virtual ~SystemLanguageModel() = default;
  virtual bool system_supported() const = 0;  // the system is new enough for the model
  virtual bool available() const = 0;         // enabled, eligible and ready
  virtual std::unique_ptr<ModelSession> open_session(const std::string& instructions) = 0;
};

// Installs the model the bridge uses (null: none, the default here).
void set_system_model(std::shared_ptr<SystemLanguageModel> model);
// The longest a call waits for a generation (90 s unless set).
void set_answer_deadline(std::chrono::milliseconds deadline);

// The answer cut to its first `max_tokens` white-space separated words, joined by single
// spaces; unchanged when it has no more words than that or `max_tokens` <= 0.
std::string apply_word_limit(const std::string& answer, std::int32_t max_tokens);

// The caller's side of the bridge: NUL-terminated copies in, the record read and freed.
// An error with the record's message ("Unknown error" when it has none).
bool bridge_available();
Result<std::string> bridge_process_text(const std::string& instructions, const std::string& text,
                                        std::int32_t max_tokens);

}  // namespace bf::on_device
