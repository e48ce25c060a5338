// The managed state of a windowed run: one instance each of the managers, the tray, the
// overlay and the shell, shared by the command layer, the threads and the event handlers.
// Each member is created once by the start-up sequence (setup_app and initialize_core) in
// their order and lives until the process ends; a member is empty while its step has not run
// (or failed where that step is optional).
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/cli/cli.hpp"
#include "audio/recording_manager.hpp"
#include "base/clock.hpp"
#include "base/events.hpp"
#include "base/overlay_updates.hpp"
#include "base/thread.hpp"
#include "commands/dispatcher.hpp"
#include "dictation/coordinator.hpp"
#include "dictation/delivery/media_control.hpp"
#include "dictation/delivery/paste.hpp"
#include "history/history_manager.hpp"
#include "history/usage_store.hpp"
#include "llm/translator/translator.hpp"
#include "scribe/meeting/controller.hpp"
#include "managers/models/model_manager.hpp"
#include "managers/transcription/manager.hpp"
#include "platform/audio/audio_host.hpp"
#include "platform/system_audio/system_audio.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/input/linux_input.hpp"
#include "platform/shell/login_item.hpp"
#include "platform/shell/notifier.hpp"
#include "app/core/window_memory.hpp"
#include "platform/shell/shell.hpp"
#include "read/flow/read_state.hpp"
#include "read/player/player.hpp"
#include "settings/store.hpp"
#include "shortcut/secure_input/secure_input.hpp"
#include "shortcut/shortcuts.hpp"
#include "text/autofix.hpp"
#include "text/fixbox.hpp"
#include "text/learned_fixes.hpp"
#include "ui/aux_windows.hpp"
#include "ui/overlay.hpp"
#include "ui/placement.hpp"
#include "ui/tray.hpp"
#include "updates/updates.hpp"

namespace bf::app {

namespace fs = std::filesystem;

inline constexpr std::string_view kAppTarget = "brook_fen_lib";

// Events from the core: to the pages through the shell, and to the in-process listeners
// registered by name ("model-state-changed" re-syncs the tray).
class AppEvents final : public EventSink {
 public:
  void set_shell(std::shared_ptr<platform::shell::Shell> shell);
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override;
  void listen(std::string name, std::function<void(const nlohmann::ordered_json&)> listener);

