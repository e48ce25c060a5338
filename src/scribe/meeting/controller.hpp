// The meeting recorder's one managed object, the ScribeController: status machine, the
// running capture session, the pill's and the check-ins' state, and everything the meeting
// commands, shortcuts and threads share. Each field has its own lock or is an atomic; no
// operation holds two of these locks at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/events.hpp"
#include "base/thread.hpp"
#include "managers/transcription/language_packs.hpp"
#include "platform/shell/shell.hpp"
#include "scribe/meeting/capture_port.hpp"
#include "scribe/meeting/language_pack.hpp"
#include "scribe/meeting/transcriber_port.hpp"
#include "settings/app_settings.hpp"
#include "settings/store.hpp"

namespace bf::scribe {

inline constexpr std::string_view kScribeTarget = "brook_fen_lib::scribe";
inline constexpr std::string_view kNotInitialised = "meetings are not initialised";

// ---- status ----

struct Idle {};
struct Recording {};
struct Transcribing {
  std::optional<double> eta_secs;
  std::string stage;
  Clock::time_point started{};
};
struct Done {
  std::string transcript;
  std::string notes;
  std::string audio_dir;
  std::optional<std::string> speakers;
  std::uint32_t lines = 0;
  std::uint32_t people = 0;
};
struct Failed {
  std::string message;
};
using ScribeStatus = std::variant<Idle, Recording, Transcribing, Done, Failed>;

inline bool is_busy(const ScribeStatus& s) {
  return std::holds_alternative<Recording>(s) || std::holds_alternative<Transcribing>(s);
}
inline bool is_finished(const ScribeStatus& s) {
  return std::holds_alternative<Done>(s) || std::holds_alternative<Failed>(s);
}

// ---- check-ins ----

struct CheckInState {
  std::optional<double> silent_since;      // monitor clock
  std::optional<double> pending_deadline;  // monitor clock
  double interval_secs = 0.0;
  double next_due_secs = std::numeric_limits<double>::infinity();  // recorded seconds
  bool armed = true;
};

// ---- the process around the meetings ----

// The program's desktop side the meetings ask things of: its main window, the files it hands
// to other applications and the meeting shortcuts. The app implements it over its shell and
// keyboard; a host without one (a bare core) opens nothing, shows nothing and keeps no keys.
class MeetingDesktop {
 public:
  virtual ~MeetingDesktop() = default;
  virtual void show_main_window() = 0;
  virtual Result<void> open(const std::string& path) = 0;    // with the default application
  virtual Result<void> reveal(const std::string& path) = 0;  // selected in the file manager
  // Registers (true) or removes (false) one meeting shortcut through the keyboard in use.
  virtual Result<void> set_meeting_shortcut(const settings::ShortcutBinding& binding, bool on) = 0;
};

// The process the meetings run in: its data folder, the dictation recorder's state, other
// programs' playback and the ask for recording what the computer plays. Required.
class MeetingProcess {
 public:
  virtual ~MeetingProcess() = default;
  virtual Result<fs::path> app_data_dir() = 0;
  // Whether the dictation records; false while no dictation recorder exists.
  virtual bool dictation_recording() = 0;
  virtual void ask_system_audio_permission() = 0;  // once per process on the caller's side
  // Other programs' playback, paused while a meeting records; nothing where no media control is.
  virtual void pause_media() = 0;
  virtual void resume_media() = 0;
};

// The meeting packs the model manager offers. Present while the transcription manager exists.
class MeetingPacks {
 public:
  virtual ~MeetingPacks() = default;
  virtual std::vector<transcription::language_packs::PackCandidate> pack_candidates() = 0;
};

// Who runs audio input besides the program, for the meeting suggestion.
class MicrophoneProbe {
 public:
  virtual ~MicrophoneProbe() = default;
  // The processes running audio input, or why they cannot be listed.
  virtual std::expected<std::vector<MicHolder>, std::string> holders() = 0;
  // The fallback when they cannot be listed: whether the default input runs somewhere.
  virtual bool default_input_running() = 0;
};

class ScribeController;

// Starts the pipeline of a stopped meeting (on a thread the controller owns; stop does not
// wait for it). Required.
class PipelineStarter {
 public:
  virtual ~PipelineStarter() = default;
  virtual void start(const std::shared_ptr<ScribeController>& c, FinishedSession finished,
                     std::optional<std::string> title) = 0;
};

struct MeetingHost {
  std::shared_ptr<EventSink> events;                   // to every window
  std::shared_ptr<settings::SettingsStore> settings;   // required
  std::shared_ptr<Clock> clock = Clock::system();
  std::shared_ptr<MeetingProcess> process;             // required
  std::shared_ptr<platform::shell::Shell> shell;       // the pill window; null: no windows
  std::shared_ptr<MeetingPacks> packs;                 // null: no transcription manager
  std::shared_ptr<MeetingModels> models;               // null: no model manager
  std::shared_ptr<CaptureOpener> capture;              // null: no meeting recording
  std::shared_ptr<MeetingDesktop> desktop;
  // Set while the transcription manager exists.
  std::shared_ptr<MeetingTranscriber> transcriber;
  std::shared_ptr<PipelineStarter> pipeline;           // required
  // Null where the sound server cannot be asked: no meeting suggestion then.
  std::shared_ptr<MicrophoneProbe> microphone;
  fs::path resource_dir;  // holds "resources/models"
  // The SHA-256 digests the two speaker models must have (segmentation, voice).
  std::pair<std::string, std::string> speaker_model_digests;
  bool start_threads = true;  // the levels and monitor threads of a recording

