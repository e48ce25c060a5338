#include "scribe/meeting/capture_adapter.hpp"

#include "scribe/capture/session.hpp"

namespace bf::scribe {

namespace {

std::uint64_t take_peak(const std::shared_ptr<StreamStats>& s) { return s ? s->peak_level.exchange(0) : 0; }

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
  // The heartbeat; the first-sample times are pinned by the session's own record.
  void supervise() override { s_.save_state(); }
  void set_stop_reason(std::string reason) override { s_.stop_reason = std::move(reason); }
  std::expected<FinishedSession, CaptureFault> finish() override {
    auto f = Session::finish(std::move(s_));
    if (!f) {
      const auto& e = f.error();
      std::string kind = e.kind == RecorderError::Kind::Microphone ? "microphone"
                         : e.kind == RecorderError::Kind::Loopback ? "loopback"
                         : e.kind == RecorderError::Kind::Wav      ? "wav"
                                                                   : "io";
      std::string text = e.text();
      if (auto colon = text.find(": "); colon != std::string::npos) text = text.substr(colon + 2);
      return std::unexpected(CaptureFault{kind, text});
    }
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
  Session s_;
  fs::path folder_;
};

}  // namespace

CaptureOpener capture_opener(CaptureHosts hosts) {
  return [hosts](const CaptureOpenRequest& r) -> std::expected<std::unique_ptr<CaptureSession>, CaptureFault> {
    SessionConfig cfg{r.folder, r.microphone, r.loopback_device, r.capture_loopback, r.denoise};
    auto s = Session::open(cfg, hosts);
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
  };
}

}  // namespace bf::scribe
