// A local engine for pipeline tests: scripted readiness and answers, and a record of every
// call it was given.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dictation/translator_port.hpp"

namespace bf::dictation::testing {

class FakeTranslator final : public TranslatorPort {
 public:
  bool installed = true;
  bool warm = true;
  // The chat answer; may block or advance a clock to play a slow engine.
  std::function<Result<std::string>(const std::string& prompt, std::uint32_t max_tokens)> on_chat =
      [](const std::string&, std::uint32_t) -> Result<std::string> { return fail("no answer scripted"); };
  Result<LocalEndpoint> endpoint = fail("the local engine is not running");
  std::function<Result<std::string>(const std::string&, const std::string&)> on_translate =
      [](const std::string&, const std::string&) -> Result<std::string> { return fail("no translation scripted"); };

  bool is_installed() override { return installed; }
  bool is_warm() override { return warm; }
  void prewarm(std::string_view reason) override { note("prewarm " + std::string(reason)); }
  void wait_ready() override { note("wait_ready"); }
  Result<std::string> chat(const std::string& prompt, std::uint32_t max_tokens, std::chrono::milliseconds) override {
    note("chat " + std::to_string(max_tokens));
    {
      std::lock_guard g(mu_);
      prompts_.push_back(prompt);
    }
    return on_chat(prompt, max_tokens);
  }
  Result<LocalEndpoint> ensure_started(std::chrono::seconds budget, std::string_view reason) override {
    note("ensure_started " + std::to_string(budget.count()) + " " + std::string(reason));
    return endpoint;
  }
  Result<std::string> translate_with_timeout(const std::string& text, const std::string& language) override {
    note("translate " + language);
    return on_translate(text, language);
  }
  std::string build_translation_prompt(std::string_view language, std::string_view text,
                                       settings::SpeakerGender) override {
    std::string p = "Translate into " + std::string(language) + ".";
    if (!text.empty()) p += "\n" + std::string(text);
    return p;
  }
  std::string language_name(std::string_view code) override {
    if (code == "fr") return "French";
    if (code == "en") return "English";
    if (code == "he") return "Hebrew";
    return std::string(code);
  }

  std::vector<std::string> calls() const {
    std::lock_guard g(mu_);
    return calls_;
  }
  std::vector<std::string> prompts() const {
    std::lock_guard g(mu_);
    return prompts_;
  }

 private:
  void note(std::string c) {
    std::lock_guard g(mu_);
    calls_.push_back(std::move(c));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::string> prompts_;
};

}  // namespace bf::dictation::testing
