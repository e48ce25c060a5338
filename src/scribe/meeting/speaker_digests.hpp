// The SHA-256 digests this build trusts for the two speaker models (segmentation, voice),
// set when the program is built; both empty when the build carries no speaker models.
#pragma once

#include <string>
#include <utility>

namespace bf::scribe {

inline constexpr std::string_view kNoSpeakerModels = "this build carries no speaker models";

std::pair<std::string, std::string> built_speaker_model_digests();

}  // namespace bf::scribe
