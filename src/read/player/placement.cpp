#include "read/player/placement.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace bf::read {

namespace {

using settings::ReadPlayerPosition;
using I64 = std::int64_t;

double scale_of(const ui::MonitorRect& m) { return m.scale_factor > 0 ? m.scale_factor : 1.0; }
std::int32_t nearest(double v) { return ui::round_i32(v); }
std::int32_t narrow(I64 v) {
  return static_cast<std::int32_t>(std::clamp<I64>(v, INT32_MIN, INT32_MAX));
}

// The work-area clamps and anchors of one monitor for a player of W x H pixels.
struct Area {
  I64 wx, wy, ww, wh;
  I64 w, h;
  I64 margin, gap;
  explicit Area(const ui::MonitorRect& m, I64 width, I64 height)
      : wx(m.work_x), wy(m.work_y), ww(m.work_width), wh(m.work_height), w(width), h(height),
        margin(nearest(scale_of(m) * 24)), gap(nearest(scale_of(m) * 18)) {}
  I64 clamp_x(I64 x) const { return x < wx ? wx : std::min(x, std::max(wx, wx + ww - w)); }
  I64 clamp_y(I64 y) const { return y < wy ? wy : std::min(y, std::max(wy, wy + wh - h)); }
  I64 centre_x() const { return clamp_x(wx + (ww - w) / 2); }
  I64 bottom_y() const { return clamp_y(wy + wh - h - margin); }
  I64 top_y() const { return clamp_y(wy + margin); }
  ui::PointI near(ui::PointI p) const {
    I64 x = I64(p.x) + gap, y = I64(p.y) + gap;
    if (I64(p.x) + gap + w > wx + ww) x = I64(p.x) - w - gap;
    if (I64(p.y) + gap + h > wy + wh) y = I64(p.y) - h - gap;
    return {narrow(clamp_x(x)), narrow(clamp_y(y))};
  }
};

PlayerPlacement on_monitor(const ui::MonitorRect& m, I64 x, I64 y, std::int32_t w, std::int32_t h,
                           ReadPlayerPosition mode) {
  PlayerPlacement p;
  p.x = narrow(x);
  p.y = narrow(y);
  p.width = w;
  p.height = h;
  p.monitor_x = m.x;
  p.monitor_y = m.y;
  p.monitor_width = narrow(m.width);
  p.monitor_height = narrow(m.height);
  p.work_x = m.work_x;
  p.work_y = m.work_y;
  p.work_width = narrow(m.work_width);
  p.work_height = narrow(m.work_height);
  p.scale = scale_of(m);
  p.mode = mode;
  return p;
}

PlayerPlacement centred(const ui::MonitorRect& m, double wp, double hp, bool bottom) {
  std::int32_t w = nearest(scale_of(m) * wp), h = nearest(scale_of(m) * hp);
  Area a(m, w, h);
  return on_monitor(m, a.centre_x(), bottom ? a.bottom_y() : a.top_y(), w, h,
                    bottom ? ReadPlayerPosition::bottom_center : ReadPlayerPosition::top_center);
}

I64 overlap(I64 a0, I64 a1, I64 b0, I64 b1) { return std::max<I64>(0, std::min(a1, b1) - std::max(a0, b0)); }

// How much of the rectangle lies on the monitors' frames, added over all of them.
std::uint64_t covered(I64 x, I64 y, I64 w, I64 h, const std::vector<ui::MonitorRect>& monitors) {
  std::uint64_t sum = 0;
  for (const auto& m : monitors)
    sum += std::uint64_t(overlap(x, x + w, m.x, m.x + I64(m.width)) * overlap(y, y + h, m.y, m.y + I64(m.height)));
  return sum;
}

}  // namespace

ui::PointI pointer_to_physical(ui::PointI p, const std::vector<ui::MonitorRect>& monitors) {
  for (const auto& m : monitors) {
    double s = scale_of(m);
    double left = m.x / s, top = m.y / s, right = left + m.width / s, bottom = top + m.height / s;
    if (left <= p.x && p.x < right && top <= p.y && p.y < bottom)
      return {narrow(I64(nearest(s * (p.x - left))) + m.x), narrow(I64(nearest(s * (p.y - top))) + m.y)};
  }
  return p;
}

