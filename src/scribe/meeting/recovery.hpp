// Meetings the app did not finish: found at launch, repaired, given one transcript attempt
// each through the ordinary pipeline, and listed for the main window's notice. A failed
// attempt stays failed until the user asks for it again.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "scribe/meeting/controller.hpp"

namespace bf::scribe {

inline constexpr std::string_view kRecoveryTarget = "brook_fen_lib::scribe::recovery";

struct InterruptedRow {
  std::string id;
  std::optional<std::string> title;
  std::string started_at;
  std::string stopped_at;
  double saved_secs = 0.0;
  std::string reason;
  std::string status;
  std::optional<std::string> transcript;
};

struct RecoveryJob {
  FinishedSession session;
};

// Steps 1 to 5 of a launch: the jobs to transcribe, in queue order.
std::vector<RecoveryJob> collect_recovery_jobs(const ControllerPtr& c, const fs::path& root);
std::vector<InterruptedRow> interrupted_meetings(const ControllerPtr& c);
void emit_interrupted(const ControllerPtr& c);
// Runs the jobs one after another (the queue thread's body); it ends early when the
// controller goes or `stop` is asked for. A run stopped that way does not count as the
// meeting's attempt.
// `settle_first`: wait 5 s before the first job, so the launch can finish first.
void transcribe_interrupted(const std::weak_ptr<ScribeController>& c, std::vector<RecoveryJob> jobs,
                            bool settle_first = true, std::stop_token stop = {});
// Starts the queue thread on the controller; false when it shuts down or the thread cannot start.
bool start_recovery_queue(const ControllerPtr& c, std::vector<RecoveryJob> jobs);
// The launch's recovery thread: recovery, then retention every 6 hours until the controller
// goes or `stop` is asked for.
void recover_meetings(const std::weak_ptr<ScribeController>& c, std::stop_token stop = {});

std::expected<fs::path, std::string> meeting_folder_by_id(const fs::path& root, const std::string& id);
std::expected<void, std::string> interrupted_open(const ControllerPtr& c, const std::string& id);
std::expected<void, std::string> interrupted_dismiss(const ControllerPtr& c, const std::string& id);
// A failed meeting gets one more attempt, queued at once.
std::expected<void, std::string> interrupted_rerun(const ControllerPtr& c, const std::string& id);

}  // namespace bf::scribe
