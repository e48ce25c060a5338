#include "scribe/meeting/speaker_digests.hpp"

#ifndef BF_SPEAKER_SEGMENT_SHA256
#define BF_SPEAKER_SEGMENT_SHA256 ""
#endif
#ifndef BF_SPEAKER_VOICE_SHA256
#define BF_SPEAKER_VOICE_SHA256 ""
#endif

namespace bf::scribe {

std::pair<std::string, std::string> built_speaker_model_digests() {
  return {BF_SPEAKER_SEGMENT_SHA256, BF_SPEAKER_VOICE_SHA256};
}

}  // namespace bf::scribe
