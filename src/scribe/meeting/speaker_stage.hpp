// After the page is written: the far end separated into persons on a worker thread of its
// own with a time limit, "speakers.json" kept, far-end lines split where the speaker changes,
// and the page relabelled unless the user edited it since it was written.
#pragma once

#include <atomic>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "scribe/capture/segments.hpp"
#include "scribe/meeting/controller.hpp"
#include "scribe/meeting/pipeline.hpp"
#include "scribe/writer/speakers_file.hpp"
#include "speakers/speakers.hpp"

namespace bf::scribe {

inline constexpr std::string_view kSpeakersTarget = "brook_fen_lib::scribe::speakers";

std::optional<fs::path> speaker_models_dir(const MeetingHost& host);
// Whether this build names the digests the speaker models must have.
bool speaker_models_known(const MeetingHost& host);
std::expected<std::vector<float>, std::string> load_stream_wav(const fs::path& path);
std::optional<std::string> file_sha256_hex(const fs::path& path);

// The separation with its worker thread, time limit and cancel flag; a stop asked for on
// `stop` cancels it like the time limit does.
std::expected<speakers::DiarizeResult, std::string> run_separation(const MeetingHost& host, const fs::path& models,
                                                                   std::vector<float> samples,
                                                                   std::optional<std::uint32_t> head_count,
                                                                   double estimate_secs, std::stop_token stop = {});
void speaker_turns_from_result(const speakers::DiarizeResult& r, SpeakersFile& out);
// Rewrites the page when it is as last written; may change the run status and `written`.
std::pair<bool, std::uint32_t> rewrite_transcript_with_speakers(SpeakersFile& record, const SegmentsFile& segments,
                                                                const std::string& pattern);
// Splits far-end lines across speakers; the new lines when the step applied.
std::optional<std::vector<Segment>> split_far_end_lines(const fs::path& folder, SegmentsFile& segments,
                                                         const std::vector<TurnRec>& turns);

SpeakerStageOutcome separate_speakers(const ControllerPtr& c, const std::optional<fs::path>& models,
                                      const fs::path& folder, const std::optional<fs::path>& far_wav,
                                      SegmentsFile segments, const std::string& transcript_sha,
                                      const std::string& notes_sha, std::optional<std::uint32_t> head_count,
                                      const std::string& pattern, Clock::time_point started,
                                      std::stop_token stop = {});

}  // namespace bf::scribe
