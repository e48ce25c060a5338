#include "ui/overlay.hpp"

#include "base/log.hpp"
#include "base/thread.hpp"

namespace bf::ui {

namespace shell = platform::shell;

bool is_notice_state(std::string_view s) { return s == "copied" || s == "paste-missed" || s == "error"; }

shell::LogicalSize overlay_size_for(std::string_view s) {
  if (s == "streaming" || is_notice_state(s)) return {kPanelWidth, kPanelHeight};
  return {kPillWidth, kPillHeight};
}

RecordingOverlay::RecordingOverlay(std::shared_ptr<shell::Shell> sh, std::shared_ptr<const settings::SettingsStore> store,
                                   std::shared_ptr<OverlayPlacer> placer, std::shared_ptr<Clock> clock,
                                   OverlayTimings timings)
    : shell_(std::move(sh)), store_(std::move(store)), placer_(std::move(placer)),
      clock_(clock ? std::move(clock) : Clock::system()), timings_(timings) {}

void RecordingOverlay::create_panel() {
  auto position = store_->settings_from_store().overlay_position;
  auto first = placer_->position_on_monitor(position, kPillWidth, kPillHeight);
  if (!first) return;
  auto previous = shell_->activation_policy();
  (void)shell_->set_activation_policy(shell::ActivationPolicy::prohibited);
  shell::WindowSpec spec;
  spec.label = std::string(kOverlayLabel);
  spec.page = std::string(kOverlayPage);
  spec.title = "Recording";
  spec.size = {kPillWidth, kPillHeight};
  spec.position = *first;
  spec.resizable = spec.minimizable = spec.maximizable = false;
  spec.visible = false;
  spec.transparent = true;
  spec.decorations = false;
  spec.always_on_top = true;
  spec.focused = false;
  spec.focusable = false;
  spec.shadow = false;
  auto made = shell_->create_window(spec);
  if (made) made = shell_->make_panel(kOverlayLabel, shell::PanelAttributes{});
  (void)shell_->set_activation_policy(previous);
  if (!made) {
    log::error(kOverlayLogTarget, "Failed to create recording overlay panel: {}", made.error().full());
    return;
  }
  (void)shell_->hide_window(kOverlayLabel);
}

void RecordingOverlay::show(const std::string& state) {
  using Ms = std::chrono::duration<double, std::milli>;
  const auto size = overlay_size_for(state);
  if (!shell_->has_window(kOverlayLabel)) return;
  std::optional<std::string> old;
  {
    std::lock_guard g(state_mu_);
    old = std::move(state_);
    state_ = state;
  }
  ++*generation_;
  const auto position = store_->settings_from_store().overlay_position;
  const bool new_cycle = !old || is_notice_state(*old);
  auto anchor = placer_->anchor_for_text_target(position, new_cycle, is_notice_state(state));

  auto t0 = clock_->now();
  (void)shell_->set_size(kOverlayLabel, size);
  auto t1 = clock_->now();
  auto placement = placer_->anchor_geometry(anchor, position, size.width, size.height);
  auto t2 = clock_->now();
  bool bottom = position != settings::OverlayPosition::top;
  auto t3 = t2;
  if (placement) {
    (void)shell_->set_position(kOverlayLabel, {placement->x, placement->y});
    t3 = clock_->now();
    bottom = placement->bottom;
  }
  (void)shell_->show_window(kOverlayLabel);
  auto t4 = clock_->now();
  log::debug(kOverlayLogTarget, "overlay '{}': set_size={:.2f}ms pos_calc={:.2f}ms set_pos={:.2f}ms show={:.2f}ms",
             state, Ms(t1 - t0).count(), Ms(t2 - t1).count(), Ms(t3 - t2).count(), Ms(t4 - t3).count());
  shell_->emit("overlay-side", bottom ? "bottom" : "top");
  shell_->emit("show-overlay", state);
}

void RecordingOverlay::hide() {
  // Taken first: whoever sees the state cleared may already move the clock on.
  const auto deadline = clock_->now() + timings_.hide_delay;
  bool was_notice = false;
  {
    std::lock_guard g(state_mu_);
    auto taken = std::move(state_);
    state_.reset();
    was_notice = taken && is_notice_state(*taken);
  }
  placer_->end_cycle(was_notice);
  if (!shell_->has_window(kOverlayLabel)) return;
  const std::uint64_t seen = generation_->load();
  shell_->emit("hide-overlay", nullptr);
  auto sh = shell_;
  auto clock = clock_;
  auto gen = generation_;
  timers_.spawn("bf-overlay-hide", [sh, clock, deadline, seen, gen](std::stop_token stop) {
    if (!bf::sleep_until(*clock, deadline, stop)) return;
    if (gen->load() != seen) {
      log::debug(kOverlayLogTarget, "Skipping stale overlay hide: a newer session is showing the overlay");
      return;
    }
    (void)sh->hide_window(kOverlayLabel);
  });
}

void RecordingOverlay::show_paste_missed_notice() {
  {
    std::lock_guard g(state_mu_);
    if (state_ && !is_notice_state(*state_)) {
      log::info(kOverlayLogTarget, "paste missed while the overlay is busy; notice skipped, transcript on the clipboard");
      return;
    }
  }
  show("paste-missed");
  hide_after_notice_time();
}

void RecordingOverlay::show_error_notice() {
  show("error");
  hide_after_notice_time();
}

void RecordingOverlay::hide_after_notice_time() {
  const std::uint64_t seen = generation_->load();
  auto clock = clock_;
  const auto deadline = clock_->now() + timings_.notice_time;
  std::weak_ptr<RecordingOverlay> self = weak_from_this();
  timers_.spawn("bf-notice", [self, clock, deadline, seen](std::stop_token stop) {
    if (!bf::sleep_until(*clock, deadline, stop)) return;
    auto me = self.lock();
    if (me && me->generation_->load() == seen) me->hide();
  });
}

std::optional<std::string> RecordingOverlay::state() const {
  std::lock_guard g(state_mu_);
  return state_;
}

}  // namespace bf::ui
