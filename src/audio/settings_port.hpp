// The settings the audio subsystem reads and the one it writes, as a narrow port. The app
// connects it to the settings store (settings_access_from_store); tests use
// MemorySettingsAccess. Nothing is cached: every operation reads the record anew.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "audio/vad.hpp"
#include "base/error.hpp"

namespace bf::audio {

enum class SoundTheme : std::uint8_t {
  marimba, pop, click, tick, chime, bell, glass, blip, studio, knock, whoosh, pluck, custom
};
std::string_view sound_theme_name(SoundTheme t);

struct AudioSettings {
  bool always_on_microphone = false;
  bool lazy_stream_close = false;
  std::optional<std::string> selected_microphone;
  std::optional<std::string> clamshell_microphone;
  std::optional<std::uint16_t> selected_channel;
  VadBackend vad_backend = VadBackend::silero;
  std::uint32_t auto_stop_silence_secs = 0;
  std::uint64_t extra_recording_buffer_ms = 0;
  bool mute_while_recording = false;
  bool audio_feedback = false;
  SoundTheme sound_theme = SoundTheme::marimba;
  std::optional<std::string> selected_output_device;
  float audio_feedback_volume = 1.0f;
};

class SettingsAccess {
 public:
  virtual ~SettingsAccess() = default;
  virtual AudioSettings read() = 0;
  // Under the store's lock: when `selected_microphone` still equals `stale`, clears it and
  // stores the record. True when it changed the record.
  virtual Result<bool> clear_selected_microphone_if(const std::string& stale) = 0;
};

class MemorySettingsAccess final : public SettingsAccess {
 public:
  AudioSettings read() override {
    std::lock_guard g(mu_);
    return s_;
  }
  Result<bool> clear_selected_microphone_if(const std::string& stale) override {
    std::lock_guard g(mu_);
    if (s_.selected_microphone != stale) return false;
    s_.selected_microphone.reset();
    ++writes;
    return true;
  }
  void update(const std::function<void(AudioSettings&)>& f) {
    std::lock_guard g(mu_);
    f(s_);
  }
  int writes = 0;

 private:
  std::mutex mu_;
  AudioSettings s_;
};

}  // namespace bf::audio
