// The transcription manager's views of the settings store and the model registry.
#pragma once

#include <memory>

#include "managers/models/model_manager.hpp"
#include "managers/models/selection.hpp"
#include "managers/transcription/manager.hpp"
#include "managers/transcription/ports.hpp"
#include "settings/store.hpp"

namespace bf::headless {

class StoreSettingsPort final : public transcription::SettingsPort {
 public:
  explicit StoreSettingsPort(std::shared_ptr<const settings::SettingsStore> store) : store_(std::move(store)) {}
  settings::AppSettings read() override { return store_->settings_from_store(); }
  void update(const std::function<void(settings::AppSettings&)>& change) override;

 private:
  std::shared_ptr<const settings::SettingsStore> store_;
};

class ModelManagerRegistry final : public transcription::ModelRegistry {
 public:
  explicit ModelManagerRegistry(models::ModelManager m) : m_(std::move(m)) {}
  std::optional<models::ModelInfo> get_model_info(std::string_view id) override { return m_.get_model_info(id); }
  std::vector<models::ModelInfo> get_available_models() override { return m_.get_available_models(); }
  std::optional<std::filesystem::path> model_path(std::string_view id) override { return m_.model_path(id); }
  void update_native_capabilities(std::string_view id, bool streaming, bool translation, bool language_detection,
                                  const std::vector<std::string>& languages) override {
    m_.update_native_capabilities(id, streaming, translation, language_detection, languages);
  }
  std::vector<std::string> primary_languages(std::string_view id) override;

 private:
  models::ModelManager m_;
};

// Model selection loads through the transcription manager.
class ManagerLoadHost final : public models::ModelLoadHost {
 public:
  explicit ManagerLoadHost(transcription::TranscriptionManager m) : m_(std::move(m)) {}
  bool try_begin_loading() override { return m_.try_begin_loading(); }
  void end_loading() override { m_.end_loading(); }
  Result<void> load_model(const std::string& id) override { return m_.load_model(id); }

 private:
  transcription::TranscriptionManager m_;
};

// The registry's language rules from the dictation pack table.
models::PackRules pack_rules();

}  // namespace bf::headless
