// What the running instance does with a later launch's words.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace bf::app {

inline constexpr std::string_view kSignalLogTarget = "brook_fen_lib::signal_handle";

enum class SecondLaunchAction { toggle_transcription, toggle_post_process, cancel, show_main_window };

// By switch, not by position: toggle-transcription beats toggle-post-process beats cancel;
// only whole words count.
SecondLaunchAction classify_second_launch(const std::vector<std::string>& words);

// What the action reaches; an empty send_input means no transcription coordinator exists.
struct SecondLaunchHooks {
  std::function<void(std::string_view binding_id, std::string_view shortcut)> send_input;
  std::function<void()> cancel_current_operation;
  std::function<void()> recreate_tray_icon;
  std::function<void()> show_main_window;
};

void on_second_instance(const SecondLaunchHooks& hooks, const std::vector<std::string>& words);

}  // namespace bf::app
