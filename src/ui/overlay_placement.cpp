#include "ui/overlay_placement.hpp"

namespace bf::ui {

OverlaySessionSlot& overlay_session_slot() {
  static OverlaySessionSlot slot;
  return slot;
}

void reapply_overlay_placement(OverlayPlacementHost& host, const settings::SettingsStore& store, EventSink& events,
                               const OverlaySessionSlot& slot) {
  OverlayWindow* window = host.find_window(kOverlayWindowLabel);
  if (!window) return;
  const settings::OverlayPosition position = store.settings_from_store().overlay_position;
  const bool shown = slot.shown();
  // Pointer and field placements are worked out when a dictation shows the overlay.
  if (!shown && (position == settings::OverlayPosition::mouse || position == settings::OverlayPosition::textbox))
    return;
  auto anchor = host.overlay_anchor_for_text_target(position, false, false);

  double width = kFallbackOverlayWidth, height = kFallbackOverlayHeight;
  auto size = window->inner_size();
  auto scale = window->scale_factor();
  if (size && scale && *scale > 0) {
    width = size->width / *scale;
    height = size->height / *scale;
  }
  auto geometry = host.overlay_anchor_geometry(anchor, width, height);
  if (!geometry) return;
  (void)window->set_position(geometry->position);
  if (shown) events.emit("overlay-side", geometry->side == OverlaySide::bottom ? "bottom" : "top");
}

class ShellOverlayPlacementHost::Window final : public OverlayWindow {
 public:
  explicit Window(platform::shell::Shell& shell) : shell_(shell) {}
  Result<PhysicalSize> inner_size() override {
    auto size = shell_.inner_size(kOverlayWindowLabel);
    auto scale = scale_factor();
    if (!size) return std::unexpected(size.error());
    if (!scale) return std::unexpected(scale.error());
    return PhysicalSize{std::uint32_t(size->width * *scale), std::uint32_t(size->height * *scale)};
  }
  Result<double> scale_factor() override { return shell_.scale_factor(kOverlayWindowLabel); }
  Result<void> set_position(PhysicalPosition p) override {
    auto scale = scale_factor();
    double s = scale && *scale > 0 ? *scale : 1.0;
    return shell_.set_position(kOverlayWindowLabel, {p.x / s, p.y / s});
  }

 private:
  platform::shell::Shell& shell_;
};

ShellOverlayPlacementHost::ShellOverlayPlacementHost(std::shared_ptr<platform::shell::Shell> shell,
                                                     std::shared_ptr<OverlayPlacer> placer,
                                                     std::shared_ptr<const settings::SettingsStore> store)
    : shell_(std::move(shell)), placer_(std::move(placer)), store_(std::move(store)),
      window_(std::make_unique<Window>(*shell_)) {}

OverlayWindow* ShellOverlayPlacementHost::find_window(std::string_view label) {
  return shell_->has_window(label) && label == kOverlayWindowLabel ? window_.get() : nullptr;
}

std::optional<OverlayAnchor> ShellOverlayPlacementHost::overlay_anchor_for_text_target(settings::OverlayPosition p,
                                                                                        bool new_cycle,
                                                                                        bool new_is_notice) {
  return placer_->anchor_for_text_target(p, new_cycle, new_is_notice);
}

std::optional<OverlayGeometry> ShellOverlayPlacementHost::overlay_anchor_geometry(
    const std::optional<OverlayAnchor>& anchor, double width, double height) {
  auto placed = placer_->anchor_geometry(anchor, store_->settings_from_store().overlay_position, width, height);
  if (!placed) return std::nullopt;
  auto scale = shell_->scale_factor(kOverlayWindowLabel);
  double s = scale && *scale > 0 ? *scale : 1.0;
  return OverlayGeometry{{round_i32(placed->x * s), round_i32(placed->y * s)},
                         placed->bottom ? OverlaySide::bottom : OverlaySide::top};
}

}  // namespace bf::ui
