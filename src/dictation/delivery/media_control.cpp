#include "dictation/delivery/media_control.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "base/thread.hpp"

namespace bf::dictation {

std::string player_display_name(std::string_view bus) {
  if (bus.starts_with(platform::media::kMprisPrefix)) bus.remove_prefix(platform::media::kMprisPrefix.size());
  return std::string(bus);
}

// A player this app paused: its bus name for the logs, and the connection that owned it then,
// which alone is played again. A player that takes the name after that one quit was never
// paused by the app and is left as it is.
struct PausedPlayer {
  std::string name;
  std::string owner;
};

struct MediaControl::State {
  MediaDeps d;
  mutable std::mutex mu;
  std::vector<PausedPlayer> paused;
  bool pause_in_flight = false;
  bool recording_ended_during_pause = false;
  std::atomic<int> threads{0};
  // At most one output listen, of either kind, at a time.
  std::atomic<bool> listen_in_flight{false};
};

namespace {

std::string quoted_list(const std::vector<PausedPlayer>& players) {
  std::vector<std::string> q;
  for (const auto& p : players) q.push_back(fmt::format("\"{}\"", player_display_name(p.name)));
  return fmt::format("[{}]", fmt::join(q, ", "));
}

// Starts `body` on a thread of `group` counted in `threads`; runs it here when no thread can
// be made. Every player call and listen has a deadline, so joining these threads is bounded.
void run_on(TaskGroup& group, const std::shared_ptr<MediaControl::State>& s, const char* name,
            std::function<void()> body) {
  s->threads.fetch_add(1);
  auto wrapped = [s, body = std::move(body)] {
    body();
    s->threads.fetch_sub(1);
  };
  if (!group.spawn(name, [wrapped](std::stop_token) { wrapped(); })) wrapped();
}

constexpr auto kListenWindow = std::chrono::milliseconds(150);
constexpr auto kPermissionWindow = std::chrono::milliseconds(100);
constexpr std::string_view kNoAnswer = "no answer from the output listen (one may still be out)";

// The one answer of a listen; a reply nobody waits for any more is dropped with it.
struct ListenReply {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::expected<float, std::string>> answer;
};

std::optional<bool> output_is_playing(TaskGroup& group, const std::shared_ptr<MediaControl::State>& s) {
  if (!s->d.output) {
    log::debug(kMediaTarget, "cannot listen to the output: {}", "there is no output to listen to");
    return std::nullopt;
  }
  if (s->listen_in_flight.exchange(true)) {
    log::debug(kMediaTarget, "{}", kNoAnswer);
    return std::nullopt;
  }
  auto reply = std::make_shared<ListenReply>();
  run_on(group, s, "bf-media-listen", [s, reply] {
    auto r = s->d.output->listen_output(kListenWindow);
    s->listen_in_flight.store(false, std::memory_order_release);
    {
      std::lock_guard g(reply->mu);
      reply->answer = std::move(r);
    }
    reply->cv.notify_all();
  });
  std::unique_lock lock(reply->mu);
  if (!reply->cv.wait_for(lock, s->d.listen_wait, [&] { return reply->answer.has_value(); })) {
    // The reader keeps the flag set until it is done, so no second listen piles up behind it.
    log::debug(kMediaTarget, "{}", kNoAnswer);
    return std::nullopt;
  }
  if (!*reply->answer) {
    log::debug(kMediaTarget, "cannot listen to the output: {}", reply->answer->error());
    return std::nullopt;
  }
  return **reply->answer >= kPlayingLevel;
}

void resume_players(MediaControl::State& s, const std::vector<PausedPlayer>& list) {
  std::vector<PausedPlayer> resumed, missed;
  for (const auto& p : list) {
    auto st = s.d.players->playback_status(p.owner, s.d.call_deadline);
    if (!st) {
      log::debug(kMediaTarget, "media: {} gives no state ({})", player_display_name(p.name), st.error().full());
      missed.push_back(p);
      continue;
    }
    if (*st == "Playing") {  // the user played it again meanwhile
      resumed.push_back(p);
    } else if (*st == "Paused") {
      if (auto r = s.d.players->play(p.owner, s.d.call_deadline); r) resumed.push_back(p);
      else {
        log::debug(kMediaTarget, "media: {} would not play ({})", player_display_name(p.name), r.error().full());
        missed.push_back(p);
      }
    } else {
      missed.push_back(p);  // stopped by the user: left alone
    }
  }
  if (missed.empty()) log::info(kMediaTarget, "Resumed media after recording: {}", quoted_list(resumed));
  else log::warn(kMediaTarget, "Resumed {} after recording; could not resume {}", quoted_list(resumed), quoted_list(missed));
}

// Waits, at most the call deadline, for `owner` to show a state other than "Playing".
void wait_until_not_playing(MediaControl::State& s, const std::string& owner) {
  const auto until = std::chrono::steady_clock::now() + s.d.call_deadline;
  for (;;) {
    auto st = s.d.players->playback_status(owner, s.d.call_deadline);
    if (!st || *st != "Playing" || std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void pause_playing_media(TaskGroup& group, const std::shared_ptr<MediaControl::State>& sp, bool listen_allowed) {
  auto& s = *sp;
  std::vector<PausedPlayer> mine;
  auto names = s.d.players->players(s.d.call_deadline);
  if (!names) {
    log::debug(kMediaTarget, "media: the players cannot be listed ({})", names.error().full());
  } else {
    for (const auto& p : *names) {
      auto st = s.d.players->playback_status(p, s.d.call_deadline);
      if (!st) {
        // A player that does not answer is given up on, not waited for again.
        log::warn(kMediaTarget, "media: {} left alone: {}", player_display_name(p), st.error().full());
        continue;
      }
      if (*st != "Playing") continue;
      // Such a player would take the Pause and play on; counted as paused, it would be played
      // at the end even after the user paused it by hand meanwhile.
      auto can = s.d.players->can_pause(p, s.d.call_deadline);
      if (!can) {
        log::warn(kMediaTarget, "media: {} left alone: {}", player_display_name(p), can.error().full());
        continue;
      }
      if (!*can) {
        log::info(kMediaTarget, "media: {} cannot be paused; left playing", player_display_name(p));
        continue;
      }
      // Asked after the state: the bus answers this, never the player.
      auto owner = s.d.players->owner(p, s.d.call_deadline);
      if (!owner) {
        log::warn(kMediaTarget, "media: {} could not be paused: {}", player_display_name(p), owner.error().full());
        continue;
      }
      if (auto r = s.d.players->pause(*owner, s.d.call_deadline); !r) {
        log::warn(kMediaTarget, "media: {} could not be paused: {}", player_display_name(p), r.error().full());
        continue;
      }
      mine.push_back(PausedPlayer{p, *owner});
      // A player answers the Pause before its state follows (mpv's does): until it shows, a
      // resume would take the old "Playing" for the user's own play and leave it paused.
      wait_until_not_playing(s, *owner);
    }
  }
  // Something may play that no MPRIS player answers for (a browser tab without MPRIS, a game).
  // There is no desktop-wide media key to press here, so it is only told, never paused.
  if (mine.empty() && listen_allowed && output_is_playing(group, sp) == true)
    log::info(kMediaTarget, "media: the output is playing, but no MPRIS player says it is; nothing to pause it with");
  if (mine.empty()) log::debug(kMediaTarget, "no playing media session to pause");
  else log::info(kMediaTarget, "Paused media for recording: {}", quoted_list(mine));

  std::vector<PausedPlayer> take;
  {
    std::lock_guard g(s.mu);
    s.pause_in_flight = false;
    for (const auto& p : mine)
      if (std::none_of(s.paused.begin(), s.paused.end(), [&](const PausedPlayer& q) { return q.owner == p.owner; }))
        s.paused.push_back(p);
    if (s.recording_ended_during_pause) {
      s.recording_ended_during_pause = false;
      take = std::move(s.paused);
      s.paused.clear();
    }
  }
  if (!take.empty()) {
    log::debug(kMediaTarget, "recording ended during pause; resuming immediately");
    resume_players(s, take);
  }
}

}  // namespace

MediaControl::MediaControl(MediaDeps deps) : s_(std::make_shared<State>()) { s_->d = std::move(deps); }

const MediaDeps& MediaControl::deps() const { return s_->d; }

void MediaControl::pause_for_recording() {
  if (!s_->d.players) return;
  const auto settings = s_->d.settings->settings();
  if (!settings.pause_media_while_recording) return;
  {
    std::lock_guard g(s_->mu);
    if (s_->pause_in_flight) {
      log::debug(kMediaTarget, "media pause already in flight");
      return;
    }
    s_->pause_in_flight = true;
  }
  auto s = s_;
  TaskGroup* group = &tasks_;  // joined before it goes, with this thread among its own
  const bool listen = settings.pause_media_listen_requested;
  run_on(tasks_, s_, "bf-media-pause", [group, s, listen] { pause_playing_media(*group, s, listen); });
}

void MediaControl::resume_after_recording() {
  std::vector<PausedPlayer> take;
  {
    std::lock_guard g(s_->mu);
    if (s_->pause_in_flight) {
      s_->recording_ended_during_pause = true;
      return;
    }
    take = std::move(s_->paused);
    s_->paused.clear();
  }
  if (take.empty()) return;
  auto s = s_;
  run_on(tasks_, s_, "bf-media-resume", [s, take] { resume_players(*s, take); });
}

void MediaControl::request_listen_permission() {
  auto s = s_;
  if (!s->d.output) {
    log::info(kMediaTarget, "media: there is no output to listen to");
    return;
  }
  if (s->listen_in_flight.exchange(true)) return;
  run_on(tasks_, s_, "bf-media-listen", [s] {
    if (auto r = s->d.output->listen_output(kPermissionWindow); !r) log::warn(kMediaTarget, "asking for the output listen: {}", r.error());
    s->listen_in_flight.store(false, std::memory_order_release);
  });
}

std::optional<bool> MediaControl::output_is_playing() { return dictation::output_is_playing(tasks_, s_); }

bool MediaControl::busy() const { return s_->threads.load() > 0; }

std::vector<std::string> MediaControl::paused() const {
  std::lock_guard g(s_->mu);
  std::vector<std::string> out;
  for (const auto& p : s_->paused) out.push_back(p.name);
  return out;
}

}  // namespace bf::dictation
