// Interrupted meetings: which folders a running recording holds, which need recovering,
// which stopped meetings still lack a transcript, the interrupted list and its order,
// settling a folder's final status, and the crash-safe raw-to-WAV conversion.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scribe/capture/session.hpp"
#include "scribe/capture/session_state.hpp"

namespace bf::scribe {

// Whether a running recording (in any process) holds the folder's "session.lock".
bool session_lock_held(const fs::path& folder);
// Whether the file opens as a WAV file (RIFF/WAVE, a valid "fmt ", a whole-frame "data").
bool read_wav_header(const fs::path& file);
// Stopped meetings that still lack a transcript, oldest first.
std::vector<fs::path> list_meeting_folders(const fs::path& meeting_audio);

// The listing walks of recovery. Both hand out folder paths (and states) one at a time.
class RecoveryCandidates {
 public:
  explicit RecoveryCandidates(const fs::path& meeting_audio);
  std::optional<fs::path> next();  // next_recovery_candidate
 private:
  std::vector<fs::path> entries_;
  std::size_t at_ = 0;
};

struct InterruptedMeeting {
  fs::path folder;
  SessionState state;
};
class InterruptedSessions {
 public:
  explicit InterruptedSessions(const fs::path& meeting_audio);
  std::optional<InterruptedMeeting> next();  // next_interrupted_session
 private:
  std::vector<fs::path> entries_;
  std::size_t at_ = 0;
};
// Newest "started_at" first; equal times keep their order.
void sort_interrupted_meetings(std::vector<InterruptedMeeting>& list);

enum class RecoveryMark { Unchanged = 0, Failed = 1, Done = 2 };
// Settles the folder's status; a save that fails is an error, not a result.
std::expected<RecoveryMark, std::string> mark_recovered(const fs::path& folder);

// write_stream_wav into "<name>.wav.part", then renamed over the WAV path.
std::expected<void, RecorderError> raw_to_wav(const fs::path& raw, const fs::path& wav, double lead);

std::string sha256_hex(std::string_view bytes);

}  // namespace bf::scribe