 private:
  std::mutex mu_;
  std::shared_ptr<platform::shell::Shell> shell_;
  std::multimap<std::string, std::function<void(const nlohmann::ordered_json&)>, std::less<>> listeners_;
};

// The outcome of stopping a running meeting at exit: the seconds of audio saved, or the
// recorder's error text.
using MeetingStopOutcome = std::expected<double, std::string>;

// What the runner of a windowed start does for the core: the process-wide services the core
// cannot own. Required: a start without one stops before anything is made.
class Runner {
 public:
  virtual ~Runner() = default;
  // Registers SIGUSR1/SIGUSR2 and starts their listener.
  virtual Result<void> register_signals() = 0;
};

// What the runner hands to start-up.
struct CoreDeps {
  Result<fs::path> data_dir = std::unexpected(Error("no data folder"));
  std::optional<fs::path> portable_dir;  // portable mode: the "Data" folder
  fs::path resource_dir;                  // holds "resources/"
  // The digests the speaker models must have (segmentation, voice): the build's own.
  std::pair<std::string, std::string> speaker_model_digests;
  std::shared_ptr<platform::audio::AudioHost> audio_host;
  // What the computer plays, for a meeting's far end (PulseAudio here, the virtual host otherwise).
  std::shared_ptr<platform::system_audio::SystemAudioHost> system_audio_host;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<platform::shell::LoginItem> login_item;
  // Desktop notifications; null: this desktop shows none.
  std::shared_ptr<platform::shell::Notifier> notifier;
  // Registers the build's native engine families at start-up, as the headless runs do; off
  // for a core that loads no native model.
  bool register_families = false;
  std::shared_ptr<Runner> runner;
  // The session's desktop (X11 or Wayland) and its media players; false: the virtual ones.
  bool linux_desktop = false;
  // Whether another program holds the keyboard; null: this desktop cannot tell.
  std::shared_ptr<platform::secure_input::SecureInputProbe> secure_input_probe;
  bool start_threads = true;  // the launch preload and the compute-device log
  // The hub of the speech models and translation packs, and the catalog; unset: the public
  // hub and the embedded catalog (test servers point them at a loopback hub).
  std::optional<std::string> hub_base_url;
  std::shared_ptr<const models::Catalog> catalog;
  // The folder searched for the translation engine; unset: beside the running executable.
  std::optional<std::filesystem::path> translator_engine_dir;
  // Where the battery report is read; unset: the system's (a test gives a laptop's).
  std::optional<std::filesystem::path> power_supply_dir;
  // Where key events come from, taken by the shortcuts when start-up makes them; unset: what
  // this desktop offers (a test points it at its own X server).
  std::optional<platform::input::DesktopInput> desktop_input;
  // Where updates come from; unset: the build's own settings (a test points it at its feed).
  std::shared_ptr<updates::UpdaterConfig> updater;
};

// What start-up repaired (a damaged file kept aside and what could be read carried over),
// for the person to be told once: each text is given to the first taker only.
class RecoveryNotices {
 public:
  void add(std::string text) {
    std::lock_guard g(mu_);
    texts_.push_back(std::move(text));
  }
  std::vector<std::string> take() {
    std::lock_guard g(mu_);
    return std::exchange(texts_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;
};

struct CoreState {
  cli::CliArgs cli;
  bool headless = false;
  CoreDeps deps;
  std::shared_ptr<platform::shell::Shell> shell;
  std::shared_ptr<AppEvents> events = std::make_shared<AppEvents>();
  std::shared_ptr<Clock> clock;
  std::shared_ptr<settings::SettingsStore> store;

  std::optional<audio::AudioRecordingManager> recording;
  std::optional<models::ModelManager> models;
  std::optional<transcription::TranscriptionManager> transcription;
  std::optional<history::HistoryManager> history;
  std::optional<history::UsageStore> usage;  // empty when "usage.db" could not be opened
  std::shared_ptr<text::vocab::VocabState> learned_fixes;
  std::shared_ptr<translator::Translator> translator;
  std::shared_ptr<text::autofix::PendingState> pending_fixes;
  std::shared_ptr<ui::TraySync> tray;
  std::shared_ptr<ui::OverlayPlacer> placer;
  std::shared_ptr<ui::RecordingOverlay> overlay;
  // Whether the overlay is in use, shared by the recorder, the transcription and the dictation;
  // the setup hook sets it from the settings.
  std::shared_ptr<OverlaySwitch> overlay_switch = std::make_shared<OverlaySwitch>(false);
  // Made before the core (the tray and the shortcuts take it); its monitor starts after it.
  std::shared_ptr<shortcut::SecureInputState> secure_input;
  // The desktop text is delivered to, and the delivery (paste, typing, paste again).
  std::shared_ptr<platform::desktop::Desktop> desktop;  // a test may bring its own
  // The one synthetic keyboard of the process, filled by initialize_enigo.
  std::shared_ptr<platform::desktop::KeySynthesizerState> keys = std::make_shared<platform::desktop::KeySynthesizerState>();
  std::shared_ptr<dictation::TextDelivery> delivery;
  // Media players paused while recording (MPRIS on the linux desktop, none on the virtual one).
  std::shared_ptr<dictation::MediaControl> media;
  ui::MoveTracker player_moves;
  // Read aloud with its player, the meetings and the fix box: made by the core initialisation
  // before the dictation is wired, handed to the command layer when it is attached.
  read::ReadStatePtr read_aloud;
  std::shared_ptr<read::ReadPlayer> read_player;
  std::shared_ptr<scribe::ScribeController> meetings;
  std::shared_ptr<text::fixbox::FixBox> fix_box;
  ui::PillFlags pill_flags;
  // The dictation flow's handle (its coordinator thread is started by the setup hook).
  std::shared_ptr<dictation::DictationApp> dictation;
  // The shortcuts and their registrar, made by the core initialisation once the tray exists.
  std::shared_ptr<shortcut::Shortcuts> shortcuts;
  std::shared_ptr<shortcut::BindingRegistrar> binding_registrar;
  std::shared_ptr<RecoveryNotices> recovery_notices = std::make_shared<RecoveryNotices>();
  // The main window's size, maximised state and tray notice, kept between runs (empty
  // without a data folder).
  std::shared_ptr<MainWindowMemory> main_window_memory;
  // The coordinator thread runs from the setup hook on; it handles inputs once the dictation is
  // wired, and ends unheard when start-up does not get there.
  struct CoordinatorGate {
    std::shared_ptr<dictation::StartGate> gate;
    CoordinatorGate() = default;
    CoordinatorGate(const CoordinatorGate&) = delete;
    CoordinatorGate& operator=(const CoordinatorGate&) = delete;
    ~CoordinatorGate() {
      if (gate) gate->abandon();
    }
  } coordinator_gate;
  // The command layer once it is attached: what its parts need kept alive, and its dispatcher
  // with the parts it was given (after them, so it stops its calls before they go).
  std::shared_ptr<void> command_layer;
  std::shared_ptr<commands::Dispatcher> commands;
  // The application's short-lived threads (launch preload, compute-device log, tray model
  // switches). Last, so they are stopped and joined while everything they use is still there.
  TaskGroup tasks;
};

}  // namespace bf::app
