// A meeting while it records: the folder under its lock ("session.lock", an advisory flock
// held for the session's life, which also shuts out other processes), two capture streams
// side by side writing "mic.s16" and "loopback.s16", and "session.json" kept current. The
// meeting recorder holds a Session under its state lock, calls it once a second, and hands
// it to Session::finish, which makes the time-aligned WAV files, writes the final state and
// releases the lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "scribe/capture/capture.hpp"
#include "scribe/capture/sample_path.hpp"
#include "scribe/capture/session_state.hpp"
#include "scribe/capture/tap.hpp"

namespace bf::scribe {

struct SessionConfig {
  fs::path folder;
  std::optional<std::string> mic_name;
  std::optional<std::string> far_end_name;
  bool far_end_wanted = true;
  bool noise_reduction = false;
};

struct RecorderError {
  enum class Kind { Microphone, Loopback, Io, Wav } kind = Kind::Io;
  std::optional<CaptureError> capture;  // Microphone, Loopback
  std::string detail;                   // Io, Wav
  bool would_block = false;             // Io: the folder's lock is held elsewhere
  // "microphone: {}", "loopback: {}", "io: {}", "wav: {}"
  std::string text() const;
  static RecorderError io(std::string t, bool would_block = false) { return {Kind::Io, {}, std::move(t), would_block}; }
  static RecorderError wav(std::string t) { return {Kind::Wav, {}, std::move(t), false}; }
};

inline constexpr const char* kLockHeldText = "a running recording holds this meeting";

struct MicState {
  enum class Kind { Healthy, Lost, Resumed } kind = Kind::Healthy;
  std::optional<std::string> reason;  // Lost: none = stalled
  std::string device;                 // Resumed
};

struct HealthReport {
  double mic_quiet_secs = 0;
  double mic_stall_secs = 0;
  std::optional<double> far_end_wait_secs;
  std::optional<std::string> mic_error;
  std::optional<std::string> far_end_error_text;
  std::optional<std::string> condition;  // "microphone_stalled", "microphone_lost:{}", "microphone_resumed:{}"
  double recorded_secs = 0;
  std::uint64_t mic_level = 0;
  std::uint64_t far_end_level = 0;
  double far_end_secs = 0;
  std::size_t marks = 0;
  bool paused = false;
  bool far_end_failed = false;
};

// A started capture stream. Dropping it stops the stream and writes out what is pending.
class CaptureHandle {
 public:
  CaptureHandle() = default;
  CaptureHandle(CaptureHandle&&) noexcept = default;
  CaptureHandle& operator=(CaptureHandle&&) noexcept;
  ~CaptureHandle();

