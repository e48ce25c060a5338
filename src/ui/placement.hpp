// Window placement: the monitors as plain rectangles, the pointer, the monitor at a point,
// and the recording overlay's anchor and position. Coordinates are global desktop
// coordinates, origin at the top-left of the primary monitor, y downwards; "physical" means
// pixels, "logical" means points (pixels divided by the monitor's scale factor).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/thread.hpp"
#include "platform/shell/shell.hpp"
#include "settings/app_settings.hpp"

namespace bf::ui {

inline constexpr std::string_view kOverlayLogTarget = "brook_fen_lib::overlay";

struct MonitorRect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  std::int32_t work_x = 0, work_y = 0;
  std::uint32_t work_width = 0, work_height = 0;
  double scale_factor = 1.0;
  bool operator==(const MonitorRect&) const = default;
};

struct PointI {
  std::int32_t x = 0, y = 0;
  bool operator==(const PointI&) const = default;
};

// The shell's monitors in its order; empty when they cannot be listed.
std::vector<MonitorRect> monitor_rects(const platform::shell::Shell& shell);
// The pointer in logical points, each coordinate rounded halves away from zero; none when the
// desktop does not tell or a coordinate is not finite.
std::optional<PointI> cursor_position(const platform::shell::Shell& shell);
// The first monitor holding the point (half-open), else the nearest; ties to the earlier.
std::optional<std::size_t> monitor_at_point(std::int32_t x, std::int32_t y, const std::vector<MonitorRect>& monitors);
// The monitor under the pointer (logical rectangles), else the primary one; none without
// monitors.
std::optional<MonitorRect> monitor_for_point(const platform::shell::Shell& shell);

// Sleeps until `deadline` on `clock`. Timers take their deadline before their thread starts,
// so that time moving meanwhile is counted.
void sleep_until(Clock& clock, Clock::time_point deadline);

// Rounds halves away from zero to a 32-bit integer.
std::int32_t round_i32(double v);

// --- the overlay's anchor ---

struct Rect {
  std::int32_t x = 0, y = 0;
  std::uint32_t w = 1, h = 0;
  bool operator==(const Rect&) const = default;
};
struct ScreenRect {
  double x = 0, y = 0, w = 0, h = 0;
};
struct TextTarget {
  std::optional<ScreenRect> caret;
  std::optional<ScreenRect> field;
};

struct BottomCenter {
  bool operator==(const BottomCenter&) const = default;
};
struct NearPoint {
  std::int32_t x = 0, y = 0;
  bool operator==(const NearPoint&) const = default;
};
struct AboveOrBelow {
  Rect rect;
  bool operator==(const AboveOrBelow&) const = default;
};
using OverlayAnchor = std::variant<BottomCenter, NearPoint, AboveOrBelow>;
std::string describe(const OverlayAnchor& anchor);

struct Placement {
  double x = 0, y = 0;  // logical
  bool bottom = true;   // the overlay's bottom edge faces its anchor
};

// Where the focused text field is; answers on its own thread (may block).
using TextTargetSource = std::function<std::optional<TextTarget>()>;

// Pill widths inside the overlay window, for the pointer inset.
inline constexpr double kPillNarrow = 216;
inline constexpr double kPillWide = 394;

// The anchor memory and what the anchor functions need.
class OverlayPlacer {
 public:
  OverlayPlacer(std::shared_ptr<platform::shell::Shell> shell, std::shared_ptr<Clock> clock,
                TextTargetSource text_target = {},
                std::chrono::milliseconds text_target_limit = std::chrono::milliseconds(150));

  // The anchor for this show, recorded as the cycle's anchor.
  std::optional<OverlayAnchor> anchor_for_text_target(settings::OverlayPosition position, bool new_cycle,
                                                      bool new_is_notice);
  std::optional<Placement> anchor_geometry(const std::optional<OverlayAnchor>& anchor,
                                           settings::OverlayPosition position, double width, double height) const;
  // The settings-based position: centred, 46 below the monitor's top or 15 above the work
  // area's bottom.
  std::optional<platform::shell::LogicalPosition> position_on_monitor(settings::OverlayPosition position, double width,
                                                                      double height) const;
  // The overlay hid: the cycle's anchor becomes the last one (cleared after a notice).
  void end_cycle(bool ended_on_notice);

  std::optional<OverlayAnchor> current_anchor() const;
  std::optional<OverlayAnchor> last_anchor() const;

 private:
  std::optional<PointI> physical_pointer(const std::vector<MonitorRect>& monitors) const;
  std::optional<Rect> to_physical(const ScreenRect& r, const std::vector<MonitorRect>& monitors) const;

  std::shared_ptr<platform::shell::Shell> shell_;
  std::shared_ptr<Clock> clock_;
  TextTargetSource text_target_;
  std::chrono::milliseconds limit_;
  mutable std::mutex current_mu_;  // always taken before last_mu_
  std::optional<OverlayAnchor> current_;
  mutable std::mutex last_mu_;
  std::optional<std::pair<OverlayAnchor, Clock::time_point>> last_;
  mutable TaskGroup queries_;  // text-target queries; last, joined before the rest goes
};

}  // namespace bf::ui
