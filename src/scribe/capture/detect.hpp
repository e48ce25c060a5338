// Which processes are running audio input right now (a call program holding the
// microphone): the sound server's recording streams and the processes that hold a capture
// device of the kernel's sound driver open.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/system_audio/system_audio.hpp"

namespace bf::scribe {

struct AudioInputProcess {
  std::string bundle_id;  // the application's id; empty when it has none
  std::optional<std::string> path;
  std::int32_t pid = 0;
};

// The sound server's recording processes first (in its order), then those holding a capture
// device under /dev/snd (found through `proc_root`/*/fd), each pid once; why not when the
// sound server cannot be asked.
std::expected<std::vector<AudioInputProcess>, std::string> processes_using_microphone(
    platform::system_audio::SystemAudioHost& host, const std::filesystem::path& proc_root = "/proc");
// Whether a capture device of the kernel's sound driver is running for someone: a capture
// substream whose status (under `asound_root`, /proc/asound) says "state: RUNNING".
bool capture_device_running(const std::filesystem::path& asound_root = "/proc/asound");
// The outermost "*.app" bundle in a path, without ".app"; nothing when there is none.
std::optional<std::string> app_bundle_of_path(const std::string& path);

}  // namespace bf::scribe
