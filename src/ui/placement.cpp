#include "ui/placement.hpp"

#include <cmath>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"

namespace bf::ui {

namespace shell = platform::shell;

void sleep_until(Clock& clock, Clock::time_point deadline) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  clock.wait_until(lock, cv, deadline, [] { return false; });
}

std::int32_t round_i32(double v) { return static_cast<std::int32_t>(std::round(v)); }

namespace {

double scale_of(const MonitorRect& m) { return m.scale_factor > 0 ? m.scale_factor : 1.0; }

bool holds(std::int64_t left, std::int64_t top, std::uint32_t w, std::uint32_t h, std::int64_t x, std::int64_t y) {
  return x >= left && x < left + std::int64_t(w) && y >= top && y < top + std::int64_t(h);
}

bool holds_logical(const MonitorRect& m, double x, double y) {
  double s = scale_of(m);
  double l = m.x / s, t = m.y / s, w = m.width / s, h = m.height / s;
  return x >= l && x < l + w && y >= t && y < t + h;
}

// Integer division rounding toward zero, as the placement rules want for halves.
std::int64_t half(std::int64_t v) { return v / 2; }

std::string ms_text(Clock::duration d) {
  return fmt::format("{:.1f}ms", std::chrono::duration<double, std::milli>(d).count());
}

}  // namespace

std::vector<MonitorRect> monitor_rects(const shell::Shell& sh) {
  auto list = sh.monitors();
  std::vector<MonitorRect> out;
  if (!list) return out;
  for (const auto& m : *list)
    out.push_back({m.x, m.y, m.width, m.height, m.work_x, m.work_y, m.work_width, m.work_height, m.scale_factor});
  return out;
}

std::optional<PointI> cursor_position(const shell::Shell& sh) {
  auto p = sh.pointer();
  if (!p || !std::isfinite(p->x) || !std::isfinite(p->y)) return std::nullopt;
  return PointI{round_i32(p->x), round_i32(p->y)};
}

std::optional<std::size_t> monitor_at_point(std::int32_t x, std::int32_t y, const std::vector<MonitorRect>& ms) {
  if (ms.empty()) return std::nullopt;
  for (std::size_t i = 0; i < ms.size(); ++i)
    if (holds(ms[i].x, ms[i].y, ms[i].width, ms[i].height, x, y)) return i;
  std::size_t best = 0;
  std::int64_t best_d = -1;
  for (std::size_t i = 0; i < ms.size(); ++i) {
    const auto& m = ms[i];
    auto axis = [](std::int64_t v, std::int64_t lo, std::uint32_t len) -> std::int64_t {
      if (v < lo) return lo - v;
      if (v >= lo + std::int64_t(len)) return v - (lo + std::int64_t(len)) + 1;
      return 0;
    };
    std::int64_t dx = axis(x, m.x, m.width), dy = axis(y, m.y, m.height);
    std::int64_t d = dx * dx + dy * dy;
    if (best_d < 0 || d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return best;
}

std::optional<MonitorRect> monitor_for_point(const shell::Shell& sh) {
  auto ms = monitor_rects(sh);
  if (ms.empty()) return std::nullopt;
  if (auto p = cursor_position(sh))
    for (const auto& m : ms)
      if (holds_logical(m, p->x, p->y)) return m;
  // The primary monitor is the one at the origin; the first listed when none is.
  for (const auto& m : ms)
    if (m.x == 0 && m.y == 0) return m;
  return ms.front();
}

std::string describe(const OverlayAnchor& a) {
  if (std::holds_alternative<BottomCenter>(a)) return "BottomCenter";
  if (auto* p = std::get_if<NearPoint>(&a)) return fmt::format("NearPoint({}, {})", p->x, p->y);
  const auto& r = std::get<AboveOrBelow>(a).rect;
  return fmt::format("AboveOrBelow({}, {}, {}x{})", r.x, r.y, r.w, r.h);
}

OverlayPlacer::OverlayPlacer(std::shared_ptr<shell::Shell> sh, std::shared_ptr<Clock> clock, TextTargetSource text_target,
                             std::chrono::milliseconds limit)
    : shell_(std::move(sh)), clock_(clock ? std::move(clock) : Clock::system()), text_target_(std::move(text_target)),
      limit_(limit) {}

std::optional<PointI> OverlayPlacer::physical_pointer(const std::vector<MonitorRect>& ms) const {
  auto p = cursor_position(*shell_);
  if (!p) return std::nullopt;
  for (const auto& m : ms) {
    if (!holds_logical(m, p->x, p->y)) continue;
    double s = scale_of(m);
    return PointI{m.x + round_i32(s * (p->x - m.x / s)), m.y + round_i32(s * (p->y - m.y / s))};
  }
  return p;
}

std::optional<Rect> OverlayPlacer::to_physical(const ScreenRect& r, const std::vector<MonitorRect>& ms) const {
  if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.w) || !std::isfinite(r.h) || ms.empty())
    return std::nullopt;
  double cx = r.x + r.w / 2, cy = r.y + r.h / 2;
  for (const auto& m : ms) {
    if (!holds_logical(m, cx, cy)) continue;
    double s = scale_of(m);
    std::int32_t w = round_i32(r.w * s), h = round_i32(r.h * s);
    if (w < 0 || h < 0) return Rect{m.x + round_i32(s * (r.x - m.x / s)), m.y + round_i32(s * (r.y - m.y / s)), 0, 0};
    return Rect{m.x + round_i32(s * (r.x - m.x / s)), m.y + round_i32(s * (r.y - m.y / s)), std::uint32_t(w),
                std::uint32_t(h)};
  }
  return std::nullopt;
}

