// The meeting settings page's one command: a patch of optional fields applied to the settings
// record, then the running application brought in line (shortcuts, a running meeting, the
// pill, retention, the suggestion watcher, the state event).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scribe/meeting/controller.hpp"

namespace bf::scribe {

struct SettingsPatch {
  std::optional<bool> enabled;
  std::optional<std::string> language;
  std::optional<settings::ScribePillMode> pill_mode;
  std::optional<std::string> destination;
  std::optional<bool> capture_loopback;
  std::optional<std::string> loopback_device;
  std::optional<bool> clear_loopback_device;
  std::optional<std::string> microphone;
  std::optional<bool> clear_microphone;
  std::optional<std::string> label_me;
  std::optional<std::string> label_them;
  std::optional<std::vector<settings::ScribeSubstitution>> substitutions;
  std::optional<bool> hide_from_capture;
  std::optional<bool> announce_prompt;
  std::optional<bool> suggest_on_meeting;
  std::optional<std::int32_t> audio_keep_days;
  std::optional<std::uint32_t> check_in_minutes;
  std::optional<bool> separate_speakers;
  std::optional<std::string> person_label;
};

void apply_settings_patch(settings::AppSettings& s, const SettingsPatch& p);

inline constexpr const char* kMeetingShortcutIds[] = {"scribe_toggle", "scribe_pause", "scribe_mark"};

// Stores the patched record and applies its consequences; the store's error when the record
// could not be written (then nothing else happens).
std::expected<void, std::string> update_meeting_settings(const ControllerPtr& c, const SettingsPatch& p);

}  // namespace bf::scribe
