// The meeting recorder's commands: status, start, stop, cancel, pause, marks, the reminder
// card, check-ins, the suggestion, the pill and the device list. Each works on the one
// ScribeController of the command parts; without it the answer is "meetings are not
// initialised".
#include "audio/recording_manager.hpp"
#include "commands/arm_support.hpp"
#include "commands/meeting_support.hpp"
#include "scribe/meeting/state_event.hpp"
#include "scribe/meeting/suggestion.hpp"

namespace bf::commands {

namespace sc = scribe;

namespace {

Answer void_answer(const std::expected<void, std::string>& r) {
  if (!r) return err(r.error());
  return ok();
}

// The device list of one direction: defaults first, the rest in the system's order.
std::vector<types::ScribeDevice> device_list(platform::audio::AudioHost& host, bool input) {
  std::optional<std::string> default_name;
  auto def = input ? host.default_input_device() : host.default_output_device();
  if (def)
    if (auto n = host.device_name(*def)) default_name = *n;
  std::vector<types::ScribeDevice> out;
  if (auto ids = host.devices())
    for (auto id : *ids) {
      if (input ? !host.supports_input(id) : !host.supports_output(id)) continue;
      auto name = host.device_name(id);
      if (!name) continue;
      out.push_back({*name, default_name && *name == *default_name});
    }
  std::stable_partition(out.begin(), out.end(), [](const types::ScribeDevice& d) { return d.is_default; });
  return out;
}

}  // namespace

void add_meeting_arms(Arms& arms) {
  (void)arms.add("scribe_status", [](Call& c) -> Answer {
    if (auto ctl = meeting_controller(c)) return ok(sc::build_state_event(**ctl).to_json());
    auto store = settings_store_of(c);
    if (!store) return err(store.error());
    return ok(sc::idle_state_event((*store)->settings_from_store()).to_json());
  });
  (void)arms.add("scribe_start", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    std::optional<std::string> title;
    std::optional<bool> announced;
    if (c.args().has("title")) title = c.args().get<std::string>("title");
    if (c.args().has("announced")) announced = c.args().get<bool>("announced");
    return void_answer(sc::start_recording(*ctl, title, announced));
  });
  (void)arms.add("scribe_stop", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    return void_answer(sc::stop_recording(*ctl));
  });
  (void)arms.add("scribe_cancel", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    return void_answer(sc::cancel_recording(*ctl));
  });
  (void)arms.add("scribe_toggle_pause", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    auto r = sc::toggle_pause(*ctl);
    if (!r) return err(r.error());
    return ok(*r);
  });
  (void)arms.add("scribe_mark", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    std::optional<std::string> note;
    if (c.args().has("note")) note = c.args().get<std::string>("note");
    auto r = sc::add_mark(*ctl, note);
    if (!r) return err(r.error());
    return ok(*r);
  });
  (void)arms.add("scribe_acknowledge", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    sc::acknowledge(*ctl);
    return ok();
  });
  (void)arms.add("scribe_set_speaker_count", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    std::optional<std::uint32_t> count;
    if (c.args().has("count")) count = c.args().get<std::uint32_t>("count");
    sc::set_speaker_count(*ctl, count);
    return ok();
  });
  (void)arms.add("scribe_set_announced", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    return void_answer(sc::set_announced(*ctl, c.args().get<bool>("announced")));
  });
  (void)arms.add("scribe_consent_told", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    sc::consent_told(*ctl);
    return ok();
  });
  (void)arms.add("scribe_consent_close", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    sc::consent_close(*ctl);
    return ok();
  });
  (void)arms.add("scribe_consent_stop", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    return void_answer(sc::consent_stop(*ctl));
  });
  (void)arms.add("scribe_check_in_reply", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    return void_answer(sc::check_in_reply(*ctl, c.args().get<bool>("keep")));
  });
  (void)arms.add("scribe_dismiss_suggestion", [](Call& c) -> Answer {
    if (auto ctl = meeting_controller(c)) {
      sc::dismiss_suggestion(**ctl, (*ctl)->host().clock->now());
      sc::emit_state(*ctl);
    }
    return ok();
  });
  (void)arms.add("scribe_reset_pill_position", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    sc::reset_pill_position(*ctl);
    return ok();
  });
  (void)arms.add("scribe_pill_set_minimized", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    sc::pill_set_minimized(*ctl, c.args().get<bool>("minimized"));
    return ok();
  });
  (void)arms.add("scribe_pill_dismiss", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    sc::pill_dismiss(*ctl);
    return ok();
  });
  (void)arms.add("scribe_pill_check_in_resolved", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    sc::pill_check_in_resolved(*ctl);
    return ok();
  });
  (void)arms.add("scribe_pill_set_tooltip_open", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    sc::pill_set_tooltip_open(*ctl, c.args().get<bool>("open"));
    return ok();
  });
  (void)arms.add("scribe_devices", [](Call& c) -> Answer {
    auto rec = c.need(c.parts().recording, "audioRecordingManager");
    if (!rec) return err(rec.error());
    auto& host = *(*rec)->context().host;
    types::ScribeDevices d{device_list(host, true), device_list(host, false)};
    return answer(d);
  });
}

}  // namespace bf::commands
