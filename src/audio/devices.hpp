// Which input device a stream opens: the configured microphone (or, with the lid closed,
// the clamshell microphone) matched by name, otherwise the system default. The last match
// is cached so a reopen skips the listing.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/microphone.hpp"
#include "audio/settings_port.hpp"
#include "platform/audio/system_tools.hpp"

namespace bf::audio {

using DeviceCache = std::optional<std::pair<std::string, InputDevice>>;

struct InputDeviceEntry {
  std::string index;
  std::string name;
  InputDevice device;
  bool is_default = false;
};

struct Resolution {
  std::optional<std::string> stale_name;
  std::optional<InputDevice> device;  // absent: the system default
};

Result<std::vector<InputDeviceEntry>> list_input_devices(pa::AudioHost& host);

Resolution resolve_input_device(pa::AudioHost& host, pa::LidSensor* lid, std::mutex& cache_mu,
                                DeviceCache& cache, const AudioSettings& settings, Clock& clock);

}  // namespace bf::audio
