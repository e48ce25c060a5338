// Monitors, the pointer and the overlay's anchor and position, on the virtual shell.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <thread>

#include "platform/shell/virtual_shell.hpp"
#include "ui/placement.hpp"

namespace {

using namespace bf::ui;
using bf::platform::shell::LogicalPosition;
using bf::platform::shell::Monitor;
using bf::platform::shell::VirtualShell;
using P = bf::settings::OverlayPosition;

MonitorRect rect(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) { return {x, y, w, h, x, y, w, h, 1.0}; }

TEST(MonitorAtPoint, HoldsHalfOpenElseNearestFirstOnTies) {
  const std::vector<MonitorRect> two = {rect(0, 0, 100, 100), rect(201, 0, 100, 100)};
  struct Case {
    std::int32_t x, y;
    std::optional<std::size_t> want;
  };
  const std::vector<Case> cases = {
      {50, 50, 0},    // inside the first
      {250, 50, 1},   // inside the second
      {100, 50, 0},   // the right edge is outside, nearest at distance 1
      {150, 50, 0},   // the gap's middle: 51 from each, the first listed wins
      {151, 50, 1},   // nearer the second
      {-5, -5, 0},
      {250, 100, 1},  // the bottom edge is outside
  };
  for (const auto& c : cases) EXPECT_EQ(monitor_at_point(c.x, c.y, two), c.want) << c.x << "," << c.y;
  EXPECT_EQ(monitor_at_point(0, 0, {}), std::nullopt);
}

TEST(CursorPosition, RoundsHalvesAwayFromZeroAndNeedsFiniteValues) {
  auto sh = std::make_shared<VirtualShell>();
  EXPECT_EQ(cursor_position(*sh), std::nullopt);
  sh->set_pointer(LogicalPosition{100.6, -2.5});
  EXPECT_EQ(cursor_position(*sh), (PointI{101, -3}));
  sh->set_pointer(LogicalPosition{std::nan(""), 3});
  EXPECT_EQ(cursor_position(*sh), std::nullopt);
  sh->set_monitors(std::nullopt);
  EXPECT_TRUE(monitor_rects(*sh).empty());
}

class PlacerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell = std::make_shared<VirtualShell>();
    clock = std::make_shared<bf::ManualClock>();
    placer = std::make_shared<OverlayPlacer>(shell, clock, [this] { return target; });
  }
  // One monitor of 1920 x 1080 points at `scale`, work area without a 40-point bar at the top.
  void one_monitor(double scale) {
    auto px = [&](double v) { return static_cast<std::uint32_t>(v * scale); };
    shell->set_monitors(std::vector<Monitor>{{"m", 0, 0, px(1920), px(1080), 0, std::int32_t(px(40)), px(1920),
                                              px(1040), scale}});
  }
  std::shared_ptr<VirtualShell> shell;
  std::shared_ptr<bf::ManualClock> clock;
  std::shared_ptr<OverlayPlacer> placer;
  std::optional<TextTarget> target;
};

TEST_F(PlacerTest, SettingsBasedPositionTopAndBottom) {
  one_monitor(2.0);
  shell->set_pointer(LogicalPosition{500, 500});
  auto top = placer->position_on_monitor(P::top, 256, 46);
  ASSERT_TRUE(top);
  EXPECT_DOUBLE_EQ(top->x, (1920 - 256) / 2.0);
  EXPECT_DOUBLE_EQ(top->y, 46);  // monitor top / 2 + 46
  auto bottom = placer->position_on_monitor(P::bottom, 256, 46);
  EXPECT_DOUBLE_EQ(bottom->y, 40 + 1040 - 46 - 15);
  shell->set_monitors(std::nullopt);
  EXPECT_FALSE(placer->position_on_monitor(P::top, 256, 46));
}

