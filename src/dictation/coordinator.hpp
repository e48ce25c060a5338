// The transcription coordinator: every request to start or stop a dictation (shortcut edges,
// tray, signals, second launches, finish-and-send, silence auto-stop, the end of the
// post-recording task, cancellation) is one message on one channel, and one thread decides
// what it means. It owns the stage (idle, recording one binding, processing) and the timing
// state that turns key edges into the four activation modes, so two dictations never overlap
// and a stop never overtakes its start. Key-edge times are the senders' own time stamps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "dictation/actions.hpp"
#include "dictation/app.hpp"
#include "settings/app_settings.hpp"

namespace bf::dictation {

using settings::ShortcutActivation;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

inline constexpr Duration kBounceWindow = std::chrono::milliseconds(50);
inline constexpr Duration kDebounce = std::chrono::milliseconds(30);
inline constexpr Duration kDoubleTapWindow = std::chrono::milliseconds(400);

struct Input {
  std::string binding_id;
  std::string shortcut;
  Duration tap_threshold{0};
  bool pressed = true;
  bool external = false;
  ShortcutActivation activation = ShortcutActivation::toggle;
  TimePoint at{};
};
struct Cancel {
  bool was_recording = false;
};
struct ProcessingFinished {};
struct FinishAndSend {};
struct AutoStop {
  std::uint32_t seconds = 0;
};
using CoordinatorInput = std::variant<Input, Cancel, ProcessingFinished, FinishAndSend, AutoStop>;

struct StageIdle {};
struct StageRecording {
  std::string binding_id;
};
struct StageProcessing {};
using CoordinatorStage = std::variant<StageIdle, StageRecording, StageProcessing>;
// "Idle", "Recording(\"transcribe\")", "Processing".
std::string debug_form(const CoordinatorStage& stage);

struct DeferredRelease {
  std::string binding_id;
  std::string shortcut;
  TimePoint deadline;
  TimePoint at;
  Duration tap_threshold;
  ShortcutActivation activation;
};
struct RememberedPress {
  std::string binding_id;
  std::string shortcut;
  TimePoint at;
  bool locked = false;
};
struct DoubleTapWait {
  std::string binding_id;
  std::string shortcut;
  TimePoint deadline;
};

struct CoordinatorState {
  CoordinatorStage stage = StageIdle{};
  std::optional<TimePoint> recording_started;
  bool locked = false;
  std::optional<DeferredRelease> deferred_release;
  std::optional<RememberedPress> remembered_press;
  std::optional<DoubleTapWait> double_tap_wait;
  std::optional<TimePoint> last_press;
};

struct ActionStart {
  std::string binding_id;
  std::string shortcut;
};
struct ActionStop {
  std::string binding_id;
  std::string shortcut;
};
struct ActionRecordingLocked {};
using CoordinatorAction = std::variant<ActionStart, ActionStop, ActionRecordingLocked>;

// The decisions, pure functions of the state.
std::optional<CoordinatorAction> handle_press(CoordinatorState& state, const Input& input);
std::optional<CoordinatorAction> handle_tap(CoordinatorState& state, const std::string& binding_id,
                                            const std::string& shortcut, TimePoint released, Duration tap_threshold,
                                            ShortcutActivation activation);
CoordinatorAction begin_stop(CoordinatorState& state, const std::string& binding_id, const std::string& shortcut);

// The sending handle that every sender shares.
class TranscriptionCoordinator {
 public:
  TranscriptionCoordinator(Sender<CoordinatorInput> tx, std::shared_ptr<Clock> clock)
      : tx_(std::move(tx)), clock_(std::move(clock)) {}
  // `at` absent: stamped now.
  void send_input(std::string_view binding_id, std::string_view shortcut, bool pressed, ShortcutActivation activation,
                  Duration tap_threshold, bool external, std::optional<TimePoint> at = std::nullopt) const;
  void notify_processing_finished() const;
  // Logs "Transcription coordinator channel closed" when the thread is gone.
  void send(CoordinatorInput message) const;
  Clock& clock() const { return *clock_; }

 private:
  Sender<CoordinatorInput> tx_;
  std::shared_ptr<Clock> clock_;
};

// Looks up the action of a binding; null when there is none.
using ActionLookup = std::function<std::shared_ptr<const ShortcutAction>(std::string_view binding_id)>;

// Whether a recording is running: read after each start, which returns nothing, to learn
// whether the start began one.
class RecordingActivity {
 public:
  virtual ~RecordingActivity() = default;
  virtual bool recording(const DictationApp& app) const = 0;
};

// The app's recorder's recording-active flag; an app without a recorder is not recording.
class RecorderActivity final : public RecordingActivity {
 public:
  bool recording(const DictationApp& app) const override;
};

// The coordinator thread's body, one message at a time; tests drive it directly.
class Coordinator {
 public:
  // Holds the app weakly: the thread ends once the app (and with it the last sender) is gone.
  // Throws std::invalid_argument without `activity`.
  Coordinator(const App& app, ActionLookup find_action, std::shared_ptr<const RecordingActivity> activity);
  void handle(CoordinatorInput message, TimePoint now);
  // Takes the deferred release and the double-tap wait whose deadlines have passed.
  void handle_timeouts(TimePoint now);
  // The earlier of the pending deadlines.
  std::optional<TimePoint> next_deadline() const;
  const CoordinatorState& state() const { return state_; }

  // Receives until every sender is gone.
  void run(Receiver<CoordinatorInput> rx);

 private:
  // A stop from finish-and-send asks the dictation to submit after its paste.
  void dispatch(const std::optional<CoordinatorAction>& action, bool submit_after_paste = false);
  void recording_locked_event();
  std::weak_ptr<DictationApp> app_;
  std::shared_ptr<Clock> clock_;
  App locked_;  // the app while one message is handled
  ActionLookup find_action_;
  std::shared_ptr<const RecordingActivity> activity_;
  CoordinatorState state_;
};

// Holds the coordinator thread back from the app until start-up has filled it: the thread runs
// and its channel takes inputs from the start, and the first is handled once the gate opens.
class StartGate {
 public:
  void open();
  // Start-up failed: the waiting thread ends without handling anything.
  void abandon();
  // Blocks until opened (true) or abandoned (false).
  bool wait();

 private:
  enum class State { waiting, opened, abandoned };
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::waiting;
};

// Creates the channel and stores its sending handle in `app->coordinator`; inputs queue until
// a thread receives them. The app's coordinator thread starts with the road
// (DictationRoad::open_coordinator); tests take the receiving end themselves.
Receiver<CoordinatorInput> open_transcription_coordinator(const App& app);

// The silence auto-stop watcher of one recording (a thread body): every 250 ms, until the
// recording generation moves or the recording ends, sends AutoStop once `seconds` of silence
// followed speech.
void auto_stop_watcher(const App& app, audio::AudioRecordingManager manager, std::uint64_t session,
                       std::uint64_t start_ms, std::uint32_t seconds);

}  // namespace bf::dictation
