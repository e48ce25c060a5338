#include "app/second_instance.hpp"

#include <algorithm>

#include "app/core/windowed.hpp"
#include "ui/tray.hpp"


namespace bf::app {

SecondLaunchAction classify_second_launch(const std::vector<std::string>& words) {
  auto has = [&](std::string_view w) { return std::find(words.begin(), words.end(), w) != words.end(); };
  if (has("--toggle-transcription")) return SecondLaunchAction::toggle_transcription;
  if (has("--toggle-post-process")) return SecondLaunchAction::toggle_post_process;
  if (has("--cancel")) return SecondLaunchAction::cancel;
  return SecondLaunchAction::show_main_window;
}

void on_second_instance(SecondLaunchHooks& hooks, const std::vector<std::string>& words) {
  auto send = [&](std::string_view binding) { hooks.send_input(binding, "CLI"); };
  switch (classify_second_launch(words)) {
    case SecondLaunchAction::toggle_transcription:
      send("transcribe");
      break;
    case SecondLaunchAction::toggle_post_process:
      send("transcribe_with_post_process");
      break;
    case SecondLaunchAction::cancel:
      hooks.cancel_current_operation();
      break;
    case SecondLaunchAction::show_main_window:
      hooks.recreate_tray_icon();
      hooks.show_main_window();
      break;
  }
}

namespace {

class CoreSecondLaunch final : public SecondLaunchHooks {
 public:
  explicit CoreSecondLaunch(std::shared_ptr<CoreState> st)
      : st_(std::move(st)), input_(app::coordinator_input(*st_)), cancel_(app::cancel_current_operation(*st_)) {}
  void send_input(std::string_view binding_id, std::string_view shortcut) override { input_(binding_id, shortcut); }
  void cancel_current_operation() override { cancel_(); }
  void recreate_tray_icon() override {
    if (st_->tray) st_->tray->recreate(st_->cli.no_tray);
  }
  void show_main_window() override { app::show_main_window(*st_); }

 private:
  std::shared_ptr<CoreState> st_;
  CoordinatorInput input_;
  std::function<void()> cancel_;
};

}  // namespace

std::unique_ptr<SecondLaunchHooks> second_launch_hooks(std::shared_ptr<CoreState> state) {
  return std::make_unique<CoreSecondLaunch>(std::move(state));
}

}  // namespace bf::app