TEST_F(PlacerTest, AnchorGeometryTable) {
  struct Case {
    std::string name;
    double scale;
    std::optional<LogicalPosition> pointer;
    P position;
    std::optional<TextTarget> target;
    double w, h;
    double x, y;
    bool bottom;
  };
  const std::vector<Case> cases = {
      // Pointer unknown with "mouse": bottom centre, 16 points above the work area's bottom.
      {"bottom centre on 2x", 2.0, std::nullopt, P::mouse, std::nullopt, 256, 46, (1920 - 256) / 2.0,
       40 + 1040 - 46 - 16, true},
      // Beside the pointer: 14 points right and below, then the 216-wide pill is moved to 14
      // points from the pointer (the window's margin is (256 - 216) / 2 = 20).
      {"near the pointer", 1.0, LogicalPosition{500, 500}, P::mouse, std::nullopt, 256, 46, 500 + 14 - 20, 514, false},
      // Near the right edge: flipped to the left of the pointer, the margin moved toward it.
      {"flipped left", 1.0, LogicalPosition{1800, 500}, P::mouse, std::nullopt, 256, 46, 1800 - 256 - 14 + 20, 514,
       false},
      // Near the bottom: flipped above the pointer; the overlay's bottom faces it.
      {"flipped up", 1.0, LogicalPosition{500, 1070}, P::mouse, std::nullopt, 256, 46, 500 + 14 - 20, 1070 - 46 - 14,
       true},
      // A caret 20 tall near the bottom: above it, 6 away, bottom side.
      {"above the caret", 1.0, LogicalPosition{10, 10}, P::textbox,
       TextTarget{ScreenRect{900, 1050, 2, 20}, ScreenRect{800, 1040, 400, 40}}, 256, 46, 900 + (2 - 256) / 2, 1050 - 46 - 6,
       true},
      // A caret mid-screen: below it, top side.
      {"below the caret", 1.0, LogicalPosition{10, 10}, P::textbox, TextTarget{ScreenRect{900, 500, 2, 20}, std::nullopt},
       256, 46, 900 + (2 - 256) / 2, 526, false},
      // A caret taller than half the monitor is ignored; the field is used.
      {"tall caret uses field", 1.0, LogicalPosition{10, 10}, P::textbox,
       TextTarget{ScreenRect{100, 100, 2, 700}, ScreenRect{600, 300, 200, 30}}, 256, 46, 600 + (200 - 256) / 2, 336, false},
      // The degenerate caret at (0, 0, 1, 1) is ignored; no field: beside the pointer.
      {"degenerate caret", 1.0, LogicalPosition{500, 500}, P::textbox, TextTarget{ScreenRect{0, 0, 1, 1}, std::nullopt},
       256, 46, 500 + 14 - 20, 514, false},
      // A window wider than the work area sits at its left edge.
      {"too wide", 1.0, LogicalPosition{500, 500}, P::mouse, std::nullopt, 2400, 46, 0, 514, false},
      // Top and bottom use the settings-based position.
      {"top setting", 1.0, LogicalPosition{500, 500}, P::top, std::nullopt, 256, 46, (1920 - 256) / 2.0, 46, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    one_monitor(c.scale);
    shell->set_pointer(c.pointer);
    target = c.target;
    auto anchor = placer->anchor_for_text_target(c.position, true, false);
    auto p = placer->anchor_geometry(anchor, c.position, c.w, c.h);
    ASSERT_TRUE(p);
    EXPECT_DOUBLE_EQ(p->x, c.x);
    EXPECT_DOUBLE_EQ(p->y, c.y);
    EXPECT_EQ(p->bottom, c.bottom);
  }
}

TEST_F(PlacerTest, CycleKeepsItsAnchorAndANoticeReusesTheLastWithinFifteenSeconds) {
  one_monitor(1.0);
  shell->set_pointer(LogicalPosition{500, 500});
  auto first = placer->anchor_for_text_target(P::mouse, true, false);
  ASSERT_TRUE(first);
  shell->set_pointer(LogicalPosition{900, 900});
  // The same cycle keeps the first anchor.
  EXPECT_EQ(placer->anchor_for_text_target(P::mouse, false, false), first);
  placer->end_cycle(false);
  EXPECT_EQ(placer->last_anchor(), first);

  struct Case {
    std::chrono::milliseconds after;
    bool reused;
  };
  for (auto c : {Case{std::chrono::seconds(10), true}, Case{std::chrono::milliseconds(15000), true},
                 Case{std::chrono::milliseconds(15001), false}}) {
    SCOPED_TRACE(c.after.count());
    placer->end_cycle(false);
    ASSERT_TRUE(placer->anchor_for_text_target(P::mouse, true, false));
    shell->set_pointer(LogicalPosition{500, 500});
    auto dictation = placer->anchor_for_text_target(P::mouse, true, false);
    placer->end_cycle(false);
    shell->set_pointer(LogicalPosition{900, 900});
    clock->advance(c.after);
    auto notice = placer->anchor_for_text_target(P::mouse, true, true);
    EXPECT_EQ(notice == dictation, c.reused);
    // A cycle that ends on a notice leaves no last anchor.
    placer->end_cycle(true);
    EXPECT_FALSE(placer->last_anchor());
  }
}

TEST_F(PlacerTest, SlowTextTargetFallsBackToThePointer) {
  one_monitor(1.0);
  shell->set_pointer(LogicalPosition{500, 500});
  auto gate = std::make_shared<std::promise<void>>();
  auto opened = gate->get_future().share();
  placer = std::make_shared<OverlayPlacer>(shell, clock, [opened]() -> std::optional<TextTarget> {
    opened.wait();
    return TextTarget{ScreenRect{900, 500, 2, 20}, std::nullopt};
  });
  std::optional<OverlayAnchor> got;
  std::atomic<bool> answered{false};
  std::thread asking([&] {
    got = placer->anchor_for_text_target(P::textbox, true, false);
    answered = true;
  });
  // The wait reads the clock: once 150 ms have passed on it, a later answer does not count.
  while (!answered) {
    clock->advance(std::chrono::milliseconds(50));
    std::this_thread::yield();
  }
  asking.join();
  gate->set_value();
  EXPECT_EQ(*got, (OverlayAnchor{NearPoint{500, 500}}));
}

}  // namespace
