// Media players paused while the user records: when a dictation (or a meeting) starts, every
// MPRIS player that is playing is paused, and when it ends exactly those are played again,
// unless the user started or stopped them meanwhile. The work runs on short-lived threads;
// every call to a player has a deadline, so a player that never answers delays nothing but
// that thread, and only by the deadline.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/thread.hpp"
#include "platform/media/media.hpp"
#include "settings/app_settings.hpp"

namespace bf::dictation {

inline constexpr std::string_view kMediaTarget = "brook_fen_lib::media_control";

struct MediaDeps {
  std::shared_ptr<platform::media::MediaPlayers> players;
  std::function<settings::AppSettings()> settings;
  std::chrono::milliseconds call_deadline = std::chrono::milliseconds(1000);
};

class MediaControl {
 public:
  explicit MediaControl(MediaDeps deps);
  // Both return at once; pause_for_recording does nothing unless the setting
  // `pause_media_while_recording` is on.
  void pause_for_recording();
  void resume_after_recording();
  // The system output is not listened to on this desktop (MPRIS names every player), so
  // there is no permission to ask for; logged only.
  void request_listen_permission();

  // For tests and the exit path: a pause or resume thread is still at work.
  bool busy() const;
  // The players the last pause stopped, not yet given back.
  std::vector<std::string> paused() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
  // Declared last: it joins the pause and resume threads before the rest goes.
  TaskGroup tasks_;
};

// "org.mpris.MediaPlayer2.vlc" as the logs show it: "vlc".
std::string player_display_name(std::string_view bus_name);

}  // namespace bf::dictation
