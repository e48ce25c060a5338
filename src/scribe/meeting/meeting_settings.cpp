#include "scribe/meeting/meeting_settings.hpp"

#include <thread>

#include "base/log.hpp"
#include "scribe/meeting/retention.hpp"
#include "scribe/meeting/state_event.hpp"
#include "scribe/meeting/suggestion.hpp"
#include "text/unicode.hpp"

namespace bf::scribe {

void apply_settings_patch(settings::AppSettings& s, const SettingsPatch& p) {
  namespace uni = text::uni;
  if (p.enabled) s.scribe_enabled = *p.enabled;
  if (p.language) s.scribe_language = std::string(uni::trim(*p.language));
  if (p.pill_mode) {
    s.scribe_pill_mode = *p.pill_mode;
    if (*p.pill_mode != settings::ScribePillMode::where_i_leave_it) s.scribe_pill_position.reset();
  }
  if (p.destination) {
    s.scribe_destination = std::string(uni::trim(*p.destination));
    s.scribe_destination_bookmark.clear();
  }
  if (p.capture_loopback) s.scribe_capture_loopback = *p.capture_loopback;
  if (p.loopback_device) s.scribe_loopback_device = *p.loopback_device;
  if (p.clear_loopback_device.value_or(false)) s.scribe_loopback_device.reset();
  if (p.microphone) s.scribe_microphone = *p.microphone;
  if (p.clear_microphone.value_or(false)) s.scribe_microphone.reset();
  if (p.label_me) s.scribe_label_me = *p.label_me;
  if (p.label_them) s.scribe_label_them = *p.label_them;
  if (p.substitutions) s.scribe_substitutions = *p.substitutions;
  if (p.hide_from_capture) s.scribe_hide_from_capture = *p.hide_from_capture;
  if (p.announce_prompt) s.scribe_announce_prompt = *p.announce_prompt;
  if (p.suggest_on_meeting) s.scribe_suggest_on_meeting = *p.suggest_on_meeting;
  if (p.audio_keep_days) s.scribe_audio_keep_days = *p.audio_keep_days;
  if (p.check_in_minutes) s.scribe_check_in_minutes = *p.check_in_minutes;
  if (p.separate_speakers) s.scribe_separate_speakers = *p.separate_speakers;
  if (p.person_label && p.person_label->find("{n}") != std::string::npos) s.scribe_person_label = *p.person_label;
}

std::expected<void, std::string> update_meeting_settings(const ControllerPtr& c, const SettingsPatch& p) {
  const MeetingHost& host = c->host();
  settings::AppSettings before;
  auto stored = host.settings->update_settings([&](settings::AppSettings& s) {
    before = s;
    apply_settings_patch(s, p);
  });
  if (!stored) return std::unexpected(stored.error().full());
  const settings::AppSettings& now = *stored;
  // Detached: the command does not wait for the pass. It holds the controller, and skips the
  // pass once the controller shuts down.
  if (now.scribe_audio_keep_days != before.scribe_audio_keep_days)
    std::thread([c] {
      if (!c->shutting_down()) enforce_retention(c);
    }).detach();
  if (p.pill_mode && host.shell && host.shell->has_window(kPillLabel))
    if (auto v = host.shell->is_visible(kPillLabel); v && *v) place_pill(c);
  if (now.scribe_enabled != before.scribe_enabled) {
    auto again = c->settings();
    for (const char* id : kMeetingShortcutIds) {
      auto it = again.bindings.find(id);
      if (it == again.bindings.end() || text::uni::trim(it->second.current_binding).empty()) continue;
      if (!host.desktop) continue;
      if (auto r = host.desktop->set_meeting_shortcut(it->second, again.scribe_enabled); !r)
        log::debug(kScribeTarget, "scribe: hotkey {} {}: {}", id, again.scribe_enabled ? "register" : "unregister",
                   r.error().full());
    }
    if (!again.scribe_enabled) {
      if (std::holds_alternative<Recording>(c->clone_status())) (void)stop_recording(c);
    } else if (again.scribe_capture_loopback && host.process) {
      host.process->ask_system_audio_permission();
    }
  }
  if (now.scribe_hide_from_capture != before.scribe_hide_from_capture && host.shell &&
      host.shell->has_window(kPillLabel))
    if (auto r = host.shell->set_capture_excluded(kPillLabel, now.scribe_hide_from_capture); !r)
      log::debug(kScribeTarget, "scribe: pill capture exclusion: {}", r.error().full());
  if (now.scribe_enabled && now.scribe_suggest_on_meeting) spawn_meeting_suggestion_watcher(c);
  emit_state(c);
  return {};
}

}  // namespace bf::scribe
