#include "app/second_instance.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace bf::app {

SecondLaunchAction classify_second_launch(const std::vector<std::string>& words) {
  auto has = [&](std::string_view w) { return std::find(words.begin(), words.end(), w) != words.end(); };
  if (has("--toggle-transcription")) return SecondLaunchAction::toggle_transcription;
  if (has("--toggle-post-process")) return SecondLaunchAction::toggle_post_process;
  if (has("--cancel")) return SecondLaunchAction::cancel;
  return SecondLaunchAction::show_main_window;
}

void on_second_instance(const SecondLaunchHooks& hooks, const std::vector<std::string>& words) {
  auto send = [&](std::string_view binding) {
    if (!hooks.send_input) {
      log::warn(kSignalLogTarget, "TranscriptionCoordinator not initialized");
      return;
    }
    hooks.send_input(binding, "CLI");
  };
  auto call = [](const std::function<void()>& f) {
    if (f) f();
  };
  switch (classify_second_launch(words)) {
    case SecondLaunchAction::toggle_transcription:
      send("transcribe");
      break;
    case SecondLaunchAction::toggle_post_process:
      send("transcribe_with_post_process");
      break;
    case SecondLaunchAction::cancel:
      call(hooks.cancel_current_operation);
      break;
    case SecondLaunchAction::show_main_window:
      call(hooks.recreate_tray_icon);
      call(hooks.show_main_window);
      break;
  }
}

}  // namespace bf::app
