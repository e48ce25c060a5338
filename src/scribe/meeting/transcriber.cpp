// The transcription manager behind the meeting pipeline's port.
#include "managers/transcription/manager.hpp"
#include "scribe/meeting/transcriber_port.hpp"

namespace bf::scribe {

namespace {

MeetingSegment from_engine(const transcription::MeetingSegment& m) {
  MeetingSegment s;
  s.text = m.text;
  s.t0 = m.start;
  s.t1 = m.end;
  for (const auto& w : m.words) s.words.push_back({w.text, w.start, w.end, w.probability});
  return s;
}

std::vector<MeetingSegment> from_engine(const std::vector<transcription::MeetingSegment>& segments) {
  std::vector<MeetingSegment> out;
  for (const auto& m : segments) out.push_back(from_engine(m));
  return out;
}

class ManagerTranscriber final : public MeetingTranscriber {
 public:
  explicit ManagerTranscriber(transcription::TranscriptionManager tm) : tm_(std::move(tm)) {}
  Result<std::vector<MeetingSegment>> chunks(const std::string& model, std::span<const float> samples, Chunks chunks,
                                             const std::vector<std::string>& words,
                                             const std::optional<std::string>& language) override {
    auto r = tm_.transcribe_meeting_chunks(model, samples, chunks, words, language);
    if (!r) return std::unexpected(r.error());
    return from_engine(*r);
  }
  // Without a voice detector the stream is transcribed in one run.
  Result<std::vector<MeetingSegment>> whole(const std::string& model, std::span<const float> samples,
                                            const std::vector<std::string>& words,
                                            const std::optional<std::string>& language) override {
    auto r = tm_.transcribe_meeting_whole(model, samples, words, language);
    if (!r) return std::unexpected(r.error());
    return from_engine(*r);
  }
  void reset() override {
    tm_.request_reload();
    tm_.release_kept_pack("accelerator change");
  }

 private:
  transcription::TranscriptionManager tm_;
};

}  // namespace

std::shared_ptr<MeetingTranscriber> meeting_transcriber(transcription::TranscriptionManager tm) {
  return std::make_shared<ManagerTranscriber>(std::move(tm));
}

}  // namespace bf::scribe
