// Where the player goes and how it follows the page's size: tables over monitor rectangles.
#include <gtest/gtest.h>

#include "read/player/placement.hpp"

namespace {

using namespace bf::read;
using bf::ui::MonitorRect;
using bf::ui::PointI;
using P = bf::settings::ReadPlayerPosition;

MonitorRect mon(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale = 1.0,
                std::int32_t top_bar = 0) {
  return {x, y, w, h, x, y + top_bar, w, h - std::uint32_t(top_bar), scale};
}

TEST(PlayerPlacement, RulesOnOneOrTwoMonitors) {
  // Scale 2: 2880 x 1800 with a 50-pixel top bar.
  const MonitorRect retina{0, 0, 2880, 1800, 0, 50, 2880, 1750, 2.0};
  const MonitorRect plain = mon(0, 0, 1920, 1080);
  const MonitorRect narrow = mon(0, 0, 300, 1080);
  struct Case {
    const char* what;
    PlaceRequest req;
    std::int32_t x, y, w, h;
    P mode;
    bool forgotten = false;
  };
  auto req = [](P rule, std::vector<MonitorRect> ms, std::optional<PointI> pointer = {},
                std::optional<bf::settings::PixelPair> spot = {}, std::optional<bf::settings::PixelPair> size = {}) {
    PlaceRequest r;
    r.rule = rule;
    r.monitors = std::move(ms);
    r.pointer = pointer;
    r.spot = spot;
    r.spot_size = size;
    return r;
  };
  const std::vector<Case> cases = {
      {"bottom centre at scale 2", req(P::bottom_center, {retina}), 988, 1272, 904, 480, P::bottom_center},
      {"top centre", req(P::top_center, {plain}), 734, 24, 452, 240, P::top_center},
      {"a work area narrower than the player keeps its left edge", req(P::bottom_center, {narrow}), 0, 816, 452, 240,
       P::bottom_center},
      {"beside the pointer", req(P::near_mouse, {plain}, PointI{100, 100}), 118, 118, 452, 240, P::near_mouse},
      {"10 px from the right edge it opens left of the pointer", req(P::near_mouse, {plain}, PointI{1910, 100}),
       1910 - 452 - 18, 118, 452, 240, P::near_mouse},
      {"near the bottom it opens above", req(P::near_mouse, {plain}, PointI{100, 1070}), 118, 1070 - 240 - 18, 452,
       240, P::near_mouse},
      {"no pointer: bottom centre of the first monitor", req(P::near_mouse, {plain, mon(1920, 0, 1920, 1080)}), 734,
       816, 452, 240, P::bottom_center},
      {"the pointer picks the monitor", req(P::bottom_center, {plain, mon(1920, 0, 1920, 1080)}, PointI{2000, 10}),
       1920 + 734, 816, 452, 240, P::bottom_center},
      {"no spot saved", req(P::where_i_leave_it, {plain}), 734, 816, 452, 240, P::bottom_center},
      {"a spot on screen stays unclamped", req(P::where_i_leave_it, {plain}, {}, std::pair(10, 20)), 10, 20, 452, 240,
       P::where_i_leave_it},
      {"a taller player keeps the bottom edge; right of centre the right edge too",
       req(P::where_i_leave_it, {plain}, {}, std::pair(1400, 700), std::pair(400, 200)), 1400 + 400 - 452,
       700 + 200 - 240, 452, 240, P::where_i_leave_it},
      {"left of centre the left edge stays", req(P::where_i_leave_it, {plain}, {}, std::pair(100, 700), std::pair(400, 200)),
       100, 660, 452, 240, P::where_i_leave_it},
      {"a spot on a monitor no longer there is forgotten",
       req(P::where_i_leave_it, {plain}, {}, std::pair(2500, 300), std::pair(452, 240)), 734, 816, 452, 240,
       P::bottom_center, true},
      {"half off the right edge is forgotten too", req(P::where_i_leave_it, {plain}, {}, std::pair(1920 - 226, 300)),
       734, 816, 452, 240, P::bottom_center, true},
      {"spanning two monitors is whole", req(P::where_i_leave_it, {plain, mon(1920, 0, 1920, 1080)}, {}, std::pair(1800, 300)),
       1800, 300, 452, 240, P::where_i_leave_it},
      {"the spot's monitor gives the scale",
       req(P::where_i_leave_it, {plain, mon(1920, 0, 3840, 2160, 2.0)}, {}, std::pair(2000, 100)), 2000, 100, 904, 480,
       P::where_i_leave_it},
  };
  for (const auto& c : cases) {
    auto got = compute_placement(c.req);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(std::tuple(got->x, got->y, got->width, got->height), std::tuple(c.x, c.y, c.w, c.h)) << c.what;
    EXPECT_EQ(got->mode, c.mode) << c.what;
    EXPECT_EQ(got->forgotten, c.forgotten) << c.what;
    EXPECT_EQ(got->pointer.has_value(), c.mode == P::near_mouse) << c.what;
  }
  EXPECT_FALSE(compute_placement(req(P::bottom_center, {}))) << "no monitor: no placement";
  auto on_retina = compute_placement(req(P::bottom_center, {retina}));
  EXPECT_EQ(std::tuple(on_retina->work_y, on_retina->work_height, on_retina->scale), std::tuple(50, 1750, 2.0));
}

TEST(PlayerPlacement, PointerInPointsBecomesPixelsOfItsMonitor) {
  const std::vector<MonitorRect> ms = {mon(0, 0, 1920, 1080), mon(1920, 0, 3840, 2160, 2.0)};
  EXPECT_EQ(pointer_to_physical({100, 50}, ms), (PointI{100, 50}));
  // The second monitor spans 960 to 2880 points; the first one listed wins where they overlap.
  EXPECT_EQ(pointer_to_physical({2000, 50}, ms), (PointI{1920 + 2080, 100}));
  EXPECT_EQ(pointer_to_physical({-40, -40}, ms), (PointI{-40, -40})) << "off every monitor: unchanged";
}

TEST(PlayerFit, SizeWishesKeepThePlayerAnchored) {
  const MonitorRect plain = mon(0, 0, 1920, 1080);
  auto fit = [&](P rule, PointI pos, std::int32_t w, std::int32_t h, double ww, double wh, double scale = 1.0,
                 std::optional<PlayerPlacement> last = {}, std::vector<MonitorRect> ms = {}) {
    FitRequest r;
    r.rule = rule;
    r.position = pos;
    r.width = w;
    r.height = h;
    r.want_width_pt = ww;
    r.want_height_pt = wh;
    r.window_scale = scale;
    r.monitors = ms.empty() ? std::vector<MonitorRect>{plain} : ms;
    r.last = last;
    return compute_fit(r);
  };
  // 50 x 20 points is below the floor: 120 x 40 points, times the scale.
  auto small = fit(P::bottom_center, {100, 100}, 452, 240, 50, 20, 2.0);
  ASSERT_TRUE(small);
  EXPECT_EQ(std::pair(small->width, small->height), std::pair(240, 80));
  auto huge = fit(P::bottom_center, {100, 100}, 452, 240, 5000, 5000);
  EXPECT_EQ(std::pair(huge->width, huge->height), std::pair(900, 900));
  EXPECT_FALSE(fit(P::bottom_center, {734, 816}, 452, 240, 452.6, 239.4)) << "within a pixel: nothing changes";

  // At its anchored spot the player is placed anew for its new size.
  auto anchored = fit(P::bottom_center, {734, 816}, 452, 240, 400, 100);
  EXPECT_EQ(*anchored, (FitPlan{400, 100, 760, 1080 - 100 - 24}));
  auto top = fit(P::top_center, {734, 24}, 452, 240, 400, 100);
  EXPECT_EQ(*top, (FitPlan{400, 100, 760, 24}));

  // Dragged elsewhere: bottom edge kept, and the side edge nearer the screen's edge.
  auto left = fit(P::bottom_center, {100, 300}, 452, 240, 400, 300);
  EXPECT_EQ(*left, (FitPlan{400, 300, 100, 240}));
  auto right = fit(P::bottom_center, {1400, 300}, 452, 240, 400, 300);
  EXPECT_EQ(*right, (FitPlan{400, 300, 1400 + 452 - 400, 240}));
  // Growing past the frame's top is clamped into it.
  auto clamped = fit(P::where_i_leave_it, {1500, 20}, 400, 100, 600, 300);
  EXPECT_EQ(*clamped, (FitPlan{600, 300, 1300, 0}));

  // Beside the pointer: regrown around the same pointer, flipped where there is no room.
  PlayerPlacement near;
  near.mode = P::near_mouse;
  near.pointer = PointI{1700, 100};
  auto beside = fit(P::near_mouse, {1700 - 452 - 18, 118}, 452, 240, 600, 240, 1.0, near);
  EXPECT_EQ(*beside, (FitPlan{600, 240, 1700 - 600 - 18, 118}));
  auto moved = fit(P::near_mouse, {50, 50}, 452, 240, 600, 240, 1.0, near);
  EXPECT_EQ(*moved, (FitPlan{600, 240, 50, 50})) << "moved away from the pointer: the corner stays";

  // Without any monitor the right and bottom edges stay.
  FitRequest none;
  none.position = {500, 500};
  none.width = 452;
  none.height = 240;
  none.want_width_pt = 300;
  none.want_height_pt = 100;
  EXPECT_EQ(*compute_fit(none), (FitPlan{300, 100, 652, 640}));
}

}  // namespace
