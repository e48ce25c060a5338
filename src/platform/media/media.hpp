// Media players of the desktop, through MPRIS on the D-Bus session bus: which players are
// there, whether each is playing, and pause or play one. Every call has a deadline, so a
// player that never answers costs at most that long; no answer is reported as such.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace bf::platform::media {

inline constexpr std::string_view kLogTarget = "brook_fen_lib::media";
inline constexpr std::string_view kMprisPrefix = "org.mpris.MediaPlayer2.";

class MediaPlayers {
 public:
  virtual ~MediaPlayers() = default;
  // The players' bus names ("org.mpris.MediaPlayer2.vlc", ...), sorted.
  virtual Result<std::vector<std::string>> players(std::chrono::milliseconds deadline) = 0;
  // The unique name of the connection that owns `player` now (":1.42"). A call addressed to
  // it reaches that player alone, never another that takes the bus name after it quits.
  // Every call below takes either name.
  virtual Result<std::string> owner(const std::string& player, std::chrono::milliseconds deadline) = 0;
  // "Playing", "Paused" or "Stopped"; an error when the player does not answer in time.
  virtual Result<std::string> playback_status(const std::string& player, std::chrono::milliseconds deadline) = 0;
  // MPRIS's CanPause: false where a Pause would do nothing (a live stream, say).
  virtual Result<bool> can_pause(const std::string& player, std::chrono::milliseconds deadline) = 0;
  virtual Result<void> pause(const std::string& player, std::chrono::milliseconds deadline) = 0;
  virtual Result<void> play(const std::string& player, std::chrono::milliseconds deadline) = 0;
};

// MPRIS on the session bus (`address`, else the session bus of this process). The connection
// is made on first use; without a bus every call fails.
std::shared_ptr<MediaPlayers> open_mpris(std::optional<std::string> address = std::nullopt);

// Players set up by a test: their states, the calls they got, and those that never answer.
// A name set anew after its removal is another player, with an owner of its own.
class VirtualMediaPlayers final : public MediaPlayers {
 public:
  struct Player {
    std::string status = "Stopped";
    bool answers = true;
    std::vector<std::string> calls;  // "Pause", "Play"
    bool can_pause = true;           // false: a Pause leaves it as it is
    // As mpv's does, the player answers a Pause or a Play before its state follows: this many
    // reads of its state still give the state from before.
    int stale_reads = 0;
    std::optional<std::string> settling = std::nullopt;  // the state a Pause or Play has yet to show
    int stale_left = 0;
  };
  Result<std::vector<std::string>> players(std::chrono::milliseconds deadline) override;
  Result<std::string> owner(const std::string& player, std::chrono::milliseconds deadline) override;
  Result<std::string> playback_status(const std::string& player, std::chrono::milliseconds deadline) override;
  Result<bool> can_pause(const std::string& player, std::chrono::milliseconds deadline) override;
  Result<void> pause(const std::string& player, std::chrono::milliseconds deadline) override;
  Result<void> play(const std::string& player, std::chrono::milliseconds deadline) override;

  void set(const std::string& name, Player p);
  // By bus name or owner, its state settled.
  Player get(const std::string& name) const;
  void remove(const std::string& name);
  // Runs once before every call (a test holds a pause up with it).
  void set_hook(std::function<void()> hook);

 private:
  mutable std::mutex mu_;
  std::map<std::string, Player> players_;
  std::map<std::string, std::string> owners_;  // bus name -> owner
  int owners_made_ = 0;
  std::function<void()> hook_;

  // The bus name of `name`, a bus name or an owner; empty when neither is there.
  std::string bus_name_of(const std::string& name) const;
};

}  // namespace bf::platform::media
