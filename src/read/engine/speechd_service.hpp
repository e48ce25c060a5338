// The desktop's speech service on Linux: the voices of speech-dispatcher's espeak-ng output
// module, listed and rendered into samples through espeak-ng's own library, so that the engine plays, pauses and times them like any other
// sentence audio. (speech-dispatcher itself only plays sound, it hands none back.)
#pragma once

#include <memory>

#include "read/engine/system_voices.hpp"

namespace bf::read {

// The service, or none when speech-dispatcher cannot be reached (no system voices then).
std::shared_ptr<SpeechService> make_speech_dispatcher_service();

}  // namespace bf::read
