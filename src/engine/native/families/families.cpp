#include "engine/native/families/families.hpp"

#include "engine/native/encdec/moonshine/moonshine.hpp"
#include "engine/native/encdec/whisper/whisper.hpp"
#include "engine/native/speechlm/qwen3_asr/qwen3_asr.hpp"
#include "engine/native/encdec/moonshine_streaming/moonshine_streaming.hpp"
#include "engine/native/transducer/gigaam/gigaam.hpp"
#include "engine/native/transducer/medasr/medasr.hpp"
#include "engine/native/transducer/parakeet.hpp"
#include "engine/native/transducer/sensevoice/sensevoice.hpp"
#include "engine/native/transducer/sortformer/sortformer.hpp"

namespace transcribe {

bool register_all_families() {
  bool ok = true;
  ok = parakeet::register_parakeet_arch() && ok;
  ok = sensevoice::register_sensevoice_arch() && ok;
  ok = gigaam::register_gigaam_arch() && ok;
  ok = medasr::register_medasr_arch() && ok;
  ok = sortformer::register_sortformer_arch() && ok;
  ok = moonshine::register_moonshine_arch() && ok;
  ok = whisper::register_whisper_arch() && ok;
  ok = qwen3_asr::register_qwen3_asr_arch() && ok;
  ok = moonshine_streaming::register_moonshine_streaming_arch() && ok;
  return ok;
}

}  // namespace transcribe
