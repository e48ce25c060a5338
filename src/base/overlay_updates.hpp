// Whether the recording overlay is in use (its style is not none). One per running core, made
// before the core and set from the settings by the setup hook and by the overlay-style
// setting; the microphone's level events, the recording's ready and locked events and the
// transcription's progress skip their overlay work while it is off. Holders take it shared;
// one that has none (a headless run, a test) treats the overlay as in use.
#pragma once

#include <atomic>
#include <memory>

namespace bf {

class OverlaySwitch {
 public:
  explicit OverlaySwitch(bool on) : on_(on) {}
  bool on() const { return on_.load(std::memory_order_relaxed); }
  void set(bool on) { on_.store(on, std::memory_order_relaxed); }

 private:
  std::atomic<bool> on_;
};

// True unless `overlay` is there and off.
inline bool overlay_in_use(const std::shared_ptr<const OverlaySwitch>& overlay) { return !overlay || overlay->on(); }

}  // namespace bf
