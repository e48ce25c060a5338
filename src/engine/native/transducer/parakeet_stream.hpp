// The five stream slots of the parakeet operations table (cache-aware and buffered).
#pragma once

#include <cstdint>
#include <vector>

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

class ParakeetSession;

// The speaker inputs of one cache-aware chunk: activity per diarizer row of the chunk.
struct SpeakerTargets {
  std::vector<float> target, background;
};

// The pieces of the cache-aware stream that the multitalker decoder drives per speaker.
transcribe_status stream_init_caches(ParakeetSession& s);
void stream_reset_decoder(ParakeetSession& s);
void stream_keep_run_params(ParakeetSession& s, const transcribe_run_params* run);
// W mel frames ending N frames after frame G of the session's features (H frames per bin),
// zeros before the start.
std::vector<float> stream_chunk_window(const ParakeetSession& s, int n_mels, int H, std::int64_t G, int W, int N);
transcribe_status stream_chunk_step(ParakeetSession& s, const std::vector<float>& window, int W, int drop, int N,
                                    const SpeakerTargets* spk);

}  // namespace transcribe::parakeet