  void emit(std::string_view name, const nlohmann::ordered_json& payload) const {
    if (events) events->emit(name, payload);
  }
};

// Pill flags and sizes kept for the whole process.
struct PillState {
  std::atomic<bool> check_in_card_open{false};
  std::atomic<bool> dismissed{false};
  std::atomic<bool> minimized{false};
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint64_t> move_generation{0};
  std::mutex size_mu;
  double last_width = 0, last_height = 0;
  std::mutex spot_mu;
  std::optional<settings::PixelPair> last_placed_spot;
  std::mutex tooltip_mu;
  std::optional<double> height_before_tooltip;
};

class ScribeController {
 public:
  explicit ScribeController(MeetingHost host) : host_(std::move(host)) {}
  ScribeController(const ScribeController&) = delete;
  ScribeController& operator=(const ScribeController&) = delete;
  ~ScribeController() { shutdown(); }
  const MeetingHost& host() const { return host_; }
  settings::AppSettings settings() const { return host_.settings->settings_from_store(); }

  ScribeStatus clone_status() const {
    std::lock_guard g(status_mu);
    return status;
  }
  void set_status(ScribeStatus s) {
    std::lock_guard g(status_mu);
    status = std::move(s);
  }
  void set_warning(std::optional<std::string> w) {
    std::lock_guard g(warning_mu);
    warning = std::move(w);
  }
  template <class T, class M>
  static T copy(M& mu, const T& v) {
    std::lock_guard g(mu);
    return v;
  }

  mutable std::mutex status_mu;
  ScribeStatus status = Idle{};
  bool starting = false;  // a start is between its busy test and its status change (status_mu)

  mutable std::mutex session_mu;
  std::unique_ptr<CaptureSession> session;

  mutable std::mutex warning_mu;
  std::optional<std::string> warning;
  mutable std::mutex suggestion_mu;
  std::optional<std::string> suggestion;
  mutable std::mutex snooze_mu;
  std::optional<Clock::time_point> suggestion_snoozed_until;
  std::atomic<bool> suggestion_watcher_running{false};

  std::atomic<std::uint64_t> generation{0};
  mutable std::mutex title_mu;
  std::optional<std::string> title;
  mutable std::mutex speaker_count_mu;
  std::optional<std::uint32_t> speaker_count;
  mutable std::mutex ui_language_mu;
  std::string ui_language;
  mutable std::mutex meeting_dir_mu;
  std::optional<std::string> meeting_dir;
  mutable std::mutex last_meeting_dir_mu;
  std::optional<std::string> last_meeting_dir;
  mutable std::mutex check_in_mu;
  std::optional<CheckInState> check_in;

  std::atomic<bool> consent_card{false};
  std::atomic<bool> consent_stopped{false};
  std::atomic<bool> separation_pending{false};

  PillState pill;

  // Asked for once, by shutdown. The threads that stay detached (retention passes, Sort
  // again, the speakers worker) hold the controller or their own state and watch this.
  bool shutting_down() const { return stopping_.stop_requested(); }
  std::stop_token shutdown_token() const { return stopping_.get_token(); }

  // Starts `body` on a thread the controller owns. Bodies that loop or sleep hold the
  // controller weakly between passes and sleep on the stop token, so that releasing the
  // controller, or shutdown, ends them at once. False when shutting down or the thread cannot
  // start (the body does not run).
  bool spawn(std::string name, std::function<void(std::stop_token)> body) {
    if (shutting_down()) return false;
    return threads_.spawn(std::move(name), std::move(body));
  }
  // Asks every owned thread to stop and waits for them; later spawns start nothing. Called by
  // the destructor; safe to call more than once and from an owned thread.
  void shutdown() {
    stopping_.request_stop();
    threads_.stop_and_join();
  }
  std::size_t threads_running() const { return threads_.running(); }

 private:
  MeetingHost host_;
  std::stop_source stopping_;
  TaskGroup threads_;
};

using ControllerPtr = std::shared_ptr<ScribeController>;

// ---- operations (each names the code the interface gets) ----

std::expected<void, std::string> start_recording(const ControllerPtr& c, std::optional<std::string> title,
                                                 std::optional<bool> announced);
std::expected<void, std::string> stop_recording(const ControllerPtr& c);
std::expected<void, std::string> cancel_recording(const ControllerPtr& c);
std::expected<bool, std::string> toggle_pause(const ControllerPtr& c);
std::expected<double, std::string> add_mark(const ControllerPtr& c, std::optional<std::string> note);
void acknowledge(const ControllerPtr& c);
void set_speaker_count(const ControllerPtr& c, std::optional<std::uint32_t> count);

// The application exits while a meeting records: the session is taken out of the controller
// and the returned work finishes it with the stop reason "quit" (its transcript is made at
// the next launch); none when nothing records.
std::optional<std::function<std::expected<double, std::string>()>> take_running_meeting(const ControllerPtr& c);

enum class BindingAction { toggle, pause, mark };
void handle_scribe_binding(const ControllerPtr& c, BindingAction action);

// "meeting-audio" under the data folder, created when missing.
std::expected<fs::path, std::string> meeting_audio_dir(const MeetingHost& host);

// The folder name "{%Y-%m-%d}_{%H%M}_{slug}" for a local time.
std::string meeting_folder_name(WallTime local_time, std::string_view slug);

// Consent (the reminder card).
std::expected<void, std::string> set_announced(const ControllerPtr& c, bool announced);
void consent_told(const ControllerPtr& c);
void consent_close(const ControllerPtr& c);
std::expected<void, std::string> consent_stop(const ControllerPtr& c);

// Check-in reply.
std::expected<void, std::string> check_in_reply(const ControllerPtr& c, bool keep);

}  // namespace bf::scribe
