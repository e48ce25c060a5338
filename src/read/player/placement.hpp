// Where the read-aloud player goes: bottom or top centre of the work area, beside the pointer,
// or the spot the user last dragged it to, and how it follows the page's size requests while
// staying anchored. Pure computations over monitor rectangles; physical pixels throughout
// except the sizes in points, which each monitor's scale turns into pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "settings/app_settings.hpp"
#include "ui/placement.hpp"

namespace bf::read {

// The player's size when the window cannot tell, in points.
inline constexpr double kPlayerWidthPt = 452;
inline constexpr double kPlayerHeightPt = 240;

struct PlayerPlacement {
  std::int32_t x = 0, y = 0;
  std::int32_t width = 0, height = 0;
  std::int32_t monitor_x = 0, monitor_y = 0, monitor_width = 0, monitor_height = 0;
  std::int32_t work_x = 0, work_y = 0, work_width = 0, work_height = 0;
  double scale = 1.0;
  std::optional<ui::PointI> pointer;  // set when placed beside the pointer
  bool forgotten = false;             // the remembered spot was dropped
  settings::ReadPlayerPosition mode = settings::ReadPlayerPosition::bottom_center;
  bool operator==(const PlayerPlacement&) const = default;
};

struct PlaceRequest {
  settings::ReadPlayerPosition rule = settings::ReadPlayerPosition::bottom_center;
  std::optional<settings::PixelPair> spot;       // where the user left it (top-left)
  std::optional<settings::PixelPair> spot_size;  // its outer size then
  std::vector<ui::MonitorRect> monitors;
  std::optional<ui::PointI> pointer;  // physical
  double width_pt = kPlayerWidthPt, height_pt = kPlayerHeightPt;
};

// The placement, or none when there is no monitor.
std::optional<PlayerPlacement> compute_placement(const PlaceRequest& request);

// A pointer in global points turned into physical pixels through the monitor holding it;
// unchanged when none does.
ui::PointI pointer_to_physical(ui::PointI logical, const std::vector<ui::MonitorRect>& monitors);

struct FitRequest {
  double want_width_pt = 0, want_height_pt = 0;
  double window_scale = 1.0;
  ui::PointI position;                       // present top-left, physical
  std::int32_t width = 0, height = 0;        // present outer size, physical
  std::vector<ui::MonitorRect> monitors;
  settings::ReadPlayerPosition rule = settings::ReadPlayerPosition::bottom_center;
  std::optional<PlayerPlacement> last;       // for the pointer of a near-mouse placement
};

struct FitPlan {
  std::int32_t width = 0, height = 0;
  std::int32_t x = 0, y = 0;
  bool operator==(const FitPlan&) const = default;
};

// The new size and spot for the page's wish; none when the size is already right (within a
// pixel).
std::optional<FitPlan> compute_fit(const FitRequest& request);

}  // namespace bf::read
