// What the dictation needs of the rest of the application, one small interface per
// collaborator. The app implements them over its real parts; tests implement them with fakes.
// `DictationPorts` holds one of each and is made only when every required one is there, so
// a dictation never runs against a part that silently is not wired. The overlay, the media
// control and the translator warm-up may be absent (no overlay window, no media control on
// this desktop, no local translator in this build); each call site says what absence means.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace bf::dictation {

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

// Runs work later on the main thread; an error when the loop no longer takes work.
class MainThread {
 public:
  virtual ~MainThread() = default;
  virtual Result<void> run_on_main(std::function<void()> task) = 0;
};

// The recording overlay window.
class OverlayView {
 public:
  virtual ~OverlayView() = default;
  virtual void show(const std::string& state) = 0;  // main thread
  virtual void hide() = 0;                          // any thread
  // Main thread: the notice of a dictation that failed; it hides itself after a while.
  virtual void show_error_notice() = 0;
  // One event to the overlay window alone.
  virtual void emit(std::string_view name, const nlohmann::ordered_json& payload) = 0;
};

class TrayIndicator {
 public:
  virtual ~TrayIndicator() = default;
  virtual void show_state(TrayState state) = 0;
};

// Where the text goes, and the paste target noted at the start of a dictation.
class TextDeliveryPort {
 public:
  virtual ~TextDeliveryPort() = default;
  virtual Result<void> paste(const PasteRequest& request) = 0;  // main thread
  virtual void arm_focus() = 0;
  virtual void clear_armed_focus() = 0;
  virtual void repaste_last() = 0;  // main thread
};

// Other programs' playback, paused while the user speaks.
class MediaPort {
 public:
  virtual ~MediaPort() = default;
  virtual void pause_for_recording() = 0;
  virtual void resume_after_recording() = 0;
};

// The recording-only keys (cancel, finish-and-send): given while recording, taken back after.
class RecordingKeys {
 public:
  virtual ~RecordingKeys() = default;
  virtual void register_recording_shortcuts() = 0;
  virtual void unregister_cancel_shortcut() = 0;
};

// The text after the engine: the post-processing passes.
class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  virtual PostProcessOutcome post_process(const PostProcessRequest& request) = 0;
};

// The local translation engine, warmed up while the user speaks.
class TranslatorWarmup {
 public:
  virtual ~TranslatorWarmup() = default;
  // Whether a dictation in these languages will need it.
  virtual bool needs_translation(const std::string& input, const std::string& output, bool to_english) = 0;
  virtual void prewarm(std::string_view reason) = 0;
};

// The shortcut actions of the other parts. Each blocks its caller, so the action map runs
// it on a thread of its own.
class FixBoxOpener {
 public:
  virtual ~FixBoxOpener() = default;
  virtual void open_fix_box() = 0;
};
class ReadActions {
 public:
  virtual ~ReadActions() = default;
  virtual void run_read_action(std::uint8_t command) = 0;
};
class MeetingBinding {
 public:
  virtual ~MeetingBinding() = default;
  virtual void handle_scribe_binding(std::uint8_t command) = 0;
};

// The collaborators as a caller hands them over; `DictationPorts::create` checks them.
struct DictationWiring {
  std::shared_ptr<MainThread> main_thread;
  std::shared_ptr<OverlayView> overlay;  // may be absent
  std::shared_ptr<TrayIndicator> tray;
  std::shared_ptr<TextDeliveryPort> delivery;
  std::shared_ptr<MediaPort> media;  // may be absent
  std::shared_ptr<RecordingKeys> recording_keys;
  std::shared_ptr<PostProcessor> post_processor;
  std::shared_ptr<TranslatorWarmup> translator;  // may be absent
  std::shared_ptr<FixBoxOpener> fix_box;
  std::shared_ptr<ReadActions> read_aloud;
  std::shared_ptr<MeetingBinding> meetings;
};

class DictationPorts {
 public:
  // Fails with "the dictation has no <part>" naming the first required part left out.
  static Result<std::shared_ptr<const DictationPorts>> create(DictationWiring wiring);

  MainThread& main_thread() const { return *w_.main_thread; }
  OverlayView* overlay() const { return w_.overlay.get(); }
  TrayIndicator& tray() const { return *w_.tray; }
  TextDeliveryPort& delivery() const { return *w_.delivery; }
  MediaPort* media() const { return w_.media.get(); }
  RecordingKeys& recording_keys() const { return *w_.recording_keys; }
  const std::shared_ptr<PostProcessor>& post_processor() const { return w_.post_processor; }
  TranslatorWarmup* translator() const { return w_.translator.get(); }
  // Shared: a shortcut's thread keeps its part alive while it runs.
  const std::shared_ptr<TextDeliveryPort>& shared_delivery() const { return w_.delivery; }
  const std::shared_ptr<FixBoxOpener>& fix_box() const { return w_.fix_box; }
  const std::shared_ptr<ReadActions>& read_aloud() const { return w_.read_aloud; }
  const std::shared_ptr<MeetingBinding>& meetings() const { return w_.meetings; }

  // What was handed over: for a check of the app's wiring, or a test that wraps one part.
  const DictationWiring& wiring() const { return w_; }

 private:
  explicit DictationPorts(DictationWiring w) : w_(std::move(w)) {}
  DictationWiring w_;
};

}  // namespace bf::dictation
