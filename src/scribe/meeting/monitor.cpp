#include "scribe/meeting/monitor.hpp"

#include <atomic>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "scribe/meeting/state_event.hpp"

namespace bf::scribe {

std::optional<std::string> health_code(const StreamHealth& h) {
  bool resumed = h.mic_state && h.mic_state->starts_with("microphone_resumed");
  if (h.mic_state && !resumed) return h.mic_state;
  if (h.mic_error) return "microphone_lost:" + *h.mic_error;
  if (!h.paused && h.secs_since_mic_loud > 180.0) return "microphone_silent";
  if (h.loopback_error) return "loopback_lost:" + *h.loopback_error;
  if (resumed) return h.mic_state;
  if (h.far_end_unavailable) return "loopback_unavailable";
  if (h.far_end_waiting && h.far_end_waiting_secs > 15.0) return "loopback_permission";
  return std::nullopt;
}

CheckInAction check_in_step(CheckInState& s, double now, std::uint64_t mic_level, std::uint64_t loopback_level,
                            double recorded_secs) {
  if (s.pending_deadline) {
    if (now >= *s.pending_deadline) {
      s.pending_deadline.reset();
      return CheckInAction::auto_stop;
    }
    return CheckInAction::none;
  }
  auto raise = [&](CheckInAction a) {
    s.pending_deadline = now + 120.0;
    return a;
  };
  bool signal = mic_level >= 15 || loopback_level >= 15;
  if (signal) {
    s.silent_since.reset();
    s.armed = true;
  } else if (s.armed) {
    if (!s.silent_since) s.silent_since = now;
    if (now - *s.silent_since >= 90.0) {
      s.armed = false;
      s.silent_since.reset();
      return raise(CheckInAction::call_ended);
    }
  }
  if (recorded_secs >= s.next_due_secs) return raise(CheckInAction::still_recording);
  return CheckInAction::none;
}

bool levels_tick(const ControllerPtr& c, std::uint64_t generation) {
  if (c->generation.load() != generation) return false;
  std::pair<std::uint64_t, std::uint64_t> peaks;
  {
    std::lock_guard g(c->session_mu);
    if (!c->session) return false;
    peaks = c->session->take_level_peaks();
  }
  nlohmann::ordered_json levels = nlohmann::ordered_json::array(
      {std::min<std::uint64_t>(peaks.first, 1000), std::min<std::uint64_t>(peaks.second, 1000)});
  c->host().emit("scribe-levels", levels);
  return true;
}

bool monitor_tick(const ControllerPtr& c, std::uint64_t generation, double monitor_secs) {
  if (c->generation.load() != generation) return false;
  StreamHealth h;
  {
    std::lock_guard g(c->session_mu);
    if (!c->session) return false;
    c->session->supervise();
    h = c->session->health();
  }
  c->set_warning(health_code(h));
  static std::atomic<bool> told{false};
  CheckInAction action = CheckInAction::none;
  {
    std::lock_guard g(c->check_in_mu);
    if (c->check_in) {
      if (!told.exchange(true))
        log::info(kCheckInTarget,
                  "scribe: no per-process microphone signal on this platform ({}) — call-ended check-ins use "
                  "sustained silence on both streams instead",
                  "linux");
      action = check_in_step(*c->check_in, monitor_secs, h.mic_peak, h.loopback_peak, h.recorded_secs);
    }
  }
  if (action == CheckInAction::call_ended || action == CheckInAction::still_recording) {
    auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(c->host().clock->wall_now().time_since_epoch());
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["reason"] = action == CheckInAction::call_ended ? "call-ended" : "still-recording";
    j["auto_stop_at_ms"] = static_cast<std::int64_t>(wall.count()) + 120000;
    c->host().emit("scribe-check-in", j);
    pill_open_check_in(c);
  } else if (action == CheckInAction::auto_stop) {
    log::info(kCheckInTarget, "scribe: check-in got no answer — stopped after no answer");
    if (auto r = stop_recording(c); !r) log::warn(kCheckInTarget, "scribe: check-in auto-stop failed: {}", r.error());
    return false;
  }
  emit_state(c);
  return true;
}

void start_recording_threads(const ControllerPtr& c, std::uint64_t generation) {
  if (!c->host().start_threads) return;
  auto clock = c->host().clock;
  // Each pass takes the controller and lets it go before sleeping: a released controller
  // ends both threads at their next pass, and its shutdown wakes them at once.
  std::weak_ptr<ScribeController> weak = c;
  (void)c->spawn("scribe-levels", [weak, generation, clock](std::stop_token stop) {
    auto next = clock->now();
    for (;;) {
      {
        auto ctl = weak.lock();
        if (!ctl || !levels_tick(ctl, generation)) return;
      }
      next += std::chrono::milliseconds(60);
      if (!sleep_until(*clock, next, stop)) return;
    }
  });
  (void)c->spawn("scribe-monitor", [weak, generation, clock](std::stop_token stop) {
    const auto started = clock->now();
    auto next = started;
    for (;;) {
      double secs = std::chrono::duration<double>(clock->now() - started).count();
      {
        auto ctl = weak.lock();
        if (!ctl || !monitor_tick(ctl, generation, secs)) return;
      }
      next += std::chrono::milliseconds(250);
      if (!sleep_until(*clock, next, stop)) return;
    }
  });
}

}  // namespace bf::scribe
