// The dictation's application handle: what the coordinator, the dictation action, its
// post-recording task and the cancellation reach of the rest of the application. The app
// fills one at start-up (tests fill their own); every member is set before the first input
// can arrive and is read-only afterwards. A missing manager is a wiring fault that the
// operation logs and abandons; the collaborators come as one checked set (ports.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "audio/recording_manager.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/events.hpp"
#include "base/overlay_updates.hpp"
#include "base/thread.hpp"
#include "dictation/ports.hpp"
#include "dictation/post_process_context.hpp"  // kActionsTarget
#include "history/history_manager.hpp"
#include "history/usage_store.hpp"
#include "managers/transcription/manager.hpp"
#include "managers/transcription/ports.hpp"
#include "settings/store.hpp"

namespace bf::dictation {

class TranscriptionCoordinator;

inline constexpr std::string_view kCoordinatorTarget = "brook_fen_lib::transcription_coordinator";
inline constexpr std::string_view kUtilsTarget = "brook_fen_lib::utils";

struct DictationApp {
  std::shared_ptr<Clock> clock = Clock::system();
  std::shared_ptr<const settings::SettingsStore> store;  // required
  std::shared_ptr<EventSink> events;                     // every window; null drops
  std::optional<audio::AudioRecordingManager> recording;
  std::optional<transcription::TranscriptionManager> transcription;
  std::shared_ptr<transcription::ModelRegistry> models;
  std::optional<history::HistoryManager> history;
  std::optional<history::UsageStore> usage;
  std::shared_ptr<TranscriptionCoordinator> coordinator;  // null while not started
  std::shared_ptr<const OverlaySwitch> overlay;           // null: the overlay is in use
  std::string product_name = "Brook Fen";
  // The collaborators: set once by the wiring before the first input arrives (the coordinator
  // handles none before), read-only afterwards. Null only before that.
  std::shared_ptr<const DictationPorts> ports;
  // The road's own threads (the post-recording task and its post-processing, the voice
  // detector's pre-load, the microphone's readiness step): started without waiting for them,
  // stopped and joined by stop_threads at shutdown. Copies of the handle share them.
  std::shared_ptr<TaskGroup> threads = std::make_shared<TaskGroup>();
  // Set by stop_threads: the application is closing and starts no dictation.
  std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);

  settings::AppSettings settings() const { return store->settings_from_store(); }
  void emit(std::string_view name, const nlohmann::ordered_json& payload) const {
    if (events) events->emit(name, payload);
  }
  // Asks the road's threads to stop and waits up to `limit` for them; false when one had to
  // be let go still running.
  bool stop_threads(std::chrono::milliseconds limit) const;
  // Runs on the main thread (or at once without a loop); false when it could not be handed over.
  Result<void> on_main(std::function<void()> task) const {
    if (!ports) return fail("the dictation is not wired");
    return ports->main_thread().run_on_main(std::move(task));
  }
};

using App = std::shared_ptr<DictationApp>;

}  // namespace bf::dictation
