// The interrupted-meeting notice's commands: the list, Open, Dismiss, and another attempt for
// a meeting whose transcript failed.
#include "commands/arm_support.hpp"
#include "commands/meeting_support.hpp"
#include "scribe/meeting/recovery.hpp"

namespace bf::commands {

namespace sc = scribe;

void add_meeting_recovery_arms(Arms& arms) {
  (void)arms.add("scribe_interrupted_list", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    std::vector<types::InterruptedMeeting> rows;
    for (auto& r : sc::interrupted_meetings(*ctl))
      rows.push_back({r.id, r.title, r.started_at, r.stopped_at, r.saved_secs, r.reason, r.status, r.transcript});
    return answer(rows);
  });
  (void)arms.add("scribe_interrupted_open", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    auto r = sc::interrupted_open(*ctl, c.args().get<std::string>("id"));
    if (!r) return err(r.error());
    return ok();
  });
  (void)arms.add("scribe_interrupted_dismiss", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    auto r = sc::interrupted_dismiss(*ctl, c.args().get<std::string>("id"));
    if (!r) return err(r.error());
    return ok();
  });
  (void)arms.add("scribe_interrupted_rerun", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    auto r = sc::interrupted_rerun(*ctl, c.args().get<std::string>("id"));
    if (!r) return err(r.error());
    return ok();
  });
}

}  // namespace bf::commands
