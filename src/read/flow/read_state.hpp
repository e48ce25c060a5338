// Read aloud's place in the application: the one engine of the process, the output-device
// holder its player reads, and the hooks through which the flow reaches the selection
// capture and the player window. Created once at core start-up, registered as managed state,
// looked up by every caller; absent means read aloud is not initialised.
#pragma once

#include <filesystem>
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

// How the flow reaches the other parts of read aloud. An unset hook is a part that is not
// there: the flow then behaves as if the hook did nothing.
struct ReadPorts {
  // selection capture: text, nothing (no selection) or an error text
  std::function<std::expected<std::optional<std::string>, std::string>()> capture_selection;
  // player window; seconds
  std::function<void()> show_player;
  std::function<void()> hide_player;
  std::function<void(double seconds)> flash_player;
  std::function<void(double seconds)> hide_player_later;
  std::function<void()> apply_player_visibility;
  std::function<void()> hide_region_window;
  std::function<void()> fit_player;  // the player fit's main-thread work
  // The player's own operations the commands reach (unset: nothing happens).
  std::function<void()> dismiss_player;                           // cancels timed hides, then hides
  std::function<void(double width, double height)> fit_player_to;  // the page's size wish
  std::function<void()> apply_player_position;                    // places the player again
  std::function<void(bool excluded)> exclude_player_from_capture;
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
};

// Reads the settings once, makes the output-device holder from `selected_output_device`, the
// engine on it with the saved speed and volume (clamped). Registering it and the listener
// (start_read_aloud) are the caller's next steps.
ReadStatePtr create_read_aloud_state(ReadStateDeps deps);

// Stores the output device setting into the holder (the output-device command).
void set_output_device(ReadAloudState& st, std::optional<std::string> name);

}  // namespace bf::read
