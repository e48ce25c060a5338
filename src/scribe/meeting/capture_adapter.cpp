#include "scribe/meeting/capture_adapter.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "scribe/capture/session.hpp"

namespace bf::scribe {

namespace {

constexpr std::string_view kStreamTarget = "brook_fen_scribe::session";
constexpr double kRate = 16000.0;

std::uint64_t take_peak(const std::shared_ptr<StreamStats>& s) { return s ? s->peak_level.exchange(0) : 0; }

double secs_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Seconds to whole samples, halves away from zero, never below 0.
std::uint64_t samples_of(double secs) {
  const double v = std::round(secs * kRate);
  return v > 0 ? static_cast<std::uint64_t>(v) : 0;
}

// Silence that keeps a reopened stream's file on the session's time line: the time lost plus
// a second, but never more than the recorded time leaves unwritten.
std::uint64_t gap_samples(double lost_secs, double room_secs, std::uint64_t closed) {
  const std::uint64_t by_time = samples_of(lost_secs + 1.0);
  const std::uint64_t room = samples_of(std::max(room_secs, 0.0));
  return std::min(by_time, room > closed ? room - closed : 0);
}

// "{}" of a float in its shortest form (10.0 prints as 10).
std::string shortest(double v) { return fmt::format("{}", v); }

CaptureFault fault_of(const RecorderError& e) {
  std::string kind = e.kind == RecorderError::Kind::Microphone ? "microphone"
                     : e.kind == RecorderError::Kind::Loopback ? "loopback"
                     : e.kind == RecorderError::Kind::Wav      ? "wav"
                                                               : "io";
  std::string text = e.text();
  if (auto colon = text.find(": "); colon != std::string::npos) text = text.substr(colon + 2);
  return CaptureFault{kind, text};
}

class SessionAdapter final : public CaptureSession {
 public:
  explicit SessionAdapter(Session s) : s_(std::move(s)), folder_(s_.config.folder) {}
  const fs::path& folder() const override { return folder_; }
  StreamHealth health() override {
    HealthReport h = s_.mic_health();
    StreamHealth o;
    o.recorded_secs = h.recorded_secs;
    o.paused = h.paused;
    o.marks = static_cast<std::uint32_t>(h.marks);
    o.mic_peak = h.mic_level;
    o.loopback_peak = h.far_end_level;
    o.secs_since_mic_loud = h.mic_quiet_secs;
    o.mic_error = h.mic_error;
    o.loopback_error = h.far_end_error_text;
    o.mic_state = h.condition;
    o.far_end_waiting = h.far_end_wait_secs.has_value();
    o.far_end_waiting_secs = h.far_end_wait_secs.value_or(0.0);
    o.far_end_unavailable = h.far_end_failed;
    o.confirmed = s_.confirmed.has_value();
    return o;
  }
  double recorded_secs() override { return s_.recorded_secs(); }
  bool paused() override { return s_.pause_started.has_value(); }
  void pause() override { s_.begin_pause(); }
  void resume() override { s_.end_pause(); }
  void add_mark(Mark m) override { s_.marks.push_back(std::move(m)); }
  void set_announced(bool a) override { s_.announced = a; }
  bool has_confirmed() override { return s_.confirmed.has_value(); }
  void set_confirmed(Consent c) override { s_.confirmed = Confirmed{c.at_secs, local_time(c.at_wall)}; }
  void set_title(std::optional<std::string> t) override { s_.set_title(t); }
  void save_state() override { s_.save_state(); }
  std::optional<std::string> far_end_unavailable() override {
    if (s_.far_end) return std::nullopt;
    if (s_.far_end_error) return s_.far_end_error;
    return s_.config.far_end_wanted ? std::optional<std::string>("no far-end stream") : std::nullopt;
  }
  std::pair<std::uint64_t, std::uint64_t> take_level_peaks() override {
    return {take_peak(s_.mic ? s_.mic->stats : nullptr), take_peak(s_.far_end ? s_.far_end->stats : nullptr)};
  }
  // One monitor pass: pin the first samples, bring a lost microphone back, attach a far end
  // that was not there at the start, then the heartbeat write of "session.json".
  void supervise() override {
    if (!s_.mic_first_pinned) s_.mic_first_pinned = s_.mic_first_at();
    if (!s_.far_end_first_pinned && s_.far_end) s_.far_end_first_pinned = s_.loopback_first_at();
    const double t = secs_of(s_.hosts.clock->now() - s_.started);
    supervise_microphone(t);
    s_.watch_far_end_wait();
    attach_far_end(t);
    s_.save_state();
  }
  void set_stop_reason(std::string reason) override { s_.stop_reason = std::move(reason); }
  std::expected<double, CaptureFault> finish_on_exit() override {
    auto [tx, rx] = make_channel<std::expected<Finished, RecorderError>>();
    scribe::finish_on_exit(std::move(s_), folder_, std::move(tx));
    auto got = rx.recv();
    if (!got) return std::unexpected(CaptureFault{"io", "the exit's stop sent no outcome"});
    if (!*got) return std::unexpected(fault_of(got->error()));
    return (*got)->recorded_secs;
  }
  std::expected<FinishedSession, CaptureFault> finish() override {
    auto f = Session::finish(std::move(s_));
    if (!f) return std::unexpected(fault_of(f.error()));
    FinishedSession o;
    o.folder = f->folder;
    o.mic_wav = f->mic_wav;
    o.loopback_wav = f->loopback_wav;
    o.marks = f->marks;
    o.started_at = f->started_at;
    o.stopped_at = f->stopped_at;
    o.recorded_secs = f->recorded_secs;
    if (f->confirmed)
      o.confirmed = Consent{f->confirmed->at_secs, WallTime(std::chrono::duration_cast<WallTime::duration>(
                                                       f->confirmed->at_wall.instant.time_since_epoch()))};
    o.announced = f->announced;
    return o;
  }

