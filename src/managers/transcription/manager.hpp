// The owner of the loaded speech engine. A TranscriptionManager is a cheap handle: copies
// share one state. Loads are single-flight; users take the engine out of its slot, run it
// with no lock held and put it back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/overlay_updates.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/events.hpp"
#include "managers/transcription/dictation_text.hpp"
#include "managers/transcription/engine.hpp"
#include "managers/transcription/ports.hpp"
#include "managers/transcription/speeds.hpp"

namespace bf::transcription {

inline constexpr std::string_view kLogTarget = "brook_fen_lib::managers::transcription";
// What a dictation without a chosen model tells the user.
inline constexpr std::string_view kNoModelSelected = "No model selected: choose one on the Models page";

struct EngineLoadRequest {
  std::string model_id;
  models::ModelInfo info;
  fs::path path;
  std::optional<std::uint64_t> device_index;
  settings::AppSettings settings;
};
// Builds an engine; the error's message is already the family's load-failure text.
using EngineFactory = std::function<Result<LoadedEngine>(const EngineLoadRequest&)>;

struct ModelStateEvent {
  std::string event_type;
  std::optional<std::string> model_id;
  std::optional<std::string> model_name;
  std::optional<std::string> error;
  nlohmann::ordered_json to_json() const;
};

// The process-wide language override (alternate-language key, headless runs, retries).
void set_language_override(std::optional<std::string> language);
std::optional<std::string> language_override();

// Live preview.
struct StreamResult {
  std::string text;
  LanguageSource source;
  std::vector<std::string> model_languages;
};
struct StreamSamples {
  std::vector<float> samples;
};
struct StreamFinish {
  Sender<std::optional<StreamResult>> reply;
};
struct StreamAbort {};
using StreamMessage = std::variant<StreamSamples, StreamFinish, StreamAbort>;

class StreamFeed {
 public:
  void push(std::span<const float> samples);
  std::optional<Sender<StreamMessage>> close();
  void clear();
  bool active() const { return active_.load(); }
  void install(Sender<StreamMessage> tx);

 private:
  std::atomic<bool> active_{false};
  std::mutex mu_;
  std::optional<Sender<StreamMessage>> tx_;
};

// Meetings.
struct MeetingWord {
  std::string text;
  std::optional<float> probability;
  double start = 0.0;
  double end = 0.0;
};
struct MeetingSegment {
  std::string text;
  std::vector<MeetingWord> words;
  double start = 0.0;
  double end = 0.0;
  std::uint8_t mark_a = 0;
  std::uint8_t mark_b = 0;
};
inline constexpr std::uint32_t MEETING_RUN_SEED = 0x5EED0190;

struct ManagerOptions {
  std::shared_ptr<SettingsPort> settings;      // required
  std::shared_ptr<ModelRegistry> registry;     // required
  std::shared_ptr<SystemProbe> system;         // null: LinuxSystemProbe
  std::shared_ptr<EventSink> events;           // null: dropped
  std::shared_ptr<Clock> clock;                // null: system clock
  std::shared_ptr<const OverlaySwitch> overlay;  // null: the overlay takes the progress
  std::optional<fs::path> data_dir;            // none: speeds stay in memory
  EngineFactory factory;                       // unset: load_engine_for_model
  std::shared_ptr<AppHooks> hooks;             // null: never recording, no learned fixes, posts run at once
  std::shared_ptr<WindowEvents> windows;       // null: window events go to the event sink
  bool start_idle_watcher = true;
};

struct State;

class TranscriptionManager {
 public:
  static TranscriptionManager create(ManagerOptions options);
  TranscriptionManager(const TranscriptionManager&) = default;
  TranscriptionManager& operator=(const TranscriptionManager&) = default;

  std::optional<std::string> current_model() const;
  std::optional<std::string> kept_pack_id() const;
  bool is_loading() const;
  std::uint64_t last_activity() const;
  bool has_engine_in_slot() const;
  // True while the slot holds an engine or the live preview holds it.
  bool has_ready_engine() const;
  bool worker_holds_engine() const;
  bool streaming() const;
  std::optional<std::string> engine_backend_name() const;
  // What the manager was given of the rest of the application (for the start-up wiring check).
  const ManagerOptions& options() const;

  // Single-flight loading flag.
  bool try_begin_loading();
  void end_loading();

