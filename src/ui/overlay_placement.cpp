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
  OverlayAnchor anchor = host.overlay_anchor_for_text_target(position, false, false);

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

}  // namespace bf::ui
