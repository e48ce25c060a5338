// The Speakers window's commands: open it on a meeting, its view, and the edits.
#include "commands/arm_support.hpp"
#include "commands/meeting_support.hpp"
#include "scribe/meeting/speakers_window.hpp"

namespace bf::commands {

namespace sc = scribe;

namespace {

types::SpeakersView to_wire(const sc::SpeakersViewModel& v) {
  types::SpeakersView w;
  w.title = v.title;
  w.started = v.started;
  w.duration_min = v.duration_min;
  w.status = v.status;
  w.error = v.error;
  w.resorting = v.resorting;
  w.me_label = v.me_label;
  w.them_label = v.them_label;
  w.me_seconds = v.me_seconds;
  w.me_sample_t0 = v.me_sample_t0;
  w.me_sample_t1 = v.me_sample_t1;
  w.audio_kept = v.audio_kept;
  w.can_resort = v.can_resort;
  w.count_hint = v.count_hint;
  for (const auto& p : v.people)
    w.people.push_back({p.n, p.default_label, p.name, p.label, p.source, p.seconds, p.merged_into, p.sample_t0, p.sample_t1});
  for (const auto& l : v.lines) w.lines.push_back({l.t, l.label, l.person, l.text});
  return w;
}

Answer view_answer(const std::expected<sc::SpeakersViewModel, std::string>& r) {
  if (!r) return err(r.error());
  return answer(to_wire(*r));
}

Answer void_answer(const std::expected<void, std::string>& r) {
  if (!r) return err(r.error());
  return ok();
}

std::optional<std::uint32_t> opt_u32(const Call& c, std::string_view key) {
  if (!c.args().has(key)) return std::nullopt;
  return c.args().get<std::uint32_t>(key);
}

}  // namespace

void add_meeting_speaker_arms(Arms& arms) {
  (void)arms.add("scribe_speakers_open", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    return void_answer(sc::speakers_open(*ctl, c.args().get<std::string>("audioDir")));
  });
  (void)arms.add("scribe_speakers_view", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    return view_answer(sc::speakers_view(*ctl));
  });
  (void)arms.add("scribe_speakers_rename", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    std::optional<std::string> name;
    if (c.args().has("name")) name = c.args().get<std::string>("name");
    return view_answer(sc::speakers_rename(*ctl, c.args().get<std::uint32_t>("person"), name));
  });
  (void)arms.add("scribe_speakers_merge", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    return view_answer(sc::speakers_merge(*ctl, c.args().get<std::uint32_t>("from"), c.args().get<std::uint32_t>("into")));
  });
  (void)arms.add("scribe_speakers_unmerge", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    return view_answer(sc::speakers_unmerge(*ctl, c.args().get<std::uint32_t>("person")));
  });
  (void)arms.add("scribe_speakers_move_line", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    return view_answer(sc::speakers_move_line(*ctl, c.args().get<double>("t"), c.args().get<std::uint32_t>("to")));
  });
  (void)arms.add("scribe_speakers_sample", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    auto r = sc::speakers_sample(*ctl, c.args().get<std::string>("stream"), c.args().get<double>("t0"),
                                 c.args().get<double>("t1"));
    if (!r) return err(r.error());
    return ok(*r);
  });
  (void)arms.add("scribe_speakers_open_transcript", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    return void_answer(sc::speakers_open_transcript(*ctl));
  });
  (void)arms.add("scribe_speakers_apply_anyway", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    return view_answer(sc::speakers_apply_anyway(*ctl));
  });
  (void)arms.add("scribe_speakers_rerun", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    return void_answer(sc::speakers_rerun(*ctl, opt_u32(c, "count")));
  });
  (void)arms.add("scribe_speakers_enable", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    std::optional<std::string> dir;
    if (c.args().has("audioDir")) dir = c.args().get<std::string>("audioDir");
    return void_answer(sc::speakers_enable(*ctl, c.args().get<bool>("on"), dir));
  });
}

}  // namespace bf::commands
