#include "read/player/player.hpp"

#include <cmath>
#include <condition_variable>
#include <thread>

#include "base/log.hpp"

namespace bf::read {

namespace {

using namespace std::chrono_literals;
using settings::ReadBarMode;
using settings::ReadPlayerPosition;

constexpr auto kPoll = 100ms;
constexpr auto kHoldAfterLeave = 1500ms;
constexpr auto kSaveDelay = 900ms;
constexpr double kHoverMargin = 12;

std::string_view wire(ReadPlayerPosition p) {
  return settings::EnumInfo<ReadPlayerPosition>::wire[static_cast<std::size_t>(p)];
}

bool pinned(const settings::AppSettings& s) { return s.read_show_bar && s.read_bar_mode == ReadBarMode::always; }

Clock::duration seconds_of(double s, bool whole) {
  if (!std::isfinite(s) || s <= 0) return Clock::duration::zero();
  if (whole) s = std::floor(s);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(s, 86400.0)));
}

}  // namespace

std::shared_ptr<ReadPlayer> ReadPlayer::create(PlayerDeps deps) {
  if (!deps.clock) deps.clock = Clock::system();
  return std::shared_ptr<ReadPlayer>(new ReadPlayer(std::move(deps)));
}

ReadPlayer::ReadPlayer(PlayerDeps deps) : d_(std::move(deps)) {}

ReadPlayer::~ReadPlayer() = default;

void ReadPlayer::close() {
  closed_ = true;
  std::unique_lock l(wait_mu_);
  wait_cv_.notify_all();
  // The threads see the flag at their next step; none waits on anything but the clock.
  gone_cv_.wait_for(l, 5s, [&] { return live_ == 0; });
}

void ReadPlayer::on_main(std::function<void()> task) {
  auto& sh = d_.shell;
  if (!sh) return;
  if (sh->on_main_thread()) {
    task();
    return;
  }
  (void)sh->run_on_main(std::move(task));  // a refused post is dropped
}

