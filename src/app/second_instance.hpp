// What the running instance does with a later launch's words.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bf::app {

inline constexpr std::string_view kSignalLogTarget = "brook_fen_lib::signal_handle";

enum class SecondLaunchAction { toggle_transcription, toggle_post_process, cancel, show_main_window };

// By switch, not by position: toggle-transcription beats toggle-post-process beats cancel;
// only whole words count.
SecondLaunchAction classify_second_launch(const std::vector<std::string>& words);

// What the action reaches.
class SecondLaunchHooks {
 public:
  virtual ~SecondLaunchHooks() = default;
  // To the transcription coordinator; without one the input is dropped with a warning.
  virtual void send_input(std::string_view binding_id, std::string_view shortcut) = 0;
  virtual void cancel_current_operation() = 0;
  virtual void recreate_tray_icon() = 0;
  virtual void show_main_window() = 0;
};

struct CoreState;
// What a later launch reaches in this app.
std::unique_ptr<SecondLaunchHooks> second_launch_hooks(std::shared_ptr<CoreState> state);

void on_second_instance(SecondLaunchHooks& hooks, const std::vector<std::string>& words);

}  // namespace bf::app
