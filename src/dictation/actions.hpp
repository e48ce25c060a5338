// The actions behind the shortcut bindings: the interface the coordinator and the shortcut
// handler call, and the dictation flow's own actions (dictation start and stop,
// finish-and-send, the test binding).
#pragma once

#include <memory>
#include <string>

#include "dictation/app.hpp"

namespace bf::dictation {

class ShortcutAction {
 public:
  virtual ~ShortcutAction() = default;
  // On a press.
  virtual void start(const App& app, const std::string& binding_id, const std::string& shortcut) const = 0;
  // On a release.
  virtual void stop(const App& app, const std::string& binding_id, const std::string& shortcut) const = 0;
  // Finish-and-send's stop: the dictation presses the submit key after its paste. An action
  // that pastes nothing stops as usual.
  virtual void stop_and_submit(const App& app, const std::string& binding_id, const std::string& shortcut) const {
    stop(app, binding_id, shortcut);
  }
};

// The dictation bindings: each edge becomes the road's start or stop request (road.hpp).
class TranscribeAction final : public ShortcutAction {
 public:
  TranscribeAction(bool post_process, bool alt) : post_process_(post_process), alt_(alt) {}
  void start(const App& app, const std::string& binding_id, const std::string& shortcut) const override;
  void stop(const App& app, const std::string& binding_id, const std::string& shortcut) const override;
  void stop_and_submit(const App& app, const std::string& binding_id, const std::string& shortcut) const override;
  bool post_process() const { return post_process_; }
  bool alt() const { return alt_; }

 private:
  bool post_process_;
  bool alt_;
};

class FinishAndSendAction final : public ShortcutAction {
 public:
  void start(const App& app, const std::string& binding_id, const std::string& shortcut) const override;
  void stop(const App&, const std::string&, const std::string&) const override {}
};

class TestAction final : public ShortcutAction {
 public:
  void start(const App& app, const std::string& binding_id, const std::string& shortcut) const override;
  void stop(const App& app, const std::string& binding_id, const std::string& shortcut) const override;
};

// Shows the overlay in `state` on the main thread unless the overlay style is "none".
void show_overlay_state(const DictationApp& app, const std::string& state);
// After a failure whose event has just been sent: the overlay's error notice (hidden when the
// overlay is off or has no notice), the tray idle.
void show_error_look(const DictationApp& app);

// The recorder with the configured voice-activity detector, built ahead of the recording.
void preload_vad(audio::AudioRecordingManager manager);

// The "recording-error" payload for a failed recorder start.
nlohmann::ordered_json recording_error_payload(const std::string& error_text);

// "brook-fen-{unix seconds}.wav", or with "-2", "-3", ... when a recording of that second
// already exists there: the name is claimed on disk so that two dictations never share it.
Result<std::string> claim_recording_name(const std::filesystem::path& dir, std::int64_t unix_seconds);
// Writes the WAV and reads it back: true when the file holds exactly the samples written. A file
// that does not is removed.
bool save_and_verify(const std::filesystem::path& path, std::vector<float> samples);
// The sample count a 16-bit mono WAV file holds, read back from its header.
Result<std::uint64_t> wav_sample_count(const std::filesystem::path& path);

// What the start-up made of the journals of dictations an earlier run did not finish.
struct JournalRecovery {
  int recovered = 0;  // turned into History entries
  int restored = 0;   // became the recording of the entry that was kept without one
  int removed = 0;    // empty, unreadable, or already in History
  int kept = 0;       // left for the next start (the recording or the entry could not be saved)
};
// Each journal left in the recordings folder becomes a recording and an entry with no text
// to retry; its own WAV is reused when it was written whole. The journal of an entry kept
// without its recording becomes that entry's recording instead.
JournalRecovery recover_dictation_journals(const history::HistoryManager& history);

// The transcription error as the user sees it: engine and family names replaced.
void emit_transcription_error(const DictationApp& app, const std::string& text);

}  // namespace bf::dictation