std::optional<OverlayAnchor> OverlayPlacer::anchor_for_text_target(settings::OverlayPosition position, bool new_cycle,
                                                                   bool new_is_notice) {
  using P = settings::OverlayPosition;
  std::lock_guard cur(current_mu_);
  std::lock_guard last(last_mu_);
  if (position == P::top || position == P::bottom) {
    current_.reset();
    last_.reset();
    return std::nullopt;
  }
  if (!new_cycle && current_) return current_;
  auto previous = std::move(last_);
  last_.reset();
  if (new_is_notice && previous && clock_->now() - previous->second <= std::chrono::seconds(15)) {
    current_ = previous->first;
    return current_;
  }

  const auto started = clock_->now();
  auto ms = monitor_rects(*shell_);
  auto pointer = physical_pointer(ms);
  auto at_pointer = [&]() -> OverlayAnchor {
    if (pointer) return NearPoint{pointer->x, pointer->y};
    return BottomCenter{};
  };
  OverlayAnchor anchor = at_pointer();
  if (position == P::textbox) {
    std::optional<TextTarget> target;
    if (text_target_) {
      auto [tx, rx] = make_channel<std::optional<TextTarget>>();
      auto source = text_target_;
      // A query that misses the limit is not waited for here; the placer joins it when it goes.
      const bool started_thread =
          queries_.spawn("bf-text-target", [tx = std::move(tx), source](std::stop_token) mutable { tx.send(source()); });
      if (started_thread) {
        RecvStatus st;
        auto got = rx.recv_until(*clock_, started + limit_, &st);
        if (got && *got) {
          target = **got;
          log::debug(kOverlayLogTarget, "text target in {}: caret={} field={}", ms_text(clock_->now() - started),
                     target->caret.has_value(), target->field.has_value());
        } else {
          log::debug(kOverlayLogTarget, "text target: no answer within {}ms; the bar follows the mouse", limit_.count());
        }
      }
    }
    bool chosen = false;
    auto usable = [&](const ScreenRect& r, bool caret) -> std::optional<Rect> {
      auto p = to_physical(r, ms);
      if (!p || p->h == 0) return std::nullopt;
      if (p->x == 0 && p->y == 0 && p->w <= 1 && p->h == 1) return std::nullopt;
      std::int64_t w1 = std::max<std::int64_t>(p->w, 1);
      std::int64_t cx = p->x + half(w1), cy = p->y + half(p->h);
      const MonitorRect* on = nullptr;
      for (const auto& m : ms)
        if (holds(m.x, m.y, m.width, m.height, cx, cy)) {
          on = &m;
          break;
        }
      if (!on) return std::nullopt;
      if (caret && p->h > on->height / 2) return std::nullopt;
      p->w = std::uint32_t(w1);
      return p;
    };
    if (target && target->caret)
      if (auto r = usable(*target->caret, true)) {
        anchor = AboveOrBelow{*r};
        chosen = true;
      }
    if (!chosen && target && target->field)
      if (auto r = usable(*target->field, false)) anchor = AboveOrBelow{*r};
  }
  log::debug(kOverlayLogTarget, "overlay anchor for {}: {} (in {})", position == P::mouse ? "mouse" : "textbox",
             describe(anchor), ms_text(clock_->now() - started));
  current_ = anchor;
  return anchor;
}

