#include <gtest/gtest.h>

#include "base/recording_event_sink.hpp"
#include "ui/overlay_placement.hpp"

using namespace bf::ui;
using bf::settings::OverlayPosition;
namespace fs = std::filesystem;

namespace {

struct FakeWindow : OverlayWindow {
  bool size_fails = false;
  PhysicalSize size{600, 200};
  double scale = 2.0;
  std::optional<PhysicalPosition> moved_to;
  bf::Result<PhysicalSize> inner_size() override {
    if (size_fails) return bf::fail("no size");
    return size;
  }
  bf::Result<double> scale_factor() override { return scale; }
  bf::Result<void> set_position(PhysicalPosition p) override {
    moved_to = p;
    return {};
  }
};

struct FakeHost : OverlayPlacementHost {
  FakeWindow window;
  bool has_window = true;
  bool geometry_fails = false;
  std::optional<OverlayPosition> asked_for;
  std::optional<std::pair<double, double>> asked_size;
  OverlayWindow* find_window(std::string_view label) override {
    return has_window && label == "recording_overlay" ? &window : nullptr;
  }
  std::optional<OverlayAnchor> overlay_anchor_for_text_target(OverlayPosition p, bool new_cycle,
                                                              bool new_is_notice) override {
    EXPECT_FALSE(new_cycle);
    EXPECT_FALSE(new_is_notice);
    asked_for = p;
    if (p == OverlayPosition::top || p == OverlayPosition::bottom) return std::nullopt;
    return OverlayAnchor{BottomCenter{}};
  }
  std::optional<OverlayGeometry> overlay_anchor_geometry(const std::optional<OverlayAnchor>&, double w,
                                                         double h) override {
    asked_size = {w, h};
    if (geometry_fails) return std::nullopt;
    bool top = asked_for == OverlayPosition::top;
    return OverlayGeometry{{100, top ? 46 : 900}, top ? OverlaySide::top : OverlaySide::bottom};
  }
};

class OverlayPlacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("bf-overlay-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    store.emplace(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  void set_position(OverlayPosition p) {
    ASSERT_TRUE(store->update_settings([&](bf::settings::AppSettings& s) { s.overlay_position = p; }));
  }
  fs::path dir;
  std::optional<bf::settings::SettingsStore> store;
  bf::RecordingEventSink events;
  OverlaySessionSlot slot;
};

}  // namespace

TEST_F(OverlayPlacementTest, MovesForEdgePlacementsAndTellsTheSideOnlyWhenShown) {
  struct Case {
    OverlayPosition position;
    bool shown;
    std::optional<PhysicalPosition> moved;
    std::string side;  // "" = no event
  };
  const std::vector<Case> cases{
      {OverlayPosition::top, false, PhysicalPosition{100, 46}, ""},
      {OverlayPosition::bottom, false, PhysicalPosition{100, 900}, ""},
      {OverlayPosition::mouse, false, std::nullopt, ""},
      {OverlayPosition::textbox, false, std::nullopt, ""},
      {OverlayPosition::top, true, PhysicalPosition{100, 46}, "top"},
      {OverlayPosition::bottom, true, PhysicalPosition{100, 900}, "bottom"},
      {OverlayPosition::mouse, true, PhysicalPosition{100, 900}, "bottom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(bf::settings::to_wire(c.position)) + (c.shown ? " shown" : " hidden"));
    FakeHost host;
    events.clear();
    set_position(c.position);
    if (c.shown) slot.set("dictation-1");
    else slot.clear();
    reapply_overlay_placement(host, *store, events, slot);
    EXPECT_EQ(host.window.moved_to, c.moved);
    auto sent = events.named("overlay-side");
    if (c.side.empty()) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].payload, c.side);
    }
    if (c.moved) {
      EXPECT_EQ(host.asked_for, c.position);
      EXPECT_EQ(host.asked_size, (std::pair<double, double>{300, 100}));
    }
  }
}

TEST_F(OverlayPlacementTest, FailuresEndQuietlyOrFallBackToTheSmallSize) {
  set_position(OverlayPosition::top);
  slot.set("dictation-1");

  FakeHost no_window;
  no_window.has_window = false;
  reapply_overlay_placement(no_window, *store, events, slot);
  EXPECT_FALSE(no_window.asked_for);

  FakeHost no_geometry;
  no_geometry.geometry_fails = true;
  reapply_overlay_placement(no_geometry, *store, events, slot);
  EXPECT_FALSE(no_geometry.window.moved_to);
  EXPECT_TRUE(events.named("overlay-side").empty());

  FakeHost no_size;
  no_size.window.size_fails = true;
  reapply_overlay_placement(no_size, *store, events, slot);
  EXPECT_EQ(no_size.asked_size, (std::pair<double, double>{256, 46}));
  EXPECT_TRUE(no_size.window.moved_to);
}
