// The Speakers window: which meeting it shows, its view of persons and lines, and the edits
// (rename, merge, unmerge, move a line, apply over a hand-edited page, samples, Sort again).
// Every folder a page hands in is resolved and must lie inside "meeting-audio".
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scribe/meeting/controller.hpp"

namespace bf::scribe {

inline constexpr std::string_view kSpeakersLabel = "scribe_speakers";

struct SpeakerPersonView {
  std::uint32_t n = 0;
  std::string default_label;
  std::optional<std::string> name;
  std::string label;
  std::string source;
  double seconds = 0.0;
  std::optional<std::uint32_t> merged_into;
  std::optional<double> sample_t0, sample_t1;
};
struct SpeakerLineView {
  double t = 0.0;
  std::string label;
  std::optional<std::uint32_t> person;
  std::string text;
};
struct SpeakersViewModel {
  std::string title, started;
  double duration_min = 0.0;
  std::string status;
  std::optional<std::string> error;
  bool resorting = false;
  std::string me_label, them_label;
  double me_seconds = 0.0;
  std::optional<double> me_sample_t0, me_sample_t1;
  bool audio_kept = false, can_resort = false;
  std::optional<std::uint32_t> count_hint;
  std::vector<SpeakerPersonView> people;
  std::vector<SpeakerLineView> lines;
};

// The canonical folder when it lies inside meeting-audio and holds "segments.json".
std::expected<fs::path, std::string> checked_meeting_folder(const MeetingHost& host, const std::string& audio_dir);

std::expected<SpeakersViewModel, std::string> build_speakers_view(const ControllerPtr& c, const fs::path& folder);
std::expected<void, std::string> speakers_open(const ControllerPtr& c, const std::string& audio_dir);
std::expected<SpeakersViewModel, std::string> speakers_view(const ControllerPtr& c);
std::expected<SpeakersViewModel, std::string> speakers_rename(const ControllerPtr& c, std::uint32_t person,
                                                              std::optional<std::string> name);
std::expected<SpeakersViewModel, std::string> speakers_merge(const ControllerPtr& c, std::uint32_t from, std::uint32_t into);
std::expected<SpeakersViewModel, std::string> speakers_unmerge(const ControllerPtr& c, std::uint32_t person);
std::expected<SpeakersViewModel, std::string> speakers_move_line(const ControllerPtr& c, double t, std::uint32_t to);
std::expected<SpeakersViewModel, std::string> speakers_apply_anyway(const ControllerPtr& c);
std::expected<std::string, std::string> speakers_sample(const ControllerPtr& c, const std::string& stream, double t0,
                                                        double t1);
std::expected<void, std::string> speakers_open_transcript(const ControllerPtr& c);
std::expected<void, std::string> speakers_rerun(const ControllerPtr& c, std::optional<std::uint32_t> count);
std::expected<void, std::string> speakers_enable(const ControllerPtr& c, bool on, std::optional<std::string> audio_dir);

bool resort_running();

}  // namespace bf::scribe
