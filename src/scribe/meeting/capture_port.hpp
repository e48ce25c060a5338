// What the meeting controller asks of a recording session. The capture library's session
// stands behind it (capture_adapter.cpp); tests put a scripted session in its place.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scribe/writer/records.hpp"

namespace bf::scribe {

namespace fs = std::filesystem;
using WallTime = std::chrono::system_clock::time_point;

struct Consent {
  double at_secs = 0.0;
  WallTime at_wall{};
};

// A stopped or recovered meeting as the pipeline takes it.
struct FinishedSession {
  fs::path folder;
  fs::path mic_wav;
  std::optional<fs::path> loopback_wav;
  std::vector<Mark> marks;
  LocalDateTime started_at;
  std::optional<LocalDateTime> stopped_at;
  double recorded_secs = 0.0;
  std::optional<Consent> confirmed;
  std::optional<bool> announced;
  std::optional<Interruption> interruption;
  std::optional<std::string> title;
};

// The capture error: kind "microphone", "loopback", "io" or "wav", shown as "{kind}: {text}".
struct CaptureFault {
  std::string kind;
  std::string text;
  std::string display() const { return kind + ": " + text; }
};

// A snapshot of a running session's streams.
struct StreamHealth {
  double recorded_secs = 0.0;
  bool paused = false;
  std::uint32_t marks = 0;
  std::uint64_t mic_peak = 0;       // most recent buffer, thousandths of full scale
  std::uint64_t loopback_peak = 0;
  double secs_since_mic_loud = 0.0;
  std::optional<std::string> mic_error;
  std::optional<std::string> loopback_error;
  std::optional<std::string> mic_state;  // "microphone_stalled", "microphone_lost:..", "microphone_resumed:.."
  bool far_end_waiting = false;
  double far_end_waiting_secs = 0.0;
  bool far_end_unavailable = false;
  bool confirmed = false;
};

class CaptureSession {
 public:
  virtual ~CaptureSession() = default;
  virtual const fs::path& folder() const = 0;
  virtual StreamHealth health() = 0;
  virtual double recorded_secs() = 0;
  virtual bool paused() = 0;
  // Starts a pause (the streams measure but do not write) or ends one.
  virtual void pause() = 0;
  virtual void resume() = 0;
  virtual void add_mark(Mark mark) = 0;
  virtual void set_announced(bool announced) = 0;
  virtual bool has_confirmed() = 0;
  virtual void set_confirmed(Consent consent) = 0;
  virtual void set_title(std::optional<std::string> title) = 0;
  virtual void save_state() = 0;
  virtual std::optional<std::string> far_end_unavailable() = 0;
  // The peak maxima since the last read, each read and reset at once (levels thread).
  virtual std::pair<std::uint64_t, std::uint64_t> take_level_peaks() = 0;
  // One pass of stream supervision: first-sample times, far-end waiting, microphone loss and
  // reopen, far-end attach, and the heartbeat write of "session.json".
  virtual void supervise() = 0;
  // Why the recording ends when not by Stop ("quit" at the application's exit).
  virtual void set_stop_reason(std::string reason) = 0;
  // Stops capture, converts the raw streams to WAV and writes the final record.
  virtual std::expected<FinishedSession, CaptureFault> finish() = 0;
  // The application's exit: finishes as finish() does, then leaves the meeting for the next
  // launch to transcribe ("awaiting-transcript", stop reason "quit", the seconds saved).
  // Answers the seconds saved.
  virtual std::expected<double, CaptureFault> finish_on_exit() {
    auto f = finish();
    if (!f) return std::unexpected(f.error());
    return f->recorded_secs;
  }
};

// A process running audio input: its id, its application id (may be empty) and executable.
struct MicHolder {
  std::int32_t pid = 0;
  std::string bundle_id;
  std::optional<std::string> exe_path;
};

struct CaptureOpenRequest {
  fs::path folder;
  std::optional<std::string> microphone;
  std::optional<std::string> loopback_device;
  bool capture_loopback = true;
  bool denoise = false;
};

// Opens a meeting's recording session.
class CaptureOpener {
 public:
  virtual ~CaptureOpener() = default;
  virtual std::expected<std::unique_ptr<CaptureSession>, CaptureFault> open(const CaptureOpenRequest& r) = 0;
};

}  // namespace bf::scribe
