#include "app/core/fixbox_wiring.hpp"

#include <unistd.h>

#include <cmath>

#include "app/core/dictation_ports.hpp"
#include "app/core/read_wiring.hpp"
#include "base/log.hpp"

namespace bf::app {

namespace fixbox = text::fixbox;
namespace desktop = platform::desktop;

namespace {

class DesktopSide final : public fixbox::FixDesktop {
 public:
  DesktopSide(std::shared_ptr<desktop::Desktop> desk, std::shared_ptr<platform::shell::Shell> shell,
              std::shared_ptr<desktop::KeySynthesizerState> keys, read::SelectionCapturePorts capture)
      : desk_(std::move(desk)), sh_(std::move(shell)), keys_(std::move(keys)), capture_(std::move(capture)) {}
  std::optional<std::int32_t> frontmost_pid() override {
    auto app = desk_->frontmost_app();
    if (!app || app->pid == 0) return std::nullopt;
    return app->pid;
  }
  Result<std::optional<std::string>> capture_selection() override {
    // The fix box sets up keyboard simulation itself when it is not there yet.
    if (auto r = desktop::initialize_enigo(*keys_, desk_.get()); !r) return fail(r.error());
    auto got = read::capture_selection(capture_);
    if (!got) return fail(got.error());
    return *got;
  }
  // The box is hidden first (on desktops that let no program activate another's window,
  // that alone hands the focus back to the window that had it); then, where the desktop
  // allows it (X11), the application is asked for by its process id.
  void activate(std::int32_t pid) override {
    auto sh = sh_;
    (void)sh->run_on_main([sh] { (void)sh->hide_window(fixbox::kWindowLabel); });
    if (!desk_->activate_app(pid))
      log::debug(fixbox::kLogTarget, "fix: this desktop cannot activate process {}; the box is only hidden", pid);
  }
  Result<void> write_clipboard(const std::string& t) override { return desk_->write_clipboard_text(t); }

 private:
  std::shared_ptr<desktop::Desktop> desk_;
  std::shared_ptr<platform::shell::Shell> sh_;
  std::shared_ptr<desktop::KeySynthesizerState> keys_;
  read::SelectionCapturePorts capture_;
};

class ShellWindow final : public fixbox::FixWindow {
 public:
  explicit ShellWindow(std::shared_ptr<platform::shell::Shell> shell) : sh_(std::move(shell)) {}
  bool run_on_main(std::function<void()> f) override { return sh_->run_on_main(std::move(f)).has_value(); }
  bool exists() override { return sh_->has_window(fixbox::kWindowLabel); }
  void move(std::int32_t x, std::int32_t y, double scale) override {
    if (scale <= 0) scale = 1;
    (void)sh_->set_position(fixbox::kWindowLabel, {x / scale, y / scale});
  }
  // Without any monitor there is nothing to centre on: the window stays where the desktop put it.
  void center() override {}
  void show() override { (void)sh_->show_window(fixbox::kWindowLabel); }
  void focus() override { (void)sh_->focus_window(fixbox::kWindowLabel); }
  void hide() override { (void)sh_->hide_window(fixbox::kWindowLabel); }
  void emit_show(const fixbox::FixBoxShow& s) override {
    sh_->emit_to(fixbox::kWindowLabel, "fix-box-show", {{"mode", fixbox::wire_name(s.mode)}, {"text", s.text}});
  }
  std::optional<std::pair<std::int32_t, std::int32_t>> cursor_position() override {
    auto pt = sh_->pointer();
    if (!pt) return std::nullopt;
    return std::make_pair(static_cast<std::int32_t>(std::floor(pt->x)), static_cast<std::int32_t>(std::floor(pt->y)));
  }
  std::vector<fixbox::Monitor> monitors() override {
    std::vector<fixbox::Monitor> out;
    if (auto ms = sh_->monitors())
      for (const auto& m : *ms) out.push_back({m.x, m.y, m.width, m.height, m.scale_factor});
    return out;
  }
  std::optional<fixbox::Monitor> main_monitor() override {
    auto all = monitors();
    if (all.empty()) return std::nullopt;
    return all.front();
  }

 private:
  std::shared_ptr<platform::shell::Shell> sh_;
};

class DeliverySide final : public fixbox::FixDelivery {
 public:
  DeliverySide(std::shared_ptr<dictation::TextDelivery> d, std::shared_ptr<settings::SettingsStore> store)
      : d_(std::move(d)), store_(std::move(store)) {}
  Result<void> type_text(const std::string& t) override { return d_->type_text_directly(t); }
  Result<void> paste_text(const std::string& t) override {
    auto s = store_->settings_from_store();
    return d_->paste_via_clipboard(t, settings::PasteMethod::ctrl_v, s.paste_delay_ms, s.paste_delay_after_ms);
  }
  std::optional<std::string> remembered_transcript() override { return d_->last_transcript(); }
  void set_last_transcript(std::string t) override { d_->set_last_transcript(std::move(t)); }

 private:
  std::shared_ptr<dictation::TextDelivery> d_;
  std::shared_ptr<settings::SettingsStore> store_;
};

class HistorySide final : public fixbox::FixHistory {
 public:
  explicit HistorySide(history::HistoryManager hm) : hm_(std::move(hm)) {}
  Result<std::optional<fixbox::EntryView>> latest_entry() override {
    auto e = hm_.get_latest_entry();
    if (!e) return fail(e.error());
    if (!*e) return std::optional<fixbox::EntryView>{};
    return fixbox::EntryView{(*e)->id, (*e)->transcription_text, (*e)->post_processed_text, (*e)->post_process_prompt};
  }
  Result<void> update_entry(const fixbox::EntryView& v) override {
    auto r = hm_.update_transcription(v.id, v.transcription_text, v.post_processed_text, v.post_process_prompt);
    if (!r) return fail(r.error());
    return {};
  }

 private:
  history::HistoryManager hm_;
};

}  // namespace

Result<std::shared_ptr<fixbox::FixBox>> make_fix_box(CoreState& st) {
  if (st.fix_box) return st.fix_box;
  fixbox::Ports p;
  p.own_pid = static_cast<std::int32_t>(::getpid());
  if (st.desktop) p.desktop = std::make_shared<DesktopSide>(st.desktop, st.shell, st.keys, selection_capture_ports(st));
  if (st.shell) p.window = std::make_shared<ShellWindow>(st.shell);
  if (st.delivery) p.delivery = std::make_shared<DeliverySide>(st.delivery, st.store);
  if (st.history) p.history = std::make_shared<HistorySide>(*st.history);
  auto box = fixbox::FixBox::create(std::move(p), st.learned_fixes, st.events, st.clock ? st.clock : Clock::system());
  if (!box) return fail(box.error());
  st.fix_box = *box;
  // The fix-a-word shortcut's release opens it (the action map gives it a thread of its own).
  return *box;
}

}  // namespace bf::app
