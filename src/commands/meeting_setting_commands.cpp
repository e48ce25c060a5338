// The meeting settings commands: the settings patch and the meeting language pack.
#include "commands/arm_support.hpp"
#include "commands/meeting_support.hpp"
#include "scribe/meeting/language_pack.hpp"
#include "scribe/meeting/meeting_settings.hpp"
#include "scribe/meeting/retention.hpp"
#include "text/unicode.hpp"

namespace bf::commands {

namespace sc = scribe;

namespace {

sc::SettingsPatch from_wire(const types::ScribeSettingsPatch& w) {
  sc::SettingsPatch p;
  p.enabled = w.enabled;
  p.language = w.language;
  p.pill_mode = w.pill_mode;
  p.destination = w.destination;
  p.capture_loopback = w.capture_loopback;
  p.loopback_device = w.loopback_device;
  p.clear_loopback_device = w.clear_loopback_device;
  p.microphone = w.microphone;
  p.clear_microphone = w.clear_microphone;
  p.label_me = w.label_me;
  p.label_them = w.label_them;
  p.substitutions = w.substitutions;
  p.hide_from_capture = w.hide_from_capture;
  p.announce_prompt = w.announce_prompt;
  p.suggest_on_meeting = w.suggest_on_meeting;
  p.audio_keep_days = w.audio_keep_days;
  p.check_in_minutes = w.check_in_minutes;
  p.separate_speakers = w.separate_speakers;
  p.person_label = w.person_label;
  return p;
}

types::MeetingPackView to_wire(const sc::MeetingPack& v) {
  return {v.language, v.pack_id,  v.installed,         v.most_accurate,     v.size_mb,
          v.accuracy, v.speed,    v.same_as_dictation, v.dictation_language};
}

}  // namespace

void add_meeting_setting_arms(Arms& arms) {
  (void)arms.add("scribe_update_settings", [](Call& c) -> Answer {
    const auto wire = c.args().get<types::ScribeSettingsPatch>("patch");
    // An empty destination means the default folder; any other must be a full path, or the
    // meetings would land wherever the process runs.
    if (wire.destination) {
      const std::string_view dest = text::uni::trim(*wire.destination);
      if (!dest.empty() && dest.front() != '/')
        return err(fmt::format("{}: the meetings folder must be a full path", dest));
    }
    // -1 (audio gone once the transcript is written), 0 (for ever) or up to a hundred years:
    // farther days overflow the retention's clock.
    if (wire.audio_keep_days &&
        (*wire.audio_keep_days < sc::SCRIBE_KEEP_AFTER_TRANSCRIPT || *wire.audio_keep_days > sc::SCRIBE_KEEP_DAYS_MOST))
      return err(fmt::format("The days meeting audio is kept must be between {} and {}, not {}",
                             sc::SCRIBE_KEEP_AFTER_TRANSCRIPT, sc::SCRIBE_KEEP_DAYS_MOST, *wire.audio_keep_days));
    auto patch = from_wire(wire);
    auto ctl = meeting_controller(c);
    if (!ctl) {
      // Without the meetings there is no recording to stop nor pill to place: the record is
      // still stored.
      auto store = settings_store_of(c);
      if (!store) return err(store.error());
      return change_settings(**store, [&](settings::AppSettings& s) { sc::apply_settings_patch(s, patch); });
    }
    if (auto r = sc::update_meeting_settings(*ctl, patch); !r) return err(r.error());
    return ok();
  });
  (void)arms.add("scribe_meeting_pack", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    const auto& host = (*ctl)->host();
    auto s = (*ctl)->settings();
    std::string language;
    if (c.args().has("language")) language = std::string(text::uni::trim(c.args().get<std::string>("language")));
    if (language.empty())
      language = sc::meeting_language(s, host.shell ? host.shell->preferred_locale() : std::nullopt);
    auto candidates = host.packs ? host.packs->pack_candidates()
                                 : std::vector<transcription::language_packs::PackCandidate>{};
    return answer(to_wire(sc::pick_meeting_pack(candidates, language, s.selected_model, s.selected_language,
                                                host.models.get())));
  });
}

}  // namespace bf::commands
