// What the text delivery and the media control reach of the rest of the application, one
// small interface per collaborator. The app implements them over its real parts; tests
// implement them with fakes.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "settings/app_settings.hpp"

namespace bf::dictation {

// The settings as they are now: a fresh copy at every call.
class SettingsSource {
 public:
  virtual ~SettingsSource() = default;
  virtual settings::AppSettings settings() = 0;
};

// Runs work later on the main thread; an error when the loop no longer takes it.
class MainLoop {
 public:
  virtual ~MainLoop() = default;
  virtual Result<void> run_on_main(std::function<void()> task) = 0;
};

// The pauses of a chord and the configured delays.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// The usage statistics' record of whether a paste landed where the dictation started.
class FocusVerdictRecorder {
 public:
  virtual ~FocusVerdictRecorder() = default;
  virtual void note_focus_verdict(bool changed) = 0;
};

// The text of the latest history entry, for "paste again" after a restart.
class LatestTranscript {
 public:
  virtual ~LatestTranscript() = default;
  virtual std::optional<std::string> latest_history_text() = 0;
};

// The overlay's notice that a paste missed (the text was left on the clipboard).
class PasteMissedNotice {
 public:
  virtual ~PasteMissedNotice() = default;
  virtual void show_paste_missed_notice() = 0;
};

// The user's script: the check of its path, and running it (the text as its one argument
// and on its standard input, no shell, stopped at the deadline).
class ScriptRunner {
 public:
  virtual ~ScriptRunner() = default;
  virtual Result<std::filesystem::path> check_script_path(const std::filesystem::path& path) = 0;
  virtual Result<void> run_script(const std::filesystem::path& path, const std::string& text,
                                  std::chrono::milliseconds deadline) = 0;
};

// A delivery that ended after paste_text returned (the script) and failed.
class LateDeliveryFailure {
 public:
  virtual ~LateDeliveryFailure() = default;
  virtual void late_failure(const Error& error) = 0;
};

// One listen to everything the output plays for a window: the peak sample (1.0 is full
// scale) or why it could not listen.
class OutputListener {
 public:
  virtual ~OutputListener() = default;
  virtual std::expected<float, std::string> listen_output(std::chrono::milliseconds window) = 0;
};

}  // namespace bf::dictation
