// The dictation's application handle: what the coordinator, the dictation action, its
// post-recording task and the cancellation reach of the rest of the application. The app
// fills one at start-up (tests fill their own); every member is set before the first input
// can arrive and is read-only afterwards. A missing manager is a wiring fault that the
// operation logs and abandons; an unset hook is a part that is not there and does nothing.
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

enum class TrayState : std::uint8_t { idle = 0, recording = 1, transcribing = 2 };

// What the post-recording task hands to the post-processing pipeline and gets back.
struct PostProcessRequest {
  std::string transcription;
  bool post_process = false;
  bool alt = false;
  bool interactive = true;
};
struct PostProcessOutcome {
  std::string text;
  std::string language;
  std::optional<std::string> post_processed_text;
  std::optional<std::string> post_process_prompt;
  bool translated = false;
};

// One dictation's text to the delivery, with what that dictation asked of it.
struct PasteRequest {
  std::string text;
  bool submit_after_paste = false;  // finish-and-send: press the submit key after the paste
};

struct DictationHooks {
  // Runs the closure later on the main thread; an error when the loop cannot take it. Unset:
  // runs it at once on the calling thread.
  std::function<Result<void>(std::function<void()>)> run_on_main;
  // The recording overlay: show (main thread) in a state, hide (any thread), and one event
  // to the overlay window alone.
  std::function<void(const std::string& state)> show_overlay;
  std::function<void()> hide_overlay;
  // Main thread: the notice of a dictation that failed; it hides itself after a while.
  std::function<void()> show_error_notice;
  std::function<void(std::string_view name, const nlohmann::ordered_json& payload)> emit_to_overlay;
  std::function<void(TrayState)> tray;

  // Text delivery: main thread.
  std::function<Result<void>(const PasteRequest&)> paste_text;
  // The paste target: note the frontmost application and its field at start; forget it.
  std::function<void()> arm_focus;
  std::function<void()> clear_armed_focus;
  std::function<void()> pause_media;
  std::function<void()> resume_media;

  // The recording-only keys (cancel, finish-and-send): given while recording, taken back after.
  std::function<void()> register_recording_shortcuts;
  std::function<void()> unregister_cancel_shortcut;

  // The text after the engine. Unset: the transcript goes through unchanged.
  std::function<PostProcessOutcome(const PostProcessRequest&)> post_process;
  // Whether the local translation engine will be needed (input, output, translate to English).
  std::function<bool(const std::string&, const std::string&, bool)> needs_translation;
  std::function<void(std::string_view reason)> prewarm_translator;

  // The other shortcut actions; each blocks its caller, so the action map runs it on a
  // thread of its own (the re-paste goes to the main thread).
  std::function<void()> repaste_last;
  std::function<void()> open_fix_box;
  std::function<void(std::uint8_t command)> run_read_action;
  std::function<void(std::uint8_t command)> handle_scribe_binding;
};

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
  DictationHooks hooks;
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
    if (hooks.run_on_main) return hooks.run_on_main(std::move(task));
    task();
    return {};
  }
};

using App = std::shared_ptr<DictationApp>;

}  // namespace bf::dictation
