#include "app/engine_port/engine_port.hpp"

namespace bf::app {

namespace {

class EnginePort final : public dictation::TranslatorPort {
 public:
  explicit EnginePort(std::shared_ptr<translator::Translator> t) : t_(std::move(t)) {}
  bool is_installed() override { return t_->is_installed(); }
  bool is_warm() override { return t_->is_warm(); }
  void prewarm(std::string_view reason) override { t_->prewarm(reason); }
  void wait_ready() override { t_->wait_ready(); }
  Result<std::string> chat(const std::string& prompt, std::uint32_t max_tokens,
                           std::chrono::milliseconds limit) override {
    return t_->chat(prompt, std::chrono::duration_cast<translator::Duration>(limit), max_tokens);
  }
  Result<dictation::LocalEndpoint> ensure_started(std::chrono::seconds budget, std::string_view reason) override {
    auto e = t_->ensure_running(budget, reason);
    if (!e) return std::unexpected(e.error());
    return dictation::LocalEndpoint{e->provider.base_url, e->api_key};
  }
  Result<std::string> translate_with_timeout(const std::string& text, const std::string& language_name) override {
    return t_->translate_with_timeout(text, language_name);
  }
  std::string build_translation_prompt(std::string_view language_name, std::string_view text,
                                       settings::SpeakerGender speaker) override {
    return translator::build_translation_prompt(language_name, text, speaker);
  }
  std::string language_name(std::string_view code) override { return translator::language_name(code); }

 private:
  std::shared_ptr<translator::Translator> t_;
};

}  // namespace

std::shared_ptr<dictation::TranslatorPort> dictation_translator(std::shared_ptr<translator::Translator> engine) {
  if (!engine) return nullptr;
  return std::make_shared<EnginePort>(std::move(engine));
}

}  // namespace bf::app
