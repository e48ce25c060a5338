// The engine's audio output on the computer's output device (through the audio host:
// PortAudio for users, the virtual host in tests). Each read worker opens it once; every
// sentence is one clip in the opened stream's mixer.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/audio/audio_host.hpp"
#include "read/engine/read_engine.hpp"

namespace bf::read {

// The wanted output device, shared with the application, which replaces the name when the
// user picks another device; read only when the output is opened.
struct OutputDeviceHolder {
  std::mutex mu;
  std::optional<std::string> name;
};

class DevicePlayer final : public AudioOutput {
 public:
  DevicePlayer(std::shared_ptr<platform::audio::AudioHost> host, std::shared_ptr<OutputDeviceHolder> device);
  OutputResult<std::unique_ptr<AudioPlayer>> open() override;

 private:
  std::shared_ptr<platform::audio::AudioHost> host_;
  std::shared_ptr<OutputDeviceHolder> device_;
};

}  // namespace bf::read