void ReadPlayer::spawn(std::function<void()> body) {
  {
    std::lock_guard g(wait_mu_);
    ++live_;
  }
  try {
    std::thread([self = shared_from_this(), body = std::move(body)] {
      body();
      std::lock_guard g(self->wait_mu_);
      if (--self->live_ == 0) self->gone_cv_.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    std::lock_guard g(wait_mu_);
    --live_;
    log::warn(kWindowsTarget, "read: a player thread could not start: {}", e.what());
  }
}

void ReadPlayer::pause_until(Clock::time_point deadline, const std::function<bool()>& wake) {
  std::unique_lock l(wait_mu_);
  d_.clock->wait_until(l, wait_cv_, deadline, [&] { return closed_.load() || (wake && wake()); });
}

// --- visibility ---

void ReadPlayer::next_generation() {
  ++generation_;
  // The timers waiting on an older generation end now rather than at their next look.
  std::lock_guard g(wait_mu_);
  wait_cv_.notify_all();
}

void ReadPlayer::show() {
  next_generation();
  auto self = shared_from_this();
  on_main([self] { self->show_on_main(); });
}

void ReadPlayer::hide() {
  auto sh = d_.shell;
  on_main([sh] {
    if (sh->has_window(kPlayerLabel)) (void)sh->hide_window(kPlayerLabel);
  });
}

void ReadPlayer::hide_unless_shown_since(std::uint64_t generation) {
  auto self = shared_from_this();
  // Checked on the main thread, where shows run: a show that came after the timer's last
  // look keeps the player.
  on_main([self, generation] {
    if (self->generation_.load() == generation) self->hide();
  });
}

void ReadPlayer::dismiss() {
  next_generation();
  hide();
}

bool ReadPlayer::wait_hold(std::uint64_t generation, Clock::duration duration) {
  auto start = d_.clock->now();
  while (generation_.load() == generation && !closed_.load()) {
    if (!held_.load()) {
      auto ref = start;
      {
        std::lock_guard g(release_mu_);
        if (last_release_ && *last_release_ > ref) ref = *last_release_;
      }
      if (d_.clock->now() - ref >= duration) return true;
    }
    pause_until(d_.clock->now() + kPoll, [&] { return generation_.load() != generation; });
  }
  return false;
}

void ReadPlayer::flash(double seconds) {
  show();
  std::uint64_t gen = generation_.load();
  if (pinned(d_.store->settings_from_store())) return;
  auto wait = seconds_of(seconds, true);
  auto self = shared_from_this();
  spawn([self, gen, wait] {
    if (!self->wait_hold(gen, wait)) return;
    auto s = self->d_.store->settings_from_store();
    if (!s.read_show_bar) return self->hide_unless_shown_since(gen);
    // Reading that started meanwhile keeps the player.
    if (self->d_.reading && self->d_.reading->reading()) return;
    self->hide_unless_shown_since(gen);
  });
}

void ReadPlayer::hide_later(double seconds) {
  std::uint64_t gen = generation_.load();
  auto wait = seconds_of(seconds, false);
  // Nothing to wait for: the same as the timer's first look, without a thread.
  if (wait == Clock::duration::zero() && !held_.load()) return hide();
  auto self = shared_from_this();
  spawn([self, gen, wait] {
    if (self->wait_hold(gen, wait)) self->hide_unless_shown_since(gen);
  });
}

void ReadPlayer::apply_visibility() {
  auto s = d_.store->settings_from_store();
  if (!s.read_show_bar) {
    next_generation();
    hide();
  } else if (s.read_bar_mode == ReadBarMode::always) {
    show();
  } else if (!(d_.reading && d_.reading->reading())) {
    hide_later(0);
  }
}

void ReadPlayer::show_on_main() {
  auto& sh = *d_.shell;
  if (!sh.has_window(kPlayerLabel)) return;
  // The window is made to stay above others when it is created; the shell has no call to
  // ask for it again.
  if (auto v = sh.is_visible(kPlayerLabel); v && *v) return start_hover_watcher();
  place_on_main();
  if (auto r = sh.show_window(kPlayerLabel); !r)
    log::error(kWindowsTarget, "read: showing the player failed: {}", r.error().full());
  report_shown(false);
  if (auto v = sh.is_visible(kPlayerLabel); v && *v) return start_hover_watcher();
  log::warn(kWindowsTarget, "read: the player is not visible after the show; retrying once");
  place_on_main();
  (void)sh.show_window(kPlayerLabel);
  report_shown(true);
  start_hover_watcher();
}

std::optional<std::pair<std::int32_t, std::int32_t>> ReadPlayer::outer_size() const {
  {
    std::lock_guard g(position_mu_);
    if (size_set_) return size_set_;
  }
  auto size = d_.shell->inner_size(kPlayerLabel);
  if (!size) return std::nullopt;
  auto sc = d_.shell->scale_factor(kPlayerLabel);
  double s = sc && *sc > 0 ? *sc : 1.0;
  return std::pair(ui::round_i32(size->width * s), ui::round_i32(size->height * s));
}

void ReadPlayer::report_shown(bool retry) {
  auto& sh = *d_.shell;
  auto pos = position().value_or(ui::PointI{});
  auto size = outer_size().value_or(std::pair(0, 0));
  auto v = sh.is_visible(kPlayerLabel);
  bool visible = v && *v;
  std::string_view again = retry ? " (retry)" : "";
  if (auto p = last_placement()) {
    log::info(kWindowsTarget, "read: player shown{} mode={} monitor={},{} {}x{} scale={} pos={},{} size={}x{} visible={}",
              again, wire(p->mode), p->monitor_x, p->monitor_y, p->monitor_width, p->monitor_height, p->scale, pos.x,
              pos.y, size.first, size.second, visible);
  } else {
    log::info(kWindowsTarget, "read: player shown{} (no placement) pos={},{} size={}x{} visible={}", again, pos.x, pos.y,
              size.first, size.second, visible);
  }
}

bool ReadPlayer::resize(std::int32_t width, std::int32_t height, double scale, bool log_failure) {
  double s = scale > 0 ? scale : 1.0;
  if (auto r = d_.shell->set_size(kPlayerLabel, {width / s, height / s}); !r) {
    if (log_failure) log::error(kWindowsTarget, "read: resizing the player failed: {}", r.error().full());
    return false;
  }
  std::lock_guard g(position_mu_);
  size_set_ = std::pair(width, height);
  return true;
}

// --- hover ---

void ReadPlayer::start_hover_watcher() {
  if (watcher_running_.exchange(true)) return;
  auto self = shared_from_this();
  spawn([self] { self->watch_hover(); });
}

void ReadPlayer::watch_hover() {
  auto& sh = *d_.shell;
  // A plain pair: an optional here trips a false uninitialised warning.
  bool inside_seen = false;
  Clock::time_point last_inside{};
  for (;;) {
    pause_until(d_.clock->now() + kPoll, {});
    if (closed_.load() || !sh.has_window(kPlayerLabel)) {
      watcher_running_ = false;
      return;
    }
    auto v = sh.is_visible(kPlayerLabel);
    if (!v || !*v) {
      set_held(false);
      watcher_running_ = false;
      auto again = sh.is_visible(kPlayerLabel);
      bool expected = false;
      if (again && *again && watcher_running_.compare_exchange_strong(expected, true)) {
        inside_seen = false;
        continue;
      }
      return;
    }
    auto pointer = ui::cursor_position(sh);
    auto pos = position();
    auto size = outer_size();
    auto sc = sh.scale_factor(kPlayerLabel);
    if (pointer && pos && size && sc && *sc > 0) {
      // In points: the window grown by 12 points on every side.
      double s = *sc, left = pos->x / s, top = pos->y / s;
      double right = (pos->x + size->first) / s, bottom = (pos->y + size->second) / s;
      if (left - kHoverMargin <= pointer->x && pointer->x < right + kHoverMargin && top - kHoverMargin <= pointer->y &&
          pointer->y < bottom + kHoverMargin)
        last_inside = d_.clock->now(), inside_seen = true;
    }
    set_held(inside_seen && d_.clock->now() - last_inside < kHoldAfterLeave);
  }
}

void ReadPlayer::set_held(bool held) {
  if (held_.exchange(held) == held) return;
  if (!held) {
    std::lock_guard g(release_mu_);
    last_release_ = d_.clock->now();
  }
  log::info(kWindowsTarget, "read: player {}", held ? "held" : "released");
  if (d_.events) d_.events->emit("read-player-held", held);
}

// --- placement ---

std::optional<PlayerPlacement> ReadPlayer::last_placement() const {
  std::lock_guard g(placement_mu_);
  return last_placement_;
}

std::optional<ui::PointI> ReadPlayer::position() const {
  std::lock_guard g(position_mu_);
  return position_;
}

void ReadPlayer::apply_position() {
  auto self = shared_from_this();
  on_main([self] { self->place_on_main(); });
}

void ReadPlayer::move_player(ui::PointI to, double scale) {
  moves_.expect_move(to);
  double s = scale > 0 ? scale : 1.0;
  if (auto r = d_.shell->set_position(kPlayerLabel, {to.x / s, to.y / s}); !r) {
    log::error(kWindowsTarget, "read: moving the player failed: {}", r.error().full());
    return;
  }
  std::lock_guard g(position_mu_);
  position_ = to;
}

void ReadPlayer::place_on_main() {
  auto& sh = *d_.shell;
  if (!sh.has_window(kPlayerLabel)) return;
  auto s = d_.store->settings_from_store();
  PlaceRequest req;
  req.rule = s.read_player_position;
  req.spot = s.read_bar_position;
  req.spot_size = s.read_bar_size;
  req.monitors = ui::monitor_rects(sh);
  if (auto p = ui::cursor_position(sh)) req.pointer = pointer_to_physical(*p, req.monitors);
  // The window's size in points is its logical size; the shell gives it directly.
  if (auto size = sh.inner_size(kPlayerLabel); size && size->width > 0 && size->height > 0) {
    req.width_pt = size->width;
    req.height_pt = size->height;
  }
  auto placed = compute_placement(req);
  if (!placed) {
    log::warn(kWindowsTarget, "read: player not placed, no monitor could be read");
    return;
  }
  if (placed->forgotten) {
    auto spot = *s.read_bar_position;
    (void)d_.store->update_settings([](settings::AppSettings& a) {
      a.read_bar_position.reset();
      a.read_bar_size.reset();
    });
    log::warn(kWindowsTarget, "read: the remembered player spot ({}, {}) is on no monitor; forgotten", spot.first,
              spot.second);
  }
  std::int32_t w = std::max(1, placed->width), h = std::max(1, placed->height);
  if (auto now = outer_size(); now && (now->first != w || now->second != h)) (void)resize(w, h, placed->scale, false);
  move_player({placed->x, placed->y}, placed->scale);
  std::lock_guard g(placement_mu_);
  last_placement_ = *placed;
}

void ReadPlayer::fit(double width_pt, double height_pt) {
  auto self = shared_from_this();
  on_main([self, width_pt, height_pt] { self->fit_on_main(width_pt, height_pt); });
}

void ReadPlayer::fit_on_main(double width_pt, double height_pt) {
  auto& sh = *d_.shell;
  if (!sh.has_window(kPlayerLabel)) return;
  FitRequest req;
  req.want_width_pt = width_pt;
  req.want_height_pt = height_pt;
  auto sc = sh.scale_factor(kPlayerLabel);
  req.window_scale = sc && *sc > 0 ? *sc : 1.0;
  auto pos = position();
  auto size = outer_size();
  if (!pos || !size) return;
  req.position = *pos;
  req.width = size->first;
  req.height = size->second;
  req.monitors = ui::monitor_rects(sh);
  req.rule = d_.store->settings_from_store().read_player_position;
  req.last = last_placement();
  auto plan = compute_fit(req);
  if (!plan) return;
  if (!resize(plan->width, plan->height, req.window_scale, true)) return;
  move_player({plan->x, plan->y}, req.window_scale);
}

void ReadPlayer::on_moved(ui::PointI physical) {
  {
    std::lock_guard g(position_mu_);
    position_ = physical;
  }
  if (!moves_.user_moved(physical)) return;
  if (d_.store->settings_from_store().read_player_position != ReadPlayerPosition::where_i_leave_it) return;
  std::uint64_t gen = moves_.next_generation();
  // The deadline is taken now, so a clock that moves before the thread starts still counts.
  auto deadline = d_.clock->now() + kSaveDelay;
  auto self = shared_from_this();
  spawn([self, gen, physical, deadline] { self->save_position_later(gen, physical, deadline); });
}

void ReadPlayer::save_position_later(std::uint64_t move_generation, ui::PointI at, Clock::time_point deadline) {
  pause_until(deadline, {});
  if (closed_.load() || moves_.generation() != move_generation) return;
  auto size = d_.shell->has_window(kPlayerLabel) ? outer_size() : std::nullopt;
  settings::PixelPair spot{at.x, at.y};
  bool wrote = false;
  auto r = d_.store->update_settings_if([&](settings::AppSettings& s) {
    if (!size) {
      if (s.read_bar_position == spot) return false;
      s.read_bar_position = spot;
    } else {
      if (s.read_bar_position == spot && s.read_bar_size == *size) return false;
      s.read_bar_position = spot;
      s.read_bar_size = *size;
    }
    wrote = true;
    return true;
  });
  if (r && wrote)
    log::debug(kWindowsTarget, "read: saved the player's position ({}, {}) size {}", at.x, at.y,
               size ? fmt::format("{}x{}", size->first, size->second) : std::string("unknown"));
}

}  // namespace bf::read
