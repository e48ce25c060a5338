// The dictation road, in the order a dictation travels it, one way:
//
//   coordinator (coordinator.hpp)    the key edges become a start and a stop
//   start                            recorder, overlay, tray, media, engine warm-up
//   stop                             the recording's end, the post-recording task's launch
//   post-recording task              recorder stop, WAV kept, live text or transcription
//   post-processing                  the passes after the engine (post_process.hpp), behind
//                                    the PostProcessor collaborator
//   history                          the usage row and the history entry
//   delivery                         the paste on the main thread
//
// A dictation enters through the road's coordinator and travels the road one way. Each stage
// takes what it needs of the dictation in its request; none after the stop reads a
// process-wide flag. The road reaches the rest of the application only through the app's
// collaborators (ports.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "dictation/app.hpp"
#include "dictation/coordinator.hpp"

namespace bf::dictation {

// What a press hands the start.
struct StartRequest {
  std::string binding_id;
  std::string shortcut;
  bool alt = false;  // the alternative input and output languages
};

// What a release (or an outside stop) hands the stop.
struct StopRequest {
  std::string binding_id;
  std::string shortcut;
  bool post_process = false;
  bool alt = false;
  bool submit_after_paste = false;
};

// What the stop hands the post-recording task.
struct PostRecordingRequest {
  audio::AudioRecordingManager recording;
  transcription::TranscriptionManager transcription;
  history::HistoryManager history;
  std::string binding_id;
  bool post_process = false;
  bool alt = false;
  bool live_overlay = false;        // the live look is on: phases go to its stream events
  std::uint64_t cancel_snapshot = 0;  // the cancellation generation at the stop
  bool submit_after_paste = false;
};

// One dictation's entry: its usage row and its history entry.
struct HistoryRequest {
  history::HistoryManager history;
  std::string file_name;  // empty: no verified recording
  std::string transcription;
  bool post_process = false;
  std::optional<std::string> post_processed_text;
  std::optional<std::string> post_process_prompt;
  std::uint64_t audio_samples = 0;
  Clock::duration transcribe_time{};
  std::string language;
  bool translated = false;
};

// The text to the delivery, dropped when the dictation was cancelled since its stop.
struct DeliveryRequest {
  PasteRequest paste;
  audio::AudioRecordingManager recording;
  std::uint64_t cancel_snapshot = 0;
  Clock::time_point scheduled{};
  bool kept_in_history = true;  // false: the entry could not be stored, and the user was told
};

class DictationRoad {
 public:
  explicit DictationRoad(App app) : app_(std::move(app)) {}

  // The road's entrance: opens the coordinator's channel (its sending handle in
  // `app->coordinator`, taking inputs at once) and starts its thread. With a gate, the first
  // input is handled once the gate opens, so the coordinator can start before the app is
  // wired.
  static void open_coordinator(const App& app, ActionLookup find_action, std::shared_ptr<StartGate> gate = nullptr);

  // On the coordinator thread: everything that must already run when the first word is
  // spoken. Only the recorder's start can fail it.
  void start(const StartRequest& request) const;
  // On the coordinator thread: ends the recording and hands it to the post-recording task.
  // The coordinator hears ProcessingFinished once, whatever happens.
  void stop(const StopRequest& request) const;

  // The post-recording task: every stage after the stop. Tells the coordinator
  // ProcessingFinished exactly once, whatever happens.
  void post_recording(PostRecordingRequest request, const std::stop_token& stop) const;
  // The post-processing passes on a thread of their own; nothing once `cancelled` says so.
  std::optional<PostProcessOutcome> post_process(const PostProcessRequest& request,
                                                 const std::function<bool()>& cancelled) const;
  // The stored entry's id; nothing when the history could not store it ("history-error" told
  // the pages).
  std::optional<std::int64_t> record(const HistoryRequest& request) const;
  // Folds the logs the usage row and the history entry left into their files; after the
  // hand-over to the delivery, so that its syncs are not on the way to the text.
  void settle_logs(const history::HistoryManager& history) const;
  // Hands the paste to the main thread; the overlay and tray go idle once it is done.
  void deliver(DeliveryRequest request) const;

 private:
  App app_;
};

}  // namespace bf::dictation
