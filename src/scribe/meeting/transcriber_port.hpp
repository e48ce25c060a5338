// How the meeting pipeline reaches the transcription manager: chunked and whole-stream runs
// of the meeting pack, and the reset after a meeting.
#pragma once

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
class MeetingTranscriber {
 public:
  using Chunks = std::span<const std::pair<double, double>>;
  virtual ~MeetingTranscriber() = default;
  // The speech chunks of one stream, each in a run of its own.
  virtual Result<std::vector<MeetingSegment>> chunks(const std::string& model, std::span<const float> samples,
                                                     Chunks chunks, const std::vector<std::string>& words,
                                                     const std::optional<std::string>& language) = 0;
  // The whole stream in one run, when no voice detector splits it.
  virtual Result<std::vector<MeetingSegment>> whole(const std::string& model, std::span<const float> samples,
                                                    const std::vector<std::string>& words,
                                                    const std::optional<std::string>& language) = 0;
  // After every run: the engine reloads and the kept-warm pack goes, as after an accelerator change.
  virtual void reset() = 0;
};

}  // namespace bf::scribe

namespace bf::transcription {
class TranscriptionManager;
}

namespace bf::scribe {
// The port over the transcription manager (a whole stream is one chunk).
std::shared_ptr<MeetingTranscriber> meeting_transcriber(transcription::TranscriptionManager tm);
}  // namespace bf::scribe
