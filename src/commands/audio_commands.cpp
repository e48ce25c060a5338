// The microphone, output and sound commands over the audio recording manager and the
// device layer. There is no microphone permission on this system: the permission commands
// answer that access is granted, and no privacy settings page exists to open.
#include <cctype>
#include <filesystem>

#include "audio/devices.hpp"
#include "audio/microphone.hpp"
#include "audio/recording_manager.hpp"
#include "audio/settings_bridge.hpp"
#include "base/log.hpp"
#include "commands/arm_support.hpp"
#include "read/flow/read_state.hpp"

namespace bf::commands {

namespace {

constexpr std::string_view kAudioTarget = "brook_fen_lib::commands::audio";
namespace fs = std::filesystem;
using audio::AudioRecordingManager;

std::vector<types::AudioDevice> with_default_entry(std::vector<types::AudioDevice> devices) {
  devices.insert(devices.begin(), types::AudioDevice{"default", "Default", true});
  return devices;
}

Result<std::vector<types::AudioDevice>> output_devices(platform::audio::AudioHost& host) {
  auto ids = host.devices();
  if (!ids) return fail(ids.error());
  std::vector<types::AudioDevice> out;
  for (auto id : *ids) {
    if (!host.supports_output(id)) continue;
    auto name = host.device_name(id);
    out.push_back({std::to_string(out.size()), name ? *name : "Unknown", false});
  }
  return out;
}

bool iequals_default(std::string_view s) {
  if (s.size() != 7) return false;
  for (std::size_t i = 0; i < 7; ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != "default"[i]) return false;
  return true;
}

}  // namespace

void add_audio_arms(Arms& arms) {
  auto rec_of = [](Call& c) { return c.need(c.parts().recording, "audioRecordingManager"); };
  auto store_of = [](Call& c) { return c.need(c.parts().settings, "settings"); };

  (void)arms.add("mac_microphone_granted", [](Call&) -> Answer { return ok(true); });
  (void)arms.add("mac_request_microphone", [](Call&) -> Answer { return ok(true); });
  (void)arms.add("update_microphone_mode", [=](Call& c) -> Answer {
    auto rec = rec_of(c);
    auto store = store_of(c);
    if (!rec) return err(rec.error());
    if (!store) return err(store.error());
    bool always_on = c.args().get<bool>("alwaysOn");
    bool old = (*store)->settings_from_store().always_on_microphone;
    if (auto r = (*rec)->set_microphone_mode(!always_on); !r) {
      (void)(*rec)->set_microphone_mode(!old);
      return err(fmt::format("Failed to update microphone mode: {}", r.error().full()));
    }
    return change_settings(**store, [&](settings::AppSettings& s) { s.always_on_microphone = always_on; });
  });
  (void)arms.add("get_microphone_mode", [=](Call& c) -> Answer {
    auto store = store_of(c);
    if (!store) return err(store.error());
    return ok((*store)->settings_from_store().always_on_microphone);
  });
  (void)arms.add("get_windows_microphone_permission_status",
                 [](Call&) -> Answer { return answer(types::WindowsMicrophonePermissionStatus{}); });
  (void)arms.add("open_microphone_privacy_settings", [](Call&) -> Answer {
    return err("Opening microphone privacy settings is only supported on Windows");
  });
  (void)arms.add("open_privacy_settings", [](Call& c) -> Answer {
    return err(fmt::format("No privacy settings page for {} on this system", c.args().get<std::string>("pane")));
  });
  (void)arms.add("get_available_microphones", [=](Call& c) -> Answer {
    auto rec = rec_of(c);
    if (!rec) return err(rec.error());
    auto list = audio::list_input_devices(*(*rec)->context().host);
    if (!list) return err(fmt::format("Failed to list audio devices: {}", list.error().full()));
    std::vector<types::AudioDevice> out;
    for (const auto& d : *list) out.push_back({d.index, d.name, false});
    return answer(with_default_entry(std::move(out)));
  });
  (void)arms.add("get_available_output_devices", [=](Call& c) -> Answer {
    auto rec = rec_of(c);
    if (!rec) return err(rec.error());
    auto list = output_devices(*(*rec)->context().host);
    if (!list) return err(fmt::format("Failed to list output devices: {}", list.error().full()));
    return answer(with_default_entry(std::move(*list)));
  });
  (void)arms.add("set_selected_microphone", [=](Call& c) -> Answer {
    auto rec = rec_of(c);
    auto store = store_of(c);
    if (!rec) return err(rec.error());
    if (!store) return err(store.error());
    if ((*rec)->is_recording()) return err("Finish the dictation first, then change the microphone.");
    auto choice = device_choice(c.args().get<std::string>("deviceName"));
    if (auto a = change_settings(**store, [&](settings::AppSettings& s) { s.selected_microphone = choice; }); !a)
      return a;
    if (auto r = (*rec)->restart_microphone_stream(); !r)
      return err(fmt::format("Failed to update selected device: {}", r.error().full()));
    return ok();
  });
  (void)arms.add("get_selected_microphone", [=](Call& c) -> Answer {
    auto store = store_of(c);
    if (!store) return err(store.error());
    return ok(device_name_or_default((*store)->settings_from_store().selected_microphone));
  });
  (void)arms.add("set_selected_output_device", [=](Call& c) -> Answer {
    auto store = store_of(c);
    if (!store) return err(store.error());
    auto choice = device_choice(c.args().get<std::string>("deviceName"));
    // The feedback sounds read the field when they next play; read aloud's player when it
    // next opens the output.
    if (auto r = change_settings(**store, [&](settings::AppSettings& s) { s.selected_output_device = choice; }); !r)
      return r;
    if (auto rs = c.parts().read_aloud)
      read::set_output_device(*rs, (*store)->settings_from_store().selected_output_device);
    return ok();
  });
  (void)arms.add("get_selected_output_device", [=](Call& c) -> Answer {
    auto store = store_of(c);
    if (!store) return err(store.error());
    return ok(device_name_or_default((*store)->settings_from_store().selected_output_device));
  });
  (void)arms.add("play_test_sound", [=](Call& c) -> Answer {
    auto rec = rec_of(c);
    auto store = store_of(c);
    if (!rec) return err(rec.error());
    if (!store) return err(store.error());
    auto kind = c.args().get<std::string>("soundType");
    if (kind != "start" && kind != "stop") {
      log::warn(kAudioTarget, "Unknown sound type: {}", kind);
      return ok();
    }
    auto st = audio::audio_settings_from((*store)->settings_from_store());
    const auto& ctx = (*rec)->context();
    auto path = audio::feedback_sound_path(ctx.resource_dir, ctx.data_dir, st.sound_theme, kind == "stop");
    if (path && ctx.feedback) ctx.feedback->play(st, *path, true);
    return ok();
  });
  (void)arms.add("check_custom_sounds", [](Call& c) -> Answer {
    types::CustomSounds out;
    auto app = c.parts().app;
    auto dir = app ? app->app_data_dir() : fail("no data folder is known");
    if (dir) {
      std::error_code ec;
      out.start = fs::exists(*dir / "custom_start.wav", ec);
      out.stop = fs::exists(*dir / "custom_stop.wav", ec);
    }
    return answer(out);
  });
  (void)arms.add("set_clamshell_microphone", [=](Call& c) -> Answer {
    auto store = store_of(c);
    if (!store) return err(store.error());
    auto choice = device_choice(c.args().get<std::string>("deviceName"));
    return change_settings(**store, [&](settings::AppSettings& s) { s.clamshell_microphone = choice; });
  });
  (void)arms.add("get_clamshell_microphone", [=](Call& c) -> Answer {
    auto store = store_of(c);
    if (!store) return err(store.error());
    return ok(device_name_or_default((*store)->settings_from_store().clamshell_microphone));
  });
  (void)arms.add("is_recording", [=](Call& c) -> Answer {
    auto rec = rec_of(c);
    if (!rec) return err(rec.error());
    return ok((*rec)->is_recording());
  });
  (void)arms.add("get_microphone_channels", [=](Call& c) -> Answer {
    auto rec = rec_of(c);
    if (!rec) return err(rec.error());
    auto& host = *(*rec)->context().host;
    auto name = c.args().get<std::string>("deviceName");
    std::optional<platform::audio::DeviceId> id;
    if (iequals_default(name)) {
      id = host.default_input_device();
    } else {
      auto list = audio::list_input_devices(host);
      if (!list) return err(fmt::format("Failed to list audio devices: {}", list.error().full()));
      for (const auto& d : *list)
        if (d.name == name) {
          id = d.device.id;
          break;
        }
    }
    if (!id) return ok(1);
    auto cfg = audio::choose_input_config(host, *id);
    if (!cfg) return err(fmt::format("Failed to get microphone config: {}", cfg.error().full()));
    return ok(cfg->channels);
  });
  (void)arms.add("set_selected_channel", [=](Call& c) -> Answer {
    auto rec = rec_of(c);
    auto store = store_of(c);
    if (!rec) return err(rec.error());
    if (!store) return err(store.error());
    auto channel = c.args().get<std::optional<std::uint16_t>>("channel");
    if (auto r = (*rec)->set_input_channel(channel); !r)
      return err(fmt::format("Failed to update channel selection: {}", r.error().full()));
    return change_settings(**store, [&](settings::AppSettings& s) { s.selected_channel = channel; });
  });
}

}  // namespace bf::commands
