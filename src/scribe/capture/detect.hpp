// Which processes are running audio input right now (a call program holding the
// microphone): the sound server's recording streams and the processes that hold a capture
// device of the kernel's sound driver open.
#pragma once

#include <cstdint>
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
// device under /dev/snd (found through `proc_root`/*/fd), each pid once.
std::vector<AudioInputProcess> processes_using_microphone(platform::system_audio::SystemAudioHost& host,
                                                          const std::filesystem::path& proc_root = "/proc");
// The outermost "*.app" bundle in a path, without ".app"; nothing when there is none.
std::optional<std::string> app_bundle_of_path(const std::string& path);

}  // namespace bf::scribe