  Sender<bool> stop;
  std::string device;
  fs::path raw_path;
  std::shared_ptr<RawStreamWriter> writer;
  std::shared_ptr<StreamStats> stats;
  StreamKind kind = StreamKind::Microphone;
  std::thread thread;  // detached when the handle goes
};

// Starts one capture thread and waits (up to hosts.open_deadline) for its stream to run.
// `gap` zero samples come first in the file (a stream attached again after a loss).
std::expected<CaptureHandle, CaptureError> spawn_capture_thread(StreamKind kind, const std::optional<std::string>& device,
                                                                const fs::path& raw_path, bool append, std::uint64_t gap,
                                                                bool noise_reduction, std::shared_ptr<TapSlot> tap_slot,
                                                                const CaptureHosts& hosts);

// Stops one stream: everything produced so far is on disk when it returns. The seconds the
// stream wrote, or CaptureError::Io.
std::expected<double, CaptureError> stop_stream(CaptureHandle handle);

struct Finished {
  fs::path folder;
  fs::path mic_wav;
  std::string mic_device;
  std::vector<Mark> marks;
  std::vector<std::pair<double, double>> pauses;
  std::optional<fs::path> loopback_wav;
  std::optional<std::string> far_end_device;
  LocalDateTime started_at;
  LocalDateTime stopped_at;
  double recorded_secs = 0;
  std::optional<Confirmed> confirmed;
  std::optional<bool> announced;
};

// The folder lock's descriptor; closing it releases the lock.
class FolderLock {
 public:
  FolderLock() = default;
  explicit FolderLock(int fd) : fd_(fd) {}
  FolderLock(FolderLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FolderLock& operator=(FolderLock&& o) noexcept {
    if (this != &o) {
      release();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~FolderLock() { release(); }
  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

class Session {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  // Makes the folder (0700), takes the lock, starts the streams, writes "session.json".
  // Safe to call without the recorder's state lock: it touches nothing shared.
  static std::expected<Session, RecorderError> open(SessionConfig config, CaptureHosts hosts);

  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;
  ~Session() = default;  // drops the streams, releases the lock; the folder stays as it is

  void save_state();
  void set_title(const std::optional<std::string>& title);
  double recorded_secs() const;
  // The recorder starts a pause through this (or by setting pause_started and both
  // streams' paused flags itself).
  void begin_pause();
  void end_pause();
  std::optional<WallTime> mic_first_at() const;
  std::optional<WallTime> loopback_first_at() const;
  HealthReport mic_health() const;
  // One look at a far end that has delivered nothing yet: it counts as waiting only while its
  // output device plays (or cannot tell); a silent, idle output is not a refusal.
  void watch_far_end_wait();
  SessionState snapshot() const;

  // Stops the streams, makes "mic.wav" (and "loopback.wav") with their leads, writes the
  // final "stopped" state, removes the lock. On failure the session is dropped (folder
  // left for recovery).
  static std::expected<Finished, RecorderError> finish(Session session);

  // Fields the recorder reads and sets directly.
 private:
  FolderLock lock_;  // first, so that it is released after the streams have stopped

 public:
  SessionConfig config;
  CaptureHosts hosts;
  std::optional<CaptureHandle> mic;
  std::optional<CaptureHandle> far_end;
  std::shared_ptr<StreamStats> mic_stats, far_end_stats;
  std::shared_ptr<TapSlot> tap_slot;
  std::string mic_device;
  std::optional<std::string> far_end_error;
  bool far_end_missing = false;
  // The far-end device last recorded and its raw file: kept after a loss, so the final
  // state names it and finishing still converts what it wrote.
  std::optional<std::string> far_end_device_seen;
  MicState mic_state;
  std::optional<std::string> title;
  std::vector<Mark> marks;
  std::vector<std::pair<double, double>> pauses;
  std::optional<bool> announced;
  std::optional<Confirmed> confirmed;
  std::optional<std::string> stop_reason;
  LocalDateTime started_at;
  Clock::time_point started{};
  Clock::time_point mic_attached{};
  Clock::time_point far_end_attached{};
  // Since when the output has been playing while the far end delivered nothing.
  std::optional<Clock::time_point> far_end_waiting_since;
  Clock::duration paused_total{0};
  std::optional<Clock::time_point> pause_started;
  std::optional<WallTime> mic_first_pinned, far_end_first_pinned;
  std::uint64_t mic_offset = 0, far_end_offset = 0;
  std::optional<SessionState> last_written;
  std::optional<Clock::time_point> last_written_at;

  fs::path mic_raw() const { return config.folder / "mic.s16"; }
  fs::path loopback_raw() const { return config.folder / "loopback.s16"; }
  bool holds_lock() const { return lock_.held(); }
  void release_lock() { lock_.release(); }  // closes the lock descriptor (the file stays)

 private:
  Session() = default;
};

// (mic lead, far-end lead) in seconds: the later stream gets silence in front; none when
// either time is unknown, the skew is under 5 ms, or over 12 s (logged).
std::pair<double, double> stream_leads(std::optional<Session::WallTime> mic, std::optional<Session::WallTime> far_end);

// The most silence put in front of a stream: the largest skew stream_leads pads.
inline constexpr double kMaxStreamLeadSecs = 12;

// Raw 16 kHz samples into a WAV file after `lead` seconds of silence (at most
// kMaxStreamLeadSecs); the samples written. `raw` must be a regular file (not followed
// through a link) and is read up to its size when opened.
std::expected<std::uint64_t, RecorderError> write_stream_wav(const fs::path& raw, const fs::path& wav, double lead);

// The exit handler's thread body: finish, then mark the folder "awaiting-transcript" /
// "quit", and send the outcome.
void finish_on_exit(Session session, fs::path folder, Sender<std::expected<Finished, RecorderError>> done);

// Capture threads run detached once their stream is stopped; these tell when all have ended.
int capture_threads_running();
bool wait_capture_threads_ended(std::chrono::milliseconds limit);

// The folder lock on its own (the same flock Session::open takes).
std::expected<int, RecorderError> lock_meeting_folder(const fs::path& folder);

}  // namespace bf::scribe
