// The meeting commands about files: the meeting list, the transcript folder and its move,
// and deleting the meeting the reminder card stopped.
#include "commands/arm_support.hpp"
#include "commands/meeting_support.hpp"
#include "scribe/meeting/destination.hpp"
#include "scribe/meeting/meeting_list.hpp"
#include "scribe/meeting/retention.hpp"

namespace bf::commands {

namespace sc = scribe;

void add_meeting_file_arms(Arms& arms) {
  (void)arms.add("scribe_list_meetings", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    std::optional<std::uint32_t> limit;
    if (c.args().has("limit")) limit = c.args().get<std::uint32_t>("limit");
    std::vector<types::MeetingListEntry> rows;
    for (auto& r : sc::list_meetings(*ctl, limit)) rows.push_back({r.id, r.title, r.timestamp, r.duration_min, r.audio_dir});
    return answer(rows);
  });
  (void)arms.add("scribe_open_meeting", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    auto r = sc::open_meeting(*ctl, c.args().get<std::string>("id"), c.args().get<bool>("reveal"));
    if (!r) return err(r.error());
    return ok();
  });
  (void)arms.add("scribe_default_destination", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    return ok(sc::default_destination_dir((*ctl)->host()).string());
  });
  (void)arms.add("scribe_open_transcript", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    auto r = sc::open_transcript(*ctl);
    if (!r) return err(r.error());
    return ok();
  });
  (void)arms.add("scribe_open_destination", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    auto r = sc::open_destination(*ctl);
    if (!r) return err(r.error());
    return ok();
  });
  (void)arms.add("scribe_destination_plan", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    auto p = sc::destination_plan(*ctl, c.args().get<std::string>("newDir"));
    return answer(types::DestinationPlan{p.old, p.count, p.bytes});
  });
  (void)arms.add("scribe_change_destination", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    auto r = sc::move_meetings(*ctl, c.args().get<std::string>("newDir"), c.args().get<bool>("moveExisting"));
    if (!r) return err(r.error());
    return answer(types::MoveReport{r->moved, r->left, r->bytes, r->errors});
  });
  (void)arms.add("scribe_delete_stopped_meeting", [](Call& c) -> Answer {
    auto ctl = meeting_controller(c);
    if (!ctl) return err(ctl.error());
    auto r = sc::delete_stopped_meeting(*ctl);
    if (!r) return err(r.error());
    return ok(*r);
  });
}

}  // namespace bf::commands
