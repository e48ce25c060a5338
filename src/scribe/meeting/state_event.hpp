// The meeting state as the pages see it ("scribe-state-event", 27 keys) and the pill window
// that follows it: its sizes, its placement at the top, the bottom or where it was left, and
// its delayed hide.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scribe/meeting/controller.hpp"
#include "ui/placement.hpp"

namespace bf::scribe {

inline constexpr std::string_view kPillLabel = "scribe_pill";

struct StateEvent {
  std::string phase = "idle";
  double recording_secs = 0.0;
  bool paused = false;
  std::uint32_t marks = 0;
  std::uint32_t mic_level = 0;
  std::uint32_t loopback_level = 0;
  std::optional<std::string> warning;
  std::optional<std::string> stage;
  std::optional<double> eta_secs;
  std::optional<double> elapsed_secs;
  std::optional<std::string> transcript;
  std::optional<std::string> notes;
  std::optional<std::uint32_t> lines;
  std::optional<std::string> error;
  std::optional<std::string> suggestion;
  std::optional<bool> announced;
  bool consent_card = false;
  bool consent_stopped = false;
  std::optional<std::string> title;
  bool pack_enabled = false;
  std::optional<std::uint32_t> speaker_count;
  std::optional<std::string> speakers;
  std::optional<std::uint32_t> people;
  std::optional<std::string> audio_dir;
  bool speakers_on = false;
  bool speaker_chips = false;
  bool speakers_offer = false;

  nlohmann::ordered_json to_json() const;
};

// Without a controller: idle, with the two settings.
StateEvent idle_state_event(const settings::AppSettings& s);
StateEvent build_state_event(const ScribeController& c);
// Sends "scribe-state-event" and sizes the pill.
void emit_state(const ControllerPtr& c);

// The pill.
void pill_window(const ControllerPtr& c, double width, double height);
void hide_pill(const ControllerPtr& c);
void place_pill(const ControllerPtr& c);
// Where the pill is, physical pixels: the shown window's centre where the desktop tells
// window positions (X11), else the pointer; none when neither can be read.
std::optional<ui::PointI> pill_current_point(const ControllerPtr& c);
// Hides the pill after 45 s unless something sized or hid it meanwhile; a finished status
// then goes back to Idle.
void hide_pill_later(const ControllerPtr& c);
void reset_finished_status(const ControllerPtr& c);

struct PillSpot {
  std::int32_t x = 0, y = 0;
  std::int32_t width = 0, height = 0;  // physical
  ui::MonitorRect monitor;
  settings::ScribePillMode mode_used = settings::ScribePillMode::top;
  bool gave_up = false;
};
std::optional<PillSpot> pill_spot(settings::ScribePillMode mode, std::optional<settings::PixelPair> remembered,
                                  std::optional<ui::PointI> current, const std::vector<ui::MonitorRect>& monitors,
                                  double width, double height);

// Startup: a remembered spot on no monitor sends the pill back to the top.
void check_remembered_pill_spot(const ControllerPtr& c);
// The window-move handler of the pill.
void on_pill_moved(const ControllerPtr& c, settings::PixelPair physical);
// After the 0.9 s debounce: stores the dragged spot unless a later move came meanwhile.
void save_pill_position(const ControllerPtr& c, settings::PixelPair physical, std::uint64_t move_generation);

// The pill commands.
void reset_pill_position(const ControllerPtr& c);
void pill_set_minimized(const ControllerPtr& c, bool minimized);
void pill_dismiss(const ControllerPtr& c);
void pill_check_in_resolved(const ControllerPtr& c);
void pill_set_tooltip_open(const ControllerPtr& c, bool open);
// The check-in listener: the card goes into the pill.
void pill_open_check_in(const ControllerPtr& c);

}  // namespace bf::scribe
