#include "audio/settings_bridge.hpp"

namespace bf::audio {

namespace st = bf::settings;

// Both enumerations list their values in the same wire order.
static_assert(static_cast<int>(st::VadBackend::earshot) == static_cast<int>(VadBackend::earshot));
static_assert(static_cast<int>(st::SoundTheme::custom) == static_cast<int>(SoundTheme::custom));
static_assert(static_cast<int>(st::SoundTheme::pluck) == static_cast<int>(SoundTheme::pluck));

AudioSettings audio_settings_from(const st::AppSettings& s) {
  AudioSettings a;
  a.always_on_microphone = s.always_on_microphone;
  a.lazy_stream_close = s.lazy_stream_close;
  a.selected_microphone = s.selected_microphone;
  a.clamshell_microphone = s.clamshell_microphone;
  a.selected_channel = s.selected_channel;
  a.vad_backend = static_cast<VadBackend>(s.vad_backend);
  a.auto_stop_silence_secs = s.auto_stop_silence_secs;
  a.extra_recording_buffer_ms = s.extra_recording_buffer_ms;
  a.mute_while_recording = s.mute_while_recording;
  a.audio_feedback = s.audio_feedback;
  a.sound_theme = static_cast<SoundTheme>(s.sound_theme);
  a.selected_output_device = s.selected_output_device;
  a.audio_feedback_volume = s.audio_feedback_volume;
  return a;
}

AudioSettings StoreSettingsAccess::read() { return audio_settings_from(store_->settings_from_store()); }

Result<bool> StoreSettingsAccess::clear_selected_microphone_if(const std::string& stale) {
  bool changed = false;
  auto r = store_->update_settings([&](st::AppSettings& s) {
    if (s.selected_microphone == stale) {
      s.selected_microphone.reset();
      changed = true;
    }
  });
  if (!r) return fail(r.error());
  return changed;
}

}  // namespace bf::audio
