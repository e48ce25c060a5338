// The recording overlay: the small floating panel that shows a dictation's state. Showing
// sizes it for the state, places it through the OverlayPlacer and tells the page its side and
// state ("overlay-side", "show-overlay"); hiding tells the page at once ("hide-overlay") and
// hides the window 300 ms later unless a newer show came. A generation counter cancels stale
// delayed hides and notice timers.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/thread.hpp"
#include "platform/shell/shell.hpp"
#include "settings/store.hpp"
#include "ui/placement.hpp"

namespace bf::ui {

inline constexpr std::string_view kOverlayLabel = "recording_overlay";
inline constexpr std::string_view kOverlayPage = "src/overlay/index.html";
inline constexpr double kPillWidth = 256, kPillHeight = 46;
inline constexpr double kPanelWidth = 400, kPanelHeight = 120;

bool is_notice_state(std::string_view state);
// 400 x 120 for "streaming" and the notices ("copied", "paste-missed", "error"), 256 x 46 for every other state.
platform::shell::LogicalSize overlay_size_for(std::string_view state);

struct OverlayTimings {
  std::chrono::milliseconds hide_delay{300};
  std::chrono::seconds notice_time{7};
};

// Held by shared_ptr: the timers keep only a weak reference.
class RecordingOverlay : public std::enable_shared_from_this<RecordingOverlay> {
 public:
  RecordingOverlay(std::shared_ptr<platform::shell::Shell> shell, std::shared_ptr<const settings::SettingsStore> store,
                   std::shared_ptr<OverlayPlacer> placer, std::shared_ptr<Clock> clock, OverlayTimings timings = {});

  // Builds the hidden panel at its settings-based place; no panel without a monitor. Main
  // thread. A failure is logged; start-up goes on.
  void create_panel();
  // Main thread.
  void show(const std::string& state);
  // Any thread.
  void hide();
  // Main thread: "paste-missed" for 7 s, unless a dictation has the overlay.
  void show_paste_missed_notice();
  // Main thread: "error" for 7 s, in place of the failed dictation's state; the page shows the
  // text of the error event sent just before.
  void show_error_notice();

  std::optional<std::string> state() const;
  std::uint64_t generation() const { return generation_->load(); }
  OverlayPlacer& placer() { return *placer_; }

 private:
  std::shared_ptr<platform::shell::Shell> shell_;
  std::shared_ptr<const settings::SettingsStore> store_;
  std::shared_ptr<OverlayPlacer> placer_;
  std::shared_ptr<Clock> clock_;
  OverlayTimings timings_;
  mutable std::mutex state_mu_;
  std::optional<std::string> state_;
  void hide_after_notice_time();
  std::shared_ptr<std::atomic<std::uint64_t>> generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The delayed hides; last, so they are stopped and joined before the rest goes.
  TaskGroup timers_;
};

}  // namespace bf::ui
