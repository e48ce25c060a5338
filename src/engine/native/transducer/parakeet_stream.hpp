// The five stream slots of the parakeet operations table (cache-aware and buffered).
#pragma once

#include "engine/native/core/model.hpp"

namespace transcribe::parakeet {

transcribe_status parakeet_stream_prepare(transcribe_session* s, const transcribe_run_params* run,
                                          const transcribe_stream_params* stream);
transcribe_status parakeet_stream_begin(transcribe_session* s, const transcribe_run_params* run,
                                        const transcribe_stream_params* stream);
transcribe_status parakeet_stream_feed(transcribe_session* s, const float* pcm, int32_t n,
                                       transcribe_stream_update* update);
transcribe_status parakeet_stream_finalize(transcribe_session* s, transcribe_stream_update* update);
void parakeet_stream_reset(transcribe_session* s);

}  // namespace transcribe::parakeet
