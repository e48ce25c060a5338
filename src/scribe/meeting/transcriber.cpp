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

}  // namespace

std::shared_ptr<MeetingTranscriber> meeting_transcriber(transcription::TranscriptionManager tm) {
  auto t = std::make_shared<MeetingTranscriber>();
  t->chunks = [tm](const std::string& model, std::span<const float> samples, MeetingTranscriber::Chunks chunks,
                   const std::vector<std::string>& words,
                   const std::optional<std::string>& language) mutable -> Result<std::vector<MeetingSegment>> {
    auto r = tm.transcribe_meeting_chunks(model, samples, chunks, words, language);
    if (!r) return std::unexpected(r.error());
    std::vector<MeetingSegment> out;
    for (const auto& m : *r) out.push_back(from_engine(m));
    return out;
  };
  // Without a voice detector the stream is transcribed in one run.
  t->whole = [tm](const std::string& model, std::span<const float> samples, const std::vector<std::string>& words,
                  const std::optional<std::string>& language) mutable -> Result<std::vector<MeetingSegment>> {
    auto r = tm.transcribe_meeting_whole(model, samples, words, language);
    if (!r) return std::unexpected(r.error());
    std::vector<MeetingSegment> out;
    for (const auto& m : *r) out.push_back(from_engine(m));
    return out;
  };
  t->reset = [tm]() mutable {
    tm.request_reload();
    tm.release_kept_pack("accelerator change");
  };
  return t;
}


}  // namespace bf::scribe
