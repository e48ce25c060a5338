#include "app/core/fixbox_wiring.hpp"

#include <unistd.h>

#include <cmath>

#include "app/core/dictation_ports.hpp"
#include "app/core/read_wiring.hpp"
#include "base/log.hpp"

namespace bf::app {

namespace fixbox = text::fixbox;
namespace desktop = platform::desktop;

std::shared_ptr<fixbox::FixBox> make_fix_box(CoreState& st) {
  if (st.fix_box) return st.fix_box;
  fixbox::Ports p;
  auto sh = st.shell;
  auto desk = st.desktop;
  auto delivery = st.delivery;
  auto store = st.store;
  auto clock = st.clock ? st.clock : Clock::system();
  const std::string label(fixbox::kWindowLabel);
  p.own_pid = static_cast<std::int32_t>(::getpid());
  if (desk) {
    p.frontmost_pid = [desk]() -> std::optional<std::int32_t> {
      auto app = desk->frontmost_app();
      if (!app || app->pid == 0) return std::nullopt;
      return app->pid;
    };
    auto capture = selection_capture_ports(st);
    p.capture_selection = [capture, keys = st.keys, desk]() -> Result<std::optional<std::string>> {
      // The fix box sets up keyboard simulation itself when it is not there yet.
      if (auto r = desktop::initialize_enigo(*keys, desk.get()); !r) return fail(r.error());
      auto got = read::capture_selection(capture);
      if (!got) return fail(got.error());
      return *got;
    };
    p.write_clipboard = [desk](const std::string& t) { return desk->write_clipboard_text(t); };
  }
  // The box is hidden first (on desktops that let no program activate another's window,
  // that alone hands the focus back to the window that had it); then, where the desktop
  // allows it (X11), the application is asked for by its process id.
  p.activate = [sh, label, desk](std::int32_t pid) {
    (void)sh->run_on_main([sh, label] { (void)sh->hide_window(label); });
    if (desk && !desk->activate_app(pid))
      log::debug(fixbox::kLogTarget, "fix: this desktop cannot activate process {}; the box is only hidden", pid);
  };
  p.run_on_main = [sh](std::function<void()> f) { return sh->run_on_main(std::move(f)).has_value(); };
  p.window_exists = [sh, label] { return sh->has_window(label); };
  p.move_window = [sh, label](std::int32_t x, std::int32_t y, double scale) {
    if (scale <= 0) scale = 1;
    (void)sh->set_position(label, {x / scale, y / scale});
  };
  p.show_window = [sh, label] { (void)sh->show_window(label); };
  p.focus_window = [sh, label] { (void)sh->focus_window(label); };
  p.hide_window = [sh, label] { (void)sh->hide_window(label); };
  p.emit_show = [sh, label](const fixbox::FixBoxShow& s) {
    sh->emit_to(label, "fix-box-show", {{"mode", fixbox::wire_name(s.mode)}, {"text", s.text}});
  };
  p.cursor_position = [sh]() -> std::optional<std::pair<std::int32_t, std::int32_t>> {
    auto pt = sh->pointer();
    if (!pt) return std::nullopt;
    return std::make_pair(static_cast<std::int32_t>(std::floor(pt->x)), static_cast<std::int32_t>(std::floor(pt->y)));
  };
  auto monitors = [sh] {
    std::vector<fixbox::Monitor> out;
    if (auto ms = sh->monitors())
      for (const auto& m : *ms) out.push_back({m.x, m.y, m.width, m.height, m.scale_factor});
    return out;
  };
  p.monitors = monitors;
  p.main_monitor = [monitors]() -> std::optional<fixbox::Monitor> {
    auto all = monitors();
    if (all.empty()) return std::nullopt;
    return all.front();
  };
  if (delivery) {
    p.type_text = [delivery](const std::string& t) { return delivery->type_text_directly(t); };
    p.paste_text = [delivery, store](const std::string& t) {
      auto s = store->settings_from_store();
      return delivery->paste_via_clipboard(t, settings::PasteMethod::ctrl_v, s.paste_delay_ms, s.paste_delay_after_ms);
    };
    p.remembered_transcript = [delivery] { return delivery->last_transcript(); };
    p.set_last_transcript = [delivery](std::string t) { delivery->set_last_transcript(std::move(t)); };
  }
  if (st.history) {
    auto hm = *st.history;
    p.latest_entry = [hm]() -> Result<std::optional<fixbox::EntryView>> {
      auto e = hm.get_latest_entry();
      if (!e) return fail(e.error());
      if (!*e) return std::optional<fixbox::EntryView>{};
      return fixbox::EntryView{(*e)->id, (*e)->transcription_text, (*e)->post_processed_text, (*e)->post_process_prompt};
    };
    p.update_entry = [hm](const fixbox::EntryView& v) -> Result<void> {
      auto r = hm.update_transcription(v.id, v.transcription_text, v.post_processed_text, v.post_process_prompt);
      if (!r) return fail(r.error());
      return {};
    };
  }
  auto box = std::make_shared<fixbox::FixBox>(std::move(p), st.learned_fixes, st.events, clock);
  st.fix_box = box;
  // The fix-a-word shortcut's release opens it (the action map gives it a thread of its own).
  return box;
}

}  // namespace bf::app
