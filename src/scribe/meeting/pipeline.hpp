// After a meeting stops (or is recovered): each stream read, its speech found and
// transcribed with the meeting pack, the streams guarded and merged, the announcement looked
// for, the page written with its index entry and the folder's records, the speakers told
// apart, and the audio deleted when the setting says so.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <span>
#include <string>
#include <vector>

#include "scribe/meeting/controller.hpp"
#include "scribe/writer/index.hpp"
#include "scribe/writer/records.hpp"

namespace bf::scribe {

inline constexpr std::string_view kDecodeTarget = "brook_fen_lib::scribe::decode";

struct SpeakerStageOutcome {
  bool rewritten = false;
  std::uint32_t lines = 0;
  std::string status;
  std::uint32_t people = 0;
};

struct PipelineResult {
  VaultPaths paths;
  std::uint32_t lines = 0;
  std::optional<SpeakerStageOutcome> speakers;
};

// One stream: its segments (empty when silent) and whether it was transcribed.
struct StreamTranscript {
  std::vector<MeetingSegment> segments;
  bool transcribed = false;
};
// The computer's name for a meeting page's front matter, lower-cased.
std::string machine_name();

std::expected<StreamTranscript, std::string> transcribe_meeting_stream(
    const ControllerPtr& c, const std::string& stream, const fs::path& wav, MeetingTranscriber& tr,
    const std::string& model, const std::vector<std::string>& words, const std::optional<std::string>& language,
    const std::optional<fs::path>& vad_model, double& speed, Clock::time_point started);

// Each segment's weak and faint marks from the frame probabilities (30 ms frames).
void mark_weak_segments(std::vector<MeetingSegment>& segments, const std::vector<float>& probabilities);
void apply_custom_words_to_segments(std::vector<MeetingSegment>& segments, const std::vector<std::string>& words,
                                    double threshold);

// The announcement line (in the notice language) and whether it counts as announced.
struct AnnouncementLine {
  std::string text;
  bool announced = false;
};
AnnouncementLine announcement_line(const std::vector<MeetingSegment>& mic, const std::string& language,
                                   const std::optional<Consent>& confirmed, bool hebrew);

// What a run gives when `stop` was asked for before its page was written: nothing of the
// meeting changed, so the next launch gives it its transcript attempt.
inline constexpr std::string_view kPipelineStopped = "stopped: the app is closing";

// `stop` is looked at between the stages (a stream's transcription runs to its end) and
// cancels the speaker stage.
std::expected<PipelineResult, std::string> run_meeting_pipeline(const ControllerPtr& c, const FinishedSession& s,
                                                                const std::optional<std::string>& title,
                                                                Clock::time_point started, std::stop_token stop = {});
void finish_pipeline(const ControllerPtr& c, ScribeStatus final_status);
// The body of the thread a stop starts. A run stopped before its page leaves the status and
// the folder as they are.
void run_pipeline_thread(const ControllerPtr& c, FinishedSession s, std::optional<std::string> title,
                         std::stop_token stop = {});
// The app's pipeline starter: each stopped meeting's pipeline on a thread the controller owns
// and stops at its shutdown.
class OwnedPipelineStarter final : public PipelineStarter {
 public:
  void start(const ControllerPtr& c, FinishedSession finished, std::optional<std::string> title) override;
};

}  // namespace bf::scribe
