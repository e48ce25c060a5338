// A meeting controller over a temporary data folder, a manual clock, the virtual shell with
// the pill window and a scripted capture session that writes the files a real one leaves.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "base/events.hpp"
#include "base/recording_event_sink.hpp"
#include "platform/shell/virtual_shell.hpp"
#include "fixtures/meeting_ports.hpp"
#include "scribe/meeting/controller.hpp"
#include "settings/store.hpp"

namespace bf::scribe::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "bf-meeting-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// What a scripted session was told, shared with the test after the controller owns it.
struct SessionLog {
  std::mutex mu;
  double recorded = 0.0;
  bool paused = false;
  int pauses = 0;
  std::vector<Mark> marks;
  std::optional<bool> announced;
  std::optional<Consent> confirmed;
  std::optional<std::string> title;
  int saves = 0;
  // The stop reason as set, and as each save wrote it.
  std::optional<std::string> stop_reason;
  std::vector<std::optional<std::string>> saved_reasons;
  bool finished = false;
  StreamHealth health;
  bool fail_finish = false;
};

class ScriptedSession final : public CaptureSession {
 public:
  ScriptedSession(fs::path folder, std::shared_ptr<SessionLog> log, std::optional<std::string> unavailable)
      : folder_(std::move(folder)), log_(std::move(log)), unavailable_(std::move(unavailable)) {
    fs::create_directories(folder_);
    write_text(folder_ / "session.json", "{\"status\":\"recording\"}");
  }
  const fs::path& folder() const override { return folder_; }
  StreamHealth health() override {
    std::lock_guard g(log_->mu);
    StreamHealth h = log_->health;
    h.recorded_secs = log_->recorded;
    h.paused = log_->paused;
    h.marks = static_cast<std::uint32_t>(log_->marks.size());
    h.confirmed = log_->confirmed.has_value();
    h.far_end_unavailable = unavailable_.has_value();
    return h;
  }
  double recorded_secs() override {
    std::lock_guard g(log_->mu);
    return log_->recorded;
  }
  bool paused() override {
    std::lock_guard g(log_->mu);
    return log_->paused;
  }
  void pause() override {
    std::lock_guard g(log_->mu);
    log_->paused = true;
  }
  void resume() override {
    std::lock_guard g(log_->mu);
    log_->paused = false;
    ++log_->pauses;
  }
  void add_mark(Mark m) override {
    std::lock_guard g(log_->mu);
    log_->marks.push_back(std::move(m));
  }
  void set_announced(bool a) override {
    std::lock_guard g(log_->mu);
    log_->announced = a;
  }
  bool has_confirmed() override {
    std::lock_guard g(log_->mu);
    return log_->confirmed.has_value();
  }
  void set_confirmed(Consent c) override {
    std::lock_guard g(log_->mu);
    log_->confirmed = c;
  }
  void set_title(std::optional<std::string> t) override {
    std::lock_guard g(log_->mu);
    log_->title = std::move(t);
  }
  void save_state() override {
    std::lock_guard g(log_->mu);
    ++log_->saves;
    log_->saved_reasons.push_back(log_->stop_reason);
  }
  std::optional<std::string> far_end_unavailable() override { return unavailable_; }
  std::pair<std::uint64_t, std::uint64_t> take_level_peaks() override { return {0, 0}; }
  void supervise() override {}
  void set_stop_reason(std::string reason) override {
    std::lock_guard g(log_->mu);
    log_->stop_reason = std::move(reason);
  }
  std::expected<FinishedSession, CaptureFault> finish() override {
    std::lock_guard g(log_->mu);
    if (log_->fail_finish) return std::unexpected(CaptureFault{"wav", "disk full"});
    log_->finished = true;
    write_text(folder_ / "mic.wav", "RIFF");
    FinishedSession f;
    f.folder = folder_;
    f.mic_wav = folder_ / "mic.wav";
    f.marks = log_->marks;
    f.recorded_secs = log_->recorded;
    f.announced = log_->announced;
    f.confirmed = log_->confirmed;
    return f;
  }

 private:
  fs::path folder_;
  std::shared_ptr<SessionLog> log_;
  std::optional<std::string> unavailable_;
};

struct MeetingFixture {
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  std::shared_ptr<settings::SettingsStore> store = std::make_shared<settings::SettingsStore>(dir.path());
  std::shared_ptr<platform::shell::VirtualShell> shell = std::make_shared<platform::shell::VirtualShell>();
  std::shared_ptr<SessionLog> session = std::make_shared<SessionLog>();
  std::optional<std::string> far_end_unavailable;
  std::optional<CaptureFault> open_error;
  std::shared_ptr<testing::FakeMeetingDesktop> desktop = std::make_shared<testing::FakeMeetingDesktop>();
  std::vector<std::string>& opened = desktop->opened;
  std::shared_ptr<testing::FakeMeetingProcess> process = std::make_shared<testing::FakeMeetingProcess>(dir.path());
  std::atomic<bool>& dictating = process->dictating;
  // Kept, not run, unless a test gives the starter its own way.
  std::shared_ptr<testing::FakePipelineStarter> pipeline = std::make_shared<testing::FakePipelineStarter>();
  std::vector<FinishedSession>& pipelines = pipeline->started;
  ControllerPtr c;

  explicit MeetingFixture(std::function<void(MeetingHost&)> adjust = {}) {
    platform::shell::WindowSpec pill;
    pill.label = "scribe_pill";
    pill.visible = false;
    (void)shell->create_window(pill);
    MeetingHost h;
    h.events = events;
    h.settings = store;
    h.clock = clock;
    h.process = process;
    h.shell = shell;
    h.capture = std::make_shared<FakeCaptureOpener>(
        [this](const CaptureOpenRequest& r) -> std::expected<std::unique_ptr<CaptureSession>, CaptureFault> {
          if (open_error) return std::unexpected(*open_error);
          return std::make_unique<ScriptedSession>(r.folder, session, far_end_unavailable);
        });
    h.desktop = desktop;
    h.pipeline = pipeline;
    h.start_threads = false;
    if (adjust) adjust(h);
    c = std::make_shared<ScribeController>(std::move(h));
  }
  void set(const std::function<void(settings::AppSettings&)>& f) { ASSERT_TRUE(store->update_settings(f)); }
  fs::path audio_root() const { return dir.path() / "meeting-audio"; }
  nlohmann::ordered_json last_state() const {
    auto e = events->named("scribe-state-event");
    return e.empty() ? nlohmann::ordered_json() : e.back().payload;
  }
  platform::shell::LogicalSize pill_size() const { return shell->window("scribe_pill")->size; }
};

}  // namespace bf::scribe::testing