  Result<void> load_model(const std::string& model_id, std::optional<std::uint64_t> device_index = std::nullopt);
  void start_background_load();
  void unload_model();
  void release_kept_pack(std::string_view reason);
  void request_reload();
  void prepare_pack_deletion(const std::string& model_id);
  Result<fs::path> model_files_ready(const std::string& model_id);
  // Polls every 10 ms until `model_id` is current with a ready engine; nothing after 60 s.
  std::optional<std::uint64_t> wait_until_ready(const std::string& model_id);

  // `should_abort` is asked between decoding steps (engines that support it) and between
  // windows; true ends the run with an error.
  Result<std::string> transcribe(std::span<const float> samples, bool report_progress,
                                 std::function<bool()> should_abort = {});
  void return_engine(LoadedEngine engine, const std::string& model_id);
  void maybe_unload_immediately(std::string_view reason);
  double speed_factor(const std::string& model_id);
  TranscribeSpeeds& speeds();

  // The model for the language in effect (settings and the language override).
  std::string resolve_model_for_active_language();

  // Pack preload.
  struct PacksToPreload {
    std::string dictation;
    std::optional<std::string> alternate;
  };
  PacksToPreload packs_to_preload();
  void preload_pack(const std::string& pack_id, std::string_view reason);
  void preload_packs_at_launch();
  void preload_packs_after_settings_change(std::string_view reason);

  // Live preview. True when a stream worker was started for this dictation.
  bool start_stream();
  StreamFeed& stream_feed();
  // Closes the feed, sends Abort to a stream that was open and lowers `streaming`.
  void end_live_preview_feed();
  // Lowers `streaming` (the live reply did not come in time).
  void clear_streaming();
  // The finish protocol of a dictation's stop: closes the feed and, when a stream was open,
  // sends Finish and waits up to `limit` for its text, cleaned as a batch transcript is.
  // Nothing: no stream, no result or only white space (transcribe in batch instead). An error
  // when the worker did not answer in time ("Timed out waiting 30s for live transcription to
  // finalize").
  Result<std::optional<std::string>> finish_live_preview(Clock::duration limit);

  Result<std::vector<MeetingSegment>> transcribe_meeting_chunks(const std::string& model_id,
                                                                std::span<const float> samples,
                                                                std::span<const std::pair<double, double>> chunks,
                                                                const std::vector<std::string>& vocabulary,
                                                                const std::optional<std::string>& language);
  // A meeting stream in one run, for when no voice detector planned its chunks: the engine's
  // segments with their own times and no words, no sampling seed.
  Result<std::vector<MeetingSegment>> transcribe_meeting_whole(const std::string& model_id,
                                                               std::span<const float> samples,
                                                               const std::vector<std::string>& vocabulary,
                                                               const std::optional<std::string>& language);

  // Ends the idle watcher and joins it (also done when the last outside handle goes). Not
  // from the manager's own threads.
  void shutdown();

  Clock& clock() const;

 private:
  // Shared by the handles from create() and their copies; the last one shuts down.
  struct Owner {
    explicit Owner(std::shared_ptr<State> s) : state(std::move(s)) {}
    ~Owner();
    std::shared_ptr<State> state;
  };
  TranscriptionManager(std::shared_ptr<State> s, std::shared_ptr<Owner> owner)
      : s_(std::move(s)), owner_(std::move(owner)) {}
  // A handle for the manager's own threads: shares the state, keeps nothing running.
  TranscriptionManager internal_handle() const;
  friend void idle_watcher_thread(std::shared_ptr<State> s, std::stop_token stop);
  friend void live_preview_stream(TranscriptionManager m, Receiver<StreamMessage> rx, std::uint64_t token);
  void emit_state(ModelStateEvent e);
  Result<LoadedEngine> load_engine_for_model(const std::string& id, const models::ModelInfo& info,
                                             const fs::path& path, std::optional<std::uint64_t> device_index,
                                             bool send_failure);
  std::optional<LoadedEngine> take_engine();
  std::uint64_t wall_ms() const;
  std::shared_ptr<State> s_;
  std::shared_ptr<Owner> owner_;  // null in internal handles
};

void idle_watcher_thread(std::shared_ptr<State> s, std::stop_token stop);
void live_preview_stream(TranscriptionManager m, Receiver<StreamMessage> rx, std::uint64_t token);

// "{} GB of memory, below 16 GB", "on battery", "memory size unknown"; nothing: go ahead.
std::optional<std::string> launch_preload_skip_reason(std::optional<std::uint64_t> memory_bytes,
                                                      std::optional<bool> on_battery);

// The idle limit of a timeout setting in seconds; nothing for "never" and "immediately".
std::optional<std::uint64_t> idle_limit_seconds(settings::ModelUnloadTimeout t);

}  // namespace bf::transcription
