// The dictation, recording and shortcut settings: activation mode, thresholds, feedback
// sounds, noise reduction, media pausing, the detector switch and post-processing on or off.
// Each reads the record under the settings lock, changes its field and stores it; the
// dictation reads them afresh at the next press.
#include <algorithm>
#include <cmath>
#include <thread>

#include "audio/recorder.hpp"
#include "commands/arm_support.hpp"
#include "shortcut/secure_input/secure_input.hpp"

namespace bf::commands {

using settings::AppSettings;

void add_dictation_setting_arms(Arms& arms) {
  (void)arms.add("change_shortcut_activation_setting",
                 store_argument<settings::ShortcutActivation>("activation", &AppSettings::shortcut_activation));
  // Durations are bounded: a far value overflows the clocks that wait for it and hangs or
  // breaks the next dictation.
  (void)arms.add("change_hold_threshold_ms_setting",
                 store_in_range<std::uint64_t>("ms", &AppSettings::hold_threshold_ms, 0, kMostSettingMs,
                                               "The hold threshold", " ms"));
  (void)arms.add("change_auto_stop_silence_secs_setting",
                 store_argument<std::uint32_t>("secs", &AppSettings::auto_stop_silence_secs));
  (void)arms.add("change_audio_feedback_setting", store_argument<bool>("enabled", &AppSettings::audio_feedback));
  // Above 1 the sounds would be amplified without limit: the volume is kept to 0..1.
  (void)arms.add("change_audio_feedback_volume_setting", [](Call& c) -> Answer {
    auto store = settings_store_of(c);
    if (!store) return err(store.error());
    float v = c.args().get<float>("volume");
    v = std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
    return change_settings(**store, [&](AppSettings& s) { s.audio_feedback_volume = v; });
  });
  (void)arms.add("change_extra_recording_buffer_setting",
                 store_in_range<std::uint64_t>("ms", &AppSettings::extra_recording_buffer_ms, 0, kMostSettingMs,
                                               "The extra recording time", " ms"));
  (void)arms.add("change_mute_while_recording_setting",
                 store_argument<bool>("enabled", &AppSettings::mute_while_recording));
  (void)arms.add("change_pause_media_while_recording_setting",
                 store_argument<bool>("enabled", &AppSettings::pause_media_while_recording));
  (void)arms.add("change_vad_enabled_setting", store_argument<bool>("enabled", &AppSettings::vad_enabled));
  (void)arms.add("change_lazy_stream_close_setting", store_argument<bool>("enabled", &AppSettings::lazy_stream_close));

  (void)arms.add("change_sound_theme_setting", [](Call& c) -> Answer {
    auto store = settings_store_of(c);
    if (!store) return err(store.error());
    auto text = c.args().get<std::string>("theme");
    auto theme = settings::from_variant_name<settings::SoundTheme>(text);
    if (!theme) return err(fmt::format("Unknown sound theme '{}'", text));
    return change_settings(**store, [&](AppSettings& s) { s.sound_theme = *theme; });
  });

  (void)arms.add("change_noise_reduction_setting", [](Call& c) -> Answer {
    auto store = settings_store_of(c);
    if (!store) return err(store.error());
    bool enabled = c.args().get<bool>("enabled");
    if (auto r = change_settings(**store, [&](AppSettings& s) { s.noise_reduction = enabled; }); !r) return r;
    // A running recorder follows the switch without a restart.
    audio::noise_reduction_switch()->store(enabled, std::memory_order_relaxed);
    return ok();
  });

  (void)arms.add("change_post_process_enabled_setting", [](Call& c) -> Answer {
    auto store = settings_store_of(c);
    if (!store) return err(store.error());
    bool enabled = c.args().get<bool>("enabled");
    auto stored = (*store)->update_settings([&](AppSettings& s) { s.post_process_enabled = enabled; });
    if (!stored) return err(stored.error().full());
    // The post-processing shortcut follows the switch; its outcome is not reported.
    auto it = stored->bindings.find("transcribe_with_post_process");
    if (it != stored->bindings.end())
      if (auto reg = c.parts().binding_registrar) {
        (void)(enabled ? reg->register_binding(it->second) : reg->unregister_binding(it->second));
      }
    if (auto si = c.parts().secure_input) si->reconcile_fallback();
    return ok();
  });

  (void)arms.add("request_media_listen", [](Call& c) -> Answer {
    auto store = settings_store_of(c);
    if (!store) return err(store.error());
    // The listen lets the desktop ask for the audio-capture permission at a moment the person
    // chose; it runs on and is not waited for.
    if (auto app = c.parts().app; app && app->media_listen())
      std::thread([app] { app->media_listen()->request_media_listen(); }).detach();
    return change_settings(**store, [](AppSettings& s) {
      s.pause_media_while_recording = true;
      s.pause_media_listen_requested = true;
    });
  });
  (void)arms.add("test_media_listen", [](Call& c) -> Answer {
    auto store = settings_store_of(c);
    if (!store) return err(store.error());
    auto app = c.parts().app;
    std::optional<bool> heard;
    if (auto* media = app ? app->media_listen() : nullptr) heard = media->test_media_listen();
    if (!heard) return ok();
    if (auto r = change_settings(**store, [&](AppSettings& s) { s.pause_media_verified = *heard; }); !r) return r;
    return ok(*heard);
  });
}

}  // namespace bf::commands