std::optional<shell::LogicalPosition> OverlayPlacer::position_on_monitor(settings::OverlayPosition position,
                                                                         double width, double height) const {
  auto m = monitor_for_point(*shell_);
  if (!m) return std::nullopt;
  double s = scale_of(*m);
  double x = m->x / s + (m->width / s - width) * 0.5;
  double y = position == settings::OverlayPosition::top ? m->y / s + 46
                                                        : (m->work_y + double(m->work_height)) / s - height - 15;
  return shell::LogicalPosition{x, y};
}

std::optional<Placement> OverlayPlacer::anchor_geometry(const std::optional<OverlayAnchor>& anchor,
                                                        settings::OverlayPosition position, double width,
                                                        double height) const {
  auto settings_based = [&]() -> std::optional<Placement> {
    auto p = position_on_monitor(position, width, height);
    if (!p) return std::nullopt;
    return Placement{p->x, p->y, position != settings::OverlayPosition::top};
  };
  if (!anchor) return settings_based();
  auto ms = monitor_rects(*shell_);
  if (ms.empty()) return settings_based();

  std::optional<std::size_t> idx;
  if (std::holds_alternative<BottomCenter>(*anchor)) {
    auto p = physical_pointer(ms);
    idx = p ? monitor_at_point(p->x, p->y, ms) : std::optional<std::size_t>(0);
  } else if (auto* np = std::get_if<NearPoint>(&*anchor)) {
    idx = monitor_at_point(np->x, np->y, ms);
  } else {
    const auto& r = std::get<AboveOrBelow>(*anchor).rect;
    idx = monitor_at_point(std::int32_t(r.x + half(r.w)), std::int32_t(r.y + half(r.h)), ms);
  }
  const MonitorRect& m = ms[*idx];
  double s = scale_of(m);
  std::int64_t wx = m.work_x, wy = m.work_y, ww = m.work_width, wh = m.work_height;
  std::int64_t W = round_i32(width * s), H = round_i32(height * s);
  std::int64_t X = 0, Y = 0;
  bool bottom = true;
  auto clamp_axis = [](std::int64_t v, std::int64_t lo, std::int64_t len, std::int64_t size) {
    if (v < lo) return lo;
    return std::min(v, std::max(lo, lo + len - size));
  };
  if (std::holds_alternative<BottomCenter>(*anchor)) {
    X = wx + half(ww - W);
    Y = wy + wh - (H + round_i32(16 * s));
    X = clamp_axis(X, wx, ww, W);
    Y = clamp_axis(Y, wy, wh, H);
    bottom = true;
  } else if (auto* ab = std::get_if<AboveOrBelow>(&*anchor)) {
    const Rect& f = ab->rect;
    std::int64_t g = round_i32(6 * s);
    X = f.x + half(std::int64_t(f.w) - W);
    std::int64_t below = f.y + std::int64_t(f.h) + g;
    Y = below + H <= wy + wh ? below : f.y - (H + g);
    X = clamp_axis(X, wx, ww, W);
    Y = clamp_axis(Y, wy, wh, H);
    std::int64_t fb = f.y + std::int64_t(f.h);
    bottom = Y < fb && (Y + H <= f.y || Y + half(H) < f.y + half(f.h));
  } else {
    const auto& p = std::get<NearPoint>(*anchor);
    std::int64_t g = round_i32(14 * s);
    X = p.x + g + W <= wx + ww ? p.x + g : p.x - (W + g);
    Y = p.y + g + H <= wy + wh ? p.y + g : p.y - (H + g);
    X = clamp_axis(X, wx, ww, W);
    Y = clamp_axis(Y, wy, wh, H);
    bottom = Y < p.y;
    double pill = width < 400 ? kPillNarrow : kPillWide;
    std::int64_t inset = std::max<std::int64_t>(0, half(W - round_i32(pill * s)));
    X = X < p.x ? X + inset : X - inset;
    X = clamp_axis(X, wx, ww, W);
  }
  return Placement{m.x / s + (X - m.x) / s, m.y / s + (Y - m.y) / s, bottom};
}

void OverlayPlacer::end_cycle(bool ended_on_notice) {
  std::lock_guard cur(current_mu_);
  std::lock_guard last(last_mu_);
  auto anchor = std::move(current_);
  current_.reset();
  if (ended_on_notice) {
    last_.reset();
    return;
  }
  if (anchor) last_ = std::make_pair(*anchor, clock_->now());
}

std::optional<OverlayAnchor> OverlayPlacer::current_anchor() const {
  std::lock_guard g(current_mu_);
  return current_;
}
std::optional<OverlayAnchor> OverlayPlacer::last_anchor() const {
  std::lock_guard g(last_mu_);
  if (!last_) return std::nullopt;
  return last_->first;
}

}  // namespace bf::ui