 private:
  void supervise_microphone(double t) {
    if (s_.mic && s_.mic_state.kind != MicState::Kind::Lost) {
      const auto& stats = s_.mic->stats;
      std::optional<std::string> error = stats ? stats->error() : std::nullopt;
      const bool delivered = stats && stats->last_callback().has_value();
      const double threshold = delivered ? 3.0 : 10.0;
      const bool stalled = !s_.pause_started && s_.mic_health().mic_stall_secs > threshold;
      if (error || stalled) {
        lose_microphone(t, error, threshold);
      } else if (s_.mic_state.kind == MicState::Kind::Resumed && t - resumed_at_ > 10.0) {
        s_.mic_state = MicState{};
      }
    }
    if (s_.mic_state.kind != MicState::Kind::Lost) return;
    if (last_reopen_ && t - *last_reopen_ < 2.0) return;
    last_reopen_ = t;
    double offset = 0.0;
    if (auto first = s_.mic_first_at()) offset = secs_of(*first - s_.started_at.instant);
    const std::uint64_t gap = gap_samples(t - lost_at_, s_.recorded_secs() - offset, s_.mic_offset);
    auto h = spawn_capture_thread(StreamKind::Microphone, s_.config.mic_name, s_.mic_raw(), true, gap,
                                  s_.config.noise_reduction, std::make_shared<TapSlot>(), s_.hosts);
    if (!h) {
      ++reopen_tries_;
      if (reopen_tries_ == 1 || reopen_tries_ % 30 == 0)
        log::info(kStreamTarget, "scribe: microphone not back yet ({} tries): {}", reopen_tries_, h.error().text());
      return;
    }
    log::info(kStreamTarget, "scribe: microphone back after {:.1f}s on '{}' ({:.1f}s of silence fills the gap)",
              std::max(t - lost_at_, 0.0), h->device, static_cast<double>(gap) / kRate);
    s_.mic_offset += gap;
    if (s_.pause_started && h->stats) h->stats->paused = true;
    s_.mic_stats = h->stats;
    s_.mic_device = h->device;
    s_.mic_attached = s_.hosts.clock->now();
    s_.mic_state = MicState{MicState::Kind::Resumed, std::nullopt, h->device};
    resumed_at_ = t;
    s_.mic = std::move(*h);
  }

