#include "dictation/cancel.hpp"

#include "base/log.hpp"
#include "dictation/coordinator.hpp"
#include "managers/transcription/speeds.hpp"

namespace bf::dictation {

void cancel_current_operation(const App& app) {
  constexpr std::string_view T = kUtilsTarget;
  if (!app->ports) {
    log::error(T, "cancel_current_operation: the dictation is not wired");
    return;
  }
  const auto& ports = *app->ports;
  if (auto* media = ports.media()) media->resume_after_recording();
  log::info(T, "Initiating operation cancellation...");
  ports.recording_keys().unregister_cancel_shortcut();
  ports.delivery().clear_armed_focus();
  if (!app->recording || !app->transcription) {
    log::error(T, "cancel_current_operation: the recording or transcription manager is not managed");
    return;
  }
  const bool was_recording = app->recording->is_recording();
  // Moves the recording generation (the auto-stop watcher ends) and the cancellation
  // generation (a running post-recording task sees itself cancelled), ends a recording in
  // progress and restores the output mute.
  app->recording->cancel_recording();
  app->recording->remove_mute();
  app->transcription->end_live_preview_feed();
  transcription::next_progress_generation();
  ports.tray().show_state(TrayState::idle);
  if (auto* overlay = ports.overlay()) overlay->hide();
  app->transcription->maybe_unload_immediately("cancellation");
  if (app->coordinator) app->coordinator->send(Cancel{was_recording});
  log::info(T, "Operation cancellation completed - returned to idle state");
}

}  // namespace bf::dictation
