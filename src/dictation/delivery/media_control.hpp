// Media players paused while the user records: when a dictation (or a meeting) starts, every
// MPRIS player that is playing is paused, and when it ends exactly those are played again (the
// same processes, not one that took a bus name since), unless the user started or stopped them
// meanwhile. The work runs on short-lived threads; every call to a player has a deadline, so a
// player that never answers delays nothing but that thread, and only by the deadline.
// The system output can be listened to as well (the monitor of the default sink): that tells
// whether anything is playing at all, MPRIS or not.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "base/thread.hpp"
#include "dictation/delivery/delivery_ports.hpp"
#include "platform/media/media.hpp"
#include "settings/app_settings.hpp"

namespace bf::dictation {

inline constexpr std::string_view kMediaTarget = "brook_fen_lib::media_control";

struct MediaDeps {
  std::shared_ptr<platform::media::MediaPlayers> players;
  std::shared_ptr<SettingsSource> settings;
  std::chrono::milliseconds call_deadline = std::chrono::milliseconds(1000);
  // Absent: there is no output to listen to.
  std::shared_ptr<OutputListener> output;
  // How long an answer from the listen is waited for.
  std::chrono::milliseconds listen_wait = std::chrono::milliseconds(1500);
};

// A peak at or above this is something playing.
inline constexpr float kPlayingLevel = 0.005f;

class MediaControl {
 public:
  explicit MediaControl(MediaDeps deps);
  // What it was made with: for a check of the app's wiring.
  const MediaDeps& deps() const;
  // Both return at once; pause_for_recording does nothing unless the setting
  // `pause_media_while_recording` is on.
  void pause_for_recording();
  void resume_after_recording();
  // One short listen to the output, not waited for: the moment a sound server that asks
  // before it lets an application record the output shows its prompt.
  void request_listen_permission();
  // Whether the output plays anything now; nothing when it cannot be listened to, the listen
  // did not answer in time, or another listen is still out.
  std::optional<bool> output_is_playing();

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
