// Whether the recording overlay takes the transcription's live progress: false exactly while
// the overlay style is none. Set from the settings at start-up and by the overlay-style
// setting, together with the audio side's own switch for the microphone level.
#pragma once

#include <atomic>

namespace bf {

inline std::atomic<bool>& overlay_updates_enabled() {
  static std::atomic<bool> enabled{true};
  return enabled;
}

}  // namespace bf
