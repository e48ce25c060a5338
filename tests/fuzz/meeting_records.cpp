// A meeting folder's records from any bytes: "session.json", "segments.json" and
// "speakers.json" as the launch recovery reads them, and the raw-to-WAV conversion the
// recovery runs with the session file's numbers.
#include "fuzz/fuzz_support.hpp"
#include "fuzz/quiet.hpp"
#include "base/files.hpp"
#include "scribe/capture/recovery.hpp"
#include "scribe/capture/segments.hpp"
#include "scribe/capture/session.hpp"
#include "scribe/capture/session_state.hpp"
#include "scribe/writer/speakers_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bf::fuzz::quiet();
  static bf::fuzz::ScratchDir scratch;
  const auto& dir = scratch.fresh();
  const auto text = bf::fuzz::as_text(data, size);
  (void)bf::scribe::SegmentsFile::parse(text);
  (void)bf::scribe::SpeakersFile::decode(text);
  const auto folder = dir / "2026-01-01_1000_m";
  if (!bf::write_file_atomic(folder / "session.json", text)) return 0;
  (void)bf::write_file_atomic(folder / "mic.s16", std::string(64, '\x10'));
  auto st = bf::scribe::SessionState::load(folder);
  if (!st) st = bf::scribe::SessionState::reconstruct(folder);
  (void)bf::scribe::raw_to_wav(folder / "mic.s16", folder / "mic.wav", st->mic_lead);
  (void)bf::scribe::has_saved_transcript(folder);
  (void)bf::scribe::mark_recovered(folder);
  bf::scribe::RecoveryCandidates candidates(dir);
  while (candidates.next()) {
  }
  return 0;
}
