// System-audio taps: a capture of everything an output device plays, read through a device
// of its own (on Linux the sink's monitor source), created and destroyed as a pair. A tap
// waits in a TapSlot between attempts to open the far end. listen_output_once measures how
// loud everything else is playing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "platform/system_audio/system_audio.hpp"

namespace bf::scribe {

namespace sa = bf::platform::system_audio;

enum class TapPurpose { Meeting, Level };

// "Core Audio error {} while {}" in the Part's wording becomes the sound server's here.
struct TapError {
  enum class Kind { SoundServer, OutputDeviceNotFound, NoDefaultOutput } kind = Kind::SoundServer;
  std::int32_t status = -1;
  std::string what;   // the fixed words ("device list", "create process tap", ...)
  std::string name;   // OutputDeviceNotFound
  // "sound server error {} while {}", "output device '{}' not found", "no default output device"
  std::string text() const;
};

struct ProcessTap {
  std::string aggregate_name;
  std::string device_name;
  std::uint32_t tap_id = 0;
  std::uint32_t aggregate_id = 0;
  std::uint32_t device_id = 0;
  std::unique_ptr<sa::Tap> handle;  // destroying it releases the reader and the tap
};

// "Brook Fen {} tap {}.{}" / "Brook Fen {} loopback {}.{}" with a process-wide sequence.
std::expected<ProcessTap, TapError> create_process_tap(sa::SystemAudioHost& host,
                                                       const std::optional<std::string>& device,
                                                       TapPurpose purpose);

class TapSlot {
 public:
  std::optional<ProcessTap> take();
  void put_back(ProcessTap tap);  // a tap already inside is destroyed first
  bool empty() const;

 private:
  mutable std::mutex mu_;
  std::optional<ProcessTap> tap_;
};
inline void put_tap_back(TapSlot& slot, ProcessTap tap) { slot.put_back(std::move(tap)); }

// The peak of everything else playing during `window` (sleeps on `clock`), or a text.
std::expected<float, std::string> listen_output_once(sa::SystemAudioHost& host, Clock& clock,
                                                     std::chrono::milliseconds window);

}  // namespace bf::scribe
