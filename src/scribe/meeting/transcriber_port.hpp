// How the meeting pipeline reaches the transcription manager: chunked and whole-stream runs
// of the meeting pack, and the reset after a meeting.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "scribe/writer/records.hpp"

namespace bf::scribe {

// How the pipeline reaches the transcription manager.
struct MeetingTranscriber {
  using Chunks = std::span<const std::pair<double, double>>;
  std::function<Result<std::vector<MeetingSegment>>(const std::string& model, std::span<const float> samples,
                                                    Chunks chunks, const std::vector<std::string>& words,
                                                    const std::optional<std::string>& language)>
      chunks;
  std::function<Result<std::vector<MeetingSegment>>(const std::string& model, std::span<const float> samples,
                                                    const std::vector<std::string>& words,
                                                    const std::optional<std::string>& language)>
      whole;
  // After every run: the engine reloads and the kept-warm pack goes, as after an accelerator change.
  std::function<void()> reset;
};

}  // namespace bf::scribe

namespace bf::transcription {
class TranscriptionManager;
}

namespace bf::scribe {
// The port over the transcription manager (a whole stream is one chunk).
std::shared_ptr<MeetingTranscriber> meeting_transcriber(transcription::TranscriptionManager tm);
}  // namespace bf::scribe
