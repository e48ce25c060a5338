// Read aloud's place in the application: the one engine of the process, the output-device
// holder its player reads, and the hooks through which the flow reaches the selection
// capture and the player window. Created once at core start-up, registered as managed state,
// looked up by every caller; absent means read aloud is not initialised.
#pragma once

#include <filesystem>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/events.hpp"
#include "platform/audio/audio_host.hpp"
#include "read/engine/device_player.hpp"
#include "read/engine/read_engine.hpp"
#include "settings/store.hpp"

namespace bf::read {

inline constexpr std::string_view kNotInitialised = "read-aloud is not initialised";

// The player window as the flow and the commands drive it; the app's is the ReadPlayer.
class PlayerWindow {
 public:
  virtual ~PlayerWindow() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void flash(double seconds) = 0;       // a notice: shown, hidden after `seconds`
  virtual void hide_later(double seconds) = 0;  // hidden once not held for `seconds`
  virtual void apply_visibility() = 0;
  virtual void dismiss() = 0;  // the page's close: cancels the timed hides, then hides
  virtual void fit(double width, double height) = 0;  // the page's size wish
  virtual void apply_position() = 0;                  // places the player again
  virtual void exclude_from_capture(bool excluded) = 0;
};

// The text the user has selected in the application in front.
class SelectionSource {
 public:
  virtual ~SelectionSource() = default;
  // The text, nothing (no selection) or an error text.
  virtual std::expected<std::optional<std::string>, std::string> capture_selection() = 0;
};

// The window in which a region to read is drawn.
class RegionWindow {
 public:
  virtual ~RegionWindow() = default;
  virtual void hide() = 0;
};

// How the flow reaches the other parts of read aloud.
struct ReadPorts {
  std::shared_ptr<PlayerWindow> player;
  std::shared_ptr<SelectionSource> selection;  // absent without a desktop: nothing is selected
  std::shared_ptr<RegionWindow> region;        // absent: this build draws no region window
};

using AppDataDir = std::function<Result<std::filesystem::path>()>;

struct ReadAloudState {
  std::shared_ptr<ReadEngine> engine;
  std::shared_ptr<OutputDeviceHolder> output_device;
  ReadPorts ports;
  std::shared_ptr<settings::SettingsStore> settings;
  std::shared_ptr<EventSink> events;  // to every window; null drops them
  AppDataDir app_data_dir;            // unset: no data folder

  // Voice loads run one at a time, so the installed voice and the saved id always agree.
  std::mutex voice_load_mu;
  // "code:detail" of the engine error last logged, so each one is logged and flashed once.
  std::mutex last_error_mu;
  std::optional<std::string> last_engine_error;

  ReadAloudState() = default;
  ReadAloudState(const ReadAloudState&) = delete;
  ReadAloudState& operator=(const ReadAloudState&) = delete;
  ~ReadAloudState();

  void emit(std::string_view name, const nlohmann::ordered_json& payload) const {
    if (events) events->emit(name, payload);
  }
  // Joins the start-up voice thread (core shutdown; tests).
  void join_threads();

  // The start-up voice thread, started by start_read_aloud.
  std::mutex threads_mu;
  std::thread startup_thread;
};

using ReadStatePtr = std::shared_ptr<ReadAloudState>;

struct ReadStateDeps {
  std::shared_ptr<settings::SettingsStore> settings;
  std::shared_ptr<EventSink> events;
  AppDataDir app_data_dir;
  // The host of the engine's DevicePlayer.
  std::shared_ptr<platform::audio::AudioHost> audio_host;
  // Replaces the DevicePlayer on audio_host (tests).
  std::unique_ptr<AudioOutput> output;
  ReadEngineOptions engine_options;
  ReadPorts ports;
};

// Reads the settings once, makes the output-device holder from `selected_output_device`, the
// engine on it with the saved speed and volume (clamped). Registering it and the listener
// (start_read_aloud) are the caller's next steps. Fails with "read aloud has no player window"
// when the player is left out.
Result<ReadStatePtr> create_read_aloud_state(ReadStateDeps deps);

// Stores the output device setting into the holder (the output-device command).
void set_output_device(ReadAloudState& st, std::optional<std::string> name);

}  // namespace bf::read
