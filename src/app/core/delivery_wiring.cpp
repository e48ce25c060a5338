#include "app/core/delivery_wiring.hpp"

#include <cstdlib>

#include "base/log.hpp"
#include "commands/external_script.hpp"
#include "dictation/delivery/text_focus.hpp"
#include "platform/desktop/desktop_select.hpp"
#include "platform/desktop/virtual_desktop.hpp"
#include "platform/media/media.hpp"
#include "scribe/capture/tap.hpp"

namespace bf::app {

namespace {

// The desktop follows the session; BF_DESKTOP names one for tests. The stored typing tool is
// not consulted: typing always goes through the desktop's own synthetic keyboard, and a tool
// left over from another session (an X11 one on Wayland) would leave no desktop at all.
std::optional<platform::desktop::Backend> forced_backend() {
  if (const char* env = std::getenv("BF_DESKTOP"); env && *env) {
    if (auto b = platform::desktop::parse_backend(env)) return b;
    log::warn(platform::desktop::kLogTarget, "BF_DESKTOP={} is not a desktop (virtual, x11, wayland); ignored",
              log::value(env));
  }
  return std::nullopt;
}

class StoreSettings final : public dictation::SettingsSource {
 public:
  explicit StoreSettings(std::shared_ptr<settings::SettingsStore> store) : store_(std::move(store)) {}
  settings::AppSettings settings() override { return store_->settings_from_store(); }

 private:
  std::shared_ptr<settings::SettingsStore> store_;
};

// The output is listened to on the monitor the meetings record the far end from.
class MonitorListener final : public dictation::OutputListener {
 public:
  MonitorListener(std::shared_ptr<platform::system_audio::SystemAudioHost> host, std::shared_ptr<Clock> clock)
      : host_(std::move(host)), clock_(std::move(clock)) {}
  std::expected<float, std::string> listen_output(std::chrono::milliseconds window) override {
    return scribe::listen_output_once(*host_, *clock_, window);
  }

 private:
  std::shared_ptr<platform::system_audio::SystemAudioHost> host_;
  std::shared_ptr<Clock> clock_;
};

class ShellMainLoop final : public dictation::MainLoop {
 public:
  explicit ShellMainLoop(std::shared_ptr<platform::shell::Shell> shell) : shell_(std::move(shell)) {}
  Result<void> run_on_main(std::function<void()> task) override { return shell_->run_on_main(std::move(task)); }

 private:
  std::shared_ptr<platform::shell::Shell> shell_;
};

// The usage store is optional (its database may not open): then nothing is recorded.
class UsageFocusVerdicts final : public dictation::FocusVerdictRecorder {
 public:
  explicit UsageFocusVerdicts(std::optional<history::UsageStore> usage) : usage_(std::move(usage)) {}
  void note_focus_verdict(bool changed) override { history::note_focus_verdict(usage_ ? &*usage_ : nullptr, changed); }

 private:
  std::optional<history::UsageStore> usage_;
};

class HistoryLatest final : public dictation::LatestTranscript {
 public:
  explicit HistoryLatest(history::HistoryManager hm) : hm_(std::move(hm)) {}
  std::optional<std::string> latest_history_text() override {
    auto e = hm_.get_latest_entry();
    if (!e || !*e) return std::nullopt;
    const auto& entry = **e;
    return entry.post_processed_text ? *entry.post_processed_text : entry.transcription_text;
  }

 private:
  history::HistoryManager hm_;
};

class OverlayPasteMissed final : public dictation::PasteMissedNotice {
 public:
  explicit OverlayPasteMissed(std::shared_ptr<ui::RecordingOverlay> overlay) : overlay_(std::move(overlay)) {}
  void show_paste_missed_notice() override { overlay_->show_paste_missed_notice(); }

 private:
  std::shared_ptr<ui::RecordingOverlay> overlay_;
};

class ExternalScript final : public dictation::ScriptRunner {
 public:
  Result<std::filesystem::path> check_script_path(const std::filesystem::path& p) override {
    return commands::check_external_script_path(p);
  }
  Result<void> run_script(const std::filesystem::path& p, const std::string& text,
                          std::chrono::milliseconds deadline) override {
    return commands::run_external_script(p, text, deadline);
  }
};

class PasteErrorEvent final : public dictation::LateDeliveryFailure {
 public:
  explicit PasteErrorEvent(std::shared_ptr<EventSink> events) : events_(std::move(events)) {}
  void late_failure(const Error&) override { events_->emit("paste-error", nullptr); }

 private:
  std::shared_ptr<EventSink> events_;
};

}  // namespace

ui::TextTargetSource text_target_source(std::shared_ptr<platform::desktop::Desktop> desktop) {
  if (!desktop) return {};
  return [desktop]() -> std::optional<ui::TextTarget> {
    auto t = dictation::caret_bounds_worker(*desktop);
    ui::TextTarget out;
    if (t.caret) out.caret = ui::ScreenRect{t.caret->x, t.caret->y, t.caret->width, t.caret->height};
    if (t.field) out.field = ui::ScreenRect{t.field->x, t.field->y, t.field->width, t.field->height};
    return out;
  };
}

void make_desktop(CoreState& st, bool linux_desktop) {
  if (!st.media) {
    dictation::MediaDeps media;
    if (linux_desktop) media.players = platform::media::open_mpris();
    else media.players = std::make_shared<platform::media::VirtualMediaPlayers>();
    media.settings = std::make_shared<StoreSettings>(st.store);
    if (auto host = st.deps.system_audio_host)
      media.output = std::make_shared<MonitorListener>(host, st.deps.clock ? st.deps.clock : Clock::system());
    st.media = std::make_shared<dictation::MediaControl>(std::move(media));
  }
  if (st.desktop) return;
  if (linux_desktop)
    st.desktop = platform::desktop::make_desktop(platform::desktop::SessionFacts::from_env(), forced_backend());
  else
    st.desktop = std::make_shared<platform::desktop::VirtualDesktop>();
}

void make_delivery(CoreState& st) {
  if (st.delivery) return;
  dictation::DeliveryDeps d;
  d.desktop = st.desktop;
  d.settings = std::make_shared<StoreSettings>(st.store);
  d.clock = st.clock ? st.clock : Clock::system();
  d.main_loop = std::make_shared<ShellMainLoop>(st.shell);
  d.focus_verdicts = std::make_shared<UsageFocusVerdicts>(st.usage);
  if (st.history) d.history = std::make_shared<HistoryLatest>(*st.history);
  if (st.overlay) d.paste_missed = std::make_shared<OverlayPasteMissed>(st.overlay);
  d.script = std::make_shared<ExternalScript>();
  d.late_failures = std::make_shared<PasteErrorEvent>(st.events);
  st.delivery = std::make_shared<dictation::TextDelivery>(st.keys, std::move(d));
}

}  // namespace bf::app
