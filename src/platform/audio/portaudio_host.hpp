// The linux audio host, on PortAudio.
#pragma once

#include <memory>

#include "platform/audio/audio_host.hpp"

namespace bf::platform::audio {

// Initialises PortAudio once; an error when it cannot.
Result<std::shared_ptr<AudioHost>> make_portaudio_host();

}  // namespace bf::platform::audio
