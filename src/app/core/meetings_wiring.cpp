#include "app/core/meetings_wiring.hpp"

#include "app/core/windowed.hpp"
#include "base/thread.hpp"
#include "app/headless_runs/adapters.hpp"
#include "managers/transcription/language_packs.hpp"
#include "platform/shell/file_manager.hpp"
#include "scribe/meeting/capture_adapter.hpp"
#include "scribe/meeting/pipeline.hpp"
#include "scribe/meeting/recovery.hpp"
#include "scribe/meeting/retention.hpp"
#include "scribe/meeting/state_event.hpp"
#include "scribe/meeting/suggestion.hpp"
#include "shortcut/shortcuts.hpp"
#include "scribe/capture/detect.hpp"

namespace bf::app {

namespace {

// The meetings' desktop over the app's shell, main window and shortcuts.
class AppMeetingDesktop final : public scribe::MeetingDesktop {
 public:
  explicit AppMeetingDesktop(CoreState& st) : core_(&st), shell_(st.shell), shortcuts_(st.shortcuts) {}
  void show_main_window() override { app::show_main_window(*core_); }
  Result<void> open(const std::string& path) override {
    if (!shell_) return fail("no windows");
    return shell_->open_url(path);
  }
  // The page shown selected by the file manager; its folder opened where none answers.
  Result<void> reveal(const std::string& path) override {
    if (auto shown = platform::shell::show_in_file_manager(path); shown) return shown;
    if (!shell_) return fail("no windows");
    return shell_->open_url(fs::path(path).parent_path().string());
  }
  Result<void> set_meeting_shortcut(const settings::ShortcutBinding& b, bool on) override {
    // Made before the meetings by the core; a bare core (a test's) has none.
    if (!shortcuts_) return fail("the shortcuts are not set up");
    auto r = on ? shortcut::register_binding(*shortcuts_, b) : shortcut::unregister_binding(*shortcuts_, b);
    if (!r) return fail(r.error());
    return {};
  }

 private:
  CoreState* core_;
  std::shared_ptr<platform::shell::Shell> shell_;
  decltype(CoreState::shortcuts) shortcuts_;
};

// The process around the meetings: the core's data folder, its dictation recorder and media
// control, either of which a bare core may lack.
class AppMeetingProcess final : public scribe::MeetingProcess {
 public:
  explicit AppMeetingProcess(const CoreState& st)
      : data_dir_(st.deps.data_dir), recording_(st.recording), media_(st.media) {}
  Result<fs::path> app_data_dir() override { return data_dir_; }
  bool dictation_recording() override { return recording_ && recording_->is_recording(); }
  // The sound server lets any client record the output's monitor: there is nothing to ask.
  void ask_system_audio_permission() override {}
  void pause_media() override {
    if (media_) media_->pause_for_recording();
  }
  void resume_media() override {
    if (media_) media_->resume_after_recording();
  }

 private:
  Result<fs::path> data_dir_;
  decltype(CoreState::recording) recording_;
  decltype(CoreState::media) media_;
};

class AppMeetingPacks final : public scribe::MeetingPacks {
 public:
  explicit AppMeetingPacks(models::ModelManager mm) : mm_(std::move(mm)) {}
  std::vector<transcription::language_packs::PackCandidate> pack_candidates() override {
    headless::ModelManagerRegistry reg(mm_);
    return transcription::language_packs::pack_candidates(reg);
  }

 private:
  models::ModelManager mm_;
};

class AppMeetingModels final : public scribe::MeetingModels {
 public:
  explicit AppMeetingModels(models::ModelManager mm) : mm_(std::move(mm)) {}
  bool is_meeting_model(std::string_view id) override { return models::is_meeting_model(mm_.catalog(), id); }

 private:
  models::ModelManager mm_;
};

// The sound server's recording streams; when it cannot list them, a running capture device
// still tells that someone records.
class AppMicrophoneProbe final : public scribe::MicrophoneProbe {
 public:
  explicit AppMicrophoneProbe(std::shared_ptr<platform::system_audio::SystemAudioHost> sys) : sys_(std::move(sys)) {}
  std::expected<std::vector<scribe::MicHolder>, std::string> holders() override {
    auto listed = scribe::processes_using_microphone(*sys_);
    if (!listed) return std::unexpected(listed.error());
    std::vector<scribe::MicHolder> out;
    for (auto& p : *listed) out.push_back({p.pid, p.bundle_id, p.path});
    return out;
  }
  bool default_input_running() override { return scribe::capture_device_running(); }

 private:
  std::shared_ptr<platform::system_audio::SystemAudioHost> sys_;
};

}  // namespace

scribe::ControllerPtr make_meetings(CoreState& st) {
  if (st.meetings) return st.meetings;
  scribe::MeetingHost h;
  h.events = st.events;
  h.settings = st.store;
  if (st.clock) h.clock = st.clock;
  h.process = std::make_shared<AppMeetingProcess>(st);
  h.shell = st.shell;
  h.resource_dir = st.deps.resource_dir;
  h.speaker_model_digests = st.deps.speaker_model_digests;
  if (st.transcription && st.models) h.packs = std::make_shared<AppMeetingPacks>(*st.models);
  if (st.models) h.models = std::make_shared<AppMeetingModels>(*st.models);
  h.desktop = std::make_shared<AppMeetingDesktop>(st);
  if (st.transcription) h.transcriber = scribe::meeting_transcriber(*st.transcription);
  if (st.deps.audio_host)
    h.capture = scribe::capture_opener({st.deps.audio_host, st.deps.system_audio_host, h.clock});
  if (st.deps.system_audio_host) h.microphone = std::make_shared<AppMicrophoneProbe>(st.deps.system_audio_host);
  // The pipeline runs on a thread of its own per stopped meeting, owned by the controller:
  // stop does not wait for it, and the controller's shutdown stops it between its stages.
  h.pipeline = std::make_shared<scribe::OwnedPipelineStarter>();
  auto c = std::make_shared<scribe::ScribeController>(std::move(h));
  st.meetings = c;
  if (st.deps.start_threads) {
    std::weak_ptr<scribe::ScribeController> weak = c;
    if (!c->spawn("scribe-recovery", [weak](std::stop_token stop) { scribe::recover_meetings(weak, std::move(stop)); }))
      thread_spawn_failed("the meeting recovery", "the system refused a new thread");
  }
  return c;
}

void check_pill_spot(CoreState& st) {
  if (st.meetings) scribe::check_remembered_pill_spot(st.meetings);
}

void start_meeting_suggestions(CoreState& st) {
  if (!st.meetings || !st.deps.start_threads) return;
  auto s = st.meetings->settings();
  if (s.scribe_enabled && s.scribe_suggest_on_meeting) scribe::spawn_meeting_suggestion_watcher(st.meetings);
}

scribe::ControllerPtr attach_meetings(CoreState& st) {
  if (!st.meetings) {
    make_meetings(st);
    check_pill_spot(st);
    start_meeting_suggestions(st);
  }
  return st.meetings;
}

}  // namespace bf::app
