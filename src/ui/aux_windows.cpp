#include "ui/aux_windows.hpp"

#include <cstdlib>
#include <thread>

namespace bf::ui {

namespace shell = platform::shell;

namespace {
shell::WindowSpec floating(std::string_view label, std::string_view page, std::string_view title, double w, double h,
                           std::optional<std::filesystem::path> data_dir) {
  shell::WindowSpec s;
  s.label = std::string(label);
  s.page = std::string(page);
  s.title = std::string(title);
  s.size = {w, h};
  s.resizable = s.minimizable = s.maximizable = false;
  s.closable = false;
  s.visible = false;
  s.transparent = true;
  s.decorations = false;
  s.always_on_top = true;
  s.focused = false;
  s.focusable = false;
  s.shadow = false;
  s.data_dir = std::move(data_dir);
  return s;
}
}  // namespace

shell::WindowSpec read_bar_spec(std::optional<std::filesystem::path> d) {
  return floating(kReadBarLabel, "src/read/bar/index.html", "Read aloud", 452, 240, std::move(d));
}
shell::WindowSpec read_region_spec(std::optional<std::filesystem::path> d) {
  auto s = floating(kReadRegionLabel, "src/read/region/index.html", "Read a screen region", 400, 300, std::move(d));
  s.focusable = true;
  return s;
}
shell::WindowSpec scribe_pill_spec(std::optional<std::filesystem::path> d) {
  return floating(kScribePillLabel, "src/scribe/pill/index.html", "Meeting", 392, 56, std::move(d));
}
shell::WindowSpec fix_box_spec(std::optional<std::filesystem::path> d) {
  auto s = floating(kFixBoxLabel, "src/vocab/fixbox/index.html", "Fix a word", 440, 252, std::move(d));
  s.closable = true;
  s.transparent = false;
  s.focusable = true;
  s.shadow = true;
  return s;
}

void exclude_from_capture(shell::Shell& sh, std::string_view label, bool exclude) {
  if (!sh.has_window(label)) return;
  std::string l(label);
  (void)sh.run_on_main([&sh, l, exclude] { (void)sh.set_capture_excluded(l, exclude); });
}

void MoveTracker::expect_move(PointI p) {
  std::lock_guard g(mu_);
  expected_ = p;
}

bool MoveTracker::user_moved(PointI p) {
  {
    std::lock_guard g(mu_);
    if (expected_ && std::abs(p.x - expected_->x) <= 2 && std::abs(p.y - expected_->y) <= 2) {
      expected_.reset();
      return false;
    }
  }
  return true;
}

void on_window_moved(MoveTracker& tracker, PointI p, const std::function<bool()>& saving_enabled,
                     const MoveSaver& saver) {
  if (!tracker.user_moved(p)) return;
  if (!saving_enabled || !saving_enabled() || !saver) return;
  // Only drags that will be saved advance the generation; the saver stores its position
  // only while no newer drag has come.
  std::uint64_t gen = tracker.next_generation();
  auto run = saver;
  tracker.savers().spawn("bf-move-save", [run, p, gen](std::stop_token stop) { run(p, gen, std::move(stop)); });
}

void expand_pill_for_check_in(shell::Shell& sh, PillFlags& flags) {
  flags.minimized.store(false, std::memory_order_release);
  flags.check_in_open.store(true, std::memory_order_release);
  (void)sh.set_size(kScribePillLabel, {392, 112});
}

}  // namespace bf::ui