  void lose_microphone(double t, const std::optional<std::string>& error, double threshold) {
    s_.mic_state = MicState{MicState::Kind::Lost, error, {}};
    lost_at_ = t;
    reopen_tries_ = 0;
    last_reopen_.reset();
    log::warn(kStreamTarget, "scribe: microphone lost at {:.1f}s: {}; the far end keeps recording", t,
              error ? *error : "no audio for over " + shortest(threshold) + "s");
    CaptureHandle old = std::move(*s_.mic);
    s_.mic.reset();
    // What the closed stream wrote stays in the file; the reopened one continues after it.
    const std::uint64_t wrote = old.stats ? old.stats->samples_written.load() : 0;
    if (auto r = stop_stream(std::move(old)); !r)
      log::warn(kStreamTarget, "scribe: closing the lost microphone: {}", r.error().text());
    s_.mic_offset += wrote;
  }

  void attach_far_end(double t) {
    if (s_.far_end || !s_.far_end_missing || !s_.config.far_end_wanted) return;
    const double wait = t;  // awaited since the start
    const double interval = std::clamp(0.25 * wait, 0.5, 10.0);
    if (last_attach_ && t - *last_attach_ < interval) return;
    last_attach_ = t;
    const std::uint64_t gap = gap_samples(wait, s_.recorded_secs(), s_.far_end_offset);
    auto h = spawn_capture_thread(StreamKind::Loopback, s_.config.far_end_name, s_.loopback_raw(), true, gap, false,
                                  s_.tap_slot, s_.hosts);
    if (!h) {
      if (wait < 1.0 || static_cast<std::int64_t>(wait) % 60 == 0)
        log::info(kStreamTarget, "scribe: the far end still not available after {:.1f}s", wait);
      return;
    }
    log::info(kStreamTarget, "scribe: the far end attached after {:.1f}s on '{}' ({:.1f}s of silence fills the gap)",
              wait, h->device, static_cast<double>(gap) / kRate);
    s_.far_end_offset += gap;
    if (s_.pause_started && h->stats) h->stats->paused = true;
    s_.far_end_stats = h->stats;
    s_.far_end_device_seen = h->device;
    s_.far_end_attached = s_.hosts.clock->now();
    s_.far_end_waiting_since = s_.far_end_attached;
    s_.far_end_error.reset();
    s_.far_end_missing = false;
    last_attach_.reset();
    s_.far_end = std::move(*h);
  }

  Session s_;
  fs::path folder_;
  double lost_at_ = 0.0, resumed_at_ = 0.0;
  std::uint32_t reopen_tries_ = 0;
  std::optional<double> last_reopen_, last_attach_;
};

class HostCaptureOpener final : public CaptureOpener {
 public:
  explicit HostCaptureOpener(CaptureHosts hosts) : hosts_(std::move(hosts)) {}
  std::expected<std::unique_ptr<CaptureSession>, CaptureFault> open(const CaptureOpenRequest& r) override {
    SessionConfig cfg{r.folder, r.microphone, r.loopback_device, r.capture_loopback, r.denoise};
    auto s = Session::open(cfg, hosts_);
    if (!s) {
      const auto& e = s.error();
      std::string kind = e.kind == RecorderError::Kind::Microphone ? "microphone"
                         : e.kind == RecorderError::Kind::Loopback ? "loopback"
                         : e.kind == RecorderError::Kind::Wav      ? "wav"
                                                                   : "io";
      std::string text = e.text();
      if (auto colon = text.find(": "); colon != std::string::npos) text = text.substr(colon + 2);
      return std::unexpected(CaptureFault{kind, text});
    }
    return std::make_unique<SessionAdapter>(std::move(*s));
  }

 private:
  CaptureHosts hosts_;
};

}  // namespace

std::shared_ptr<CaptureOpener> capture_opener(CaptureHosts hosts) {
  return std::make_shared<HostCaptureOpener>(std::move(hosts));
}

}  // namespace bf::scribe
