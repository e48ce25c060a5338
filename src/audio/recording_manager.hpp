// The application's one owner of the microphone: keeps the input stream open or closed
// (always-on or on-demand, with an optional idle close), resolves the input device,
// starts, stops and cancels the recording of a dictation, mutes the output while
// recording and restores it, and applies the audio settings to the open stream.
// A cheap handle: copies share one state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/devices.hpp"
#include "audio/feedback.hpp"
#include "audio/microphone.hpp"
#include "audio/settings_port.hpp"
#include "audio/stream_feed.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/events.hpp"
#include "base/overlay_updates.hpp"
#include "platform/audio/system_tools.hpp"

namespace bf::audio {

class AudioRecordingManager;

// The dictation flow's silence watcher, started on a thread of its own when
// `auto_stop_silence_secs` is set.
class AutoStopWatcher {
 public:
  virtual ~AutoStopWatcher() = default;
  // (manager, session, start time on the voice clock in ms, silence limit in s); returns once
  // the session moves on or the recording ends.
  virtual void watch(AudioRecordingManager manager, std::uint64_t session, std::uint64_t start_ms,
                     std::uint32_t secs) = 0;
};

struct ManagerContext {
  std::shared_ptr<pa::AudioHost> host;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<SettingsAccess> settings;
  std::shared_ptr<EventSink> events;
  std::filesystem::path resource_dir;
  std::optional<std::filesystem::path> data_dir;
  std::shared_ptr<pa::OutputMuteTool> mute;
  std::shared_ptr<pa::LidSensor> lid;  // may be null: the lid counts as open
  std::shared_ptr<StreamFeed> live_feed;
  std::shared_ptr<FeedbackSounds> feedback;  // may be null: no sounds
  std::shared_ptr<const OverlaySwitch> overlay;  // null: the overlay is in use
  std::shared_ptr<AutoStopWatcher> auto_stop;  // null: no silence auto-stop
  // Where each recording's journal goes (journal.hpp); empty: no journal.
  std::filesystem::path journal_dir;
  std::chrono::nanoseconds open_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds stop_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds idle_close_after = std::chrono::seconds(30);
};

struct MuteState {
  bool applied = false;
  std::optional<bool> prev_muted;
};

enum class RecordingStateKind { Idle, Recording, Stopping };

// What a stop tells its caller beyond the samples.
struct StopDetails {
  // The recording's journal, from then on the caller's to remove once the recording is safe;
  // empty when there is none.
  std::filesystem::path journal;
  // The recorder did not hand the recording back: the samples are what its journal held.
  bool recorder_failed = false;
  std::string failure;
};

class AudioRecordingManager {
 public:
  // In always-on mode opens the stream at once and returns its error.
  static Result<AudioRecordingManager> create(ManagerContext ctx);

  Result<void> ensure_microphone_stream();
  void stop_microphone_stream();
  void schedule_idle_stream_close();
  // The readiness receiver, or the error text ("Already recording", ...).
  std::expected<Receiver<Ready>, std::string> try_start_recording(const std::string& binding_id,
                                                                           std::uint8_t vad_mode);
  // `s`: stop_generation() read when the user asked to stop.
  // A caller that passes no `details` leaves the journal to the manager, which removes it.
  std::optional<std::vector<float>> stop_recording(const std::string& binding_id, std::uint64_t s,
                                                   StopDetails* details = nullptr);
  void cancel_recording();
  bool is_recording() const;
  // The binding of the recording under way; nothing when none is.
  std::optional<std::string> recording_binding() const;
  void remove_mute();
  void apply_mute();
  void clear_device_cache();
  Result<void> open_recorder();

  // Settings operations.
  Result<void> set_input_channel(std::optional<std::uint16_t> channel);
  Result<void> restart_microphone_stream();
  Result<void> set_microphone_mode(bool on_demand);
  Result<void> set_vad_backend(VadBackend backend);

  std::uint64_t stop_generation() const;
  std::uint64_t recording_session() const;
  // What the voice-activity gate heard in the current recording.
  VoiceActivity& voice_activity() const;
  std::uint64_t next_recording_session();  // the dictation action's increment at a stop
  RecordingStateKind state() const;
  bool stream_is_open() const;
  MuteState mute_state() const;
  const ManagerContext& context() const;
  std::optional<std::uint16_t> recorder_channel() const;  // for tests and the settings page
  const AudioRecorder* recorder_for_test() const;

 private:
  struct Inner;
  // After a recording: in on-demand mode closes the stream, at once or after the idle time.
  void close_after_use();
  explicit AudioRecordingManager(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// The readiness waiter: after the microphone's first block, tells the overlay
// "recording-ready", plays the start sound to its end, then mutes the output. A `stop` asked
// for before the first block ends the wait with nothing done.
void wait_for_recording_ready(Receiver<Ready> ready, AudioRecordingManager manager,
                              std::uint64_t session, const std::stop_token& stop = {});

// Sends `name` with a null payload to the overlay; names are letters, digits, "-", "/",
// ":" and "_".
Result<void> emit_overlay_event(EventSink& sink, std::string_view name);

bool is_microphone_permission_error(std::string_view message);

// Ends the live preview: closes the feed, sends its end marker and lowers `streaming`.
void end_live_preview_feed(StreamFeed& feed, std::atomic<bool>& streaming);

}  // namespace bf::audio
