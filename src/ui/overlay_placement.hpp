// Moving the recording overlay after its position or style setting changed, so it jumps to
// its new place at once instead of at the next dictation. The placement rules belong to the
// overlay code behind OverlayPlacementHost; this job only asks them and moves the window.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/events.hpp"
#include "settings/app_settings.hpp"
#include "settings/store.hpp"
#include "ui/placement.hpp"

namespace bf::ui {

inline constexpr std::string_view kOverlayWindowLabel = "recording_overlay";
// Used when the window's size or scale factor cannot be read.
inline constexpr double kFallbackOverlayWidth = 256;
inline constexpr double kFallbackOverlayHeight = 46;

enum class OverlaySide : std::uint8_t { top, bottom };

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct OverlayGeometry {
  PhysicalPosition position;
  OverlaySide side = OverlaySide::bottom;
};

class OverlayWindow {
 public:
  virtual ~OverlayWindow() = default;
  virtual Result<PhysicalSize> inner_size() = 0;
  virtual Result<double> scale_factor() = 0;
  virtual Result<void> set_position(PhysicalPosition position) = 0;
};

// What the job needs of the desktop and the overlay code.
class OverlayPlacementHost {
 public:
  virtual ~OverlayPlacementHost() = default;
  // nullptr when no window has that label.
  virtual OverlayWindow* find_window(std::string_view label) = 0;
  // None for the top and bottom settings (the settings-based position applies).
  virtual std::optional<OverlayAnchor> overlay_anchor_for_text_target(settings::OverlayPosition position,
                                                                      bool new_cycle, bool new_is_notice) = 0;
  // The top-left position (physical pixels) on the monitor holding the anchor, and the side.
  virtual std::optional<OverlayGeometry> overlay_anchor_geometry(const std::optional<OverlayAnchor>& anchor,
                                                                 double width, double height) = 0;
};

// The host over the desktop shell and the overlay's placer.
class ShellOverlayPlacementHost final : public OverlayPlacementHost {
 public:
  ShellOverlayPlacementHost(std::shared_ptr<platform::shell::Shell> shell, std::shared_ptr<OverlayPlacer> placer,
                            std::shared_ptr<const settings::SettingsStore> store);
  OverlayWindow* find_window(std::string_view label) override;
  std::optional<OverlayAnchor> overlay_anchor_for_text_target(settings::OverlayPosition position, bool new_cycle,
                                                              bool new_is_notice) override;
  std::optional<OverlayGeometry> overlay_anchor_geometry(const std::optional<OverlayAnchor>& anchor, double width,
                                                         double height) override;

 private:
  class Window;
  std::shared_ptr<platform::shell::Shell> shell_;
  std::shared_ptr<OverlayPlacer> placer_;
  std::shared_ptr<const settings::SettingsStore> store_;
  std::unique_ptr<OverlayWindow> window_;
};

// The dictation session that currently shows the overlay; empty while it is hidden.
class OverlaySessionSlot {
 public:
  void set(std::string session) {
    std::lock_guard g(mu_);
    session_ = std::move(session);
  }
  void clear() {
    std::lock_guard g(mu_);
    session_.reset();
  }
  bool shown() const {
    std::lock_guard g(mu_);
    return session_.has_value();
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> session_;
};

// The process-wide slot that showing and hiding the overlay fill and empty.
OverlaySessionSlot& overlay_session_slot();

// Re-reads the settings and moves the overlay window to where its position setting puts it;
// when the overlay is on screen, tells the page its side ("overlay-side"). Runs on the main
// thread; every failure ends it quietly.
void reapply_overlay_placement(OverlayPlacementHost& host, const settings::SettingsStore& store, EventSink& events,
                               const OverlaySessionSlot& slot = overlay_session_slot());

}  // namespace bf::ui
