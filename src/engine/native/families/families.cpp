#include "engine/native/families/families.hpp"

#include "engine/native/encdec/moonshine/moonshine.hpp"
#include "engine/native/encdec/whisper/whisper.hpp"
#include "engine/native/speechlm/qwen3_asr/qwen3_asr.hpp"
#include "engine/native/encdec/moonshine_streaming/moonshine_streaming.hpp"
#include "engine/native/encdec/canary/canary.hpp"
#include "engine/native/encdec/cohere/cohere.hpp"
#include "engine/native/speechlm/moss/moss.hpp"
#include "engine/native/speechlm/voxtral/voxtral.hpp"
#include "engine/native/speechlm/voxtral_realtime/voxtral_realtime.hpp"
#include "engine/native/speechlm/canary_qwen/canary_qwen.hpp"
#include "engine/native/speechlm/funasr_nano/funasr_nano.hpp"
#include "engine/native/speechlm/granite_speech/granite.hpp"
#include "engine/native/speechlm/granite_speech_nar/granite_nar.hpp"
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
  ok = canary::register_canary_arch() && ok;
  ok = cohere::register_cohere_arch() && ok;
  ok = voxtral::register_voxtral_arch() && ok;
  ok = moss::register_moss_arch() && ok;
  ok = voxtral_realtime::register_voxtral_realtime_arch() && ok;
  ok = funasr_nano::register_funasr_nano_arch() && ok;
  ok = canary_qwen::register_canary_qwen_arch() && ok;
  ok = granite::register_granite_arch() && ok;
  ok = granite_nar::register_granite_nar_arch() && ok;
  return ok;
}

}  // namespace transcribe
