#include "app/core/dictation_ports.hpp"

#include "app/core/core_state.hpp"
#include "app/core/post_process_wiring.hpp"
#include "dictation/post_process.hpp"
#include "llm/translator/translator.hpp"
#include "read/flow/read_flow.hpp"
#include "scribe/meeting/controller.hpp"
#include "shortcut/shortcuts.hpp"
#include "text/fixbox.hpp"
#include "ui/overlay.hpp"
#include "ui/tray.hpp"

namespace bf::app {

namespace {

class ShellMainThread final : public dictation::MainThread {
 public:
  explicit ShellMainThread(std::shared_ptr<platform::shell::Shell> shell) : shell_(std::move(shell)) {}
  Result<void> run_on_main(std::function<void()> task) override { return shell_->run_on_main(std::move(task)); }

 private:
  std::shared_ptr<platform::shell::Shell> shell_;
};

class OverlayWindow final : public dictation::OverlayView {
 public:
  OverlayWindow(std::shared_ptr<ui::RecordingOverlay> overlay, std::shared_ptr<platform::shell::Shell> shell)
      : overlay_(std::move(overlay)), shell_(std::move(shell)) {}
  void show(const std::string& state) override { overlay_->show(state); }
  void hide() override { overlay_->hide(); }
  void show_error_notice() override { overlay_->show_error_notice(); }
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    shell_->emit_to(ui::kOverlayLabel, name, payload);
  }

 private:
  std::shared_ptr<ui::RecordingOverlay> overlay_;
  std::shared_ptr<platform::shell::Shell> shell_;
};

class TrayIcon final : public dictation::TrayIndicator {
 public:
  explicit TrayIcon(std::shared_ptr<ui::TraySync> tray) : tray_(std::move(tray)) {}
  void show_state(dictation::TrayState s) override { tray_->sync_from_event(static_cast<ui::TrayIconState>(s)); }

 private:
  std::shared_ptr<ui::TraySync> tray_;
};

class Delivery final : public dictation::TextDeliveryPort {
 public:
  explicit Delivery(std::shared_ptr<dictation::TextDelivery> d) : d_(std::move(d)) {}
  Result<void> paste(const dictation::PasteRequest& r) override {
    return d_->paste_text(r.text, true, r.submit_after_paste);
  }
  void arm_focus() override { d_->arm_focus(); }
  void clear_armed_focus() override { d_->clear_armed_focus(); }
  void repaste_last() override { d_->repaste_last_transcript(); }

 private:
  std::shared_ptr<dictation::TextDelivery> d_;
};

class ShortcutKeys final : public dictation::RecordingKeys {
 public:
  explicit ShortcutKeys(std::shared_ptr<shortcut::Shortcuts> s) : s_(std::move(s)) {}
  void register_recording_shortcuts() override { shortcut::register_cancel_shortcut(*s_); }
  void unregister_cancel_shortcut() override { shortcut::unregister_cancel_shortcut(*s_); }

 private:
  std::shared_ptr<shortcut::Shortcuts> s_;
};

// The fix-a-word shortcut's release opens it (the action map gives it a thread of its own).
class FixBox final : public dictation::FixBoxOpener {
 public:
  explicit FixBox(std::weak_ptr<text::fixbox::FixBox> box) : box_(std::move(box)) {}
  void open_fix_box() override {
    if (auto b = box_.lock()) b->open_for_selection();
  }

 private:
  std::weak_ptr<text::fixbox::FixBox> box_;
};

class MediaPlayers final : public dictation::MediaPort {
 public:
  explicit MediaPlayers(std::shared_ptr<dictation::MediaControl> media) : media_(std::move(media)) {}
  void pause_for_recording() override { media_->pause_for_recording(); }
  void resume_after_recording() override { media_->resume_after_recording(); }

 private:
  std::shared_ptr<dictation::MediaControl> media_;
};

class Pipeline final : public dictation::PostProcessor {
 public:
  explicit Pipeline(dictation::PostProcessContext ctx) : ctx_(std::move(ctx)) {}
  dictation::PostProcessOutcome post_process(const dictation::PostProcessRequest& r) override {
    auto out = dictation::post_process_transcription(ctx_, r.transcription, r.post_process, r.alt, r.interactive);
    return dictation::PostProcessOutcome{std::move(out.text), std::move(out.language), std::move(out.post_processed_text),
                                         std::move(out.post_process_prompt), out.translated};
  }

 private:
  dictation::PostProcessContext ctx_;
};

// The dictation start warms the local engine up while the user speaks ("keydown").
class LocalTranslator final : public dictation::TranslatorWarmup {
 public:
  explicit LocalTranslator(std::shared_ptr<translator::Translator> tr) : tr_(std::move(tr)) {}
  bool needs_translation(const std::string& in, const std::string& out, bool to_english) override {
    return translator::translation_needed(in, out, to_english);
  }
  void prewarm(std::string_view reason) override { tr_->prewarm(reason); }

 private:
  std::shared_ptr<translator::Translator> tr_;
};

class ReadAloud final : public dictation::ReadActions {
 public:
  explicit ReadAloud(std::weak_ptr<read::ReadAloudState> state) : state_(std::move(state)) {}
  void run_read_action(std::uint8_t kind) override {
    if (kind > 5) return;
    read::run_read_action(state_.lock(), static_cast<read::ReadAction>(kind));
  }

 private:
  std::weak_ptr<read::ReadAloudState> state_;
};

class Meetings final : public dictation::MeetingBinding {
 public:
  explicit Meetings(std::weak_ptr<scribe::ScribeController> ctl) : ctl_(std::move(ctl)) {}
  void handle_scribe_binding(std::uint8_t command) override {
    if (auto ctl = ctl_.lock())
      scribe::handle_scribe_binding(ctl, command == 0   ? scribe::BindingAction::toggle
                                         : command == 1 ? scribe::BindingAction::pause
                                                        : scribe::BindingAction::mark);
  }

 private:
  std::weak_ptr<scribe::ScribeController> ctl_;
};

}  // namespace

dictation::DictationWiring dictation_wiring(const CoreState& st) {
  dictation::DictationWiring w;
  if (st.shell) {
    w.main_thread = std::make_shared<ShellMainThread>(st.shell);
    if (st.overlay) w.overlay = std::make_shared<OverlayWindow>(st.overlay, st.shell);
  }
  if (st.tray) w.tray = std::make_shared<TrayIcon>(st.tray);
  if (st.delivery) w.delivery = std::make_shared<Delivery>(st.delivery);
  if (st.media) w.media = std::make_shared<MediaPlayers>(st.media);
  if (st.shortcuts) w.recording_keys = std::make_shared<ShortcutKeys>(st.shortcuts);
  w.post_processor = std::make_shared<Pipeline>(post_process_context(st));
  if (st.translator) w.translator = std::make_shared<LocalTranslator>(st.translator);
  if (st.fix_box) w.fix_box = std::make_shared<FixBox>(st.fix_box);
  if (st.read_aloud) w.read_aloud = std::make_shared<ReadAloud>(st.read_aloud);
  if (st.meetings) w.meetings = std::make_shared<Meetings>(st.meetings);
  return w;
}

}  // namespace bf::app
