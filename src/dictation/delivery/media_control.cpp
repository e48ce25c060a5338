#include "dictation/delivery/media_control.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "base/thread.hpp"

namespace bf::dictation {

std::string player_display_name(std::string_view bus) {
  if (bus.starts_with(platform::media::kMprisPrefix)) bus.remove_prefix(platform::media::kMprisPrefix.size());
  return std::string(bus);
}

struct MediaControl::State {
  MediaDeps d;
  mutable std::mutex mu;
  std::vector<std::string> paused;
  bool pause_in_flight = false;
  bool recording_ended_during_pause = false;
  std::atomic<int> threads{0};
};

namespace {

std::string quoted_list(const std::vector<std::string>& names) {
  std::vector<std::string> q;
  for (const auto& n : names) q.push_back(fmt::format("\"{}\"", player_display_name(n)));
  return fmt::format("[{}]", fmt::join(q, ", "));
}

void resume_players(MediaControl::State& s, const std::vector<std::string>& list) {
  std::vector<std::string> resumed, missed;
  for (const auto& p : list) {
    auto st = s.d.players->playback_status(p, s.d.call_deadline);
    if (!st) {
      log::debug(kMediaTarget, "media: {} gives no state ({})", player_display_name(p), st.error().full());
      missed.push_back(p);
      continue;
    }
    if (*st == "Playing") {  // the user played it again meanwhile
      resumed.push_back(p);
    } else if (*st == "Paused") {
      if (auto r = s.d.players->play(p, s.d.call_deadline); r) resumed.push_back(p);
      else {
        log::debug(kMediaTarget, "media: {} would not play ({})", player_display_name(p), r.error().full());
        missed.push_back(p);
      }
    } else {
      missed.push_back(p);  // stopped by the user: left alone
    }
  }
  if (missed.empty()) log::info(kMediaTarget, "Resumed media after recording: {}", quoted_list(resumed));
  else log::warn(kMediaTarget, "Resumed {} after recording; could not resume {}", quoted_list(resumed), quoted_list(missed));
}

void pause_playing_media(const std::shared_ptr<MediaControl::State>& sp) {
  auto& s = *sp;
  std::vector<std::string> mine;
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
      if (auto r = s.d.players->pause(p, s.d.call_deadline); r) mine.push_back(p);
      else log::warn(kMediaTarget, "media: {} could not be paused: {}", player_display_name(p), r.error().full());
    }
  }
  if (mine.empty()) log::debug(kMediaTarget, "no playing media session to pause");
  else log::info(kMediaTarget, "Paused media for recording: {}", quoted_list(mine));

  std::vector<std::string> take;
  {
    std::lock_guard g(s.mu);
    s.pause_in_flight = false;
    for (const auto& p : mine)
      if (std::find(s.paused.begin(), s.paused.end(), p) == s.paused.end()) s.paused.push_back(p);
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

// Starts `body` on a thread of `group` counted in `threads`; runs it here when no thread can
// be made. Every player call has a deadline, so joining these threads is bounded.
void run_on(TaskGroup& group, const std::shared_ptr<MediaControl::State>& s, const char* name,
            std::function<void()> body) {
  s->threads.fetch_add(1);
  auto wrapped = [s, body = std::move(body)] {
    body();
    s->threads.fetch_sub(1);
  };
  if (!group.spawn(name, [wrapped](std::stop_token) { wrapped(); })) wrapped();
}

}  // namespace

MediaControl::MediaControl(MediaDeps deps) : s_(std::make_shared<State>()) { s_->d = std::move(deps); }

void MediaControl::pause_for_recording() {
  if (!s_->d.players || !s_->d.settings().pause_media_while_recording) return;
  {
    std::lock_guard g(s_->mu);
    if (s_->pause_in_flight) {
      log::debug(kMediaTarget, "media pause already in flight");
      return;
    }
    s_->pause_in_flight = true;
  }
  auto s = s_;
  run_on(tasks_, s_, "bf-media-pause", [s] { pause_playing_media(s); });
}

void MediaControl::resume_after_recording() {
  std::vector<std::string> take;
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
  log::info(kMediaTarget, "media: players are reached through MPRIS here; there is no output listening to allow");
}

bool MediaControl::busy() const { return s_->threads.load() > 0; }

std::vector<std::string> MediaControl::paused() const {
  std::lock_guard g(s_->mu);
  return s_->paused;
}

}  // namespace bf::dictation
