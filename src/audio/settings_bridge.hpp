// Connects the audio subsystem's settings port to the settings store.
#pragma once

#include <memory>

#include "audio/settings_port.hpp"
#include "settings/store.hpp"

namespace bf::audio {

AudioSettings audio_settings_from(const bf::settings::AppSettings& s);

class StoreSettingsAccess final : public SettingsAccess {
 public:
  explicit StoreSettingsAccess(std::shared_ptr<const bf::settings::SettingsStore> store)
      : store_(std::move(store)) {}
  AudioSettings read() override;
  Result<bool> clear_selected_microphone_if(const std::string& stale) override;

 private:
  std::shared_ptr<const bf::settings::SettingsStore> store_;
};

}  // namespace bf::audio
