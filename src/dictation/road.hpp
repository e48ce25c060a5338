// The dictation road, in the order a dictation travels it, one way:
//
//   coordinator (coordinator.hpp)    the key edges become a start and a stop
//   start (TranscribeAction::start)  recorder, overlay, tray, media, engine warm-up
//   post-recording task              recorder stop, WAV kept, live text or transcription
//   post-processing                  the passes after the engine (post_process.hpp), behind
//                                    the PostProcessor collaborator
//   history                          the usage row and the history entry
//   delivery                         the paste on the main thread
//
// Each stage after the stop takes what it needs in its request; none reads a process-wide
// flag. The road reaches the rest of the application only through the app's collaborators
// (ports.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "dictation/app.hpp"

namespace bf::dictation {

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
};

class DictationRoad {
 public:
  explicit DictationRoad(App app) : app_(std::move(app)) {}

  // The post-recording task: every stage after the stop. Tells the coordinator
  // ProcessingFinished exactly once, whatever happens.
  void post_recording(PostRecordingRequest request, const std::stop_token& stop) const;
  // The post-processing passes on a thread of their own; nothing once `cancelled` says so.
  std::optional<PostProcessOutcome> post_process(const PostProcessRequest& request,
                                                 const std::function<bool()>& cancelled) const;
  void record(const HistoryRequest& request) const;
  // Hands the paste to the main thread; the overlay and tray go idle once it is done.
  void deliver(DeliveryRequest request) const;

 private:
  App app_;
};

}  // namespace bf::dictation
