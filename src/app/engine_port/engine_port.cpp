#include "app/engine_port/engine_port.hpp"

#include "llm/on_device/on_device.hpp"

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

class StoredSettings final : public translator::TranslatorSettings {
 public:
  StoredSettings(std::shared_ptr<const settings::SettingsStore> store, std::filesystem::path dir)
      : store_(std::move(store)), dir_(std::move(dir)) {}
  Result<std::filesystem::path> data_dir() override { return dir_; }
  settings::AppSettings read_settings() override { return store_->settings_from_store(); }
  void update_settings(const std::function<void(settings::AppSettings&)>& change) override {
    (void)store_->update_settings(change);
  }

 private:
  std::shared_ptr<const settings::SettingsStore> store_;
  std::filesystem::path dir_;
};

class SpeechModels final : public dictation::SpeechModelPort {
 public:
  SpeechModels(std::optional<transcription::TranscriptionManager> tm, std::optional<models::ModelManager> mm)
      : tm_(std::move(tm)), mm_(std::move(mm)) {}
  std::optional<std::string> current_model() override { return tm_ ? tm_->current_model() : std::nullopt; }
  std::optional<dictation::ModelLanguages> model_languages(std::string_view id) override {
    if (!mm_) return std::nullopt;
    auto info = mm_->get_model_info(id);
    if (!info) return std::nullopt;
    return dictation::ModelLanguages{info->supported_languages, info->supports_language_detection};
  }

 private:
  std::optional<transcription::TranscriptionManager> tm_;
  std::optional<models::ModelManager> mm_;
};

class OnDeviceBridge final : public dictation::OnDevicePort {
 public:
  bool available() override { return on_device::bridge_available(); }
  Result<std::string> process_text(const std::string& instructions, const std::string& text,
                                   std::int32_t word_limit) override {
    return on_device::bridge_process_text(instructions, text, word_limit);
  }
};

}  // namespace

std::shared_ptr<translator::TranslatorSettings> translator_settings(std::shared_ptr<const settings::SettingsStore> store,
                                                                    std::filesystem::path data_dir) {
  return std::make_shared<StoredSettings>(std::move(store), std::move(data_dir));
}

std::shared_ptr<dictation::SpeechModelPort> dictation_speech_models(std::optional<transcription::TranscriptionManager> tm,
                                                                    std::optional<models::ModelManager> mm) {
  return std::make_shared<SpeechModels>(std::move(tm), std::move(mm));
}

std::shared_ptr<dictation::OnDevicePort> dictation_on_device() { return std::make_shared<OnDeviceBridge>(); }

std::shared_ptr<dictation::TranslatorPort> dictation_translator(std::shared_ptr<translator::Translator> engine) {
  if (!engine) return nullptr;
  return std::make_shared<EnginePort>(std::move(engine));
}

}  // namespace bf::app