std::optional<PlayerPlacement> compute_placement(const PlaceRequest& r) {
  if (r.monitors.empty()) return std::nullopt;
  std::size_t mi = 0;
  if (r.pointer) mi = ui::monitor_at_point(r.pointer->x, r.pointer->y, r.monitors).value_or(0);
  const auto& m = r.monitors[mi];
  double wp = r.width_pt, hp = r.height_pt;

  switch (r.rule) {
    case ReadPlayerPosition::top_center:
      return centred(m, wp, hp, false);
    case ReadPlayerPosition::near_mouse: {
      if (!r.pointer) return centred(m, wp, hp, true);
      std::int32_t w = nearest(scale_of(m) * wp), h = nearest(scale_of(m) * hp);
      auto spot = Area(m, w, h).near(*r.pointer);
      auto p = on_monitor(m, spot.x, spot.y, w, h, ReadPlayerPosition::near_mouse);
      p.pointer = r.pointer;
      return p;
    }
    case ReadPlayerPosition::where_i_leave_it: {
      if (!r.spot) return centred(m, wp, hp, true);
      auto [rx, ry] = *r.spot;
      const auto& m2 = r.monitors[ui::monitor_at_point(rx, ry, r.monitors).value_or(mi)];
      double s2 = scale_of(m2);
      std::int32_t w = nearest(s2 * wp), h = nearest(s2 * hp);
      I64 x = rx, y = ry;
      if (r.spot_size) {
        auto [sw, sh] = *r.spot_size;
        // A player that grew since the drag grows upward and away from the nearer side.
        I64 frame_centre = I64(m2.x) + I64(m2.width) / 2;
        if (I64(rx) + I64(sw) / 2 > frame_centre) x = I64(rx) + sw - w;
        y = I64(ry) + sh - h;
      }
      std::uint64_t area = std::uint64_t(std::max(w, 0)) * std::uint64_t(std::max(h, 0));
      if (area > 0 && covered(x, y, w, h, r.monitors) >= area)
        return on_monitor(m2, x, y, w, h, ReadPlayerPosition::where_i_leave_it);
      auto p = centred(m, wp, hp, true);
      p.forgotten = true;
      return p;
    }
    case ReadPlayerPosition::bottom_center:
      break;
  }
  return centred(m, wp, hp, true);
}

std::optional<FitPlan> compute_fit(const FitRequest& r) {
  double s = r.window_scale > 0 ? r.window_scale : 1.0;
  double wish_w = std::clamp(r.want_width_pt, 120.0, 900.0), wish_h = std::clamp(r.want_height_pt, 40.0, 900.0);
  if (!std::isfinite(r.want_width_pt)) wish_w = 120;
  if (!std::isfinite(r.want_height_pt)) wish_h = 40;
  FitPlan plan;
  plan.width = nearest(s * wish_w);
  plan.height = nearest(s * wish_h);
  I64 px = r.position.x, py = r.position.y, cw = r.width, ch = r.height, W = plan.width, H = plan.height;
  if (std::llabs(cw - W) <= 1 && std::llabs(ch - H) <= 1) return std::nullopt;

  auto mi = ui::monitor_at_point(narrow(px + cw / 2), narrow(py + ch / 2), r.monitors);
  if (!mi) {
    plan.x = narrow(px + cw - W);
    plan.y = narrow(py + ch - H);
    return plan;
  }
  const auto& m = r.monitors[*mi];
  Area now(m, cw, ch), next(m, W, H);
  auto near2 = [](I64 a, I64 b) { return std::llabs(a - b) <= 2; };

  if (r.rule == ReadPlayerPosition::near_mouse) {
    std::optional<ui::PointI> pointer;
    if (r.last && r.last->mode == ReadPlayerPosition::near_mouse) pointer = r.last->pointer;
    if (pointer) {
      auto was = now.near(*pointer);
      if (near2(was.x, px) && near2(was.y, py)) {
        auto to = next.near(*pointer);
        plan.x = to.x;
        plan.y = to.y;
        return plan;
      }
    }
    plan.x = narrow(next.clamp_x(px));
    plan.y = narrow(next.clamp_y(py));
    return plan;
  }

  bool top = r.rule == ReadPlayerPosition::top_center;
  I64 x0 = now.centre_x(), y0 = top ? now.top_y() : now.bottom_y();
  if (near2(x0, px) && near2(y0, py)) {
    plan.x = narrow(next.centre_x());
    plan.y = narrow(top ? next.top_y() : next.bottom_y());
    return plan;
  }
  // Moved by the user: keep the bottom edge and the side edge nearer the screen's edge.
  I64 fx = m.x, fy = m.y, fw = m.width, fh = m.height;
  I64 x = (px + cw / 2 > fx + fw / 2) ? px + cw - W : px;
  I64 y = py + ch - H;
  plan.x = narrow(std::clamp(x, fx, std::max(fx, fx + fw - W)));
  plan.y = narrow(std::clamp(y, fy, std::max(fy, fy + fh - H)));
  return plan;
}

}  // namespace bf::read
